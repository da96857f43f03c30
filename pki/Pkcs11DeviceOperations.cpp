// Token device operations other than PINs and login: information and
// capability records, keys, certificates, random numbers, hashing on the
// token, the journal and formatting.
#include "pki/Pkcs11Device.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <locale>
#include <memory>
#include <set>
#include <stdexcept>

#include <boost/throw_exception.hpp>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "pki/Certificate.h"
#include "pki/Crypto.h"
#include "pki/DeviceSettings.h"
#include "pki/Exception.h"
#include "pki/Hex.h"
#include "pki/Libp11Wrapper.h"
#include "pki/OpensslPtr.h"
#include "pki/PinCache.h"
#include "pki/PrivateKey.h"
#include "pki/Secret.h"

namespace {

typedef Pkcs11DeviceBase::Bytes Bytes;

std::string text(const char *value)
{
    return value != nullptr ? std::string(value) : std::string();
}

// The DER encoding of a dotted object identifier.
Bytes derOid(const char *dotted)
{
    Openssl::Asn1ObjectPtr object(OBJ_txt2obj(dotted, 1));
    if (!object)
        BOOST_THROW_EXCEPTION(OpensslException());
    const int length = i2d_ASN1_OBJECT(object.get(), nullptr);
    if (length <= 0)
        BOOST_THROW_EXCEPTION(OpensslException());
    Bytes der(static_cast<size_t>(length));
    unsigned char *out = der.data();
    i2d_ASN1_OBJECT(object.get(), &out);
    return der;
}

typedef std::map<std::string, Bytes> ParamsetTable;

ParamsetTable gost256Paramsets()
{
    return {
        {"A", derOid("1.2.643.2.2.35.1")},  {"B", derOid("1.2.643.2.2.35.2")},
        {"C", derOid("1.2.643.2.2.35.3")},  {"XA", derOid("1.2.643.2.2.36.0")},
        {"XB", derOid("1.2.643.2.2.36.1")},
    };
}

bool flagSet(const std::map<std::string, bool> &flags, const char *key)
{
    auto it = flags.find(key);
    return it != flags.end() && it->second;
}

// The five-word token information record.
PKCS11_token_info_st tokenInfo(const Libp11Wrapper *p11, PKCS11_slot_st *slot)
{
    PKCS11_token_info_st info;
    std::memset(&info, 0, sizeof(info));
    if (p11->get_token_info(slot, &info) == -1)
        BOOST_THROW_EXCEPTION(OpensslException());
    return info;
}

// The token's record of the certificate with a handle; not found throws
// CertificateNotFoundException with the handle.
PKCS11_cert_st *findCertificate(const Libp11Wrapper *p11, PKCS11_token_st *token, const std::string &handle)
{
    Certificate::HandleType digest = Certificate::parseHandle(handle);
    PKCS11_cert_st *record = p11->find_cert_by_digest(token, digest.data(), static_cast<int>(digest.size()));
    if (record == nullptr)
        BOOST_THROW_EXCEPTION(CertificateNotFoundException() << ErrorCertHandle(handle));
    return record;
}

// The bytes of a key id given as text; malformed or empty text throws
// BadParamsException.
Bytes keyIdBytes(const std::string &keyId)
{
    Bytes id = fromHex(keyId);
    if (id.empty())
        BOOST_THROW_EXCEPTION(BadParamsException());
    return id;
}

// The DER object identifier of a GOST parameter-set name for a key
// algorithm (1, 2 or 4); anything else throws BadParamsException.
Bytes getOidByParams(const std::string &name, Pkcs11DeviceBase::PublicKeyAlgorithm algorithm)
{
    static const ParamsetTable gost2001 = gost256Paramsets();
    static const ParamsetTable gost2012_256 = gost256Paramsets();
    static const ParamsetTable gost2012_512 = {
        {"A", derOid("1.2.643.7.1.2.1.2.1")},
        {"B", derOid("1.2.643.7.1.2.1.2.2")},
    };
    const ParamsetTable *table;
    switch (static_cast<int>(algorithm)) {
    case 1: table = &gost2001; break;
    case 2: table = &gost2012_256; break;
    case 4: table = &gost2012_512; break;
    default: BOOST_THROW_EXCEPTION(BadParamsException());
    }
    auto it = table->find(name);
    if (it == table->end())
        BOOST_THROW_EXCEPTION(BadParamsException());
    return it->second;
}

// What a token key's public key is to the one sought.
enum class Match { Yes, No, Gone };

// Whether a token key's public key is the given one.  A key whose public
// key the token cannot give (the public half of the pair gone: deleted by
// another program, or by a deletion cut short or under way elsewhere) is
// not it; a key that is gone itself since the lists were read is Gone, and
// its error is left in `gone`.  Any other failure (a closed session, a
// removed token) is thrown.
Match matchPublicKey(const Libp11Wrapper *p11, PKCS11_key_st *key, EVP_PKEY *publicKey, unsigned long &gone)
{
    ERR_set_mark();
    // The key record's own object: not freed here.
    EVP_PKEY *tokenKey = p11->get_public_key(key);
    if (tokenKey == nullptr) {
        const unsigned long error = ERR_peek_last_error();
        if (OpensslErrorHandler::instance().process(error) == ZV_PC_KEY_NOT_FOUND) {
            ERR_pop_to_mark();
            return Match::No;
        }
        if (tokenChangeOf(error) == TokenChange::ObjectGone) {
            gone = error;
            ERR_pop_to_mark();
            return Match::Gone;
        }
        ERR_clear_last_mark();
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    // Keys of another type are simply not equal.
    const bool equal = EVP_PKEY_cmp(tokenKey, publicKey) == 1;
    ERR_pop_to_mark();
    return equal ? Match::Yes : Match::No;
}

// The token's private key whose public key is the given one; nullptr when
// there is none.  A key with the id given is asked first (a certificate's
// key carries its id), then the others in the list's order.  When none is
// found but a key went while it was asked, the token changed under the
// call: that key's error is thrown, for the call to read the lists again.
PKCS11_key_st *keyWithPublicKey(const Libp11Wrapper *p11, PKCS11_token_st *token, EVP_PKEY *publicKey,
                                const Bytes &id = Bytes())
{
    PKCS11_key_st *keys = nullptr;
    unsigned int count = 0;
    if (p11->enumerate_keys(token, &keys, &count) != 0)
        BOOST_THROW_EXCEPTION(OpensslException());
    unsigned long gone = 0;
    for (const bool withId : {true, false})
        for (unsigned int i = 0; i < count; ++i) {
            const bool sameId = !id.empty() && keys[i].idLen == id.size()
                                && std::memcmp(keys[i].id, id.data(), id.size()) == 0;
            if (sameId == withId && matchPublicKey(p11, &keys[i], publicKey, gone) == Match::Yes)
                return &keys[i];
        }
    if (gone != 0)
        BOOST_THROW_EXCEPTION(OpensslException(gone));
    return nullptr;
}

const unsigned long kCkkGostR3410 = 0x30;
const unsigned long kCkkGostR3410_512 = 0xD4321003;

}  // namespace

const DeviceSettings &deviceSettings()
{
    static const DeviceSettings settings;
    return settings;
}

// ---- information -----------------------------------------------------------

std::string Pkcs11Device::label() const
{
    // Another application may have initialised the token again under a new
    // label.  A token that cannot say (taken out, say) keeps the label it
    // was listed with until the devices are enumerated again.
    refreshTokenRecord(libp11(), m_slot);
    return m_slot->token != nullptr ? text(m_slot->token->label) : std::string();
}

std::string Pkcs11Device::model() const
{
    return m_slot->token != nullptr ? text(m_slot->token->model) : std::string();
}

std::string Pkcs11Device::reader() const
{
    return text(m_slot->description);
}

std::string Pkcs11Device::serialNumber() const
{
    const std::string serial = tokenSerial(m_slot);
    if (serial.empty())
        throw std::runtime_error("Wrong device serial number");
    return serial;
}

unsigned long Pkcs11Device::formats() const
{
    unsigned long mask = type() == 3 ? 15 : 1;
    std::string name = reader();
    const std::locale locale;
    for (char &c : name)
        c = std::toupper(c, locale);
    static const char kSafeTouch[] = "SAFETECH SAFETOUCH";
    if (name.compare(0, sizeof(kSafeTouch) - 1, kSafeTouch) == 0)
        mask |= 16;
    return mask;
}

Pkcs11DeviceBase::Mechanisms Pkcs11Device::mechanisms() const
{
    PKCS11_token_supported_mechanisms_st record;
    std::memset(&record, 0, sizeof(record));
    if (libp11()->get_token_supported_mechanisms(m_slot, &record) == -1)
        BOOST_THROW_EXCEPTION(OpensslException());
    Mechanisms result;
    // OpenSSL adds the software ciphers 1..16 and the hashes 8..64.
    result.supportedCiphers = record.ciphers | 0x1F;
    result.hardwareCiphers = record.hardwareCiphers;
    result.supportedHashes = record.hashes | 0x78;
    result.hardwareHashes = record.hardwareHashes;
    result.supportedKeyAlgorithms = record.keyAlgorithms;
    result.hardwareKeyAlgorithms = record.hardwareKeyAlgorithms;
    return result;
}

Pkcs11DeviceBase::Features Pkcs11Device::features() const
{
    const PKCS11_token_info_st info = tokenInfo(libp11(), m_slot);
    const bool keypad = type() == 3;
    Features result;
    result.journal = (info.flags & 0x400) != 0;
    result.pin2 = keypad;
    result.visualization = keypad;
    result.sm = (info.flags & 0x100) != 0;
    result.flashDrive = (info.flags & 0x80) != 0;
    result.rtc = false;
    result.confirmation = keypad;
    result.externalAuth = info.extWord3 > 24;
    result.bio = 0;  // BIO_TYPE_NOT_SUPPORTED
    return result;
}

Pkcs11DeviceBase::Pins Pkcs11Device::pins() const
{
    const PKCS11_token_info_st info = tokenInfo(libp11(), m_slot);
    Pins result;
    // What the PIN cache holds now: another process may have saved or
    // removed it.
    result.isPinCached = m_remembered.readCache();
    result.isPinDefault = (info.flags & 0x8) == 0;
    result.isAdminPinDefault = (info.flags & 0x4) == 0;
    result.canUserChangeUserPin = (info.flags & 0x2) != 0;
    result.canAdminChangeUserPin = (info.flags & 0x1) != 0;
    result.retriesLeft = info.retriesLeft;
    return result;
}

unsigned long Pkcs11Device::speed() const
{
    const PKCS11_token_info_st info = tokenInfo(libp11(), m_slot);
    if (info.hardwareMajor == 54)
        return 1;
    if (info.type == 4)
        return 2;
    if (info.flags & 0x80)
        return info.extWord3 >= 24 ? 5 : 4;
    if (info.type == 1 || info.type == 9 || info.type == 105)
        return 3;
    return 0;
}

// ---- keys ------------------------------------------------------------------

void Pkcs11Device::refreshLists()
{
    if (m_listsRefreshed || m_slot->token == nullptr)
        return;
    if (libp11()->refresh_caches(m_slot->token) == -1)
        BOOST_THROW_EXCEPTION(OpensslException());
    m_listsRefreshed = true;
}

bool Pkcs11Device::isIdUnique(const Bytes &id)
{
    refreshLists();
    PKCS11_key_st *keys = nullptr;
    unsigned int count = 0;
    if (libp11()->enumerate_keys(m_slot->token, &keys, &count) == -1)
        BOOST_THROW_EXCEPTION(OpensslException());
    for (unsigned int i = 0; i < count; ++i)
        if (keys[i].idLen == id.size() && (id.empty() || std::memcmp(keys[i].id, id.data(), id.size()) == 0))
            return false;
    return true;
}

Bytes Pkcs11Device::generateUniqueKeyId(size_t count)
{
    Bytes id(count);
    if (libp11()->generate_random(m_slot, id.data(), static_cast<unsigned int>(count)) == -1)
        BOOST_THROW_EXCEPTION(OpensslException());
    if (!isIdUnique(id))
        BOOST_THROW_EXCEPTION(InternalErrorException() << ErrorComment("Failed to generate random key ID"));
    return id;
}

std::vector<std::string> Pkcs11Device::enumerateKeys(const std::string &marker)
{
    requireCText(marker);
    refreshLists();
    PKCS11_key_st *keys = nullptr;
    unsigned int count = 0;
    if (libp11()->enumerate_keys(m_slot->token, &keys, &count) == -1)
        BOOST_THROW_EXCEPTION(OpensslException());
    std::set<std::string> ids;
    for (unsigned int i = 0; i < count; ++i) {
        const PKCS11_key_st &key = keys[i];
        if (key.id == nullptr || key.idLen == 0)
            continue;
        if (!marker.empty() && (key.subject == nullptr || marker != key.subject))
            continue;
        ids.insert(toHex(key.id, key.id + key.idLen));
    }
    return std::vector<std::string>(ids.begin(), ids.end());
}

boost::shared_ptr<PrivateKeyBase> Pkcs11Device::key(const std::string &keyId)
{
    const Bytes id = keyIdBytes(keyId);
    refreshLists();
    PKCS11_key_st *record = libp11()->find_key_by_id(m_slot->token, const_cast<unsigned char *>(id.data()),
                                                     static_cast<int>(id.size()));
    if (record == nullptr)
        BOOST_THROW_EXCEPTION(OpensslException());
    return boost::shared_ptr<PrivateKeyBase>(new PrivateKey(m_registry, record));
}

// The certificate's key is the key whose public key is the certificate's,
// as at import: a key that only shares its id (the certificate's pair
// deleted, another one made with the id) is not it.
boost::shared_ptr<PrivateKeyBase> Pkcs11Device::key(boost::shared_ptr<CertificateBase> certificate)
{
    refreshLists();
    Openssl::EvpPkeyPtr publicKey(certificate->publicKey());
    PKCS11_key_st *record = keyWithPublicKey(libp11(), m_slot->token, publicKey.get(), certificate->getId());
    if (record == nullptr)
        BOOST_THROW_EXCEPTION(KeyNotFoundException());
    return boost::shared_ptr<PrivateKeyBase>(new PrivateKey(m_registry, record));
}

std::string Pkcs11Device::generateKeyPair(const boost::optional<std::string> &paramset, const std::string &marker,
                                          const Bytes &keyId, PublicKeyAlgorithm algorithm, int signatureSize,
                                          const std::map<std::string, bool> &flags)
{
    // The marker is stored up to its first NUL byte: one holding a NUL
    // would make a key that its own marker never finds.
    requireCText(marker);
    // isIdUnique brings the lists up to date, whichever way the id comes.
    Bytes id;
    if (keyId.empty())
        id = generateUniqueKeyId(20);
    else if (!isIdUnique(keyId))
        BOOST_THROW_EXCEPTION(KeyIdNotUniqueException());
    else
        id = keyId;

    unsigned long keyFlags = 0;
    if (flagSet(flags, "needPin"))
        keyFlags |= KEYGEN_FLAG_NEED_PIN;
    if (flagSet(flags, "needConfirm"))
        keyFlags |= KEYGEN_FLAG_NEED_CONFIRM;
    if (flagSet(flags, "journal")) {
        if (keyFlags != 0)
            BOOST_THROW_EXCEPTION(BadParamsException());
        keyFlags = KEYGEN_FLAG_JOURNAL;
    }

    PKCS11_keygen_attr_st attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.id = id.data();
    attr.idLen = id.size();
    attr.subject = marker.c_str();
    attr.flags = keyFlags;
    Bytes params;
    if (paramset) {
        params = getOidByParams(*paramset, algorithm);
        attr.paramset = params.data();
        attr.paramsetLen = params.size();
    }
    static const Bytes kHash256 = derOid("1.2.643.7.1.1.2.2");
    static const Bytes kHash512 = derOid("1.2.643.7.1.1.2.3");

    int result;
    switch (static_cast<int>(algorithm)) {
    case 1:
    case 2:
    case 4: {
        const bool wide = static_cast<int>(algorithm) == 4;
        if (signatureSize != (wide ? 1024 : 512))
            BOOST_THROW_EXCEPTION(BadParamsException("Wrong signature size"));
        attr.keyType = wide ? kCkkGostR3410_512 : kCkkGostR3410;
        if (static_cast<int>(algorithm) != 1) {
            const Bytes &hash = wide ? kHash512 : kHash256;
            attr.hashParams = hash.data();
            attr.hashParamsLen = hash.size();
        }
        result = libp11()->generate_GOST_key(m_slot->token, &attr);
        break;
    }
    case 8:
        result = libp11()->generate_RSA_key(m_slot->token, static_cast<unsigned int>(signatureSize), &attr);
        break;
    default:
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    if (result == -1)
        BOOST_THROW_EXCEPTION(OpensslException());
    return toHex(id.begin(), id.end());
}

// The token library deletes every key object with the id: the pair, or the
// half that an interrupted deletion left, a public key alone included (no
// lookup lists one, yet it keeps its id from a new pair).
void Pkcs11Device::deleteKeyPair(const std::string &keyId)
{
    const Bytes id = keyIdBytes(keyId);
    refreshLists();
    if (libp11()->delete_key_by_id(m_slot->token, id.data(), static_cast<int>(id.size())) == -1)
        BOOST_THROW_EXCEPTION(OpensslException());
}

// ---- certificates ----------------------------------------------------------

std::vector<std::string> Pkcs11Device::enumerateCertificates(unsigned long category)
{
    refreshLists();
    PKCS11_cert_st *certs = nullptr;
    unsigned int count = 0;
    if (libp11()->enumerate_certs(m_slot->token, &certs, &count) == -1)
        BOOST_THROW_EXCEPTION(OpensslException());
    std::set<std::string> handles;
    for (unsigned int i = 0; i < count; ++i)
        if (certs[i].category >= 0 && static_cast<unsigned long>(certs[i].category) == category)
            handles.insert(Certificate(&certs[i], category).handle());
    return std::vector<std::string>(handles.begin(), handles.end());
}

boost::shared_ptr<CertificateBase> Pkcs11Device::certificate(const std::string &handle)
{
    refreshLists();
    PKCS11_cert_st *record = findCertificate(libp11(), m_slot->token, handle);
    // A record without a category (-1) is refused by the constructor.
    return boost::shared_ptr<CertificateBase>(
        new Certificate(record, static_cast<unsigned long>(static_cast<long>(record->category))));
}

void Pkcs11Device::deleteCertificate(const std::string &handle)
{
    refreshLists();
    if (libp11()->delete_cert(findCertificate(libp11(), m_slot->token, handle)) == -1)
        BOOST_THROW_EXCEPTION(OpensslException());
}

std::string Pkcs11Device::importCertificate(Certificate &certificate)
{
    const Libp11Wrapper *p11 = libp11();
    PKCS11_token_st *token = m_slot->token;
    refreshLists();
    PKCS11_cert_st *certs = nullptr;
    unsigned int count = 0;
    if (p11->enumerate_certs(token, &certs, &count) != 0)
        BOOST_THROW_EXCEPTION(OpensslException());
    for (unsigned int i = 0; i < count; ++i)
        if (X509_cmp(certs[i].x509, certificate.x509()) == 0)
            BOOST_THROW_EXCEPTION(CertificateExistsException());

    unsigned long category = certificate.category();
    Bytes id;
    if (category == 0 || category == 1) {
        Openssl::EvpPkeyPtr certificateKey(certificate.publicKey());
        const PKCS11_key_st *key = keyWithPublicKey(p11, token, certificateKey.get());
        if (key != nullptr) {
            if (key->id != nullptr)
                id.assign(key->id, key->id + key->idLen);
            category = 1;
        } else {
            if (category == 1)
                BOOST_THROW_EXCEPTION(KeyNotFoundException());
            category = 3;
        }
    }
    if (id.empty())
        id = generateUniqueKeyId(20);
    certificate.setId(id);
    PKCS11_cert_st *stored = nullptr;
    char label[] = "Zentova Plugin";
    if (p11->store_certificate(token, certificate.x509(), label, id.data(),
                               static_cast<unsigned int>(id.size()), category, &stored)
        != 0)
        BOOST_THROW_EXCEPTION(OpensslException());
    // Another process may have stored the same certificate since the lists
    // were refreshed, or be storing it now.  Every writer keeps its copy
    // only when no copy was made before it, so the first copy stays, each
    // later one goes, and exactly one import succeeds.  A search that fails
    // takes this copy back as well.
    const int earlier = p11->count_earlier_copies(stored);
    if (earlier == 0)
        return certificate.handle();
    if (p11->delete_cert(stored) != 0 || earlier < 0)
        BOOST_THROW_EXCEPTION(OpensslException());
    BOOST_THROW_EXCEPTION(CertificateExistsException());
}

// ---- other -----------------------------------------------------------------

Bytes Pkcs11Device::getRandom(unsigned long count)
{
    Bytes bytes(count);
    if (libp11()->generate_random(m_slot, bytes.data(), static_cast<unsigned int>(count)) == -1)
        BOOST_THROW_EXCEPTION(OpensslException());
    return bytes;
}

Bytes Pkcs11Device::digest(const void *data, size_t length, HashType hashType, bool hardware)
{
    const Libp11Wrapper *p11 = libp11();
    if (p11->digest_init(m_slot->token, static_cast<unsigned long>(hashType), hardware ? 0 : 1) == -1)
        BOOST_THROW_EXCEPTION(OpensslException());
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    do {
        // The token takes at most UINT_MAX bytes per step.
        const size_t step = std::min<size_t>(length, 1u << 30);
        if (p11->digest_update(m_slot->token, const_cast<unsigned char *>(bytes),
                               static_cast<unsigned int>(step))
            == -1)
            BOOST_THROW_EXCEPTION(OpensslException());
        bytes += step;
        length -= step;
    } while (length > 0);
    unsigned long size;
    switch (static_cast<int>(hashType)) {
    case 1:
    case 2: size = 32; break;
    case 4: size = 64; break;
    default: BOOST_THROW_EXCEPTION(BadParamsException());
    }
    Bytes out(size);
    if (p11->digest_final(m_slot->token, out.data(), &size) == -1)
        BOOST_THROW_EXCEPTION(OpensslException());
    out.resize(std::min<size_t>(size, out.size()));
    return out;
}

Bytes Pkcs11Device::journal()
{
    const Libp11Wrapper *p11 = libp11();
    unsigned long length = 0;
    if (p11->get_journal(m_slot, nullptr, &length) == -1)
        BOOST_THROW_EXCEPTION(OpensslException());
    // Another process may sign with a journal key between the calls: a
    // journal that grew fails the read with the length it needs now and is
    // read again (a bounded number of times, against a module that never
    // settles); one that shrank has the length of the last read.
    const int kMaxReads = 16;
    Bytes buffer;
    for (int reads = 1;; ++reads) {
        buffer.assign(length, 0);
        ERR_set_mark();
        const int result = p11->get_journal(m_slot, buffer.empty() ? nullptr : buffer.data(), &length);
        if (result == 0 && length <= buffer.size()) {
            ERR_clear_last_mark();
            break;
        }
        if (length > buffer.size() && reads < kMaxReads) {
            ERR_pop_to_mark();
            continue;
        }
        ERR_clear_last_mark();
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    buffer.resize(length);
    return buffer;
}

void Pkcs11Device::format(const SecretText &adminPin, const SecretText &userPin, const std::string &label)
{
    // The token keeps the label whole, but every reader stops at a NUL byte.
    requireCText(label);
    const DeviceSettings &settings = deviceSettings();
    const SecretText defaultAdmin(adminPin.empty() ? settings.defaultAdminPin : std::string());
    const SecretText defaultUser(userPin.empty() ? settings.defaultUserPin : std::string());
    const SecretText &admin = adminPin.empty() ? defaultAdmin : adminPin;
    const SecretText &user = userPin.empty() ? defaultUser : userPin;
    const int result = libp11()->format_token(
        m_slot, admin.c_str(), static_cast<unsigned int>(admin.size()), user.c_str(),
        static_cast<unsigned int>(user.size()), label.c_str(), static_cast<unsigned int>(label.size()));
    // The token library closes every session before it formats, so the
    // user is logged out whatever the result.
    m_loggedIn = false;
    if (result == -1)
        BOOST_THROW_EXCEPTION(OpensslException());
    // The token has new PINs: the one the device remembers names none of
    // them, and the PIN cache keeps the token's entry only if it is the
    // user PIN the token was given now.
    m_remembered.formatted(user);
}
