// Key pairs, certificates, the journal and certificate parsing.
#include "CoreFixture.h"

#include <fstream>
#include <sstream>

#include <boost/thread/lock_guard.hpp>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "pki/OpensslPtr.h"
#include "pki/PrivateKeyBase.h"

using namespace coretest;

namespace {

// Reads the whole file through its stream buffer; when the file cannot be opened nothing is
// inserted and the result is an empty string.
std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Paths are relative to the PKI_CORE_TEST_DATA directory, so "bare.pem" becomes that directory, a
// slash and "bare.pem".
std::string testData(const char *name)
{
    return readFile(std::string(PKI_CORE_TEST_DATA) + "/" + name);
}

// Adds helpers that look inside token keys and certificates through the registry, so that the
// tests can check what the core stored and not only what it returned.
class CoreKeysTest : public LoggedInCoreTest {
protected:
    // The curve of a token key (0 for RSA).
    int curveOf(const std::string &keyId)
    {
        // withKey passes the token key to the lambda and returns its result. RSA keys are tested
        // by EVP_PKEY_id before the EC_KEY pointer is used, because their inner key is not an
        // EC_KEY; they give 0, as the table's RSA row expects.
        return withKey(keyId, [](PrivateKeyBase *key) {
            const EC_KEY *ec = static_cast<const EC_KEY *>(EVP_PKEY_get0(key->getEvpPkey()));
            return ec != nullptr && EVP_PKEY_id(key->getEvpPkey()) != EVP_PKEY_RSA
                       ? EC_GROUP_get_curve_name(EC_KEY_get0_group(ec))
                       : 0;
        });
    }

    // A PEM certificate for the public part of a token key (or of a new
    // software key when keyId is empty), signed by a software key.
    std::string certificateFor(const std::string &keyId, const char *name = "Token Key Holder")
    {
        // The certificate carries the token key's public part but is signed by a fresh software
        // RSA key. With an empty keyId the signer certifies its own key, so the certificate
        // matches no key on the token.
        Openssl::EvpPkeyPtr signer(EVP_RSA_gen(1024));
        EXPECT_TRUE(signer);
        Openssl::X509Ptr x509(X509_new());
        // Versions count from zero: 2 makes an X.509 v3 certificate.
        X509_set_version(x509.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 7);
        X509_NAME *subject = X509_get_subject_name(x509.get());
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(name), -1,
                                   -1, 0);
        // Issuer and subject are the same name.
        X509_set_issuer_name(x509.get(), subject);
        // Valid from now for 86400 seconds, one day.
        X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(x509.get()), 86400);
        if (keyId.empty())
            X509_set_pubkey(x509.get(), signer.get());
        else
            withKey(keyId, [&](PrivateKeyBase *key) { return X509_set_pubkey(x509.get(), key->getEvpPkey()); });
        // A positive return from X509_sign is the signature's length; zero or less is a failure.
        EXPECT_GT(X509_sign(x509.get(), signer.get(), EVP_sha256()), 0);
        Openssl::BioPtr bio(BIO_new(BIO_s_mem()));
        PEM_write_bio_X509(bio.get(), x509.get());
        char *data = nullptr;
        // data points into the memory BIO's buffer, so it is copied into the string before bio is
        // freed at the end of the scope.
        const long length = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<size_t>(length));
    }

    // The id stored with a token certificate.
    Bytes certificateId(const std::string &handle)
    {
        // The registry is locked while its device and certificate are read.
        boost::lock_guard<boost::mutex> lock(*registry_);
        return registry_->device(device0(), true)->certificate(handle)->getId();
    }
};

// Each row generates one key and checks either the refusal code or, on success (code 0), the
// stored algorithm, the confirm flag and the curve.
TEST_F(CoreKeysTest, GenerateKeyPairTable)
{
    static const struct {
        int algorithm;
        int size;
        const char *paramset;  // nullptr: none
        const char *flag;      // nullptr: none, "needPin+journal": both
        int code;
        int keyAlgorithm;
        int curve;
        bool needVisualization;
    } rows[] = {
        {1, 512, "A", nullptr, 0, 1, NID_id_GostR3410_2001_CryptoPro_A_ParamSet, false},
        {2, 512, "XB", "needConfirm", 0, 2, NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet, true},
        {2, 512, "C", "needPin", 0, 2, NID_id_GostR3410_2001_CryptoPro_C_ParamSet, false},
        {4, 1024, "A", nullptr, 0, 4, NID_id_tc26_gost_3410_2012_512_paramSetA, false},
        {4, 1024, "B", "journal", 0, 4, NID_id_tc26_gost_3410_2012_512_paramSetB, false},
        {8, 1024, nullptr, "needConfirm", 0, 8, 0, true},
        {2, 1024, "A", nullptr, 2, 0, 0, false},   // "Wrong signature size"
        {1, 1024, "A", nullptr, 2, 0, 0, false},
        {4, 512, "A", nullptr, 2, 0, 0, false},
        {4, 1024, "XA", nullptr, 2, 0, 0, false},  // no such 512-bit set
        {2, 512, "a", nullptr, 2, 0, 0, false},    // names are case-sensitive
        {8, 1024, "A", nullptr, 2, 0, 0, false},   // RSA takes no parameter set
        {2, 512, "A", "needPin+journal", 2, 0, 0, false},
        {2, 512, "A", "needConfirm+journal", 2, 0, 0, false},
        {16, 512, nullptr, nullptr, 28, 0, 0, false},  // not offered by the token
    };
    int row = 0;
    for (const auto &r : rows) {
        FlagsMap flags;
        if (r.flag != nullptr) {
            const std::string text = r.flag;
            // "needPin+journal" splits at '+' into the flags needPin and journal. Without a '+',
            // find gives npos and substr(0, npos) takes the whole text as one flag.
            const auto plus = text.find('+');
            flags[text.substr(0, plus)] = true;
            if (plus != std::string::npos)
                flags[text.substr(plus + 1)] = true;
        }
        // A null pointer in the row becomes boost::none, which is not the same as an empty name.
        const boost::optional<std::string> paramset =
            r.paramset != nullptr ? boost::optional<std::string>(r.paramset) : boost::none;
        std::string keyId;
        // keyId is assigned only when generate returns, so rows that fail leave it empty.
        EXPECT_EQ(codeOf([&] { keyId = generate(r.algorithm, r.size, paramset, flags); }), r.code) << "row " << row;
        if (r.code == 0) {
            // A generated id is 20 bytes written as hex pairs joined by colons: 20*2 digits + 19
            // colons = 59 characters.
            EXPECT_EQ(keyId.size(), 59u) << "row " << row;
            EXPECT_EQ((a().getKeyInfo<PrivateKeyBase::KEY_INFO_ALGORITHM, Pkcs11DeviceBase::PublicKeyAlgorithm>(
                          device0(), keyId)),
                      r.keyAlgorithm)
                << "row " << row;
            EXPECT_EQ((a().getKeyInfo<PrivateKeyBase::KEY_INFO_NEED_CONFIRM, bool>(device0(), keyId)),
                      r.needVisualization)
                << "row " << row;
            // Checks that the named parameter set reached the key; 0 for the RSA row.
            EXPECT_EQ(curveOf(keyId), r.curve) << "row " << row;
        }
        ++row;
    }
}

TEST_F(CoreKeysTest, KeysByMarkerIdAndLabel)
{
    const unsigned long id = device0();
    const Bytes given = {0x01, 0x02, 0x03};
    // A given id becomes the key id in hex: {0x01, 0x02, 0x03} gives "01:02:03".
    const std::string first = a().generateKeyPair(id, std::string("A"), "marker one", given,
                                                  Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512,
                                                  FlagsMap());
    EXPECT_EQ(first, "01:02:03");
    // The same id is refused with 21 even under another marker.
    EXPECT_EQ(codeOf([&] {
                  a().generateKeyPair(id, std::string("A"), "", given,
                                      Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512, FlagsMap());
              }),
              21);
    const std::string second = generate(2, 512, std::string("B"), FlagsMap(), "marker two");
    // The listing comes back sorted, so the expected list is sorted too.
    std::vector<std::string> all = {first, second};
    std::sort(all.begin(), all.end());
    EXPECT_EQ(a().enumerateKeys(id, ""), all);
    // Markers match whole: "marker" is only a prefix of both and matches neither key.
    EXPECT_EQ(a().enumerateKeys(id, "marker one"), std::vector<std::string>{first});
    EXPECT_EQ(a().enumerateKeys(id, "marker"), std::vector<std::string>());

    EXPECT_EQ(a().getKeyLabel(id, first), "");
    a().setKeyLabel(id, first, "abc");
    EXPECT_EQ(a().getKeyLabel(id, first), "abc");

    // Unknown device 99 with an empty key id answers 2, the same code as the malformed id "zz"
    // below.
    EXPECT_EQ(codeOf([&] { a().getKeyInfo<PrivateKeyBase::KEY_INFO_ALGORITHM, Pkcs11DeviceBase::PublicKeyAlgorithm>(
                                99, ""); }),
              2);
    EXPECT_EQ(codeOf([&] { a().getKeyLabel(id, "zz"); }), 2);
    a().deleteKeyPair(id, first);
    EXPECT_EQ(a().enumerateKeys(id, ""), std::vector<std::string>{second});
    // After the deletion the id is well formed but absent: 20, not 2.
    EXPECT_EQ(codeOf([&] { a().getKeyLabel(id, first); }), 20);
    // B never logged in; logins belong to each instance.
    EXPECT_EQ(codeOf([&] { b().enumerateKeys(id, ""); }), 19);
}

// The token's RSA bit is cleared and RSA generation is counted, so a refusal with no counted call
// shows that the check comes before the generation.
TEST_F(CoreKeysTest, MissingAlgorithmBitIsRefusedBeforeTheGeneration)
{
    // A facade whose token offers no RSA.
    struct NoRsa : Libp11Implementation {
        int get_token_supported_mechanisms(PKCS11_slot_st *slot,
                                           PKCS11_token_supported_mechanisms_st *m) const override
        {
            const int result = Libp11Implementation::get_token_supported_mechanisms(slot, m);
            // Bit 8 is the algorithm number used for RSA in the table above.
            m->keyAlgorithms &= ~8UL;
            return result;
        }
        int generate_RSA_key(PKCS11_token_st *, unsigned int, const PKCS11_keygen_attr_st *) const override
        {
            ++generations;
            return -1;
        }
        // mutable, because the overrides are const.
        mutable int generations = 0;
    } facade;
    restartRegistry(&facade);
    a().login(device0(), kUserPin);
    EXPECT_EQ(codeOf([&] { generate(8, 1024, boost::none); }), 28);
    EXPECT_EQ(facade.generations, 0);
    // The same token still generates algorithms that stay offered.
    EXPECT_EQ(codeOf([&] { generate(2, 512, std::string("A")); }), 0);
    // Instances and registry go before facade, a local that the restarted registry was given, goes
    // out of scope.
    a_.reset();
    b_.reset();
    registry_.reset();
}

TEST_F(CoreKeysTest, ImportCertificateCategoriesAndIds)
{
    const unsigned long id = device0();
    const std::string gostKey = generate(2, 512, std::string("A"));
    const std::string rsaKey = generate(8, 1024, boost::none);
    const std::string gostCert = certificateFor(gostKey, "GOST holder");
    const std::string rsaCert = certificateFor(rsaKey, "RSA holder");
    const std::string otherCert = certificateFor("", "Somebody else");

    // With category 1 a certificate that matches no key is refused (20); category 4 gives 5.
    EXPECT_EQ(codeOf([&] { a().importCertificate(id, otherCert, 1); }), 20);
    EXPECT_EQ(codeOf([&] { a().importCertificate(id, otherCert, 4); }), 5);

    // Category 0 files certificates by themselves: those with a matching key are listed under 1,
    // the other under 3.
    const std::string gostHandle = a().importCertificate(id, gostCert, 0);
    const std::string rsaHandle = a().importCertificate(id, rsaCert, 0);
    const std::string otherHandle = a().importCertificate(id, otherCert, 0);
    EXPECT_EQ(gostHandle.size(), 59u);
    std::vector<std::string> user = {gostHandle, rsaHandle};
    std::sort(user.begin(), user.end());
    EXPECT_EQ(a().enumerateCertificates(id, 1), user);
    EXPECT_EQ(a().enumerateCertificates(id, 3), std::vector<std::string>{otherHandle});
    // B is not logged in and sees no certificates.
    EXPECT_EQ(b().enumerateCertificates(id, 0), std::vector<std::string>());
    EXPECT_EQ(a().getKeyByCertificate(id, gostHandle), gostKey);
    EXPECT_EQ(a().getKeyByCertificate(id, rsaHandle), rsaKey);
    // A certificate with no matching key still gets a 20-byte id.
    EXPECT_EQ(certificateId(otherHandle).size(), 20u);
    EXPECT_EQ(codeOf([&] { a().getKeyByCertificate(id, otherHandle); }), 20);

    // A second import of the same certificate answers 6, whatever the category and whether it
    // comes as the original text or as the PEM that getCertificate returned.
    EXPECT_EQ(codeOf([&] { a().importCertificate(id, gostCert, 0); }), 6);
    // What getCertificate returns is the same certificate.
    const std::string pem = b().getCertificate(id, rsaHandle);
    // rfind from position 0 tests only for the prefix.
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_EQ(codeOf([&] { a().importCertificate(id, pem, 3); }), 6);

    a().deleteCertificate(id, otherHandle);
    EXPECT_EQ(a().enumerateCertificates(id, 3), std::vector<std::string>());
    // A handle already deleted answers 22; malformed handles such as "00:11" or "" answer 2.
    EXPECT_EQ(codeOf([&] { a().deleteCertificate(id, otherHandle); }), 22);
    EXPECT_EQ(codeOf([&] { a().getCertificate(id, "00:11"); }), 2);
    EXPECT_EQ(codeOf([&] { a().getCertificate(id, ""); }), 2);
}

TEST_F(CoreKeysTest, ParseCertificateWithAndWithoutExtensions)
{
    const std::string text = testData("extensions.pem");
    const CertFields fields = b().parseCertificateFromString(text);
    // Attributes are expected in this order, with their short names expanded and INN kept as
    // named.
    const DnList dn = {
        {{"rdn", "INN"}, {"value", "007712345678"}},
        {{"rdn", "countryName"}, {"value", "RU"}},
        {{"rdn", "organizationName"}, {"value", "Zentova Test"}},
        {{"rdn", "commonName"}, {"value", "Palisor Test User"}},
    };
    EXPECT_EQ(fields.subject, dn);
    EXPECT_EQ(fields.issuer, dn);
    // Serial numbers are colon-separated hex bytes; a one-byte serial gives "01".
    EXPECT_EQ(fields.serialNumber, "0A:1B:2C");
    EXPECT_EQ(fields.validNotBefore, "2020-01-01T00:00:00Z");
    EXPECT_EQ(fields.validNotAfter, "2049-12-31T23:59:59Z");
    const std::map<std::string, std::vector<std::string>> extensions = {
        {"keyUsage", {"digitalSignature", "keyEncipherment"}},
        {"extKeyUsage", {"1.2.643.2.2.34.6", "clientAuth"}},
        {"certificatePolicies", {"KC1", "KC2"}},
        {"subjectSignTool", {"Palisor Sign Tool"}},
    };
    EXPECT_EQ(fields.extensions, extensions);
    // text is a readable dump that contains the subject's name.
    EXPECT_NE(fields.text.find("Palisor Test User"), std::string::npos);

    // The same through the token.
    const unsigned long id = device0();
    // Importing and parsing by handle must give the same fields as parsing the text.
    const std::string handle = a().importCertificate(id, text, 0);
    const CertFields fromToken = b().parseCertificate(id, handle);
    EXPECT_EQ(fromToken.subject, dn);
    EXPECT_EQ(fromToken.extensions, extensions);
    EXPECT_EQ((b().getCertificateInfo<CertificateBase::CERT_INFO_SERIAL_NUMBER, std::string>(id, handle)),
              "0A:1B:2C");

    const CertFields bare = b().parseCertificateFromString(testData("bare.pem"));
    EXPECT_TRUE(bare.extensions.empty());
    EXPECT_EQ(bare.serialNumber, "01");
    // Empty text and an empty handle both answer 2.
    EXPECT_EQ(codeOf([&] { b().parseCertificateFromString(""); }), 2);
    EXPECT_EQ(codeOf([&] { b().parseCertificate(id, ""); }), 2);
}

}  // namespace
