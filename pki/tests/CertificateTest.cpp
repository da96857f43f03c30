// Certificates from page text and token records; certificates are made in
// the test with OpenSSL (an EC P-256 key, SHA-256).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "pki/Certificate.h"
#include "pki/Exception.h"
#include "pki/Hex.h"
#include "pki/Libp11Wrapper.h"
#include "pki/OpensslPtr.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// Fields of one test certificate. An empty vector or string leaves its extension out, so the
// defaults give serial 01, a validity from 2020 through 9999, and no extensions; each test changes
// only what it checks.
struct Spec {
    std::string serialHex = "01";
    std::string notBefore = "200101000000Z";
    // A year of 9999 cannot be written as a two-digit UTCTIME, hence GeneralizedTime by default.
    std::string notAfter = "99991231235959Z";
    int notAfterType = V_ASN1_GENERALIZEDTIME;
    std::vector<std::string> extKeyUsage;
    std::vector<std::string> policies;
    std::string signTool;
    std::string keyUsage;
    // Adds a certificatePolicies extension whose content is not a sequence of policies, so that
    // reading it fails.
    bool undecodablePolicies = false;
};

// Makes one P-256 key the first time it is called and returns that same key afterwards. It both
// signs every certificate and is every certificate's public key; a failed generation gives null,
// which SetUp asserts against.
EVP_PKEY* signingKey()
{
    static Openssl::EvpPkeyPtr key([] {
        Openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
        EVP_PKEY* made = nullptr;
        if (ctx && EVP_PKEY_keygen_init(ctx.get()) == 1
            && EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1) == 1)
            EVP_PKEY_keygen(ctx.get(), &made);
        return made;
    }());
    return key.get();
}

// The value is encoded into the certificate, so the caller still frees it. An ASSERT here returns
// only from this helper, not from the test.
void addExtension(X509* x509, int nid, void* value)
{
    ASSERT_EQ(X509_add1_ext_i2d(x509, nid, value, 0, X509V3_ADD_DEFAULT), 1);
}

// Builds and signs a version-3 certificate (the version field is 2) from spec: a fixed three-entry
// subject, a fixed issuer, the shared key, then each extension spec asks for.
Openssl::X509Ptr makeX509(const Spec& spec)
{
    Openssl::X509Ptr x509(X509_new());
    X509_set_version(x509.get(), 2);

    BIGNUM* serial = nullptr;
    // BN_hex2bn reads an optional leading minus, so "-0A1B2C" gives a negative serial.
    BN_hex2bn(&serial, spec.serialHex.c_str());
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x509.get()));
    BN_free(serial);

    // The times are stored as raw text and their type is set afterwards, so nothing checks the
    // text here; Certificate's parser sees it exactly as written.
    ASN1_STRING_set(X509_getm_notBefore(x509.get()), spec.notBefore.c_str(), -1);
    X509_getm_notBefore(x509.get())->type = V_ASN1_UTCTIME;
    ASN1_STRING_set(X509_getm_notAfter(x509.get()), spec.notAfter.c_str(), -1);
    X509_getm_notAfter(x509.get())->type = spec.notAfterType;

    X509_NAME* name = X509_get_subject_name(x509.get());
    // Subject entries in order: a UTF-8 common name, a numeric string that NamesTextAndKey expects
    // to read back as INN, and an entry under an OID with no name.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("\xD0\xA2\xD0\xB5\xD1\x81\xD1\x82"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "1.2.643.3.131.1.1", V_ASN1_NUMERICSTRING,
                               reinterpret_cast<const unsigned char*>("123456789012"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "1.3.6.1.4.1.99999.7", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("x"), -1, -1, 0);
    X509_NAME* issuer = X509_get_issuer_name(x509.get());
    X509_NAME_add_entry_by_txt(issuer, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Test CA"), -1, -1, 0);
    X509_set_pubkey(x509.get(), signingKey());

    if (!spec.extKeyUsage.empty()) {
        // A flag of 0 lets OBJ_txt2obj take short names such as clientAuth as well as dotted
        // numbers; the policies below pass 1, so they are read only as dotted numbers.
        EXTENDED_KEY_USAGE* usages = sk_ASN1_OBJECT_new_null();
        for (const std::string& usage : spec.extKeyUsage)
            sk_ASN1_OBJECT_push(usages, OBJ_txt2obj(usage.c_str(), 0));
        addExtension(x509.get(), NID_ext_key_usage, usages);
        EXTENDED_KEY_USAGE_free(usages);
    }
    if (!spec.policies.empty()) {
        CERTIFICATEPOLICIES* policies = sk_POLICYINFO_new_null();
        for (const std::string& policy : spec.policies) {
            POLICYINFO* info = POLICYINFO_new();
            // POLICYINFO_new already allocates a policyid, which is freed before it is replaced so
            // that it does not leak.
            ASN1_OBJECT_free(info->policyid);
            info->policyid = OBJ_txt2obj(policy.c_str(), 1);
            sk_POLICYINFO_push(policies, info);
        }
        addExtension(x509.get(), NID_certificate_policies, policies);
        CERTIFICATEPOLICIES_free(policies);
    }
    if (!spec.signTool.empty()) {
        ASN1_UTF8STRING* tool = ASN1_UTF8STRING_new();
        ASN1_STRING_set(tool, spec.signTool.data(), static_cast<int>(spec.signTool.size()));
        // Added under the dotted OID as a UTF8String; subjectSignTool reads it back byte for byte.
        addExtension(x509.get(), OBJ_txt2nid("1.2.643.100.111"), tool);
        ASN1_UTF8STRING_free(tool);
    }
    if (!spec.keyUsage.empty()) {
        // Parses a comma-separated list of usage names, as an OpenSSL config line would, into a
        // keyUsage extension.
        X509_EXTENSION* usage =
            X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, spec.keyUsage.c_str());
        X509_add_ext(x509.get(), usage, -1);
        X509_EXTENSION_free(usage);
    }
    if (spec.undecodablePolicies) {
        // An ASN.1 NULL where a SEQUENCE of policies belongs.
        Openssl::Asn1OctetStringPtr value(ASN1_OCTET_STRING_new());
        ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>("\x05\x00"), 2);
        // Created from raw content, so nothing checks it against the extension's type; only
        // reading the extension back fails.
        X509_EXTENSION* bad =
            X509_EXTENSION_create_by_NID(nullptr, NID_certificate_policies, 0, value.get());
        X509_add_ext(x509.get(), bad, -1);
        X509_EXTENSION_free(bad);
    }
    // Signed last, because a field changed after signing would not be covered by the signature.
    X509_sign(x509.get(), signingKey(), EVP_sha256());
    return x509;
}

// DER bytes of the certificate; given a null out, i2d_X509 allocates the buffer, which is freed
// once it has been copied.
Bytes der(X509* x509)
{
    unsigned char* out = nullptr;
    int length = i2d_X509(x509, &out);
    Bytes bytes(out, out + length);
    OPENSSL_free(out);
    return bytes;
}

// PEM text with BEGIN and END lines, as a page would send it.
std::string pem(X509* x509)
{
    Openssl::BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), x509);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

// Bare one-line Base64. EVP_EncodeBlock writes 4 characters per 3 bytes plus a NUL and returns the
// length without the NUL. For example, 5 bytes reserve 4*((5+2)/3)+1 = 9 and give 8 characters.
std::string base64(const Bytes& bytes)
{
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), bytes.data(),
                                 static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(length));
    return text;
}

// Hex of the SHA-1 digest of the DER: what a certificate made from page text is expected to report
// as its handle.
std::string sha1Hex(X509* x509)
{
    unsigned char digest[20];
    unsigned int length = 0;
    X509_digest(x509, EVP_sha1(), digest, &length);
    return toHex(digest, digest + length);
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    // Resumes searching after the inserted text, so a replacement that contains from, such as "\n"
    // into "\r\n", is not replaced again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The family's code; -1 for an exception from outside the family, whose
// text would reach a page under the generic code.
int codeOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const Exception& e) {
        return e.errorCode();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "outside the family: " << e.what();
        return -1;
    }
    // A call that returns normally gives 0, which rows use for success.
    return 0;
}

std::string repeated(const std::string& piece, size_t times)
{
    std::string text;
    // Reserves the whole length up front; tests build texts of up to about a megabyte with it.
    text.reserve(piece.size() * times);
    for (size_t i = 0; i < times; i++)
        text += piece;
    return text;
}

// Starts each test with OpenSSL's error queue empty and the key made. It fails any test that
// leaves an error queued, so every refused input must also clear what it raised.
class CertificateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ERR_clear_error();
        ASSERT_NE(signingKey(), nullptr);
    }
    void TearDown() override { EXPECT_EQ(ERR_peek_error(), 0u); }
};

// Each text form a page may send must give the handle of the same certificate: PEM, PEM with CRLF,
// PEM inside other text, bare Base64, Base64 split by a line feed, and Base64 with surrounding
// whitespace.
TEST_F(CertificateTest, TextFormsOfOneCertificateGiveOneHandle)
{
    Openssl::X509Ptr x509 = makeX509(Spec());
    const std::string text = pem(x509.get());
    const std::string body = base64(der(x509.get()));
    const std::string expected = sha1Hex(x509.get());
    // Rows: the forms a page may send.
    const std::string forms[] = {
        text,
        replaceAll(text, "\n", "\r\n"),
        "Issued to the user:\n" + text + "\nend of message\n",
        body,
        body.substr(0, 64) + "\n" + body.substr(64),
        " \t" + body + "\v\f",
    };
    for (const std::string& form : forms) {
        SCOPED_TRACE(form);
        Certificate certificate(form, 1);
        EXPECT_EQ(certificate.handle(), expected);
        EXPECT_EQ(certificate.category(), 1u);
        // Text from a page carries no token id; only a token record gives one.
        EXPECT_TRUE(certificate.getId().empty());
    }
}

TEST_F(CertificateTest, LastOfSeveralPemBlocksIsTaken)
{
    Spec second;
    second.serialHex = "02";
    Openssl::X509Ptr a = makeX509(Spec()), b = makeX509(second);
    // Two PEM blocks in a row: the second certificate is read, as its handle and its serial 02
    // show.
    Certificate certificate(pem(a.get()) + pem(b.get()), 0);
    EXPECT_EQ(certificate.handle(), sha1Hex(b.get()));
    EXPECT_EQ(certificate.serialNumber(true, ":"), "02");
}

TEST_F(CertificateTest, RefusedInputs)
{
    Openssl::X509Ptr x509 = makeX509(Spec());
    // Rows: text, category, expected code.
    const struct {
        std::string text;
        unsigned long category;
        int code;
    } rows[] = {
        {pem(x509.get()), 4, ZV_PC_CERTIFICATE_CATEGORY_BAD},
        {"!!!!", 4, ZV_PC_CERTIFICATE_CATEGORY_BAD},  // the category is checked first
        {"!!!!", 0, ZV_PC_BASE64_DECODE_FAILED},
        {"-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", 0,
         ZV_PC_BASE64_DECODE_FAILED},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(codeOf([&] { Certificate certificate(row.text, row.category); }), row.code);
    }
    // Base64 that is no certificate: the DER decoder's error.
    EXPECT_THROW(Certificate(base64(Bytes{'h', 'e', 'l', 'l', 'o'}), 0), OpensslException);
}

TEST_F(CertificateTest, ArmourShapesAndTheirCodes)
{
    Openssl::X509Ptr x509 = makeX509(Spec());
    const std::string body = base64(der(x509.get()));
    // Long labels and armour repeated thousands of times must give the same codes as their short
    // forms.
    const std::string line = repeated("-x", 50000);  // a label of 100 KB
    const int kNotBase64 = ZV_PC_BASE64_DECODE_FAILED, kNoCertificate = ZV_PC_ASN1_ERROR;
    // Rows: text, expected code (0: the certificate, by its handle).  Armour
    // is "-----BEGIN" or "-----END", a label without two hyphens in a row,
    // and five hyphens; the text through the last BEGIN line that closes and
    // from the first END line that closes is cut.  What remains must be the
    // Base64 of a certificate: leftover hyphens are no Base64, and nothing
    // left (or what END cut away) is no certificate.
    const struct {
        std::string text;
        int code;
    } rows[] = {
        {"-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----\n", 0},
        {"-----BEGIN X-509 CERT-----" + body + "-----END X-509 CERT-----", 0},
        {"-----BEGIN-----" + body + "-----END-----", 0},
        {"-----BEGIN CERTIFICATE-----" + body, 0},
        {body + "-----END CERTIFICATE-----trailing text", 0},
        {"-----BEGIN" + line + "-----" + body + "-----END" + line + "-----", 0},
        // Lines that do not close, or close with a hyphen to spare.
        {"------BEGIN CERTIFICATE------" + body, kNotBase64},
        {"-----BEGIN CERTIFICATE--" + body, kNotBase64},
        {"----BEGIN CERTIFICATE-----" + body, kNotBase64},
        {"-----BEGIN CERTIFICATE-----" + body + "-----END CERTIFICATE", kNotBase64},
        {"-----BEGIN CERTIFICATE-----" + body + "-----END CERT--", kNotBase64},
        {"-----BEGIN CERTIFICATE-----" + body + "-----END-x--END CERTIFICATE-----", kNotBase64},
        {body + "-----BEGIN CERT", kNotBase64},
        {"-----BEGIN" + line, kNotBase64},
        {"-----BEGIN" + repeated("-x", 20000), kNotBase64},
        {"-----BEGIN CERTIFICATE-----" + body + "-----END" + line, kNotBase64},
        {repeated("-----BEGIN-", 100000) + body, kNotBase64},
        // Armour with nothing, or only the text after END, between.
        {"-----END CERTIFICATE-----" + body, kNoCertificate},
        {"-----BEGIN CERTIFICATE-----", kNoCertificate},
        {"-----BEGIN CERTIFICATE----------END CERTIFICATE-----", kNoCertificate},
        {repeated("-----BEGIN", 100000), kNoCertificate},
        {repeated("-----END", 100000), kNoCertificate},
    };
    // Indexed so that the trace can name the row; the text is cut to 80 characters because some
    // rows reach a megabyte.
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        SCOPED_TRACE("row " + std::to_string(i) + ": " + rows[i].text.substr(0, 80));
        EXPECT_EQ(codeOf([&] {
                      Certificate certificate(rows[i].text, 0);
                      // Reached only when construction succeeds, so the handle is compared only
                      // for rows expecting 0.
                      EXPECT_EQ(certificate.handle(), sha1Hex(x509.get()));
                  }),
                  rows[i].code);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST_F(CertificateTest, HandleParsesBackAndOtherLengthsAreRefused)
{
    Openssl::X509Ptr x509 = makeX509(Spec());
    Certificate certificate(pem(x509.get()), 0);
    const std::string handle = certificate.handle();
    // 59 characters: 20 SHA-1 bytes of two hex digits each, with one separator between bytes,
    // 20*2+19.
    EXPECT_EQ(handle.size(), 59u);
    const Certificate::HandleType bytes = Certificate::parseHandle(handle);
    EXPECT_EQ(toHex(bytes.cbegin(), bytes.cend()), handle);
    // Lengths 0, 19 and 21 bytes, around the 20 of a handle, are each refused with
    // ZV_PC_BAD_PARAMS, as is text that is not hex.
    for (size_t length : {0u, 19u, 21u}) {
        const Bytes other(length, 0xAB);
        EXPECT_EQ(codeOf([&] { Certificate::parseHandle(toHex(other.cbegin(), other.cend())); }),
                  ZV_PC_BAD_PARAMS)
            << length;
    }
    EXPECT_EQ(codeOf([&] { Certificate::parseHandle("zz"); }), ZV_PC_BAD_PARAMS);
}

// Worked decimal: 0x0A1B2C = 10*65536 + 27*256 + 44 = 655360 + 6912 + 44 = 662316. The 20-byte
// serial is checked only as hex.
TEST_F(CertificateTest, SerialNumberAsHexPairsAndDecimal)
{
    // Rows: serial (hex, as BN_hex2bn reads it), colon hex, decimal.
    const struct {
        const char* serial;
        const char* hex;
        const char* decimal;
    } rows[] = {
        {"1", "01", "1"},
        {"0A1B2C", "0A:1B:2C", "662316"},
        {"-0A1B2C", "-0A:1B:2C", "-662316"},
        {"0102030405060708090A0B0C0D0E0F1011121314",
         "01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14",
         nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.serial);
        Spec spec;
        spec.serialHex = row.serial;
        Openssl::X509Ptr x509 = makeX509(spec);
        Certificate certificate(pem(x509.get()), 0);
        // true selects separated hex pairs, and each byte keeps two digits, as in 01; false gives
        // decimal with its sign.
        EXPECT_EQ(certificate.serialNumber(true, ":"), row.hex);
        if (row.decimal != nullptr) {
            EXPECT_EQ(certificate.serialNumber(false, ":"), row.decimal);
        }
    }
}

// Two-digit UTCTIME years 49 and below fall in 20xx and 50 and above in 19xx. An offset is
// subtracted to reach UTC: 00:00 at +0300 is 21:00 UTC the day before, and at -0130 it is 01:30
// UTC.
TEST_F(CertificateTest, TimeParser)
{
    using boost::posix_time::time_from_string;
    // Rows: ASN.1 type, text, expected UTC time ("" = refused).
    const struct {
        int type;
        const char* text;
        const char* expected;
    } rows[] = {
        {V_ASN1_UTCTIME, "490101000000Z", "2049-01-01 00:00:00"},
        {V_ASN1_UTCTIME, "500101000000Z", "1950-01-01 00:00:00"},
        {V_ASN1_UTCTIME, "2001311259Z", "2020-01-31 12:59:00"},  // no seconds
        {V_ASN1_GENERALIZEDTIME, "99991231235959Z", "9999-12-31 23:59:59"},
        {V_ASN1_GENERALIZEDTIME, "20200229120000Z", "2020-02-29 12:00:00"},
        {V_ASN1_UTCTIME, "200101000000+0300", "2019-12-31 21:00:00"},
        {V_ASN1_UTCTIME, "200101000000-0130", "2020-01-01 01:30:00"},
        // Out of range fields are refused, not carried into the next field.
        {V_ASN1_GENERALIZEDTIME, "20200131256199Z", ""},
        {V_ASN1_UTCTIME, "200100000000Z", ""},
        {V_ASN1_UTCTIME, "200132000000Z", ""},
        {V_ASN1_UTCTIME, "200131240000Z", ""},
        {V_ASN1_UTCTIME, "200131236000Z", ""},
        {V_ASN1_UTCTIME, "200131235960Z", ""},
        {V_ASN1_UTCTIME, "201301000000Z", ""},
        {V_ASN1_UTCTIME, "200001000000Z", ""},
        {V_ASN1_UTCTIME, "200101000000+2400", ""},
        {V_ASN1_UTCTIME, "200101000000+0060", ""},
        // Malformed texts.
        {V_ASN1_GENERALIZEDTIME, "20200101000000.5Z", ""},  // fractional seconds
        {V_ASN1_UTCTIME, "20010100000Z", ""},               // one digit of seconds
        {V_ASN1_UTCTIME, "200101000000", ""},               // no zone
        {V_ASN1_UTCTIME, "200101000000+03", ""},
        {V_ASN1_UTCTIME, "200101000000Zx", ""},
        {V_ASN1_UTCTIME, "20010100", ""},                   // shorter than 10
        {V_ASN1_UTCTIME, "20a1010000Z", ""},
        {V_ASN1_GENERALIZEDTIME, "2020010100Z", ""},        // minutes missing
        {V_ASN1_OCTET_STRING, "200101000000Z", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // The ASN.1 type comes from the row, so a wrong type such as OCTET STRING reaches the
        // parser.
        Openssl::Asn1StringPtr time(ASN1_STRING_type_new(row.type));
        ASN1_STRING_set(time.get(), row.text, -1);
        if (*row.expected != '\0') {
            EXPECT_EQ(Certificate::parseTime(time.get()), time_from_string(row.expected));
        } else {
            // Every refusal gives ZV_PC_ASN1_ERROR and leaves OpenSSL's queue empty.
            EXPECT_EQ(codeOf([&] { Certificate::parseTime(time.get()); }), ZV_PC_ASN1_ERROR);
            EXPECT_EQ(ERR_peek_error(), 0u);
        }
    }
    // A day beyond its month is the date library's range error.
    Openssl::Asn1StringPtr february(ASN1_STRING_type_new(V_ASN1_GENERALIZEDTIME));
    ASN1_STRING_set(february.get(), "20210229000000Z", -1);
    // 29 February 2021 passes the field checks, since each field is in range, and fails only when
    // the date is built; the exception is therefore std::out_of_range, not the family's.
    EXPECT_THROW(Certificate::parseTime(february.get()), std::out_of_range);
    EXPECT_EQ(codeOf([] { Certificate::parseTime(nullptr); }), ZV_PC_ASN1_ERROR);
}

// A notAfter of UTCTIME 49 maps to 2049 by the same two-digit rule as TimeParser.
TEST_F(CertificateTest, ValidityComesFromTheCertificate)
{
    Spec spec;
    spec.notBefore = "210315081530Z";
    spec.notAfter = "490101000000Z";
    spec.notAfterType = V_ASN1_UTCTIME;
    Openssl::X509Ptr x509 = makeX509(spec);
    Certificate certificate(pem(x509.get()), 0);
    using boost::posix_time::time_from_string;
    EXPECT_EQ(certificate.validNotBefore(), time_from_string("2021-03-15 08:15:30"));
    EXPECT_EQ(certificate.validNotAfter(), time_from_string("2049-01-01 00:00:00"));
}

TEST_F(CertificateTest, ExtensionsUnderTheSystemsNames)
{
    Spec spec;
    spec.extKeyUsage = {"clientAuth", "1.3.6.1.4.1.99999.3"};
    spec.policies = {"1.2.643.100.113.1", "1.2.643.100.113.6", "2.5.29.32.0", "1.3.6.1.4.1.99999.4"};
    spec.signTool = "\xD0\xA1\xD0\x9A\xD0\x97\xD0\x98 \"Tool\"";
    spec.keyUsage = "digitalSignature,keyEncipherment";
    Openssl::X509Ptr x509 = makeX509(spec);
    Certificate certificate(pem(x509.get()), 0);
    EXPECT_EQ(certificate.extKeyUsage(),
              (std::vector<std::string>{"clientAuth", "1.3.6.1.4.1.99999.3"}));
    // Known policy OIDs come back under short names and unknown ones as dotted numbers, in the
    // certificate's order.
    EXPECT_EQ(certificate.policies(),
              (std::vector<std::string>{"KC1", "KA1", "anyPolicy", "1.3.6.1.4.1.99999.4"}));
    EXPECT_EQ(certificate.subjectSignTool(), spec.signTool);
    EXPECT_EQ(certificate.keyUsage(),
              static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));

    Openssl::X509Ptr plain = makeX509(Spec());
    Certificate without(pem(plain.get()), 0);
    EXPECT_TRUE(without.extKeyUsage().empty());
    EXPECT_TRUE(without.policies().empty());
    EXPECT_EQ(without.subjectSignTool(), "");
    // Without a keyUsage extension every bit is set, UINT32_MAX, not 0.
    EXPECT_EQ(without.keyUsage(), UINT32_MAX);
}

// Only reading the broken extension throws; another extension of the same certificate still reads
// as absent.
TEST_F(CertificateTest, UndecodableExtensionIsAnError)
{
    Spec spec;
    spec.undecodablePolicies = true;
    Openssl::X509Ptr x509 = makeX509(spec);
    Certificate certificate(pem(x509.get()), 0);
    EXPECT_THROW(certificate.policies(), OpensslException);
    EXPECT_TRUE(certificate.extKeyUsage().empty());
}

TEST_F(CertificateTest, NamesTextAndKey)
{
    Openssl::X509Ptr x509 = makeX509(Spec());
    Certificate certificate(pem(x509.get()), 0);
    const DistinguishedName subject = certificate.subject();
    ASSERT_EQ(subject.size(), 3u);
    EXPECT_EQ(subject[0], std::make_pair(std::string("commonName"),
                                         std::string("\xD0\xA2\xD0\xB5\xD1\x81\xD1\x82")));
    EXPECT_EQ(subject[1], std::make_pair(std::string("INN"), std::string("123456789012")));
    // An attribute OID with no known name reads as "undefined".
    EXPECT_EQ(subject[2], std::make_pair(std::string("undefined"), std::string("x")));
    EXPECT_EQ(certificate.issuer(), (DistinguishedName{{"organizationName", "Test CA"}}));

    EXPECT_NE(certificate.text().find("Serial Number"), std::string::npos);
    Openssl::EvpPkeyPtr key(certificate.publicKey());
    // EVP_PKEY_cmp returns 1 when the keys match.
    EXPECT_EQ(EVP_PKEY_cmp(key.get(), signingKey()), 1);
    Openssl::X509Ptr copy(certificate.x509_dup());
    EXPECT_EQ(X509_cmp(copy.get(), certificate.x509()), 0);
    // x509_dup gives an equal but separate object, owned here by copy.
    EXPECT_NE(copy.get(), certificate.x509());
}

TEST_F(CertificateTest, FromATokenRecord)
{
    Openssl::X509Ptr x509 = makeX509(Spec());
    unsigned char id[] = {0x01, 0x02, 0x03};
    unsigned char digest[20];
    std::memset(digest, 0x5A, sizeof(digest));
    // Zeroed first, so every field of the record not set below is null or 0.
    PKCS11_cert_st record;
    std::memset(&record, 0, sizeof(record));
    record.x509 = x509.get();
    record.id = id;
    record.idLen = sizeof(id);
    record.digest = digest;
    record.digestLen = sizeof(digest);
    record.category = 2;

    Certificate certificate(&record, 2);
    EXPECT_EQ(certificate.getId(), (Bytes{0x01, 0x02, 0x03}));
    // The handle is the record's digest, taken as given rather than computed from the certificate.
    EXPECT_EQ(certificate.handle(), toHex(digest, digest + 20));  // the token library's digest
    EXPECT_NE(certificate.x509(), x509.get());                      // its own copy
    // Freeing the test's certificate after construction shows that the Certificate goes on reading
    // its own copy.
    x509.reset();
    EXPECT_EQ(certificate.serialNumber(true, ":"), "01");

    // Category 4 is refused for a record as it is for text.
    EXPECT_EQ(codeOf([&] { Certificate other(&record, 4); }), ZV_PC_CERTIFICATE_CATEGORY_BAD);
    certificate.setId(Bytes{0xFF});
    EXPECT_EQ(certificate.getId(), Bytes{0xFF});
}

}  // namespace
