// The certificate request on software keys: subject limits, extensions and
// attributes read back from the signed request.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <openssl/x509v3.h>

#include "pki/Pkcs10Request.h"
#include "pki/PrivateKeyBase.h"
#include "CryptoTestData.h"

using namespace pkitest;
using namespace std::string_literals;

namespace {

// A software key in the token key's place.
class SoftwareKey : public PrivateKeyBase {
public:
    // Holds the key pointer without freeing it, so the key must outlive every signing done through
    // this object.
    explicit SoftwareKey(EVP_PKEY* key) : m_key(key) {}
    // Only getEvpPkey carries anything: label and id are empty, setLabel does nothing and there is
    // no token key, so signing can draw on nothing but the EVP key.
    std::string getLabel() override { return ""; }
    std::string getId() const override { return ""; }
    void setLabel(const std::string&) override {}
    EVP_PKEY* getEvpPkey() override { return m_key; }
    PKCS11_key_st* pkcs11Key() const override { return nullptr; }
    bool needVisualization() const override { return false; }

private:
    EVP_PKEY* m_key;
};

// The PEM text the request encoded and the request parsed back from that text, so checks see what
// a reader of the PEM would see.
struct Signed {
    std::string pem;
    Openssl::X509ReqPtr request;
};

// Signs, encodes as PEM and parses the PEM back through a memory BIO; a failed parse records a
// test failure and leaves request null.
Signed signRequest(Pkcs10Request& request, EVP_PKEY* key, int digestNid)
{
    request.sign(boost::make_shared<SoftwareKey>(key), digestNid);
    Signed result{request.encode(Pkcs10RequestBase::PEM), nullptr};
    // BIO_new_mem_buf reads result.pem in place without copying, so pem must stay unchanged while
    // bio exists, which it does inside this function.
    Openssl::BioPtr bio(BIO_new_mem_buf(result.pem.data(), static_cast<int>(result.pem.size())));
    result.request.reset(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_TRUE(result.request);
    return result;
}

// Deleter for the stack X509_REQ_get_extensions returns: the caller owns that stack and each
// extension in it, so both are freed.
struct ExtensionStackFree {
    void operator()(STACK_OF(X509_EXTENSION)* s) const
    {
        sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
    }
};

// The request's extension of a NID: (critical, value DER); critical -1 when absent.
std::pair<int, std::string> extension(X509_REQ* request, int nid)
{
    // A request without extensions yields an empty or null stack; OpenSSL counts a null stack as
    // -1, so the loop does not run and the absent result follows.
    std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionStackFree> extensions(
        X509_REQ_get_extensions(request));
    for (int i = 0; i < sk_X509_EXTENSION_num(extensions.get()); ++i) {
        X509_EXTENSION* e = sk_X509_EXTENSION_value(extensions.get(), i);
        // Only the first extension with the NID is returned; a second one with the same NID would
        // go unseen.
        if (OBJ_obj2nid(X509_EXTENSION_get_object(e)) != nid)
            continue;
        const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(e);
        // X509_EXTENSION_get_critical gives 1 or 0, so -1 for absence cannot collide; the string
        // holds the extension's value bytes inside its OCTET STRING wrapper.
        return {X509_EXTENSION_get_critical(e),
                std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                            static_cast<std::size_t>(ASN1_STRING_length(data)))};
    }
    return {-1, ""};
}

// The dotted OIDs of an extended key usage or policies extension.
std::vector<std::string> objectsOf(X509_REQ* request, int nid)
{
    // A missing extension gives an empty string, whose parse fails and leaves the returned list
    // empty.
    const std::string der = extension(request, nid).second;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    std::vector<std::string> names;
    auto text = [](const ASN1_OBJECT* object) {
        char buffer[128];
        // no_name = 1 forces the dotted form, e.g. serverAuth comes back as "1.3.6.1.5.5.7.3.1";
        // text longer than the 128-byte buffer is cut.
        OBJ_obj2txt(buffer, sizeof buffer, object, 1);
        return std::string(buffer);
    };
    // Any NID other than extended key usage is parsed as certificate policies.
    if (nid == NID_ext_key_usage) {
        EXTENDED_KEY_USAGE* usage = d2i_EXTENDED_KEY_USAGE(nullptr, &p, static_cast<long>(der.size()));
        for (int i = 0; i < sk_ASN1_OBJECT_num(usage); ++i)
            names.push_back(text(sk_ASN1_OBJECT_value(usage, i)));
        EXTENDED_KEY_USAGE_free(usage);
    } else {
        CERTIFICATEPOLICIES* policies = d2i_CERTIFICATEPOLICIES(nullptr, &p, static_cast<long>(der.size()));
        // Only each policy's identifier is taken; qualifiers are ignored.
        for (int i = 0; i < sk_POLICYINFO_num(policies); ++i)
            names.push_back(text(sk_POLICYINFO_value(policies, i)->policyid));
        CERTIFICATEPOLICIES_free(policies);
    }
    return names;
}

} // namespace

TEST(Pkcs10Request, SubjectLengthsAndNumericStrings)
{
    EVP_PKEY* key = sharedKey(kGost2012_256);
    // Rows sit on both sides of each limit: CN 255 accepted and 256 refused, O 1024 and 1025, INN
    // 12 and 13, C 2 and 3; emailAddress 243 + 12 characters of "@example.org" = 255 accepted, 244
    // + 12 = 256 refused.
    struct Row {
        std::string rdn;
        std::string value;
        int code; // 0 accepted
    } rows[] = {
        {"CN", std::string(200, 'c'), 0},
        {"CN", std::string(255, 'c'), 0},
        {"commonName", std::string(256, 'c'), ZV_PC_ASN1_ERROR},
        {"O", std::string(1024, 'o'), 0},
        {"O", std::string(1025, 'o'), ZV_PC_ASN1_ERROR},
        {"emailAddress", std::string(243, 'e') + "@example.org", 0},
        {"emailAddress", std::string(244, 'e') + "@example.org", ZV_PC_ASN1_ERROR},
        {"INN", "123456789012", 0},
        {"INN", "1234567890123", ZV_PC_ASN1_ERROR},
        {"SNILS", "12345678901", 0},
        {"C", "RU", 0},
        {"C", "RUS", ZV_PC_ASN1_ERROR},
        {"2.5.4.10", "Organisation by OID", 0},
        {"noSuchAttribute", "x", ZV_PC_GENERIC_ERROR},
        {"", "x", ZV_PC_BAD_PARAMS},
        {"CN", "", ZV_PC_BAD_PARAMS},
        // A NUL byte would go into the value, or cut the name to "CN".
        {"CN", "Demo\0User"s, ZV_PC_BAD_PARAMS},
        {"INN", "1234\0" "5678"s, ZV_PC_BAD_PARAMS},
        {"CN\0junk"s, "Demo", ZV_PC_BAD_PARAMS},
    };
    // Each row gets a fresh request, so an accepted row leaves exactly one subject entry, which
    // the count check below relies on.
    for (const Row& row : rows) {
        // The trace shows the value's size rather than the value, keeping the long rows readable.
        SCOPED_TRACE(row.rdn + " of " + std::to_string(row.value.size()));
        Pkcs10Request request(nullptr);
        // The add alone decides acceptance; refused rows are never signed.
        const int code = codeOf([&] { request.addSubjectEntry(row.rdn, row.value); });
        EXPECT_EQ(code, row.code);
        if (code != 0)
            continue;
        Signed made = signRequest(request, key, NID_id_GostR3411_2012_256);
        X509_NAME* subject = X509_REQ_get_subject_name(made.request.get());
        ASSERT_EQ(X509_NAME_entry_count(subject), 1);
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0));
        // Compared by length and bytes, so a value cut short or padded after signing would show.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                              static_cast<std::size_t>(ASN1_STRING_length(value))),
                  row.value);
        // INN and SNILS must come out as NumericString, not merely with the right text.
        if (std::string(row.rdn) == "INN" || std::string(row.rdn) == "SNILS") {
            EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_NUMERICSTRING);
        }
    }
    // A letter in a digits-only attribute is an ASN.1 error of its own.
    Pkcs10Request request(nullptr);
    // EXPECT_THROW checks the exception's type, where the table above checks only its code; the
    // failed add leaves the subject empty for the next check.
    EXPECT_THROW(request.addSubjectEntry("INN", "12345678901a"), Asn1ErrorException);
    // Nothing in the subject: refused when signing.
    EXPECT_EQ(codeOf([&] { signRequest(request, key, NID_id_GostR3411_2012_256); }),
              ZV_PC_BAD_PARAMS);
}

TEST(Pkcs10Request, ExtensionsAndAttributesReadBack)
{
    // Each key kind signs the same request contents, so all extensions and attributes are checked
    // per algorithm.
    for (const KeyKind& kind : {kGost2001, kGost2012_256, kGost2012_512, kRsa}) {
        SCOPED_TRACE(kind.name);
        EVP_PKEY* key = sharedKey(kind);
        Pkcs10Request request(nullptr);
        request.addSubjectEntry("CN", "Request test");
        request.addSubjectEntry("INN", "007712345678");
        // Marked critical here, which the check on criticality below expects.
        request.addKeyUsage({"digitalSignature", "nonRepudiation"}, true);
        // Five texts name three objects: the dotted OID appears twice and clientAuth has two
        // spellings. Sorted by the kept texts, "1.2.643.2.2.34.6" < "clientAuth" < "serverAuth",
        // which gives the expected order below.
        request.addExtKeyUsage({"serverAuth", "clientAuth", "TLS Web Client Authentication",
                                "1.2.643.2.2.34.6", "1.2.643.2.2.34.6"},
                               false);
        // anyPolicy must come back as its OID 2.5.29.32.0, in the order given.
        request.addCertificatePolicies({"1.2.643.100.113.1", "anyPolicy"}, false);
        const std::vector<unsigned char> raw = {0x0c, 0x03, 'a', 'b', 'c'};
        // A critical custom extension whose value bytes must come back unchanged.
        request.addCustomExtension("1.2.3.4.5", true, raw);
        // DER of the OBJECT IDENTIFIER 1.2.643.3.131.1.
        const std::vector<unsigned char> oid = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x03, 0x81, 0x03, 0x01};
        request.addCustomAttribute("1.2.3.4.6", {oid});
        // Pairs each key with its hash: SHA-256 for RSA, GOST R 34.11-94 for GOST 2001, and the
        // 2012 hash of matching size for the GOST 2012 keys, the last branch taking the 512-bit
        // key.
        const int digest = kind.type == EVP_PKEY_RSA ? NID_sha256
                           : kind.type == NID_id_GostR3410_2001 ? NID_id_GostR3411_94
                           : kind.type == NID_id_GostR3410_2012_256 ? NID_id_GostR3411_2012_256
                                                                  : NID_id_GostR3411_2012_512;
        Signed made = signRequest(request, key, digest);
        // rfind from position 0 returns 0 only when the PEM starts with the header, so this is a
        // starts-with check.
        EXPECT_EQ(made.pem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
        // Verifying with the signing key shows that the signature covers what was encoded.
        EXPECT_EQ(X509_REQ_verify(made.request.get(), key), 1);
        // Version 0 is the one PKCS#10 defines.
        EXPECT_EQ(X509_REQ_get_version(made.request.get()), 0);

        // Only the key usage's criticality is checked here; its bits are checked in the encoding
        // test below.
        EXPECT_EQ(extension(made.request.get(), NID_key_usage).first, 1);
        // The two spellings of clientAuth once; byte order of the kept texts.
        EXPECT_EQ(objectsOf(made.request.get(), NID_ext_key_usage),
                  (std::vector<std::string>{"1.2.643.2.2.34.6", "1.3.6.1.5.5.7.3.2",
                                            "1.3.6.1.5.5.7.3.1"}));
        EXPECT_EQ(objectsOf(made.request.get(), NID_certificate_policies),
                  (std::vector<std::string>{"1.2.643.100.113.1", "2.5.29.32.0"}));
        const auto custom = extension(made.request.get(), OBJ_txt2nid("1.2.3.4.5"));
        EXPECT_EQ(custom.first, 1);
        EXPECT_EQ(custom.second, std::string(raw.begin(), raw.end()));
        // no_name = 1 accepts only the dotted form; the object is needed only for the lookup and
        // is freed right after it.
        ASN1_OBJECT* attributeOid = OBJ_txt2obj("1.2.3.4.6", 1);
        // lastpos -1 searches from the start and returns the first matching index, or -1 when none
        // matches.
        const int index = X509_REQ_get_attr_by_OBJ(made.request.get(), attributeOid, -1);
        ASN1_OBJECT_free(attributeOid);
        ASSERT_GE(index, 0);
        X509_ATTRIBUTE* attribute = X509_REQ_get_attr(made.request.get(), index);
        ASSERT_EQ(X509_ATTRIBUTE_count(attribute), 1);
        ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
        // The value must have been decoded as an OBJECT IDENTIFIER, not kept as opaque bytes.
        ASSERT_EQ(ASN1_TYPE_get(value), V_ASN1_OBJECT);
        char text[64];
        OBJ_obj2txt(text, sizeof text, value->value.object, 1);
        EXPECT_STREQ(text, "1.2.643.3.131.1");
    }
}

// One request is shared by every row, so each refusal must also leave it fit for the next call.
TEST(Pkcs10Request, RefusedExtensionsAndAttributes)
{
    Pkcs10Request request(nullptr);
    const std::vector<unsigned char> notAnOid = {0x04, 0x01, 0x00};
    struct Row {
        const char* what;
        // A std::function lets each row hold a lambda that captures the shared request.
        std::function<void()> call;
        int code;
    } rows[] = {
        {"unknown key usage", [&] { request.addKeyUsage({"signEverything"}, false); }, ZV_PC_GENERIC_ERROR},
        {"empty key usage", [&] { request.addKeyUsage({}, false); }, ZV_PC_BAD_PARAMS},
        {"unknown purpose", [&] { request.addExtKeyUsage({"noSuchPurpose"}, false); }, ZV_PC_GENERIC_ERROR},
        {"empty purposes", [&] { request.addExtKeyUsage({}, false); }, ZV_PC_BAD_PARAMS},
        {"policy that is no OID", [&] { request.addCertificatePolicies({"not an oid"}, false); }, ZV_PC_GENERIC_ERROR},
        {"empty policies", [&] { request.addCertificatePolicies({}, false); }, ZV_PC_BAD_PARAMS},
        {"extension under a name", [&] { request.addCustomExtension("keyUsage", false, {0x05, 0x00}); }, ZV_PC_ASN1_ERROR},
        {"attribute value that is no OID", [&] { request.addCustomAttribute("1.2.3.4.7", {notAnOid}); }, ZV_PC_ASN1_ERROR},
        {"PEM is the only encoding", [&] { request.encode(static_cast<Pkcs10RequestBase::Encoding>(1)); }, ZV_PC_BAD_PARAMS},
        {"signing tool holding a NUL", [&] { request.setSubjectSignTool("tool\0junk"s, false); }, ZV_PC_BAD_PARAMS},
        {"key usage holding a NUL", [&] { request.addKeyUsage({"digitalSignature\0junk"s}, false); }, ZV_PC_BAD_PARAMS},
        {"purpose holding a NUL", [&] { request.addExtKeyUsage({"emailProtection\0junk"s}, false); }, ZV_PC_BAD_PARAMS},
        {"policy holding a NUL", [&] { request.addCertificatePolicies({"anyPolicy\0junk"s}, false); }, ZV_PC_BAD_PARAMS},
        {"extension OID holding a NUL", [&] { request.addCustomExtension("1.2.3.4\0junk"s, false, {0x05, 0x00}); },
         ZV_PC_BAD_PARAMS},
        {"attribute OID holding a NUL", [&] { request.addCustomAttribute("1.2.3.5\0junk"s, {}); }, ZV_PC_BAD_PARAMS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(codeOf(row.call), row.code);
        // A refused call must clear the errors OpenSSL queued, or a later unrelated check would
        // read them.
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST(Pkcs10Request, NamesTheSystemShowsAreTakenForTheirObjects)
{
    EVP_PKEY* key = sharedKey(kGost2012_256);
    // Rows: policies or purposes as a page gives them (the names a parsed
    // certificate shows, OpenSSL's names, dotted OIDs) and the OIDs the
    // request carries.  Purposes are kept once per object, first spelling
    // first, in the byte order of the kept texts.
    struct Row {
        const char* what;
        int nid;
        std::vector<std::string> given;
        std::vector<std::string> oids;
    } rows[] = {
        {"the signing tool classes", NID_certificate_policies, {"KC1", "KC2", "KC3", "KB1", "KB2", "KA1"},
         {"1.2.643.100.113.1", "1.2.643.100.113.2", "1.2.643.100.113.3", "1.2.643.100.113.4",
          "1.2.643.100.113.5", "1.2.643.100.113.6"}},
        {"OpenSSL's name and the OID", NID_certificate_policies, {"classSignToolKC1", "1.2.643.100.113.6"},
         {"1.2.643.100.113.1", "1.2.643.100.113.6"}},
        {"a name OpenSSL does not know", NID_certificate_policies, {"kpFSS", "anyPolicy"},
         {"1.2.643.3.141.1.2", "2.5.29.32.0"}},
        {"purposes", NID_ext_key_usage, {"emailProtection", "KC1"}, {"1.2.643.100.113.1", "1.3.6.1.5.5.7.3.4"}},
        {"one purpose spelt three ways", NID_ext_key_usage, {"KC2", "1.2.643.100.113.2", "classSignToolKC2"},
         {"1.2.643.100.113.2"}},
        {"a purpose under both system names", NID_ext_key_usage, {"Subject Sign Tool", "subjectSignTool"},
         {"1.2.643.100.111"}},
        // RFC 5280, 4.2.1.4: a policy appears once; the first spelling stays
        // in its place.
        {"a policy given three times", NID_certificate_policies, {"KC1", "KC1", "1.2.643.100.113.1"},
         {"1.2.643.100.113.1"}},
        {"repeated policies among others", NID_certificate_policies,
         {"KB2", "anyPolicy", "classSignToolKC1", "2.5.29.32.0", "KC1", "1.2.643.100.113.5"},
         {"1.2.643.100.113.5", "2.5.29.32.0", "1.2.643.100.113.1"}},
    };
    // Policies keep the given order with later repeats dropped: KB2, anyPolicy, classSignToolKC1,
    // 2.5.29.32.0, KC1 and 1.2.643.100.113.5 reduce to 113.5, 2.5.29.32.0 and 113.1. Purposes are
    // sorted instead: KC1 comes before emailProtection because 'K' sorts before 'e'.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Pkcs10Request request(nullptr);
        request.addSubjectEntry("CN", "Names");
        const int code = codeOf([&] {
            // Policies are added non-critical and purposes critical, which the criticality check
            // below expects.
            if (row.nid == NID_certificate_policies)
                request.addCertificatePolicies(row.given, false);
            else
                request.addExtKeyUsage(row.given, true);
        });
        EXPECT_EQ(code, 0);
        if (code != 0)
            continue;
        Signed made = signRequest(request, key, NID_id_GostR3411_2012_256);
        EXPECT_EQ(objectsOf(made.request.get(), row.nid), row.oids);
        EXPECT_EQ(extension(made.request.get(), row.nid).first, row.nid == NID_ext_key_usage ? 1 : 0);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

// What the page gives for a key usage or a purpose names one of them; text
// that OpenSSL's configuration reader would take as syntax of its own
// (criticality, several entries, raw DER) is refused as an unknown name is,
// and the request is left without the extension.
TEST(Pkcs10Request, EachUsageAndPurposeNamesOne)
{
    EVP_PKEY* key = sharedKey(kGost2012_256);
    struct Row {
        const char* what;
        int nid;
        std::vector<std::string> given;
    } rows[] = {
        {"criticality in a key usage", NID_key_usage, {"critical,digitalSignature"}},
        {"criticality as a key usage of its own", NID_key_usage, {"critical", "digitalSignature"}},
        {"two key usages in one", NID_key_usage, {"digitalSignature,keyCertSign"}},
        {"a key usage with a value", NID_key_usage, {"digitalSignature:keyCertSign"}},
        {"a key usage in raw DER", NID_key_usage, {"DER:03020780"}},
        {"a key usage with spaces around it", NID_key_usage, {" digitalSignature "}},
        {"criticality in a purpose", NID_ext_key_usage, {"critical,emailProtection"}},
        {"criticality as a purpose of its own", NID_ext_key_usage, {"critical", "emailProtection"}},
        {"a purpose repeated inside another", NID_ext_key_usage, {"emailProtection", "clientAuth,emailProtection"}},
        {"a purpose behind a name", NID_ext_key_usage, {"any:clientAuth"}},
        {"purposes in raw DER", NID_ext_key_usage, {"DER:300a06082b06010505070304"}},
        {"a purpose in OpenSSL's ASN.1 syntax", NID_ext_key_usage, {"ASN1:OID:clientAuth"}},
        {"an identifier with spaces for dots", NID_ext_key_usage, {"1 3 6 1 5 5 7 3 4"}},
        {"an identifier with an empty arc", NID_ext_key_usage, {"1.3..6.1"}},
        {"an identifier with a trailing dot", NID_ext_key_usage, {"1.2.643."}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh request per row, with a subject, so signing after the refusal can succeed.
        Pkcs10Request request(nullptr);
        request.addSubjectEntry("CN", "Usages");
        // Each row must fail with the same code as an unknown name, rather than being handed to
        // OpenSSL's own syntax.
        EXPECT_EQ(codeOf([&] {
                      if (row.nid == NID_key_usage)
                          request.addKeyUsage(row.given, false);
                      else
                          request.addExtKeyUsage(row.given, false);
                  }),
                  ZV_PC_GENERIC_ERROR);
        EXPECT_EQ(ERR_peek_error(), 0u);
        // The request stays signable after the refusal, and nothing of the refused extension
        // reaches it.
        Signed made = signRequest(request, key, NID_id_GostR3411_2012_256);
        EXPECT_EQ(extension(made.request.get(), row.nid).first, -1);
    }
}

// Every name and identifier that a page could give before keeps the
// extension OpenSSL's own reader makes of it, byte for byte.
TEST(Pkcs10Request, UsagesAndPurposesKeepTheEncodingOfTheirNames)
{
    EVP_PKEY* key = sharedKey(kGost2012_256);
    struct Row {
        int nid;
        std::vector<std::string> given;
        bool critical;
        const char* conf; // what OpenSSL's configuration reader takes for it
    } rows[] = {
        {NID_key_usage, {"digitalSignature"}, false, "digitalSignature"},
        {NID_key_usage, {"Digital Signature"}, true, "critical,digitalSignature"},
        {NID_key_usage, {"nonRepudiation", "Non Repudiation"}, false, "nonRepudiation"},
        {NID_key_usage, {"keyEncipherment", "Data Encipherment", "keyAgreement"}, false,
         "keyEncipherment,dataEncipherment,keyAgreement"},
        {NID_key_usage, {"keyCertSign", "CRL Sign"}, true, "critical,keyCertSign,cRLSign"},
        {NID_key_usage, {"Certificate Sign", "cRLSign", "Encipher Only"}, false, "keyCertSign,cRLSign,encipherOnly"},
        {NID_key_usage, {"decipherOnly"}, false, "decipherOnly"},
        {NID_key_usage, {"Decipher Only", "digitalSignature"}, false, "digitalSignature,decipherOnly"},
        {NID_ext_key_usage, {"emailProtection"}, false, "emailProtection"},
        {NID_ext_key_usage, {"serverAuth", "clientAuth", "TLS Web Client Authentication", "1.2.643.2.2.34.6"}, true,
         "critical,1.2.643.2.2.34.6,clientAuth,serverAuth"},
        {NID_ext_key_usage, {"E-mail Protection", "1.3.6.1.5.5.7.3.4", "codeSigning"}, false,
         "E-mail Protection,codeSigning"},
        {NID_ext_key_usage, {"KC1", "1.2.3.4.5", "1.2.3.4.5"}, false, "1.2.3.4.5,1.2.643.100.113.1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.conf);
        Pkcs10Request request(nullptr);
        request.addSubjectEntry("CN", "Usages");
        // Criticality is passed as a flag, while the reference text below expresses it with the
        // "critical," prefix.
        if (row.nid == NID_key_usage)
            request.addKeyUsage(row.given, row.critical);
        else
            request.addExtKeyUsage(row.given, row.critical);
        Signed made = signRequest(request, key, NID_id_GostR3411_2012_256);
        // With no configuration and no context, the extension is built from the text alone, as a
        // configuration file's line would be.
        Openssl::X509ExtensionPtr expected(X509V3_EXT_conf_nid(nullptr, nullptr, row.nid, row.conf));
        // An unparsable reference text stops the whole test, not just this row.
        ASSERT_TRUE(expected);
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(expected.get());
        // Compared as a pair of criticality and value bytes. Key usage is a bit string, so the
        // order of names does not matter: "Decipher Only" and "digitalSignature" encode the same
        // as "digitalSignature,decipherOnly".
        EXPECT_EQ(extension(made.request.get(), row.nid),
                  std::make_pair(X509_EXTENSION_get_critical(expected.get()),
                                 std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                             static_cast<std::size_t>(ASN1_STRING_length(value)))));
    }
}
