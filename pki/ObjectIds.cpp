/*
 * Keeps the system's object identifiers in two static tables, plain objects and distinguished-name
 * attributes with string limits, and converts between the system's names, OpenSSL's names, dotted
 * OIDs and ASN1_OBJECTs. Name lookups search the plain table, then the attribute table, and take
 * the first row whose short or long name matches, so a system name resolves to the system's OID
 * before OpenSSL is asked. Lookups that parse text run inside an error mark, so a failed lookup
 * leaves OpenSSL's error queue as it was.
 */
#include "pki/ObjectIds.h"

#include "pki/Exception.h"

#include <openssl/err.h>
#include <openssl/objects.h>

const SystemObject ruOpensslObjects[7] = {
    {"KC1", "KC1", "1.2.643.100.113.1"},
    {"KC2", "KC2", "1.2.643.100.113.2"},
    {"KC3", "KC3", "1.2.643.100.113.3"},
    {"KB1", "KB1", "1.2.643.100.113.4"},
    {"KB2", "KB2", "1.2.643.100.113.5"},
    {"KA1", "KA1", "1.2.643.100.113.6"},
    {"subjectSignTool", "Subject Sign Tool", "1.2.643.100.111"},
};

namespace {
const unsigned long kTextTypes =
    B_ASN1_PRINTABLESTRING | B_ASN1_T61STRING | B_ASN1_BMPSTRING | B_ASN1_UTF8STRING;
}

// Each row gives an attribute's length range, its allowed ASN.1 string types and its string-table
// flags; the first four rows take only NumericString.
const SystemStringObject ruOpensslStringObjects[6] = {
    {{"INN", "INN", "1.2.643.3.131.1.1"}, 1, 12, B_ASN1_NUMERICSTRING, STABLE_NO_MASK},
    {{"OGRN", "OGRN", "1.2.643.100.1"}, 1, 13, B_ASN1_NUMERICSTRING, STABLE_NO_MASK},
    {{"OGRNIP", "OGRNIP", "1.2.643.100.5"}, 1, 15, B_ASN1_NUMERICSTRING, STABLE_NO_MASK},
    {{"SNILS", "SNILS", "1.2.643.100.3"}, 1, 11, B_ASN1_NUMERICSTRING, STABLE_NO_MASK},
    {{"kpFSS", "KP FSS", "1.2.643.3.141.1.2"}, 1, 5, kTextTypes, 0},
    {{"rnsFSS", "RNS FSS", "1.2.643.3.141.1.1"}, 1, 10, kTextTypes, 0},
};

namespace {

template <typename Visit>
const SystemObject* findObject(Visit matches)
{
    // The result points into a static table, so it stays valid for the program's life.
    for (const SystemObject& row : ruOpensslObjects)
        if (matches(row))
            return &row;
    for (const SystemStringObject& row : ruOpensslStringObjects)
        if (matches(row.object))
            return &row.object;
    return nullptr;
}

const SystemObject* systemObjectNamed(const std::string& name)
{
    return findObject([&name](const SystemObject& o) {
        return name == o.shortName || name == o.longName;
    });
}

// Accepts only digit arcs parted by single dots: "1.2.643" counts two dots and ends inside an arc,
// so it is true; "1..2", ".1", "1.", "12" and the empty string are all false.
bool isDottedOid(const std::string& text)
{
    bool arcStarted = false;
    int dots = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            arcStarted = true;
        } else if (c == '.' && arcStarted) {
            arcStarted = false;
            ++dots;
        } else {
            return false;
        }
    }
    return arcStarted && dots > 0;
}

bool isObjectName(const std::string& text)
{
    if (systemObjectNamed(text) != nullptr)
        return true;
    ERR_set_mark();
    const bool known = OBJ_sn2nid(text.c_str()) != NID_undef || OBJ_ln2nid(text.c_str()) != NID_undef;
    ERR_pop_to_mark();
    return known;
}

}  // namespace

int nidOfOid(const char* oid)
{
    ERR_set_mark();
    ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
    int nid = object != nullptr ? OBJ_obj2nid(object) : NID_undef;
    ASN1_OBJECT_free(object);
    ERR_pop_to_mark();
    return nid;
}

int registerSystemObject(const SystemObject& row)
{
    // Looking the OID up first means a second registration of the same row returns the same NID
    // instead of creating another one.
    int nid = nidOfOid(row.oid);
    if (nid != NID_undef)
        return nid;
    // OpenSSL refuses a short or long name it already uses (OID exists).
    nid = OBJ_create(row.oid, row.shortName, row.longName);
    if (nid == NID_undef)
        BOOST_THROW_EXCEPTION(OpensslException());
    return nid;
}

std::string objectShortName(const ASN1_OBJECT* object)
{
    int nid = OBJ_obj2nid(object);
    if (nid != NID_undef) {
        // Parses the OID of each of the 13 rows to compare NIDs, so a row matches only if OpenSSL
        // already gives its OID a NID.
        const SystemObject* row =
            findObject([nid](const SystemObject& o) { return nidOfOid(o.oid) == nid; });
        if (row != nullptr)
            return row->shortName;
        const char* name = OBJ_nid2sn(nid);
        if (name != nullptr)
            return name;
    }
    // With 1, OBJ_obj2txt writes the dotted form, cut to 255 characters if longer; a negative
    // length gives an empty string.
    char buffer[256];
    int length = OBJ_obj2txt(buffer, sizeof(buffer), object, 1);
    if (length < 0)
        return std::string();
    return std::string(buffer);
}

Openssl::Asn1ObjectPtr objectOf(const std::string& text)
{
    const SystemObject* row = systemObjectNamed(text);
    ERR_set_mark();
    // A system name is read through its row's OID in dotted form only; any other text goes to
    // OBJ_txt2obj with names allowed, so an OpenSSL name or any dotted OID, registered or not,
    // yields an object.
    Openssl::Asn1ObjectPtr object(row != nullptr ? OBJ_txt2obj(row->oid, 1)
                                                 : OBJ_txt2obj(text.c_str(), 0));
    ERR_pop_to_mark();
    return object;
}

Openssl::Asn1ObjectPtr objectNamed(const std::string& text)
{
    if (!isDottedOid(text) && !isObjectName(text))
        return nullptr;
    return objectOf(text);
}

int objectNid(const std::string& text)
{
    const Openssl::Asn1ObjectPtr object = objectOf(text);
    return object ? OBJ_obj2nid(object.get()) : NID_undef;
}

std::string opensslText(const std::string& text)
{
    const SystemObject* row = systemObjectNamed(text);
    return row != nullptr ? row->oid : text;
}
