/*
 * Wraps an OpenSSL X509 certificate, built either from Base64 or PEM text or by copying a PKCS#11
 * record, with a category checked at construction and a 20-byte handle that is the certificate's
 * SHA-1 digest unless the record brings a digest of that size. The accessors read the held X509:
 * names as long-name and value pairs, the serial number in decimal or separated hex, validity
 * times parsed strictly into UTC ptime, key usage and extensions, decoded through one helper that
 * tells an absent extension from a broken one. OpenSSL failures are thrown as OpensslException,
 * and error-queue marks keep what X509_check_ca queues out of later reports.
 */
#include "pki/Certificate.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <locale>

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "pki/Base64.h"
#include "pki/Exception.h"
#include "pki/Hex.h"
#include "pki/Libp11Wrapper.h"
#include "pki/ObjectIds.h"
#include "pki/OpensslPtr.h"

namespace {

using Openssl::BioPtr;
using Openssl::BignumPtr;
using OpensslStringPtr = std::unique_ptr<char, Openssl::MemoryDeleter>;

// For text(): name fields separated by commas, unknown fields dumped, strings converted to UTF-8.
const unsigned long kPrintNameFlags =
    XN_FLAG_SEP_COMMA_PLUS | XN_FLAG_DUMP_UNKNOWN_FIELDS | ASN1_STRFLGS_UTF8_CONVERT;

// Every time-parse failure goes through here as ASN1_R_ILLEGAL_TIME_VALUE.
[[noreturn]] void badTime()
{
    BOOST_THROW_EXCEPTION(
        OpensslException(ERR_PACK(ERR_LIB_ASN1, 0, ASN1_R_ILLEGAL_TIME_VALUE)));
}

// Reads the ASN.1 time text field by field, never past its end.
class TimeReader {
public:
    TimeReader(const unsigned char* data, size_t length) : m_data(data), m_length(length) {}

    // digitAhead tells whether optional seconds follow; next returns '\0' past the end, so a
    // caller can compare without its own bounds check.
    bool digitAhead() const { return m_pos < m_length && std::isdigit(m_data[m_pos]); }
    bool atEnd() const { return m_pos == m_length; }
    char next() { return m_pos < m_length ? static_cast<char>(m_data[m_pos++]) : '\0'; }

    // Two decimal digits within [low, high].
    int pair(int low, int high)
    {
        // Both digits are checked to exist before either is read: "12" against [1, 12] gives 12,
        // "13" throws, and one digit left throws.
        if (m_pos + 2 > m_length || !std::isdigit(m_data[m_pos])
            || !std::isdigit(m_data[m_pos + 1]))
            badTime();
        int value = (m_data[m_pos] - '0') * 10 + (m_data[m_pos + 1] - '0');
        m_pos += 2;
        if (value < low || value > high)
            badTime();
        return value;
    }

private:
    const unsigned char* m_data;
    size_t m_length;
    size_t m_pos = 0;
};

std::string memoryText(BIO* bio)
{
    char* data = nullptr;
    // The data points into the BIO's own buffer and is copied out; a zero or negative length gives
    // "".
    long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

BioPtr newMemoryBio()
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio)
        BOOST_THROW_EXCEPTION(OpensslException());
    return bio;
}

// The decoded extension, null when the certificate has none; one that is
// present but cannot be decoded throws with the comment given.
template <typename T>
std::unique_ptr<T, void (*)(T*)> extension(X509* x509, int nid, void (*free)(T*),
                                           const char* comment)
{
    int found = -1;
    // found stays -1 only when the extension is absent; a null result with any other value means
    // present but undecodable, which includes an extension that occurs more than once (found -2).
    T* value = static_cast<T*>(X509_get_ext_d2i(x509, nid, &found, nullptr));
    if (value == nullptr && found != -1)
        BOOST_THROW_EXCEPTION(OpensslException() << ErrorComment(comment));
    // A null value holds nothing, so the deleter never runs on it.
    return std::unique_ptr<T, void (*)(T*)>(value, free);
}

// Where an armour line closes when its "-----BEGIN" or "-----END" ends at
// `from`: the label runs up to the first two hyphens in a row, which must
// open five; npos when the line does not close.
size_t armourLineEnd(const std::string& text, size_t from)
{
    // For "-----BEGIN CERTIFICATE-----MIIB" the first "--" after BEGIN opens the closing five
    // hyphens, so the line ends after them; for "-----BEGIN X--Y" the "--" is not followed by five
    // and the result is npos.
    const size_t hyphens = text.find("--", from);
    if (hyphens == std::string::npos || text.compare(hyphens, 5, "-----") != 0)
        return std::string::npos;
    return hyphens + 5;
}

// Cuts PEM armour from text without whitespace: everything through the last
// BEGIN line that closes, then everything from the first END line that
// closes; text without armour stays as it is.  So with several PEM blocks
// the last one is taken.  Each search for a closing ends at the next armour
// line at the latest (it opens with hyphens), so the scan is linear in the
// text, whatever its length or shape.
void stripArmour(std::string& text)
{
    static const char kBegin[] = "-----BEGIN";
    static const char kEnd[] = "-----END";
    const size_t npos = std::string::npos;
    // Searches backward from the last BEGIN; at 0 the search stops, since at - 1 would wrap
    // around.
    for (size_t at = text.rfind(kBegin); at != npos;
         at = at == 0 ? npos : text.rfind(kBegin, at - 1)) {
        const size_t end = armourLineEnd(text, at + sizeof(kBegin) - 1);
        if (end != npos) {
            // "-----BEGIN CERTIFICATE-----QUJD-----END CERTIFICATE-----" becomes "QUJD-----END
            // CERTIFICATE-----" here and "QUJD" after the END loop.
            text.erase(0, end);
            break;
        }
    }
    // Searching from at + 1 lets an END that does not close be passed over instead of found again.
    for (size_t at = text.find(kEnd); at != npos; at = text.find(kEnd, at + 1)) {
        if (armourLineEnd(text, at + sizeof(kEnd) - 1) != npos) {
            text.erase(at);
            break;
        }
    }
}

}  // namespace

Certificate::Certificate(std::string text, unsigned long category) : m_category(category)
{
    checkCategory(category);
    // Whitespace is judged by the classic locale, so the result does not depend on the global one;
    // this also removes the line breaks between armour and body that stripArmour expects to be
    // gone.
    const std::locale& classic = std::locale::classic();
    text.erase(std::remove_if(text.begin(), text.end(),
                              [&classic](char c) { return std::isspace(c, classic); }),
               text.end());
    stripArmour(text);

    const Bytes der = Base64::decode<Bytes>(text);
    const unsigned char* p = der.data();
    X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x509 == nullptr)
        BOOST_THROW_EXCEPTION(OpensslException());
    // Owned from here on, so any later throw frees the certificate.
    m_x509.reset(x509, X509_free);

    // Makes OpenSSL cache the extension flags that keyUsage reads; a
    // complaint about them is not this constructor's error.
    ERR_set_mark();
    X509_check_ca(x509);
    ERR_pop_to_mark();

    unsigned int length = 0;
    // SHA-1 gives 20 bytes; any other length counts as failure.
    if (!X509_digest(x509, EVP_sha1(), m_handle.data(), &length) || length != m_handle.size())
        BOOST_THROW_EXCEPTION(OpensslException());
}

Certificate::Certificate(const PKCS11_cert_st* record, unsigned long category)
    : m_category(category)
{
    checkCategory(category);
    // A copy, so this object owns its certificate apart from the record.
    X509* x509 = X509_dup(record->x509);
    if (x509 == nullptr)
        BOOST_THROW_EXCEPTION(OpensslException());
    m_x509.reset(x509, X509_free);
    ERR_set_mark();
    X509_check_ca(x509);
    ERR_pop_to_mark();
    // Without a record id, m_id stays empty.
    if (record->id != nullptr)
        m_id.assign(record->id, record->id + record->idLen);
    // A record digest of exactly the handle's size becomes the handle; otherwise SHA-1 is computed
    // as in the text constructor.
    if (record->digest != nullptr && record->digestLen == m_handle.size()) {
        std::copy(record->digest, record->digest + record->digestLen, m_handle.begin());
    } else {
        unsigned int length = 0;
        if (!X509_digest(x509, EVP_sha1(), m_handle.data(), &length)
            || length != m_handle.size())
            BOOST_THROW_EXCEPTION(OpensslException());
    }
}

Certificate::HandleType Certificate::parseHandle(const std::string& text)
{
    // 40 hex digits give 20 bytes; any other byte count throws BadParamsException.
    const Bytes bytes = fromHex<Bytes>(text);
    HandleType handle;
    if (bytes.size() != handle.size())
        BOOST_THROW_EXCEPTION(BadParamsException("certificate handle is not 20 bytes"));
    std::copy(bytes.begin(), bytes.end(), handle.begin());
    return handle;
}

boost::posix_time::ptime Certificate::parseTime(const ASN1_TIME* time)
{
    // The first ten characters must be digits: the YYMMDDHHMM of UTCTime, or the year through hour
    // of GeneralizedTime, which pair then checks field by field.
    if (time == nullptr || time->data == nullptr || time->length < 10)
        badTime();
    const size_t length = static_cast<size_t>(time->length);
    for (size_t i = 0; i < 10; i++)
        if (!std::isdigit(time->data[i]))
            badTime();

    TimeReader reader(time->data, length);
    int year;
    if (time->type == V_ASN1_UTCTIME) {
        int yy = reader.pair(0, 99);
        // Two-digit years below 50 fall in the 2000s, the rest in the 1900s: 49 gives 2049, 50
        // gives 1950.
        year = yy < 50 ? 2000 + yy : 1900 + yy;
    } else if (time->type == V_ASN1_GENERALIZEDTIME) {
        // Century digits then year digits: CC and YY give CC * 100 + YY.
        year = reader.pair(0, 99) * 100;
        year += reader.pair(0, 99);
    } else {
        badTime();
    }
    const int month = reader.pair(1, 12);
    const int day = reader.pair(1, 31);
    const int hour = reader.pair(0, 23);
    const int minute = reader.pair(0, 59);
    // Seconds are optional: only a digit after the minutes means seconds follow, else 0.
    const int second = reader.digitAhead() ? reader.pair(0, 59) : 0;

    int offsetMinutes = 0;
    // A final 'Z' selects the UTC form; otherwise a sign and HHMM offset must end the text.
    if (time->data[length - 1] == 'Z') {
        // Fractional seconds are refused here.
        if (reader.next() != 'Z' || !reader.atEnd())
            badTime();
    } else {
        const char sign = reader.next();
        if (sign != '+' && sign != '-')
            badTime();
        // "+0130" gives 90 minutes, "-0130" gives -90.
        offsetMinutes = reader.pair(0, 23) * 60;
        offsetMinutes += reader.pair(0, 59);
        if (!reader.atEnd())
            badTime();
        if (sign == '-')
            offsetMinutes = -offsetMinutes;
    }

    using namespace boost::posix_time;
    // The date checks its own ranges (day within the month, year 1400..9999).
    const boost::gregorian::date date(year, month, day);
    // Subtracting the offset turns local time into UTC: 12:00 at +0130 becomes 10:30.
    return ptime(date, hours(hour) + minutes(minute) + seconds(second))
           - minutes(offsetMinutes);
}

void Certificate::checkCategory(unsigned long category) const
{
    // Any value above CERT_CATEGORY_OTHER is refused.
    if (category > CERT_CATEGORY_OTHER)
        BOOST_THROW_EXCEPTION(WrongCertificateCategoryException());
}

DistinguishedName Certificate::parseDn(X509_NAME* name) const
{
    DistinguishedName entries;
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; i++) {
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        // Null entries are skipped; an entry whose object has no long name throws.
        if (entry == nullptr)
            continue;
        const char* longName = OBJ_nid2ln(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
        if (longName == nullptr || *longName == '\0')
            BOOST_THROW_EXCEPTION(OpensslException());
        BioPtr bio = newMemoryBio();
        ASN1_STRING_print_ex(bio.get(), X509_NAME_ENTRY_get_data(entry),
                             ASN1_STRFLGS_UTF8_CONVERT);
        // Entries keep the name's order, and repeated fields stay as separate pairs.
        entries.emplace_back(longName, memoryText(bio.get()));
    }
    return entries;
}

X509* Certificate::x509() const { return m_x509.get(); }

// The caller owns the returned copy, null when copying fails.
X509* Certificate::x509_dup() { return X509_dup(m_x509.get()); }

EVP_PKEY* Certificate::publicKey() const
{
    // X509_get_pubkey hands back a counted reference that the caller must free.
    EVP_PKEY* key = X509_get_pubkey(m_x509.get());
    if (key == nullptr)
        BOOST_THROW_EXCEPTION(OpensslException());
    return key;
}

unsigned long Certificate::category() const { return m_category; }

// The 20-byte handle as 40 hex characters, the form parseHandle reads back.
std::string Certificate::handle() const { return toHex(m_handle.cbegin(), m_handle.cend()); }

void Certificate::setId(const Bytes& id) { m_id = id; }

Certificate::Bytes Certificate::getId() const { return m_id; }

std::string Certificate::text() const
{
    BioPtr bio = newMemoryBio();
    if (X509_print_ex(bio.get(), m_x509.get(), kPrintNameFlags, 0) != 1)
        BOOST_THROW_EXCEPTION(OpensslException());
    return memoryText(bio.get());
}

DistinguishedName Certificate::subject() const
{
    return parseDn(X509_get_subject_name(m_x509.get()));
}

DistinguishedName Certificate::issuer() const
{
    return parseDn(X509_get_issuer_name(m_x509.get()));
}

std::string Certificate::serialNumber(bool hex, const std::string& separator) const
{
    BignumPtr number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(m_x509.get()), nullptr));
    if (!number)
        BOOST_THROW_EXCEPTION(OpensslException());
    OpensslStringPtr digits(hex ? BN_bn2hex(number.get()) : BN_bn2dec(number.get()));
    if (!digits)
        BOOST_THROW_EXCEPTION(OpensslException());
    if (!hex)
        return digits.get();

    // The sign first, then the digit pairs: -0A:1B:2C.
    const char* p = digits.get();
    std::string result;
    if (*p == '-')
        result += *p++;
    const size_t count = std::strlen(p);
    // A separator follows each odd index except the last: "0A1B2C" with ":" gives "0A:1B:2C", and
    // a lone "0" stays "0".
    for (size_t i = 0; i < count; i++) {
        result += p[i];
        if (i % 2 == 1 && i + 1 < count)
            result += separator;
    }
    return result;
}

boost::posix_time::ptime Certificate::validNotBefore() const
{
    return parseTime(X509_get0_notBefore(m_x509.get()));
}

boost::posix_time::ptime Certificate::validNotAfter() const
{
    return parseTime(X509_get0_notAfter(m_x509.get()));
}

// Reads the flags the constructors made OpenSSL cache with X509_check_ca; without the extension
// every bit is set.
std::uint32_t Certificate::keyUsage() const { return X509_get_key_usage(m_x509.get()); }

std::vector<std::string> Certificate::extKeyUsage() const
{
    std::vector<std::string> names;
    // An absent extension gives an empty list; otherwise the short name of each purpose OID in
    // order.
    auto usages = extension<EXTENDED_KEY_USAGE>(m_x509.get(), NID_ext_key_usage,
                                                EXTENDED_KEY_USAGE_free,
                                                "can't parse extension");
    if (usages)
        for (int i = 0; i < sk_ASN1_OBJECT_num(usages.get()); i++)
            names.push_back(objectShortName(sk_ASN1_OBJECT_value(usages.get(), i)));
    return names;
}

std::vector<std::string> Certificate::policies() const
{
    std::vector<std::string> names;
    auto policies = extension<CERTIFICATEPOLICIES>(m_x509.get(), NID_certificate_policies,
                                                   CERTIFICATEPOLICIES_free,
                                                   "can't parse extension");
    if (policies)
        for (int i = 0; i < sk_POLICYINFO_num(policies.get()); i++)
            names.push_back(objectShortName(sk_POLICYINFO_value(policies.get(), i)->policyid));
    return names;
}

std::string Certificate::subjectSignTool() const
{
    // Looked up by the short name registered for it; an absent extension gives "", and the value
    // is copied by its length, not up to a NUL.
    auto tool = extension<ASN1_UTF8STRING>(m_x509.get(), OBJ_sn2nid("subjectSignTool"),
                                           ASN1_UTF8STRING_free,
                                           "can't parse extension subjectSignTool");
    if (!tool)
        return std::string();
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(tool.get())),
                       static_cast<size_t>(ASN1_STRING_length(tool.get())));
}
