// What the core writes, checked by independent tools on files the test
// writes, and what those tools write, read by the core.  The openssl command
// line without an engine runs in every build; the checks that load the built
// engine module into openssl, and those that run GnuTLS's certtool, exist in
// 64-bit builds only (both programs are 64-bit here).
#include <cstdio>
#include <fstream>

#include "CoreCmsFixture.h"

namespace {

// Result of one shell run. status stays -1 when the pipe cannot be opened; otherwise it is the
// value pclose returns, which is 0 only when the command exited with status 0. output holds
// everything the command printed.
struct ToolRun {
    int status;
    std::string output;
};

// Runs a shell command line; its standard output and error together.
ToolRun run(const std::string &command)
{
    // The -1 status and empty output are what callers see if popen fails. Tests compare the status
    // with 0, so a failed launch counts as a failed check.
    ToolRun result{-1, ""};
    // Standard error is redirected into the pipe. Tool diagnostics then end up in output, and the
    // EXPECT messages print them next to a failing status.
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[512];
    // Output is read in chunks of up to 511 characters plus the terminator until end of file.
    // Longer lines arrive in several pieces, and each piece is appended in order.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        result.output += buffer;
    // pclose waits for the command to finish, so status is only known after all output has been
    // read.
    result.status = pclose(pipe);
    return result;
}

// Reads the whole file as bytes. A missing file leaves the stream empty, so the result is an empty
// string and nothing is thrown.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string &path, const std::string &bytes)
{
    // Truncates or creates the file and writes the bytes unchanged, embedded NULs included. The
    // temporary stream closes, and so flushes, at the end of this statement.
    std::ofstream(path, std::ios::binary) << bytes;
}

// The core hands CMS out as Base64. This turns it into the raw DER that the command-line tools
// read with -inform DER or --inder.
std::string derOf(const std::string &base64)
{
    const std::vector<unsigned char> der = Base64::decode(base64);
    return std::string(der.begin(), der.end());
}

// Serialises a software key as an unencrypted PEM private key (no cipher, no passphrase), so
// openssl can take it with -inkey without a prompt.
std::string keyPem(EVP_PKEY *key)
{
    // The memory BIO owns the text. BIO_get_mem_data only points into it, so the string copy must
    // be made before the BIO is freed at return.
    Openssl::BioPtr bio(BIO_new(BIO_s_mem()));
    EXPECT_GT(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), 0);
    char *text = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &text);
    return std::string(text, static_cast<std::size_t>(length));
}

// The Base64 body of a PEM text, lines and all.
std::string pemBody(const std::string &pem)
{
    // Skips the first line, the BEGIN line, and stops at the END marker. Newlines inside the body
    // are kept. With no newline, find returns npos, and npos + 1 wraps to 0, so the body starts at
    // the first character.
    const std::size_t begin = pem.find('\n') + 1;
    return pem.substr(begin, pem.find("-----END") - begin);
}

} // namespace

// Peer-tool fixture. The tests write inputs for openssl or certtool into dir_, run the tool, and
// read its output files back. Later writes reuse fixed names and overwrite earlier files.
class CoreCmsPeerTest : public CoreCmsTest {
protected:
    // Path of a file under dir_, the directory provided by the base fixture.
    std::string file(const std::string &name) const { return dir_ + "/" + name; }

    // A file holding `bytes`; its path.
    std::string put(const std::string &name, const std::string &bytes)
    {
        // Writing and then returning the path lets a test build a command line in one expression.
        writeFile(file(name), bytes);
        return file(name);
    }
};

TEST_F(CoreCmsPeerTest, OpensslVerifiesRsaSignatures)
{
    // Serial 0x40 keeps this certificate apart from the fixture's default serial 0x10.
    const TokenSigner signer = makeSigner(kTokenRsa, 0x40);
    const std::string ca = put("rsa-ca.pem", caOf(kTokenRsa));
    const std::string data = put("data.txt", kData);
    const std::string other = put("other.txt", kData + "?");
    // Bit 0 of mask selects detached and bit 1 adds the signing time. For example, mask 3 is a
    // detached signature with a signing time, and mask 0 is attached without one.
    for (int mask = 0; mask < 4; ++mask) {
        const bool detached = mask & 1, signTime = mask & 2;
        SCOPED_TRACE(mask);
        const std::string cms = a().sign(device0(), signer.handle, {}, kData, "",
                                         Pkcs11DeviceBase::HASH_TYPE_SHA256, PalisorCore::DATA_FORMAT_PLAIN,
                                         {{"detached", detached}, {"addSignTime", signTime}});
        const std::string p7 = put("rsa.p7s", derOf(cms));
        // For detached signatures the command ends in "-content ", and the data path is appended
        // per run. The same prefix can then be checked against the right file and against the
        // altered one.
        const std::string verify = "openssl cms -verify -binary -inform DER -in " + p7 + " -CAfile " + ca
                                   + " -out /dev/null" + (detached ? " -content " : "");
        // An attached signature carries its own content, so nothing is appended. Status 0 means
        // openssl verified both the signature and the chain to the CA file.
        const ToolRun good = run(verify + (detached ? data : ""));
        EXPECT_EQ(good.status, 0) << good.output;
        if (detached) {
            // other.txt is kData with one extra character. A detached signature must not verify
            // against it.
            EXPECT_NE(run(verify + other).status, 0);
        }
    }
}

TEST_F(CoreCmsPeerTest, OpensslOpensRsaEnvelopesAndWritesOnesTheTokenOpens)
{
    // The software recipient's key comes from the shared test keys and is not on the token. Only
    // openssl holds its private half, as a PEM file.
    EVP_PKEY *softwareKey = pkitest::sharedKey(pkitest::kRsa, 3);
    Openssl::X509Ptr softwareCertificate =
        pkitest::issue(pkitest::caFor(pkitest::kRsa), softwareKey, 0x41, "software recipient");
    const std::string key = put("recipient.key", keyPem(softwareKey));
    // The length argument keeps the embedded NUL bytes, including the trailing one, so the round
    // trip also checks that the data is handled as binary and not as C text.
    const std::string binary("\0\1\2 bytes\0", 10);
    // Both ciphers the core offers for RSA recipients are tried. Each envelope overwrites
    // enveloped.der and opened.bin.
    for (auto cipher : {Pkcs11DeviceBase::CIPHER_ALGORITHM_3DES, Pkcs11DeviceBase::CIPHER_ALGORITHM_AES256}) {
        SCOPED_TRACE(cipher);
        // The empty first argument means no token certificate handle is given; the recipient is
        // named only by its PEM certificate.
        const std::string text = a().cmsEncrypt(device0(), "", {pkitest::pemOf(softwareCertificate.get())},
                                                binary, cipher, {});
        const std::string in = put("enveloped.der", derOf(text));
        const ToolRun opened = run("openssl cms -decrypt -binary -inform DER -in " + in + " -inkey " + key
                               + " -out " + file("opened.bin"));
        EXPECT_EQ(opened.status, 0) << opened.output;
        // Comparing bytes, and not just the status, shows openssl recovered exactly the 10 bytes
        // the core encrypted.
        EXPECT_EQ(readFile(file("opened.bin")), binary);
    }

    // openssl encrypts to the token's certificate; the token opens it.
    const TokenSigner token = makeSigner(kTokenRsa, 0x42);
    const std::string recipient = put("token.pem", token.certificate);
    const std::string data = put("data.bin", binary);
    // The certificate path is the trailing argument, which names the recipient. PEM output is used
    // because cmsDecrypt takes the Base64 body.
    const ToolRun made = run("openssl cms -encrypt -binary -aes256 -in " + data + " -outform PEM -out "
                         + file("to-token.pem") + " " + recipient);
    // ASSERT ends the test here, because reading to-token.pem after a failed openssl run would
    // only repeat the failure.
    ASSERT_EQ(made.status, 0) << made.output;
    // pemBody removes the BEGIN and END lines and keeps the inner newlines, so the core's decoder
    // receives Base64 split into lines.
    EXPECT_EQ(a().cmsDecrypt(device0(), token.keyId, pemBody(readFile(file("to-token.pem")))), binary);
}

#ifdef PKI_ENGINE_MODULE

// openssl with the built engine module loaded (and, for a sanitized module,
// the sanitizer runtimes preloaded).
std::string opensslWithEngine(const std::string &subcommand)
{
    // PKI_TOOL_PRELOAD is a build-time string. When it is empty, no LD_PRELOAD prefix is added and
    // openssl runs plainly.
    const std::string preload = PKI_TOOL_PRELOAD;
    return (preload.empty() ? std::string() : "LD_PRELOAD='" + preload + "' ")
           + "ASAN_OPTIONS=detect_leaks=0 openssl " + subcommand + " -engine " + PKI_ENGINE_MODULE;
}

TEST_F(CoreCmsPeerTest, OpensslWithTheEngineVerifiesGostSignaturesAndRequests)
{
    // One CA file, the 2012-256 kind's, is written once and given to openssl for all three GOST
    // kinds.
    const std::string ca = put("gost-ca.pem", caOf(kToken256));
    const std::string data = put("data.txt", kData);
    // Kinds are visited by address, so kind->name labels each failure through SCOPED_TRACE.
    for (const TokenKind *kind : {&kToken2001, &kToken256, &kToken512}) {
        SCOPED_TRACE(kind->name);
        // The serial varies with the kind's algorithm number: 0x51 for 2001, 0x52 for 2012-256,
        // 0x54 for 2012-512.
        const TokenSigner signer = makeSigner(*kind, 0x50 + kind->algorithm);
        for (bool detached : {false, true}) {
            // GOST signing passes no hash type; the core picks it from the key. The signing time
            // is added only in the detached runs, so the two runs also differ in signed
            // attributes.
            const std::string cms = a().sign(device0(), signer.handle, {}, kData, "", boost::none,
                                             PalisorCore::DATA_FORMAT_PLAIN,
                                             {{"detached", detached}, {"addSignTime", detached}});
            // gost.p7s is overwritten on each pass. openssl reads it before the next sign call, so
            // each run checks the signature just made.
            const std::string p7 = put("gost.p7s", derOf(cms));
            const ToolRun verified = run(opensslWithEngine("cms -verify")
                                     + " -binary -inform DER -in " + p7 + " -CAfile " + ca
                                     + " -out /dev/null" + (detached ? " -content " + data : ""));
            EXPECT_EQ(verified.status, 0) << verified.output;
        }
        // The request is made for a new key, apart from the signer's. openssl's req -verify then
        // checks the self-signature with the public key inside the request alone.
        const std::string keyId = generate(kind->algorithm, kind->size, kind->paramset);
        const std::string request = put(
            "request.pem", a().createPkcs10(device0(), keyId, {{{"rdn", "CN"}, {"value", kind->name}}},
                                            {}, boost::none, kind->hash, {}, {}));
        const ToolRun checked = run(opensslWithEngine("req -verify -noout")
                                + " -in " + request);
        EXPECT_EQ(checked.status, 0) << checked.output;
    }
}

TEST_F(CoreCmsPeerTest, OpensslWithTheEngineOpensGostEnvelopes)
{
    // Length 14 counts both embedded NUL bytes, so the envelope carries binary data.
    const std::string binary("\0gost\0envelope", 14);
    // The software key kinds are the test-data KeyKind values, not TokenKind. This covers
    // recipients whose private key exists only as a file.
    for (const pkitest::KeyKind *kind : {&pkitest::kGost2001, &pkitest::kGost2012_256, &pkitest::kGost2012_512}) {
        SCOPED_TRACE(kind->name);
        EVP_PKEY *softwareKey = pkitest::sharedKey(*kind, 3);
        Openssl::X509Ptr certificate =
            pkitest::issue(pkitest::caFor(*kind), softwareKey, 0x60, "software recipient");
        const std::string key = put("recipient.key", keyPem(softwareKey));
        // No cipher is passed for GOST recipients. The core chooses it, and naming one is rejected
        // in CoreCmsTest's table.
        const std::string text = a().cmsEncrypt(device0(), "", {pkitest::pemOf(certificate.get())}, binary,
                                                boost::none, {});
        const std::string in = put("enveloped.der", derOf(text));
        const ToolRun opened = run(opensslWithEngine("cms -decrypt")
                               + " -binary -inform DER -in " + in + " -inkey " + key + " -out "
                               + file("opened.bin"));
        // A failed status prints openssl's combined output, including engine load errors.
        EXPECT_EQ(opened.status, 0) << opened.output;
        EXPECT_EQ(readFile(file("opened.bin")), binary);
    }

    // openssl with the engine encrypts to a token certificate; the token
    // opens it.
    const TokenSigner token = makeSigner(kToken256, 0x61);
    const std::string data = put("data.bin", binary);
    // -gost89 selects the symmetric cipher for openssl. The token certificate's file is written
    // inside the expression that builds the command and becomes the last, recipient argument.
    const ToolRun made = run(opensslWithEngine("cms -encrypt") + " -gost89 -binary -in " + data
                             + " -outform PEM -out " + file("to-token.pem") + " "
                             + put("token.pem", token.certificate));
    ASSERT_EQ(made.status, 0) << made.output;
    // Only the token holds this recipient's private key, so a match shows the core opened an
    // envelope written by the engine.
    EXPECT_EQ(a().cmsDecrypt(device0(), token.keyId, pemBody(readFile(file("to-token.pem")))), binary);
}

#endif // PKI_ENGINE_MODULE

#if PKI_CORE_WITH_CERTTOOL

// certtool's verdicts, one "Signature status: ok" per signer; 2001
// signatures need --verify-allow-broken.
TEST_F(CoreCmsPeerTest, CerttoolVerifiesSignaturesAndRequests)
{
    // The data file is shared by every kind. Only the detached checks read it.
    const std::string data = put("data.txt", kData);
    for (const TokenKind *kind : {&kToken2001, &kToken256, &kToken512, &kTokenRsa}) {
        SCOPED_TRACE(kind->name);
        // Algorithm 8 is kTokenRsa's, the only kind here whose signing takes an explicit hash.
        const bool rsa = kind->algorithm == 8;
        // Only the 2001 kind gets --verify-allow-broken. Each kind writes its own CA into the same
        // ca.pem before its runs, so the file always matches the current kind.
        const std::string broken = (kind->algorithm == 1 ? " --verify-allow-broken" : "")
                                   + std::string(" --load-ca-certificate ") + put("ca.pem", caOf(*kind));
        // RSA passes its hash type and the GOST kinds pass none, matching what sign accepts for
        // each key type.
        const auto hash = rsa ? boost::optional<Pkcs11DeviceBase::HashType>(kind->hash) : boost::none;
        const TokenSigner first = makeSigner(*kind, 0x70);
        const TokenSigner second = makeSigner(*kind, 0x71);
        const std::string attached = a().sign(device0(), first.handle, {}, kData, "", hash,
                                              PalisorCore::DATA_FORMAT_PLAIN, {});
        // Empty data plus an existing CMS adds a second signer to the attached message. The result
        // should therefore carry two signer infos over the same content.
        const std::string both = a().sign(device0(), second.handle, {}, "", attached, hash,
                                          PalisorCore::DATA_FORMAT_PLAIN, {{"addSignTime", true}});
        const std::string p7 = put("cosigned.p7s", derOf(both));
        const ToolRun verified = run("certtool --p7-verify --inder" + broken + " --infile " + p7);
        // Each match moves the search one character past its start, so every "Signature status:
        // ok" is counted once. Two are expected, one per signer.
        std::size_t oks = 0;
        for (std::size_t at = 0; (at = verified.output.find("Signature status: ok", at)) != std::string::npos; ++at)
            ++oks;
        EXPECT_EQ(oks, 2u) << verified.output;
        EXPECT_EQ(verified.status, 0) << verified.output;

        const std::string detached = a().sign(device0(), first.handle, {}, kData, "", hash,
                                              PalisorCore::DATA_FORMAT_PLAIN, {{"detached", true}});
        const std::string det = put("detached.p7s", derOf(detached));
        // The detached signature is checked against the data file, then against a file with one
        // extra character. Only the first must give status 0.
        EXPECT_EQ(run("certtool --p7-verify --inder" + broken + " --infile " + det + " --load-data " + data).status, 0);
        const std::string other = put("other.txt", kData + "?");
        EXPECT_NE(run("certtool --p7-verify --inder" + broken + " --infile " + det + " --load-data " + other).status, 0);

        // Algorithm numbers 2 and 4 are the 2012 kinds. The request check runs only for them.
        if (kind->algorithm == 2 || kind->algorithm == 4) {
            const std::string keyId = generate(kind->algorithm, kind->size, kind->paramset);
            // The subject has a 200-character CN and INN and SNILS entries. The request also
            // carries key usage, extended key usage, a policy and the signing tool name.
            const std::string request = put(
                "request.pem",
                a().createPkcs10(device0(), keyId,
                                 {{{"rdn", "CN"}, {"value", std::string(200, 'n')}},
                                  {{"rdn", "INN"}, {"value", "007712345678"}},
                                  {{"rdn", "SNILS"}, {"value", "12345678901"}}},
                                 {{"keyUsage", {true, {"digitalSignature", "nonRepudiation"}}},
                                  {"extKeyUsage", {false, {"clientAuth", "emailProtection"}}},
                                  {"certificatePolicies", {false, {"1.2.643.100.113.1"}}}},
                                 std::make_pair(false, std::string("Palisor signing tool")), kind->hash, {}, {}));
            // certtool prints the decoded request. The test looks for the self-signature verdict
            // and for the tool name, INN value and policy it should echo.
            const ToolRun info = run("certtool --crq-info --infile " + request);
            EXPECT_NE(info.output.find("Self signature: verified"), std::string::npos) << info.output;
            EXPECT_NE(info.output.find("Palisor signing tool"), std::string::npos) << info.output;
            EXPECT_NE(info.output.find("007712345678"), std::string::npos) << info.output;
            EXPECT_NE(info.output.find("1.2.643.100.113.1"), std::string::npos) << info.output;
        }
    }
}

#endif // PKI_CORE_WITH_CERTTOOL
