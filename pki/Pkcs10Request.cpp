/*
 * Builds one PKCS#10 certificate request with OpenSSL. The add and set methods collect subject
 * entries in m_subject, extensions in m_extensions and attributes in m_attributes, checking and
 * converting each input as it arrives. sign then copies all of them, with the key's public key,
 * into m_request and signs it, so every entry must be added before sign. encode writes the signed
 * request as PEM. Each OpenSSL failure becomes an exception, and unknown names push OpenSSL's own
 * error reasons first.
 */
#include "pki/Pkcs10Request.h"

#include <algorithm>
#include <climits>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "pki/Exception.h"
#include "pki/ObjectIds.h"
#include "pki/PrivateKeyBase.h"
#include "pki/Secret.h"

namespace {

void check(bool ok)
{
    if (!ok)
        BOOST_THROW_EXCEPTION(OpensslException());
}

// OpenSSL takes lengths as int, and a larger size would turn negative when cast. For example,
// 3,000,000,000 bytes is above 2,147,483,647 and is refused with BadParamsException.
int checkedLength(std::size_t size)
{
    if (size > static_cast<std::size_t>(INT_MAX))
        BOOST_THROW_EXCEPTION(BadParamsException("Value too long"));
    return static_cast<int>(size);
}

// Also true for an empty string, but addSubjectEntry refuses empty values before this is reached.
bool digitsOnly(const std::string& value)
{
    return std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Byte order, whatever the signedness of char.
bool byteLess(const std::string& a, const std::string& b)
{
    // Example: with a signed char, "\xe9" is negative and would sort before "a". Cast to unsigned
    // it is 233, above 97, so "a" comes first.
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
}

// OpenSSL's NID for a name or OID text; the error queue is left as it was.
int quietTxt2nid(const std::string& text)
{
    // OBJ_txt2nid pushes an error for an unknown text. The mark and pop discard it, so
    // addCustomAttribute can register the OID without a stale error staying on the queue.
    ERR_set_mark();
    const int nid = OBJ_txt2nid(text.c_str());
    ERR_pop_to_mark();
    return nid;
}

// The key usages a page names, under OpenSSL's two names for each bit.
struct KeyUsageName {
    const char* name;
    const char* longName;
    int bit;
};

// The bit numbers are positions in the KeyUsage BIT STRING. For example, "digitalSignature" and
// "Key Encipherment" together set bits 0 and 2.
const KeyUsageName kKeyUsageNames[] = {
    {"digitalSignature", "Digital Signature", 0}, {"nonRepudiation", "Non Repudiation", 1},
    {"keyEncipherment", "Key Encipherment", 2},   {"dataEncipherment", "Data Encipherment", 3},
    {"keyAgreement", "Key Agreement", 4},         {"keyCertSign", "Certificate Sign", 5},
    {"cRLSign", "CRL Sign", 6},                   {"encipherOnly", "Encipher Only", 7},
    {"decipherOnly", "Decipher Only", 8},
};

int keyUsageBit(const std::string& usage)
{
    for (const KeyUsageName& row : kKeyUsageNames)
        if (usage == row.name || usage == row.longName)
            return row.bit;
    // Pushes the reason OpenSSL's own key-usage parser gives for an unknown name, so
    // OpensslException reports the same cause.
    ERR_raise(ERR_LIB_X509V3, X509V3_R_UNKNOWN_BIT_STRING_ARGUMENT);
    BOOST_THROW_EXCEPTION(OpensslException());
}

// A text a page gives for an object, with the object it names.
struct NamedObject {
    std::string text;
    Openssl::Asn1ObjectPtr object;
};

// The objects the texts name, each object once under its first spelling, in
// the order given.  A text that names no object fails as OpenSSL's own
// readers fail it.
template <typename Lookup>
std::vector<NamedObject> eachObjectOnce(const std::vector<std::string>& texts, Lookup lookup)
{
    std::vector<NamedObject> kept;
    for (const std::string& text : texts) {
        // OpenSSL reads a name up to its first NUL byte.
        requireCText(text);
        Openssl::Asn1ObjectPtr object = lookup(text);
        if (object == nullptr) {
            ERR_raise(ERR_LIB_X509V3, X509V3_R_INVALID_OBJECT_IDENTIFIER);
            BOOST_THROW_EXCEPTION(OpensslException());
        }
        // OBJ_cmp compares the objects, not the texts, so a name and its dotted OID count as one
        // purpose and only the spelling met first is kept.
        const bool seen = std::any_of(kept.begin(), kept.end(), [&object](const NamedObject& k) {
            return OBJ_cmp(k.object.get(), object.get()) == 0;
        });
        if (!seen)
            kept.push_back({text, std::move(object)});
    }
    return kept;
}

} // namespace

// For these NIDs, addSubjectEntry takes the maximum length from this map instead of OpenSSL's
// string table. For example, a commonName may hold up to 255 characters.
const std::map<int, long> Pkcs10Request::m_specialObjectLengthsMap = {
    {NID_commonName, 255},
    {NID_organizationName, 1024},
    {NID_pkcs9_emailAddress, 255},
};

Pkcs10Request::Pkcs10Request(const CryptoBase* /*registry*/)
    : m_request(X509_REQ_new()), m_subject(X509_NAME_new()), m_extensions(X509_EXTENSION_free)
{
    // If either allocation failed, the throw lets the smart-pointer members free the other one.
    check(m_request != nullptr && m_subject != nullptr);
}

Pkcs10Request::~Pkcs10Request() = default;

void Pkcs10Request::addSubjectEntry(const std::string& rdn, const std::string& value)
{
    if (rdn.empty() || value.empty())
        BOOST_THROW_EXCEPTION(BadParamsException("Empty subject entry"));
    // A name is looked up up to its first NUL byte, and a value would carry
    // one into the request.
    requireCText(rdn);
    requireCText(value);
    const int nid = objectNid(rdn);
    if (nid == NID_undef) {
        ERR_raise(ERR_LIB_OBJ, OBJ_R_UNKNOWN_OBJECT_NAME);
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    const int length = checkedLength(value.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
    const ASN1_STRING_TABLE* table = ASN1_STRING_TABLE_get(nid);
    const auto special = m_specialObjectLengthsMap.find(nid);
    const bool hasSpecial = special != m_specialObjectLengthsMap.end();

    // Attributes with no table entry, and ordinary ones that are neither special nor numeric-only,
    // go through OpenSSL's UTF-8 conversion, which applies the table's own types and limits.
    if (table == nullptr || (!hasSpecial && table->mask != B_ASN1_NUMERICSTRING)) {
        check(X509_NAME_add_entry_by_NID(m_subject.get(), nid, MBSTRING_UTF8, bytes, length, -1, 0)
              > 0);
        return;
    }

    const bool numericOnly = table->mask == B_ASN1_NUMERICSTRING;
    // Here an attribute without a special length is numeric-only, so the mask is NumericString
    // either way. A special attribute keeps its table mask, narrowed by the default mask unless
    // the table forbids it.
    unsigned long mask = hasSpecial ? table->mask : static_cast<unsigned long>(B_ASN1_NUMERICSTRING);
    if (!(table->flags & STABLE_NO_MASK))
        mask &= ASN1_STRING_get_default_mask();
    const long maxLength = hasSpecial ? special->second : table->maxsize;
    // Only the digits 0 to 9 pass. For example, "12 34" or "-5" is refused with Asn1ErrorException
    // before conversion.
    if (numericOnly && !digitsOnly(value))
        BOOST_THROW_EXCEPTION(Asn1ErrorException());
    ASN1_STRING* converted = nullptr;
    if (ASN1_mbstring_ncopy(&converted, bytes, length, MBSTRING_UTF8, mask, table->minsize,
                            maxLength) < 0)
        BOOST_THROW_EXCEPTION(OpensslException());
    Openssl::Asn1StringPtr owned(converted);
    // A numeric-only value is always stored as NumericString. Any other value takes the type that
    // ASN1_mbstring_ncopy chose from the mask.
    const int type = numericOnly ? V_ASN1_NUMERICSTRING : ASN1_STRING_type(converted);
    check(X509_NAME_add_entry_by_NID(m_subject.get(), nid, type, ASN1_STRING_get0_data(converted),
                                     ASN1_STRING_length(converted), -1, 0)
          > 0);
}

// The extensions below are encoded from the objects and bits the page's
// texts name, never handed to OpenSSL's configuration reader, which would
// take "critical,", commas and "DER:" in a text as syntax of its own.
void Pkcs10Request::addEncodedExtension(int nid, bool critical, void* value)
{
    // The value is encoded to DER here and stays owned by the caller, whose smart pointer frees it
    // after the return.
    X509_EXTENSION* extension = X509V3_EXT_i2d(nid, critical ? 1 : 0, value);
    check(extension != nullptr);
    m_extensions.push(extension);
}

void Pkcs10Request::addKeyUsage(const std::vector<std::string>& usages, bool critical)
{
    if (usages.empty())
        BOOST_THROW_EXCEPTION(BadParamsException("Empty key usage"));
    std::unique_ptr<ASN1_BIT_STRING, Openssl::Deleter<ASN1_BIT_STRING_free>> bits(ASN1_BIT_STRING_new());
    check(bits != nullptr);
    for (const std::string& usage : usages) {
        requireCText(usage);
        // A repeated usage sets the same bit again, so it makes no difference.
        check(ASN1_BIT_STRING_set_bit(bits.get(), keyUsageBit(usage), 1) > 0);
    }
    addEncodedExtension(NID_key_usage, critical, bits.get());
}

void Pkcs10Request::addExtKeyUsage(const std::vector<std::string>& usages, bool critical)
{
    if (usages.empty())
        BOOST_THROW_EXCEPTION(BadParamsException("Empty extended key usage"));
    // Each purpose once, under its first spelling; in the byte order of the
    // kept texts.
    std::vector<NamedObject> kept = eachObjectOnce(usages, objectNamed);
    // Duplicates are removed before sorting, so the first spelling survives. For example,
    // "serverAuth" and "clientAuth" are stored as clientAuth, then serverAuth.
    std::sort(kept.begin(), kept.end(),
              [](const NamedObject& a, const NamedObject& b) { return byteLess(a.text, b.text); });
    Openssl::Stack<ASN1_OBJECT> purposes(ASN1_OBJECT_free);
    for (NamedObject& purpose : kept)
        purposes.push(purpose.object.release());
    addEncodedExtension(NID_ext_key_usage, critical, purposes.get());
}

void Pkcs10Request::addCertificatePolicies(const std::vector<std::string>& policies, bool critical)
{
    if (policies.empty())
        BOOST_THROW_EXCEPTION(BadParamsException("Empty certificate policies"));
    // A policy may appear only once in the extension: the first spelling of
    // each is kept, in the order given.
    Openssl::Stack<POLICYINFO> stack(POLICYINFO_free);
    for (NamedObject& policy : eachObjectOnce(policies, objectOf)) {
        POLICYINFO* info = POLICYINFO_new();
        check(info != nullptr);
        // The info is pushed before it receives the object, so a later throw still frees every
        // info and its policy id through the stack.
        stack.push(info);
        info->policyid = policy.object.release();
    }
    addEncodedExtension(NID_certificate_policies, critical, stack.get());
}

void Pkcs10Request::setSubjectSignTool(const std::string& tool, bool critical)
{
    // OpenSSL would store the tool's name up to its first NUL byte.
    requireCText(tool);
    // The NID must be known to OpenSSL's object table. The tool name is stored as a UTF8String.
    const int nid = OBJ_sn2nid("subjectSignTool");
    if (nid == NID_undef) {
        ERR_raise(ERR_LIB_OBJ, OBJ_R_UNKNOWN_OBJECT_NAME);
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    Openssl::Asn1StringPtr text(ASN1_UTF8STRING_new());
    check(text != nullptr && ASN1_STRING_set(text.get(), tool.data(), checkedLength(tool.size())) > 0);
    addEncodedExtension(nid, critical, text.get());
}

void Pkcs10Request::addCustomExtension(const std::string& oid, bool critical,
                                       const std::vector<unsigned char>& value)
{
    requireCText(oid);
    // The argument 1 makes OBJ_txt2obj accept only a dotted numeric OID, so names fail here.
    Openssl::Asn1ObjectPtr object(OBJ_txt2obj(oid.c_str(), 1));
    check(object != nullptr);
    Openssl::Asn1OctetStringPtr octets(ASN1_OCTET_STRING_new());
    check(octets != nullptr
          && ASN1_OCTET_STRING_set(octets.get(), value.data(), checkedLength(value.size())) > 0);
    X509_EXTENSION* extension =
        X509_EXTENSION_create_by_OBJ(nullptr, object.get(), critical ? 1 : 0, octets.get());
    check(extension != nullptr);
    m_extensions.push(extension);
}

void Pkcs10Request::addCustomAttribute(const std::string& oid,
                                       const std::vector<std::vector<unsigned char>>& values)
{
    requireCText(oid);
    int nid = quietTxt2nid(oid);
    if (nid == NID_undef) {
        // An OID unknown to OpenSSL is registered in its process-wide object table, with the
        // dotted text as both short and long name. Later calls then find it through quietTxt2nid.
        nid = OBJ_create(oid.c_str(), oid.c_str(), oid.c_str());
        check(nid != NID_undef);
    }
    std::unique_ptr<X509_ATTRIBUTE, Openssl::Deleter<X509_ATTRIBUTE_free>> attribute(
        X509_ATTRIBUTE_create_by_NID(nullptr, nid, 0, nullptr, 0));
    check(attribute != nullptr);
    for (const std::vector<unsigned char>& value : values) {
        const unsigned char* p = value.data();
        Openssl::Asn1ObjectPtr object(d2i_ASN1_OBJECT(nullptr, &p, checkedLength(value.size())));
        check(object != nullptr);
        // The object is owned by this loop iteration and freed at its end.
        check(X509_ATTRIBUTE_set1_data(attribute.get(), V_ASN1_OBJECT, object.get(), -1) > 0);
    }
    m_attributes.push_back(std::move(attribute));
}

void Pkcs10Request::sign(boost::shared_ptr<PrivateKeyBase> key, int digestNid)
{
    if (!key)
        BOOST_THROW_EXCEPTION(BadParamsException("No key"));
    EVP_PKEY* evpKey = key->getEvpPkey();
    check(X509_REQ_set_version(m_request.get(), 0) > 0);
    // Refused after the version is set but before anything else reaches the request.
    if (X509_NAME_entry_count(m_subject.get()) == 0)
        BOOST_THROW_EXCEPTION(BadParamsException("Empty subject"));
    check(X509_REQ_set_subject_name(m_request.get(), m_subject.get()) > 0
          && X509_REQ_set_pubkey(m_request.get(), evpKey) > 0);
    // Without extensions, the request carries no extension-request attribute at all.
    if (m_extensions.size() > 0)
        check(X509_REQ_add_extensions(m_request.get(), m_extensions.get()) > 0);
    for (const auto& attribute : m_attributes)
        check(X509_REQ_add1_attr(m_request.get(), attribute.get()) > 0);
    // The digest is looked up by the NID's short name, for example NID_sha256 gives "SHA256". An
    // unknown NID yields null and OpensslException.
    const EVP_MD* md = EVP_get_digestbyname(OBJ_nid2sn(digestNid));
    check(md != nullptr);
    check(X509_REQ_sign(m_request.get(), evpKey, md) > 0);
}

std::string Pkcs10Request::encode(Encoding encoding)
{
    // PEM is the only encoding accepted.
    if (encoding != PEM)
        BOOST_THROW_EXCEPTION(BadParamsException("Unsupported encoding"));
    Openssl::BioPtr memory(BIO_new(BIO_s_mem()));
    check(memory != nullptr && PEM_write_bio_X509_REQ(memory.get(), m_request.get()) > 0);
    char* text = nullptr;
    const long length = BIO_get_mem_data(memory.get(), &text);
    // An empty BIO yields an empty string rather than a null pointer being copied.
    return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}
