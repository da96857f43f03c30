// CMS signing, verification, encryption and decryption on software keys
// (GOST keys through the engine, RSA through OpenSSL), with certificates that
// the checked-in CAs issue at test time.
#include <gtest/gtest.h>

#include <algorithm>

#include "pki/Cms.h"
#include "pki/Util.h"
#include "CryptoTestData.h"

using namespace pkitest;

namespace {

// The trailing line feed makes these tests depend on CMS_BINARY, which keeps OpenSSL from
// canonicalising line endings in the signed content.
const std::string kData = "Palisor signed content\n";

// The key is a raw pointer that this file never frees; the certificate is owned through X509Ptr
// and freed with the Signer.
struct Signer {
    EVP_PKEY* key;
    Openssl::X509Ptr certificate;
};

// The certificate is issued by the CA of the kind for the shared key at that index, with serial
// `serial + index`. With the defaults, index 0 gets serial 7 and index 1 gets serial 8, so two
// signers of one kind carry distinct certificates.
Signer signerFor(const KeyKind& kind, int index = 0, long serial = 7)
{
    EVP_PKEY* key = sharedKey(kind, index);
    return Signer{key, issue(caFor(kind), key, serial + index, std::string(kind.name) + " signer")};
}

// Each call builds a new store. Certificates go through Cms::addTrusted in the order given, and a
// certificate may be given twice.
Openssl::X509StorePtr storeWith(std::initializer_list<X509*> trusted)
{
    Openssl::X509StorePtr store(X509_STORE_new());
    for (X509* certificate : trusted)
        Cms::addTrusted(store.get(), certificate);
    return store;
}

// BIO_new_mem_buf reads straight from the string's buffer without copying, so `text` must outlive
// the returned BIO.
Openssl::BioPtr contentBio(const std::string& text)
{
    return Openssl::BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Verifies a CMS against the CA of its kind; `content` for a detached one.
bool verifyWith(CMS_ContentInfo* cms, const KeyKind& kind, const std::string& content,
                const std::vector<std::string>& crls = {})
{
    Openssl::X509StorePtr store = storeWith({caFor(kind).certificate.get()});
    Cms::addCrls(store.get(), crls);
    // An empty `content` means attached: no BIO is passed and verification uses the embedded
    // content. A detached CMS therefore cannot be checked against empty content through this
    // helper.
    Openssl::BioPtr bio = content.empty() ? nullptr : contentBio(content);
    return Cms::verify(cms, nullptr, store.get(), bio.get(), CMS_BINARY);
}

// The NIDs are sorted so that a test can compare them against a fixed list regardless of attribute
// order. When there are no signed attributes, CMS_signed_get_attr_count gives -1 and the loop does
// not run.
std::vector<int> signedAttributeNids(CMS_SignerInfo* signer)
{
    std::vector<int> nids;
    for (int i = 0; i < CMS_signed_get_attr_count(signer); ++i)
        nids.push_back(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(CMS_signed_get_attr(signer, i))));
    std::sort(nids.begin(), nids.end());
    return nids;
}

int certificateCount(CMS_ContentInfo* cms)
{
    // CMS_get1_certs returns a new stack (null when the CMS holds none); pop_free releases it
    // together with its references.
    STACK_OF(X509)* certs = CMS_get1_certs(cms);
    const int count = certs == nullptr ? 0 : sk_X509_num(certs);
    sk_X509_pop_free(certs, X509_free);
    return count;
}

// Serialising and reparsing makes the checks run on the encoded form rather than on the structure
// in memory.
Openssl::CmsPtr roundTrip(CMS_ContentInfo* cms)
{
    const std::string text = Cms::toBase64(cms);
    return Cms::fromBase64(text);
}

// Three GOST kinds and RSA. Loops over this array run their body once per kind, with a certificate
// from that kind's CA.
const KeyKind kKinds[] = {kGost2001, kGost2012_256, kGost2012_512, kRsa};

} // namespace

// detached x signed attributes x signer certificate x key type.
TEST(CmsSign, MatrixOfFlagsAndKeyTypes)
{
    for (const KeyKind& kind : kKinds) {
        Signer signer = signerFor(kind);
        const EVP_MD* md = defaultDigest(signer.key);
        // Bit 0 selects detached, bit 1 signed attributes and bit 2 no certificates. For example,
        // mask 5 (binary 101) is detached, without attributes and without certificates, so all
        // eight combinations are covered.
        for (int mask = 0; mask < 8; ++mask) {
            const bool detached = mask & 1, attributes = mask & 2, noCerts = mask & 4;
            SCOPED_TRACE(std::string(kind.name) + " detached=" + std::to_string(detached)
                         + " attributes=" + std::to_string(attributes)
                         + " nocerts=" + std::to_string(noCerts));
            // CMS_NOSMIMECAP keeps the signed attributes but leaves out SMIMECapabilities, which
            // leaves exactly the three checked below. CMS_NOATTR leaves out signed attributes
            // altogether.
            unsigned int flags = CMS_BINARY | (detached ? CMS_DETACHED : 0)
                                 | (attributes ? CMS_NOSMIMECAP : CMS_NOATTR)
                                 | (noCerts ? CMS_NOCERTS : 0);
            // The last argument, false, passes the data as content. The precomputed-hash test
            // passes true together with a digest instead.
            Openssl::CmsPtr made = Cms::sign(signer.certificate.get(), signer.key, nullptr,
                                             bytesOf(kData), {}, flags, md, false);
            ASSERT_TRUE(made);
            const std::string text = Cms::toBase64(made.get());
            // Lines of at most 64 characters, each ending in a line feed.
            ASSERT_FALSE(text.empty());
            EXPECT_EQ(text.back(), '\n');
            std::size_t start = 0;
            // Each line runs from `start` up to the next line feed; `end - start` excludes the
            // line feed itself and must not exceed 64.
            for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
                EXPECT_LE(end - start, 64u);
            Openssl::CmsPtr cms = Cms::fromBase64(text);

            EXPECT_EQ(CMS_is_detached(cms.get()), detached ? 1 : 0);
            if (!detached) {
                ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
                ASSERT_TRUE(content != nullptr && *content != nullptr);
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*content)),
                                      static_cast<std::size_t>(ASN1_STRING_length(*content))),
                          kData);
            }
            // Each CMS here has a single signer, so SignerInfo 0 is that signer.
            CMS_SignerInfo* info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
            if (attributes)
                EXPECT_EQ(signedAttributeNids(info),
                          (std::vector<int>{NID_pkcs9_contentType, NID_pkcs9_messageDigest,
                                            NID_pkcs9_signingTime}));
            else
                EXPECT_EQ(CMS_signed_get_attr_count(info), -1);
            EXPECT_EQ(certificateCount(cms.get()), noCerts ? 0 : 1);

            if (noCerts) {
                // With CMS_NOCERTS the CMS carries no certificate, so the signer's certificate
                // comes in as an extra. CMS_NOINTERN makes verification take the signer from that
                // list only.
                Openssl::Stack<X509> extra(X509_free);
                extra.push(X509_dup(signer.certificate.get()));
                Openssl::X509StorePtr store = storeWith({caFor(kind).certificate.get()});
                Openssl::BioPtr bio = detached ? contentBio(kData) : nullptr;
                EXPECT_TRUE(Cms::verify(cms.get(), extra.get(), store.get(), bio.get(),
                                        CMS_BINARY | CMS_NOINTERN));
            } else {
                EXPECT_TRUE(verifyWith(cms.get(), kind, detached ? kData : ""));
                if (detached) {
                    // Appending one byte changes the digest, so a detached signature must no
                    // longer match.
                    EXPECT_FALSE(verifyWith(cms.get(), kind, kData + "x"));
                }
            }
        }
    }
}

TEST(CmsSign, PrecomputedHashWithAndWithoutAttributes)
{
    for (const KeyKind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        Signer signer = signerFor(kind);
        const EVP_MD* md = defaultDigest(signer.key);
        // The buffer is sized from the digest, for example 32 bytes for a 256-bit digest, and
        // EVP_Digest fills all of it.
        Bytes hash(static_cast<std::size_t>(EVP_MD_size(md)));
        unsigned int length = 0;
        ASSERT_GT(EVP_Digest(kData.data(), kData.size(), hash.data(), &length, md, nullptr), 0);
        // The precomputed hash is signed once without signed attributes and once with them.
        for (unsigned int attributes : {CMS_NOATTR, CMS_NOSMIMECAP}) {
            Openssl::CmsPtr cms = Cms::sign(signer.certificate.get(), signer.key, nullptr, hash, {},
                                            CMS_BINARY | CMS_DETACHED | attributes, md, true);
            cms = roundTrip(cms.get());
            EXPECT_TRUE(verifyWith(cms.get(), kind, kData));
            EXPECT_FALSE(verifyWith(cms.get(), kind, "other data"));
        }
        // This hash is one byte shorter than the digest size, so signing must fail with
        // ZV_PC_DATA_LEN_RANGE instead of producing a signature.
        Bytes shortHash(hash.begin(), hash.end() - 1);
        EXPECT_EQ(codeOf([&] {
                      Cms::sign(signer.certificate.get(), signer.key, nullptr, shortHash, {},
                                CMS_BINARY | CMS_DETACHED | CMS_NOATTR, md, true);
                  }),
                  ZV_PC_DATA_LEN_RANGE);
    }
}

TEST(CmsSign, CoSigningAddsSignersAndStoresACertificateOnce)
{
    Signer first = signerFor(kGost2012_256, 0);
    Signer second = signerFor(kGost2012_256, 1);
    const EVP_MD* md = defaultDigest(first.key);
    for (bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "detached" : "attached");
        const unsigned int mode = detached ? CMS_DETACHED : 0;
        // When co-signing attached data, no content is given because it is already in the existing
        // CMS. A detached CMS needs the content again with every signature.
        const Bytes data = detached ? bytesOf(kData) : Bytes();
        Openssl::CmsPtr cms = Cms::sign(first.certificate.get(), first.key, nullptr, bytesOf(kData),
                                        {}, CMS_BINARY | CMS_NOATTR | mode, md, false);
        // The loop adds the second signer, then the first signer again, each with and without
        // attributes. That is four SignerInfos on top of the initial one.
        for (const Signer* next : {&second, &first}) {
            for (unsigned int attributes : {CMS_NOATTR, CMS_NOSMIMECAP}) {
                unsigned char* der = nullptr;
                // An existing CMS is handed to Cms::sign as DER bytes; the one made in the
                // previous round is encoded here.
                const int length = i2d_CMS_ContentInfo(cms.get(), &der);
                ASSERT_GT(length, 0);
                Bytes existing(der, der + length);
                OPENSSL_free(der);
                cms = Cms::sign(next->certificate.get(), next->key, nullptr, data, existing,
                                CMS_BINARY | attributes | mode, md, false);
                cms = roundTrip(cms.get());
            }
        }
        // The initial signature plus 2 signers times 2 attribute modes gives 5 SignerInfos. Only
        // two distinct signer certificates exist, and each is stored once.
        EXPECT_EQ(sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())), 5);
        EXPECT_EQ(certificateCount(cms.get()), 2);
        EXPECT_TRUE(verifyWith(cms.get(), kGost2012_256, detached ? kData : ""));

        unsigned char* der = nullptr;
        const int length = i2d_CMS_ContentInfo(cms.get(), &der);
        Bytes existing(der, der + length);
        OPENSSL_free(der);
        // Content given for an attached CMS, or missing for a detached one.
        std::string comment;
        // The content argument is swapped here: attached data gets content and detached data gets
        // none, and each case must be refused.
        EXPECT_EQ(codeOf([&] {
                      Cms::sign(second.certificate.get(), second.key, nullptr,
                                detached ? Bytes() : bytesOf(kData), existing,
                                CMS_BINARY | CMS_NOATTR | mode, md, false);
                  }, &comment),
                  ZV_PC_BAD_PARAMS);
        EXPECT_EQ(comment, "Can't add attached signature to detached or vice a versa");
    }
}

TEST(CmsSign, ExtraCertificateEqualToTheSignersIsAlreadyPresent)
{
    Signer signer = signerFor(kGost2012_256);
    Openssl::Stack<X509> extra(X509_free);
    // The extra list holds a copy of the signer's own certificate, which signing already includes,
    // so the call must fail with the already-present code.
    extra.push(X509_dup(signer.certificate.get()));
    EXPECT_EQ(codeOf([&] {
                  Cms::sign(signer.certificate.get(), signer.key, extra.get(), bytesOf(kData), {},
                            CMS_BINARY | CMS_NOATTR, defaultDigest(signer.key), false);
              }),
              ZV_PC_CMS_CERTIFICATE_ALREADY_PRESENT);
}

TEST(CmsVerify, OneLineBase64CannotBeRead)
{
    Signer signer = signerFor(kGost2012_256);
    Openssl::CmsPtr cms = Cms::sign(signer.certificate.get(), signer.key, nullptr, bytesOf(kData),
                                    {}, CMS_BINARY | CMS_NOATTR, defaultDigest(signer.key), false);
    std::string text = Cms::toBase64(cms.get());
    std::string oneLine;
    // Every line feed is dropped, leaving the whole Base64 text on one line.
    std::remove_copy(text.begin(), text.end(), std::back_inserter(oneLine), '\n');
    // One long line is read once it ends in a line feed; the next line shows it is refused without
    // one.
    EXPECT_TRUE(Cms::fromBase64(oneLine.substr(0, oneLine.size()) + "\n"));
    EXPECT_NE(codeOf([&] { Cms::fromBase64(oneLine); }), 0);
    // A last line without its line feed is still read.
    EXPECT_TRUE(Cms::fromBase64(text.substr(0, text.size() - 1)));
}

// Chains, CRLs and validity: the revoked serial is the one the checked-in
// CRL lists.
TEST(CmsVerify, ChainAndRevocationTable)
{
    // All rows use one key; only the certificate, with its serial and validity window, differs
    // from row to row.
    EVP_PKEY* key = sharedKey(kGost2012_256);
    const Ca& ca = caFor(kGost2012_256);
    const std::string revokedCrl = readData("gost-ca-revoked-2a.crl");
    const std::string emptyCrl = readData("gost-ca-empty.crl");
    const std::string otherCrl = readData("other-ca.crl");
    struct Row {
        const char* what;
        long serial;
        long fromDays, toDays;
        std::vector<std::string> crls;
        int code; // 0: verifies true
    } rows[] = {
        {"good, no CRL", 0x10, -1, 3650, {}, 0},
        {"revoked serial without CRLs is not checked", 0x2A, -1, 3650, {}, 0},
        {"revoked", 0x2A, -1, 3650, {revokedCrl}, ZV_PC_X509_CERT_REVOKED},
        {"CRL that does not list it", 0x10, -1, 3650, {revokedCrl}, 0},
        {"empty CRL", 0x2A, -1, 3650, {emptyCrl}, 0},
        {"only another CA's CRL", 0x10, -1, 3650, {otherCrl}, ZV_PC_X509_UNABLE_TO_GET_CRL},
        {"expired", 0x11, -30, -1, {}, ZV_PC_X509_CERT_HAS_EXPIRED},
        {"not yet valid", 0x12, 10, 3650, {}, ZV_PC_X509_CERT_NOT_YET_VALID},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // fromDays and toDays bound the validity window. In the "expired" row they are -30 and -1,
        // so the window ended yesterday; in the "not yet valid" row it opens in 10 days.
        Openssl::X509Ptr certificate = issue(ca, key, row.serial, "chain", row.fromDays, row.toDays);
        Openssl::CmsPtr cms = Cms::sign(certificate.get(), key, nullptr, bytesOf(kData), {},
                                        CMS_BINARY | CMS_NOATTR, defaultDigest(key), false);
        // Rows with code 0 must verify true. Any other row must throw its code, which codeOf
        // catches.
        if (row.code == 0)
            EXPECT_TRUE(verifyWith(cms.get(), kGost2012_256, "", row.crls));
        else
            EXPECT_EQ(codeOf([&] { verifyWith(cms.get(), kGost2012_256, "", row.crls); }), row.code);
        // Each row, failed or not, must leave OpenSSL's error queue empty, so that a stale error
        // does not reach the next row.
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST(CmsVerify, UntrustedSignerAndMissingSignerCertificate)
{
    Signer signer = signerFor(kGost2012_256);
    Openssl::CmsPtr made = Cms::sign(signer.certificate.get(), signer.key, nullptr, bytesOf(kData),
                                     {}, CMS_BINARY | CMS_NOATTR, defaultDigest(signer.key), false);
    Openssl::CmsPtr cms = roundTrip(made.get());
    // Trusting another CA only.
    Openssl::X509Ptr other = readCertificate("other-ca.crt");
    // This store trusts only the other CA, so the chain of the signer's certificate cannot be
    // completed.
    Openssl::X509StorePtr store = storeWith({other.get()});
    EXPECT_EQ(codeOf([&] { Cms::verify(cms.get(), nullptr, store.get(), nullptr, CMS_BINARY); }),
              ZV_PC_X509_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    // Extra certificates without the signer's: it is not looked for in the
    // CMS (a fresh copy: a verification remembers the signer it found).
    cms = roundTrip(made.get());
    Openssl::Stack<X509> extra(X509_free);
    extra.push(X509_dup(other.get()));
    std::string comment;
    // CMS_NOINTERN restricts the signer search to the extra list, which holds only the other CA's
    // certificate.
    EXPECT_EQ(codeOf([&] {
                  Cms::verify(cms.get(), extra.get(), store.get(), nullptr,
                              CMS_BINARY | CMS_NOINTERN);
              }, &comment),
              ZV_PC_BAD_PARAMS);
    EXPECT_EQ(comment, "Signer's certificate not found");
    // The same CA given twice is accepted.
    Openssl::X509StorePtr twice = storeWith({caFor(kGost2012_256).certificate.get(),
                                             caFor(kGost2012_256).certificate.get()});
    // This runs on the copy from the previous step, whose own verification failed. Trusting the
    // right CA, even twice, makes it verify.
    EXPECT_TRUE(Cms::verify(cms.get(), nullptr, twice.get(), nullptr, CMS_BINARY));
}

// certtool's signatures over data.txt, attached and detached.
TEST(CmsVerify, CerttoolSignatures)
{
    // The GOST engine must be in use before the certtool certificates and signatures can be parsed
    // and checked.
    useEngine();
    // The three parent_path calls climb from this source file's directory to the directory that
    // holds pki. The data lives under engines/gost/tests/data there.
    const std::string engineData = std::filesystem::path(__FILE__)
                                       .parent_path()
                                       .parent_path()
                                       .parent_path()
                                       .append("engines/gost/tests/data")
                                       .string();
    // Each file is read whole in binary mode; a file that cannot be opened yields an empty string.
    auto read = [&](const std::string& name) {
        std::ifstream in(engineData + "/" + name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    const std::string content = read("data.txt");
    for (const char* name : {"certtool-gost01", "certtool-gost12-256", "certtool-gost12-512"}) {
        SCOPED_TRACE(name);
        const std::string pem = read(std::string(name) + ".crt");
        Openssl::BioPtr certBio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        Openssl::X509Ptr certificate(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
        ASSERT_TRUE(certificate);
        for (const char* suffix : {".p7s", ".det.p7s"}) {
            // The PEM body is Base64 in lines.
            const std::string p7 = read(std::string(name) + suffix);
            // The body starts after the first line (the BEGIN header) and stops just before the
            // END line.
            const std::size_t begin = p7.find('\n') + 1;
            const std::string body = p7.substr(begin, p7.find("-----END") - begin);
            Openssl::CmsPtr cms = Cms::fromBase64(body);
            ASSERT_TRUE(cms) << suffix;
            cms = roundTrip(cms.get());
            // Whether the signature is detached is read from the CMS itself, not from the file
            // suffix.
            const bool detached = CMS_is_detached(cms.get()) == 1;
            // The certtool certificate itself is the only trust anchor.
            Openssl::X509StorePtr store = storeWith({certificate.get()});
            Openssl::BioPtr good = detached ? contentBio(content) : nullptr;
            EXPECT_TRUE(Cms::verify(cms.get(), nullptr, store.get(), good.get(), CMS_BINARY));
            if (detached) {
                const std::string other = content + "x";
                Openssl::BioPtr bad = contentBio(other);
                EXPECT_FALSE(Cms::verify(cms.get(), nullptr, store.get(), bad.get(), CMS_BINARY));
            }
        }
    }
}

namespace {

// Whether the DER of an object identifier occurs in the bytes.
bool holdsOid(const std::string& der, int nid)
{
    // i2d_ASN1_OBJECT encodes tag, length and value, and the test is a plain substring search over
    // the whole DER. An equal byte run elsewhere would also count.
    unsigned char* encoded = nullptr;
    const int length = i2d_ASN1_OBJECT(OBJ_nid2obj(nid), &encoded);
    const std::string oid(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length));
    OPENSSL_free(encoded);
    return der.find(oid) != std::string::npos;
}

std::string derOfBase64(const std::string& text)
{
    // The text is parsed and encoded again, so the bytes searched are this program's DER encoding.
    Openssl::CmsPtr cms = Cms::fromBase64(text);
    unsigned char* der = nullptr;
    const int length = i2d_CMS_ContentInfo(cms.get(), &der);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return bytes;
}

} // namespace

TEST(CmsEncrypt, RsaCiphersAndRoundTrip)
{
    Signer a = signerFor(kRsa, 0), b = signerFor(kRsa, 1);
    // The length argument keeps the embedded zero bytes: the data is 13 bytes, not the 0 that
    // stopping at the first zero would give.
    const std::string binary("\0\1zero\0bytes\0", 13);
    struct Row {
        Pkcs11DeviceBase::CipherAlgorithm cipher;
        int nid;
    } rows[] = {
        {Pkcs11DeviceBase::CIPHER_ALGORITHM_DES, NID_des_ede3_cbc},
        // The "3DES" name is triple DES as well, never single DES.
        {Pkcs11DeviceBase::CIPHER_ALGORITHM_3DES, NID_des_ede3_cbc},
        {Pkcs11DeviceBase::CIPHER_ALGORITHM_AES128, NID_aes_128_cbc},
        {Pkcs11DeviceBase::CIPHER_ALGORITHM_AES192, NID_aes_192_cbc},
        {Pkcs11DeviceBase::CIPHER_ALGORITHM_AES256, NID_aes_256_cbc},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cipher);
        Openssl::Stack<X509> recipients(X509_free);
        recipients.push(X509_dup(a.certificate.get()));
        recipients.push(X509_dup(b.certificate.get()));
        // The same two recipients are used for every cipher row; rsaCipher turns the enumerator
        // into an OpenSSL cipher.
        const std::string text = Cms::encrypt(recipients.get(), Cms::rsaCipher(row.cipher),
                                              bytesOf(binary));
        EXPECT_EQ(text.back(), '\n');
        // The DES and 3DES rows both expect des_ede3_cbc, and the next line checks that the
        // single-DES identifier never appears.
        EXPECT_TRUE(holdsOid(derOfBase64(text), row.nid));
        EXPECT_FALSE(holdsOid(derOfBase64(text), NID_des_cbc));
        for (EVP_PKEY* key : {a.key, b.key}) {
            // Each key gets a freshly parsed CMS, so a decryption with one key cannot affect the
            // attempt with the other.
            Openssl::CmsPtr cms = Cms::fromBase64(text);
            EXPECT_EQ(Cms::decrypt(cms.get(), key), binary);
            EXPECT_EQ(ERR_peek_error(), 0u);
        }
    }
    // rsaCipher has no mapping for GOST28147 and must fail with ZV_PC_BAD_PARAMS.
    EXPECT_EQ(codeOf([] { Cms::rsaCipher(Pkcs11DeviceBase::CIPHER_ALGORITHM_GOST28147); }),
              ZV_PC_BAD_PARAMS);
}

TEST(CmsEncrypt, GostRecipientsOfTwoKindsOpenWithEitherKey)
{
    Signer old = signerFor(kGost2001), current = signerFor(kGost2012_256);
    Openssl::Stack<X509> recipients(X509_free);
    recipients.push(X509_dup(old.certificate.get()));
    recipients.push(X509_dup(current.certificate.get()));
    const std::string data("\0gost\0", 6);
    // The GOST cipher is looked up by name and is the same for both recipient kinds.
    const std::string text = Cms::encrypt(recipients.get(), EVP_get_cipherbyname("gost89"),
                                          bytesOf(data));
    for (EVP_PKEY* key : {old.key, current.key}) {
        Openssl::CmsPtr cms = Cms::fromBase64(text);
        EXPECT_EQ(Cms::decrypt(cms.get(), key), data);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
    // A 512-bit key: no recipient of its type.
    std::string comment;
    Openssl::CmsPtr cms = Cms::fromBase64(text);
    // No recipient has the 512-bit key's type, so decryption fails on the algorithm check with the
    // message checked below.
    EXPECT_EQ(codeOf([&] { Cms::decrypt(cms.get(), sharedKey(kGost2012_512)); }, &comment),
              ZV_PC_BAD_PARAMS);
    EXPECT_EQ(comment, "Wrong key algorithm");
    // The right type, but not a recipient.
    const int code = codeOf([&] { Cms::decrypt(cms.get(), sharedKey(kGost2012_256, 1)); });
    // The key's type matches, so the failure must come from somewhere other than the algorithm
    // check.
    EXPECT_NE(code, 0);
    EXPECT_NE(code, ZV_PC_BAD_PARAMS);
    // A signed message has no recipients.
    Openssl::CmsPtr signedData = Cms::sign(old.certificate.get(), old.key, nullptr, bytesOf(data),
                                           {}, CMS_BINARY | CMS_NOATTR, defaultDigest(old.key),
                                           false);
    // A signed message has no recipients, so decrypting it with the signer's own key must still
    // fail.
    EXPECT_NE(codeOf([&] { Cms::decrypt(signedData.get(), old.key); }), 0);
}
