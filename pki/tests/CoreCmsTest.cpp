// The core's CMS and request operations over the software token: keys made
// on the token, requests for them, certificates the checked-in CAs issue for
// the requests, then signing, verification, encryption and decryption.
#include "CoreCmsFixture.h"

// Each key type, detached or not, with or without signed attributes, with
// or without the signer's certificate, hashed in software or on the token.
TEST_F(CoreCmsTest, SignMatrixVerifies)
{
    // Every kind gets its own signer with the default serial and validity from makeSigner.
    for (const TokenKind *kind : {&kToken2001, &kToken256, &kToken512, &kTokenRsa}) {
        const TokenSigner signer = makeSigner(*kind);
        // RSA must name its hash. GOST must not, and passes none.
        const boost::optional<Pkcs11DeviceBase::HashType> hash =
            kind->algorithm == 8 ? boost::optional<Pkcs11DeviceBase::HashType>(kind->hash) : boost::none;
        // Four option bits: 1 detached, 2 signing time, 4 leave out the signer certificate, 8 hash
        // on the token. For example, mask 13 is detached, without certificate, hashed on the
        // token, with no signing time.
        for (int mask = 0; mask < 16; ++mask) {
            const bool detached = mask & 1, signTime = mask & 2, noCert = mask & 4, hardware = mask & 8;
            // Token hashing is rejected for RSA (see the next test's table), so those 8 of the 16
            // masks are skipped for RSA.
            if (hardware && kind->algorithm == 8)
                continue;
            SCOPED_TRACE(std::string(kind->name) + " mask " + std::to_string(mask));
            // Clearing the call log first makes the C_Digest count cover only this sign call.
            clearCalls_();
            const std::string cms = a().sign(device0(), signer.handle, {}, kData, "", hash,
                                             PalisorCore::DATA_FORMAT_PLAIN,
                                             {{"detached", detached}, {"addSignTime", signTime},
                                              {"addUserCertificate", !noCert},
                                              {"useHardwareHash", hardware}});
            // Token hashing must show up as at least one C_Digest call, and software hashing as
            // none.
            EXPECT_EQ(countCallsStartingWith("C_Digest") > 0, hardware);
            Openssl::CmsPtr parsed = Cms::fromBase64(cms);
            EXPECT_EQ(CMS_is_detached(parsed.get()), detached ? 1 : 0);
            CMS_SignerInfo *info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(parsed.get()), 0);
            // With a signing time there are three signed attributes. Without it the signer info
            // has no signed attribute set, and OpenSSL reports -1.
            EXPECT_EQ(CMS_signed_get_attr_count(info), signTime ? 3 : -1);
            // When the CMS leaves the signer certificate out, verification gets it as an extra
            // certificate. Otherwise the signer could not be found.
            const std::vector<std::string> extra =
                noCert ? std::vector<std::string>{signer.certificate} : std::vector<std::string>{};
            EXPECT_TRUE(b().verify(device0(), cms, detached ? kData : "", extra, {caOf(*kind)}, {},
                                   FlagsMap()));
            if (detached) {
                // Altered detached data must give false, not an exception.
                EXPECT_FALSE(b().verify(device0(), cms, kData + "!", extra, {caOf(*kind)}, {},
                                        FlagsMap()));
            }
        }
    }
}

TEST_F(CoreCmsTest, SignArgumentsAndFormats)
{
    const TokenSigner gost = makeSigner(kToken256);
    const TokenSigner rsa = makeSigner(kTokenRsa, 0x11);
    const auto sha256 = boost::optional<Pkcs11DeviceBase::HashType>(Pkcs11DeviceBase::HASH_TYPE_SHA256);
    const auto gostHash = boost::optional<Pkcs11DeviceBase::HashType>(Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256);
    const std::string hash256(95, '0');
    // 32 "ab" pairs joined by colons give 32 * 2 + 31 = 95 characters, a 32-byte hex digest in the
    // form DATA_FORMAT_HASH takes for the 2012-256 key.
    std::string goodHash;
    for (int i = 0; i < 32; ++i)
        goodHash += i == 0 ? "ab" : ":ab";
    // Each row holds a call and the code codeOf is expected to give for it. 0 marks a call
    // expected to return normally.
    struct Row {
        const char *what;
        std::function<std::string()> call;
        int code;
    } rows[] = {
        {"no handle", [&] { return a().sign(device0(), "", {}, kData, "", boost::none, PalisorCore::DATA_FORMAT_PLAIN, {}); }, 2},
        {"no data", [&] { return a().sign(device0(), gost.handle, {}, "", "", boost::none, PalisorCore::DATA_FORMAT_PLAIN, {}); }, 2},
        {"RSA without hash", [&] { return a().sign(device0(), rsa.handle, {}, kData, "", boost::none, PalisorCore::DATA_FORMAT_PLAIN, {}); }, 2},
        {"RSA with a GOST hash", [&] { return a().sign(device0(), rsa.handle, {}, kData, "", gostHash, PalisorCore::DATA_FORMAT_PLAIN, {}); }, 2},
        {"GOST with a hash", [&] { return a().sign(device0(), gost.handle, {}, kData, "", gostHash, PalisorCore::DATA_FORMAT_PLAIN, {}); }, 2},
        {"RSA hashed on the token", [&] { return a().sign(device0(), rsa.handle, {}, kData, "", sha256, PalisorCore::DATA_FORMAT_PLAIN, {{"useHardwareHash", true}}); }, 2},
        {"hash, attached", [&] { return a().sign(device0(), gost.handle, {}, goodHash, "", boost::none, PalisorCore::DATA_FORMAT_HASH, {}); }, 2},
        {"hash of the wrong length", [&] { return a().sign(device0(), gost.handle, {}, goodHash + ":ab", "", boost::none, PalisorCore::DATA_FORMAT_HASH, {{"detached", true}}); }, 103},
        {"hash that is no hex", [&] { return a().sign(device0(), gost.handle, {}, "zz", "", boost::none, PalisorCore::DATA_FORMAT_HASH, {{"detached", true}}); }, 2},
        {"Base64 that is none", [&] { return a().sign(device0(), gost.handle, {}, "!!!!", "", boost::none, PalisorCore::DATA_FORMAT_BASE64, {}); }, 32},
        {"extra certificate equal to the signer's", [&] { return a().sign(device0(), gost.handle, {gost.certificate}, kData, "", boost::none, PalisorCore::DATA_FORMAT_PLAIN, {}); }, 91},
        {"hash, detached", [&] { return a().sign(device0(), gost.handle, {}, goodHash, "", boost::none, PalisorCore::DATA_FORMAT_HASH, {{"detached", true}}); }, 0},
        {"Base64 data", [&] { return a().sign(device0(), gost.handle, {}, "AAEC", "", boost::none, PalisorCore::DATA_FORMAT_BASE64, {}); }, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Rows run in order on the same two signers. A failing row does not stop the ones after
        // it.
        EXPECT_EQ(codeOf(row.call), row.code);
    }
    // Base64 content is signed decoded.
    const std::string cms = a().sign(device0(), gost.handle, {}, "AAEC", "", boost::none,
                                     PalisorCore::DATA_FORMAT_BASE64, {{"detached", true}});
    // With the base64 option, verification decodes "AAEC" before comparing. Without it, the raw
    // three bytes \0\1\2 are compared, so the signature covers the decoded bytes.
    EXPECT_TRUE(verifyWithCa(kToken256, cms, "AAEC", {{"base64", true}}));
    EXPECT_TRUE(verifyWithCa(kToken256, cms, std::string("\0\1\2", 3)));
}

TEST_F(CoreCmsTest, CoSignAttachedStoresTheCertificateOnce)
{
    // Two signers of the same kind with serials 0x10 and 0x11, so two different certificates.
    const TokenSigner first = makeSigner(kToken256, 0x10);
    const TokenSigner second = makeSigner(kToken256, 0x11);
    const std::string one = a().sign(device0(), first.handle, {}, kData, "", boost::none,
                                     PalisorCore::DATA_FORMAT_PLAIN, {});
    const std::string two = a().sign(device0(), second.handle, {}, "", one, boost::none,
                                     PalisorCore::DATA_FORMAT_PLAIN, {{"addSignTime", true}});
    // The first signer signs a third time, giving three signer infos. The certificate set still
    // holds only two certificates because the first signer's is not added again.
    const std::string three = a().sign(device0(), first.handle, {}, "", two, boost::none,
                                       PalisorCore::DATA_FORMAT_PLAIN, {});
    Openssl::CmsPtr parsed = Cms::fromBase64(three);
    EXPECT_EQ(sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(parsed.get())), 3);
    // CMS_get1_certs returns a new stack holding references, so the stack and its certificates are
    // released right after counting.
    STACK_OF(X509) *certs = CMS_get1_certs(parsed.get());
    EXPECT_EQ(sk_X509_num(certs), 2);
    sk_X509_pop_free(certs, X509_free);
    EXPECT_TRUE(verifyWithCa(kToken256, three));
    // Data for an attached CMS.
    EXPECT_EQ(codeOf([&] {
                  // Data together with an existing attached CMS is rejected, with code 2.
                  a().sign(device0(), second.handle, {}, kData, one, boost::none,
                           PalisorCore::DATA_FORMAT_PLAIN, {});
              }),
              2);
    // Several signers cannot be hashed on the token.
    EXPECT_EQ(codeOf([&] { verifyWithCa(kToken256, three, "", {{"useHardwareHash", true}}); }),
              166);
}

TEST_F(CoreCmsTest, AuthenticateSignsFreshChallengesOnTheToken)
{
    const TokenSigner gost = makeSigner(kToken512);
    // The call log is cleared so the check counts only digest calls made while authenticating.
    clearCalls_();
    const std::string first = a().authenticate(device0(), gost.handle, "challenge");
    EXPECT_GT(countCallsStartingWith("C_Digest"), 0u);
    const std::string second = a().authenticate(device0(), gost.handle, "challenge");
    auto content = [](const std::string &cms) {
        Openssl::CmsPtr parsed = Cms::fromBase64(cms);
        // CMS_get0_content points into the parsed CMS. The string is copied before parsed is freed
        // at the end of the lambda.
        ASN1_OCTET_STRING **octets = CMS_get0_content(parsed.get());
        return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(*octets)),
                           static_cast<std::size_t>(ASN1_STRING_length(*octets)));
    };
    // The content must start with the challenge text and be followed by 95 more characters. Two
    // calls with the same challenge must still sign different content.
    EXPECT_EQ(content(first).rfind("challenge", 0), 0u);
    EXPECT_EQ(content(first).size(), 9u + 95u);
    EXPECT_NE(content(first), content(second));
    EXPECT_TRUE(verifyWithCa(kToken512, first));

    const TokenSigner rsa = makeSigner(kTokenRsa, 0x12);
    // Authenticating with an RSA key is rejected with code 2, as is an empty challenge.
    EXPECT_EQ(codeOf([&] { a().authenticate(device0(), rsa.handle, "challenge"); }), 2);
    EXPECT_EQ(codeOf([&] { a().authenticate(device0(), gost.handle, ""); }), 2);
}

TEST_F(CoreCmsTest, VerifyTable)
{
    const TokenSigner good = makeSigner(kToken256, 0x10);
    // Serial 0x2A is the one listed in gost-ca-revoked-2a.crl, as the revoked and not-listed rows
    // show. The good signer's 0x10 is absent from that CRL.
    const TokenSigner revoked = makeSigner(kToken256, 0x2A);
    // Valid from 30 days ago until 1 day ago, so the certificate has already expired.
    const TokenSigner expired = makeSigner(kToken256, 0x13, -30, -1);
    auto signWith = [&](const TokenSigner &signer, bool detached) {
        return a().sign(device0(), signer.handle, {}, kData, "", boost::none,
                        PalisorCore::DATA_FORMAT_PLAIN, {{"detached", detached}});
    };
    const std::string attached = signWith(good, false);
    const std::string detached = signWith(good, true);
    const std::string revokedCms = signWith(revoked, false);
    const std::string expiredCms = signWith(expired, false);
    const std::string ca = caOf(kToken256);
    const std::string revokedCrl = pkitest::readData("gost-ca-revoked-2a.crl");
    const std::string otherCrl = pkitest::readData("other-ca.crl");
    // Removing every newline turns the multi-line Base64 into one line. That input is expected to
    // fail with code 1.
    std::string oneLine;
    for (char c : attached)
        if (c != '\n')
            oneLine += c;
    struct Row {
        const char *what;
        std::string cms, data;
        std::vector<std::string> extra, cas, crls;
        FlagsMap options;
        // -1 means verify returned false, 0 means it returned true, and a positive value is the
        // code of the exception it threw.
        int code; // -1: false, 0: true
    } rows[] = {
        {"attached", attached, "", {}, {ca}, {}, {}, 0},
        {"attached with data too", attached, kData, {}, {ca}, {}, {}, 2},
        {"detached", detached, kData, {}, {ca}, {}, {}, 0},
        {"detached, other data", detached, kData + ".", {}, {ca}, {}, {}, -1},
        {"detached without data", detached, "", {}, {ca}, {}, {}, 2},
        {"on one line", oneLine, "", {}, {ca}, {}, {}, 1},
        {"empty", "", "", {}, {ca}, {}, {}, 2},
        {"no CA anywhere", attached, "", {}, {}, {}, {}, 12},
        {"no CA, chain not checked", attached, "", {}, {}, {}, {{"verifyCertificate", false}}, 0},
        {"CA given twice", attached, "", {}, {ca, ca}, {}, {}, 0},
        {"extra certificates without the signer's", attached, "", {ca}, {ca}, {}, {}, 2},
        {"revoked", revokedCms, "", {}, {ca}, {revokedCrl}, {}, 57},
        {"CRL that does not list it", attached, "", {}, {ca}, {revokedCrl}, {}, 0},
        {"another CA's CRL only", attached, "", {}, {ca}, {otherCrl}, {}, 37},
        {"expired", expiredCms, "", {}, {ca}, {}, {}, 45},
        {"hashed on the token", attached, "", {}, {ca}, {}, {{"useHardwareHash", true}}, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        bool result = false;
        const int code = codeOf([&] {
            result = b().verify(device0(), row.cms, row.data, row.extra, row.cas, row.crls, row.options);
        });
        // Positive codes are checked directly. Otherwise the result is folded into the same scale:
        // "detached, other data" returns false without throwing and becomes -1.
        if (row.code > 0)
            EXPECT_EQ(code, row.code);
        else
            EXPECT_EQ(code == 0 && result ? 0 : code == 0 ? -1 : code, row.code);
    }
    // A CA certificate stored on the token is trusted too, also when given.
    a().importCertificate(device0(), ca, 2);
    EXPECT_TRUE(b().verify(device0(), attached, "", {}, {}, {}, FlagsMap()));
    EXPECT_TRUE(b().verify(device0(), attached, "", {}, {ca}, {}, FlagsMap()));
}

// A token that fails while hashing is that failure, never a mismatch.
TEST_F(CoreCmsTest, TokenFailureWhileVerifyingIsNotAMismatch)
{
    const TokenSigner signer = makeSigner(kToken256);
    const std::string cms = a().sign(device0(), signer.handle, {}, kData, "", boost::none,
                                     PalisorCore::DATA_FORMAT_PLAIN, {{"detached", true}});
    const struct {
        CK_RV rv;
        int code;
    } rows[] = {
        {CKR_DEVICE_REMOVED, ZV_PC_DEVICE_REMOVED},
        {CKR_SESSION_CLOSED, ZV_PC_SESSION_CLOSED},
        {CKR_MECHANISM_INVALID, ZV_PC_MECHANISM_INVALID},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.rv);
        // The next C_DigestFinal is set to fail with the row's return value. The hardware-hash
        // verify must then throw the matching core code.
        failNext_("C_DigestFinal", row.rv, 1);
        EXPECT_EQ(codeOf([&] {
                      verifyWithCa(kToken256, cms, kData, {{"useHardwareHash", true}});
                  }),
                  row.code);
        // The same verify right after succeeds. This shows the injected failure was used up by one
        // call and left no state behind.
        EXPECT_TRUE(verifyWithCa(kToken256, cms, kData, {{"useHardwareHash", true}}));
    }
}

TEST_F(CoreCmsTest, EncryptToTokenKeysAndDecryptOnTheToken)
{
    const TokenSigner old = makeSigner(kToken2001, 0x20);
    const TokenSigner current = makeSigner(kToken256, 0x21);
    const TokenSigner wide = makeSigner(kToken512, 0x22);
    const std::string binary("\0\1\2zero\0", 8);
    // The content is Base64 with the base64 option, addressed to two recipients. Each recipient's
    // key must recover the eight bytes of binary.
    const std::string text = a().cmsEncrypt(device0(), "", {old.certificate, current.certificate},
                                            "AAECemVybwA=",
                                            boost::none, {{"base64", true}});
    for (const TokenSigner *recipient : {&old, &current}) {
        EXPECT_EQ(a().cmsDecrypt(device0(), recipient->keyId, text), binary);
    }
    std::string comment;
    try {
        // The 2012-512 key is not among the recipients, and its type differs from theirs. The test
        // expects BadParamsException with the comment "Wrong key algorithm".
        a().cmsDecrypt(device0(), wide.keyId, text);
        ADD_FAILURE() << "a key of another type opened it";
    } catch (const BadParamsException &e) {
        // The comment rides on the exception as boost error info. If it is absent, comment stays
        // empty and the equality check below fails.
        const std::string *c = boost::get_error_info<ErrorComment>(e);
        comment = c != nullptr ? *c : "";
    }
    EXPECT_EQ(comment, "Wrong key algorithm");
    const TokenSigner stranger = makeSigner(kToken256, 0x23);
    // A key of a recipient's type that is not itself a recipient must fail, but with a code other
    // than 2.
    const int code = codeOf([&] { a().cmsDecrypt(device0(), stranger.keyId, text); });
    EXPECT_NE(code, 0);
    EXPECT_NE(code, 2);

    const TokenSigner rsa = makeSigner(kTokenRsa, 0x24);
    // RSA recipients need a named cipher; 3DES is used here.
    const std::string rsaText = a().cmsEncrypt(device0(), "", {rsa.certificate}, binary,
                                               Pkcs11DeviceBase::CIPHER_ALGORITHM_3DES, {});
    EXPECT_EQ(a().cmsDecrypt(device0(), rsa.keyId, rsaText), binary);

    const auto aes = boost::optional<Pkcs11DeviceBase::CipherAlgorithm>(Pkcs11DeviceBase::CIPHER_ALGORITHM_AES256);
    // Each row is an argument error for cmsEncrypt or cmsDecrypt that is expected to give code 2.
    struct Row {
        const char *what;
        std::function<std::string()> call;
        int code;
    } rows[] = {
        {"certificate handle given", [&] { return a().cmsEncrypt(device0(), current.handle, {current.certificate}, binary, boost::none, {}); }, 2},
        {"no data", [&] { return a().cmsEncrypt(device0(), "", {current.certificate}, "", boost::none, {}); }, 2},
        {"no recipients", [&] { return a().cmsEncrypt(device0(), "", {}, binary, boost::none, {}); }, 2},
        {"empty recipient", [&] { return a().cmsEncrypt(device0(), "", {""}, binary, boost::none, {}); }, 2},
        {"RSA and GOST", [&] { return a().cmsEncrypt(device0(), "", {rsa.certificate, current.certificate}, binary, aes, {}); }, 2},
        {"GOST with a cipher", [&] { return a().cmsEncrypt(device0(), "", {current.certificate}, binary, aes, {}); }, 2},
        {"RSA without a cipher", [&] { return a().cmsEncrypt(device0(), "", {rsa.certificate}, binary, boost::none, {}); }, 2},
        {"RSA with GOST 28147-89", [&] { return a().cmsEncrypt(device0(), "", {rsa.certificate}, binary, Pkcs11DeviceBase::CIPHER_ALGORITHM_GOST28147, {}); }, 2},
        {"decrypt nothing", [&] { return a().cmsDecrypt(device0(), rsa.keyId, ""); }, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(codeOf(row.call), row.code);
    }
}

TEST_F(CoreCmsTest, RequestOnTheToken)
{
    // Algorithm 2 with size 512 and parameter set "A" matches kToken256's key.
    const std::string keyId = generate(2, 512, std::string("A"));
    // The O entry has no value and is left out of the request. Only CN and INN reach the subject,
    // hence the count of 2 below.
    const DnList subject = {{{"rdn", "CN"}, {"value", "Request holder"}},
                            {{"rdn", "INN"}, {"value", "007712345678"}},
                            {{"rdn", "O"}}};
    clearCalls_();
    const std::string pem = a().createPkcs10(
        device0(), keyId, subject,
        {{"keyUsage", {true, {"digitalSignature"}}}, {"extKeyUsage", {false, {"clientAuth"}}},
         {"certificatePolicies", {false, {}}}, {"other", {false, {"x"}}}},
        std::make_pair(false, std::string("Palisor signing tool")),
        Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256, {}, {});
    // The request is hashed on the token, shown by the C_Digest calls made after clearing the log.
    EXPECT_GT(countCallsStartingWith("C_Digest"), 0u);
    Openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Openssl::X509ReqPtr request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(request);
    EXPECT_EQ(X509_REQ_verify(request.get(), X509_REQ_get0_pubkey(request.get())), 1);
    EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(request.get())), 2);
    // The signing tool, as a certificate issued for the request shows it.
    Openssl::X509Ptr issued = pkitest::issue(pkitest::caFor(pkitest::kGost2012_256),
                                             X509_REQ_get0_pubkey(request.get()), 0x30, "tool");
    // issue does not copy request extensions, so they are added to the certificate. Certificate
    // can then read the tool name and extended key usage. The stack returned is a copy and is
    // freed after use.
    STACK_OF(X509_EXTENSION) *extensions = X509_REQ_get_extensions(request.get());
    for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i)
        X509_add_ext(issued.get(), sk_X509_EXTENSION_value(extensions, i), -1);
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    Certificate parsed(pkitest::pemOf(issued.get()), 0);
    EXPECT_EQ(parsed.subjectSignTool(), "Palisor signing tool");
    EXPECT_EQ(parsed.extKeyUsage(), std::vector<std::string>{"clientAuth"});

    std::string comment;
    const auto request256 = [&](const DnList &names, Pkcs11DeviceBase::HashType hash) {
        return a().createPkcs10(device0(), keyId, names, {}, boost::none, hash, {}, {});
    };
    // An empty subject, and a CN without a value, each give code 2.
    EXPECT_EQ(codeOf([&] { request256({}, Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256); }), 2);
    EXPECT_EQ(codeOf([&] { request256({{{"rdn", "CN"}}}, Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256); }), 2);
    // A 2012-256 key with a GOST R 34.11-94 hash is rejected with code 2.
    EXPECT_EQ(codeOf([&] {
                  request256({{{"rdn", "CN"}, {"value", "x"}}}, Pkcs11DeviceBase::HASH_TYPE_GOST3411_94);
              }),
              2);
    // An INN value with a letter is rejected with code 33 instead of 2.
    EXPECT_EQ(codeOf([&] {
                  request256({{{"rdn", "INN"}, {"value", "12345678901a"}}},
                             Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256);
              }),
              33);
}

// The signing tool's name is text, stored as the page gives it: a prefix
// that OpenSSL's configuration reader would take as syntax (criticality,
// raw DER, its ASN.1 syntax) stays part of the name.
TEST_F(CoreCmsTest, SigningToolNameIsStoredAsGiven)
{
    const std::string keyId = generate(2, 512, std::string("A"));
    const DnList subject = {{{"rdn", "CN"}, {"value", "Tool holder"}}};
    // Each name begins with text that OpenSSL's extension configuration syntax would read
    // specially, or contains a comma. The name must come back byte for byte.
    for (const std::string tool : {"critical,Palisor tool", "DER:0c0141", "ASN1:UTF8:other", "Tool, version 2"}) {
        SCOPED_TRACE(tool);
        const std::string pem =
            a().createPkcs10(device0(), keyId, subject, {}, std::make_pair(false, tool),
                             Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256, {}, {});
        Openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        Openssl::X509ReqPtr request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
        ASSERT_TRUE(request);
        STACK_OF(X509_EXTENSION) *extensions = X509_REQ_get_extensions(request.get());
        // Only the tool name was given, so exactly one extension is expected. ASSERT stops this
        // pass before indexing an empty stack.
        ASSERT_EQ(sk_X509_EXTENSION_num(extensions), 1);
        X509_EXTENSION *extension = sk_X509_EXTENSION_value(extensions, 0);
        EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(extension)), OBJ_sn2nid("subjectSignTool"));
        // The "critical," prefix must not make the extension critical.
        EXPECT_EQ(X509_EXTENSION_get_critical(extension), 0);
        const ASN1_OCTET_STRING *data = X509_EXTENSION_get_data(extension);
        const unsigned char *p = ASN1_STRING_get0_data(data);
        // The extension value is parsed as a DER UTF8String. Since name owns its own copy, the
        // extension stack can be freed before name is read.
        Openssl::Asn1StringPtr name(d2i_ASN1_UTF8STRING(nullptr, &p, ASN1_STRING_length(data)));
        sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
        ASSERT_TRUE(name);
        // A name equal to the input, prefix included, shows the text was stored literally.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(name.get())),
                              static_cast<std::size_t>(ASN1_STRING_length(name.get()))),
                  tool);
    }
}
