// The object identifiers the system registers with OpenSSL, and the names
// under which it shows and accepts them.  OpenSSL 3 already knows most of
// them, some under other names (1.2.643.100.113.1 is its "classSignToolKC1");
// pages keep seeing and giving the system's names ("KC1").
#ifndef PKI_OBJECT_IDS_H
#define PKI_OBJECT_IDS_H

#include <string>

#include <openssl/asn1.h>

#include "pki/OpensslPtr.h"

struct SystemObject {
    const char* shortName;
    const char* longName;
    const char* oid;
};

// Distinguished-name attributes with their string-table limits.
struct SystemStringObject {
    SystemObject object;
    long minLength;
    long maxLength;
    unsigned long types;  // B_ASN1_* mask
    unsigned long flags;  // STABLE_* flags
};

extern const SystemObject ruOpensslObjects[7];
extern const SystemStringObject ruOpensslStringObjects[6];

// The NID of a dotted OID, NID_undef when OpenSSL does not know it; the
// error queue is left as it was.
int nidOfOid(const char* oid);

// The object's NID: OpenSSL's when it knows the OID, else a new one.  A new
// OID under a name OpenSSL already uses is refused: OpensslException.
int registerSystemObject(const SystemObject& row);

// The short name pages see for an object: the system's name for the OIDs of
// the tables above, else OpenSSL's short name, else the dotted form.
std::string objectShortName(const ASN1_OBJECT* object);

// The object of a name or OID a page gives: the system's names first, then
// OpenSSL's short and long names and dotted OIDs, known to OpenSSL or not;
// null when the text names nothing.  The error queue is left as it was.
Openssl::Asn1ObjectPtr objectOf(const std::string& text);

// The object of a text that names exactly one object: a name as objectOf
// takes it, or a dotted OID (digits and single dots); null for any other
// text, such as arcs parted by spaces that OpenSSL's own reader also takes.
Openssl::Asn1ObjectPtr objectNamed(const std::string& text);

// The NID of a name a page gives, looked up as objectOf does; NID_undef when
// unknown or when OpenSSL has no NID for the OID.
int objectNid(const std::string& text);

// The text for OpenSSL's own parsers of a name a page gives: the dotted OID
// for the system's names, which OpenSSL knows under names of its own or not
// at all; any other text as it is.
std::string opensslText(const std::string& text);

#endif
