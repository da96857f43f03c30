// Raw signatures over a hash, hashing on the token, GOST key agreement and
// GOST public-key values.  These call the token library directly and leave
// the engine's session and hash switch alone.
#include "pki/PalisorCore.h"

#include <algorithm>
#include <climits>

#include <boost/throw_exception.hpp>

#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include "pki/CryptoBase.h"
#include "pki/Exception.h"
#include "pki/Base64.h"
#include "pki/Hex.h"
#include "pki/Libp11Wrapper.h"
#include "libp11.h"  // PKCS11_sign, the one direct call of the token library

namespace {

// A missing key reads as false; a present key gives its stored value.
bool flag(const FlagsMap &options, const char *key)
{
    auto it = options.find(key);
    return it != options.end() && it->second;
}

// The GOST hash type that belongs to a GOST key type; none for other keys.
boost::optional<Pkcs11DeviceBase::HashType> gostHashType(int keyType)
{
    switch (keyType) {
    case NID_id_GostR3410_2001: return Pkcs11DeviceBase::HashType(1);
    case NID_id_GostR3410_2012_256: return Pkcs11DeviceBase::HashType(2);
    case NID_id_GostR3410_2012_512: return Pkcs11DeviceBase::HashType(4);
    default: return boost::none;
    }
}

}  // namespace

// Signs a hash and returns the signature in hex. The hash is given in hex, or computed on the
// token from data when computeHash is set. RSA keys need an explicit hashType and accept only a
// prepared hash; GOST keys take their hash type from the key type.
std::string PalisorCore::rawSign(unsigned long deviceId, const std::string &keyId, const std::string &data,
                                 const boost::optional<Pkcs11DeviceBase::HashType> &hashType,
                                 const FlagsMap &options)
{
    if (data.empty() || keyId.empty())
        BOOST_THROW_EXCEPTION(BadParamsException());
    return withDevice(deviceId, Login::Required, [&](Pkcs11DeviceBase *device) {
        boost::shared_ptr<PrivateKeyBase> key = device->key(keyId);
        const int keyType = EVP_PKEY_id(key->getEvpPkey());
        const bool computeHash = flag(options, "computeHash");

        Pkcs11DeviceBase::HashType type;
        if (keyType == NID_rsaEncryption) {
            if (computeHash)
                BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
            if (!hashType)
                BOOST_THROW_EXCEPTION(BadParamsException("Hash type must be specified"));
            type = *hashType;
        } else {
            const boost::optional<Pkcs11DeviceBase::HashType> gost = gostHashType(keyType);
            if (!gost)
                BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
            // For example, a 2012-512 key called with hashType 2 is refused, because gostHashType
            // gives 4 for that key type.
            if (hashType && *hashType != *gost)
                BOOST_THROW_EXCEPTION(BadParamsException("Wrong hash type"));
            type = *gost;
        }
        // Without computeHash, data is the hash in hex; with it, the raw bytes of data are hashed
        // on the token, with the hardware-hash option if useHardwareHash is set.
        const std::vector<unsigned char> hash =
            computeHash ? device->digest(data.data(), data.size(), type, flag(options, "useHardwareHash"))
                        : fromHex(data);
        const std::vector<unsigned char> signature = signHash(key.get(), hash, type);
        return toHex(signature.begin(), signature.end());
    });
}

// Signs a prepared hash through the token library and returns the raw signature bytes. RSA goes
// through PKCS11_sign with the digest nid; GOST goes through the wrapper's sign_GOST3410.
std::vector<unsigned char> PalisorCore::signHash(PrivateKeyBase *key, const std::vector<unsigned char> &hash,
                                                 const boost::optional<Pkcs11DeviceBase::HashType> &hashType)
{
    const Libp11Wrapper *p11 = crypto->libp11();
    const int keyType = EVP_PKEY_id(key->getEvpPkey());
    if (keyType == NID_rsaEncryption) {
        if (!hashType)
            BOOST_THROW_EXCEPTION(BadParamsException("Hash type must be specified"));
        const int nid = opensslHashAlgorithm(keyType, *hashType);
        // The token wraps whatever it is given into a DigestInfo: a hash of
        // another length would make a signature that no verifier accepts.
        const EVP_MD *md = EVP_get_digestbynid(nid);
        if (md == nullptr)
            BOOST_THROW_EXCEPTION(OpensslException());
        // The hash must be exactly the digest's length: for example, a digest of 32 bytes accepts
        // only a 32-byte hash.
        if (hash.size() != static_cast<size_t>(EVP_MD_size(md)))
            BOOST_THROW_EXCEPTION(BadParamsException("Wrong data size"));
        const int size = p11->get_key_size(key->pkcs11Key());
        if (size <= 0)
            BOOST_THROW_EXCEPTION(OpensslException());
        // The buffer size is whatever get_key_size answers; zero or less has already been turned
        // into an exception.
        std::vector<unsigned char> signature(static_cast<size_t>(size));
        unsigned int length = static_cast<unsigned int>(size);
        if (PKCS11_sign(nid, hash.data(), static_cast<unsigned int>(hash.size()), signature.data(), &length,
                        key->pkcs11Key())
            != 1)
            BOOST_THROW_EXCEPTION(OpensslException());
        // length comes back as the count written; the min keeps the vector from growing if that
        // count exceeds the buffer.
        signature.resize(std::min<size_t>(length, signature.size()));
        return signature;
    }

    const boost::optional<Pkcs11DeviceBase::HashType> gost = gostHashType(keyType);
    if (!gost)
        BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
    // A GOST signature is twice the hash length: 64 bytes over a 32-byte hash, or 128 bytes over a
    // 64-byte hash for 2012-512 keys.
    const size_t signatureSize = keyType == NID_id_GostR3410_2012_512 ? 128 : 64;
    if (hash.size() != signatureSize / 2)
        BOOST_THROW_EXCEPTION(BadParamsException("Wrong data size"));
    std::vector<unsigned char> signature(signatureSize);
    unsigned int length = static_cast<unsigned int>(signatureSize);
    // The caller's hashType is passed if there is one, otherwise the key's own type; only a return
    // of -1 counts as failure.
    if (p11->sign_GOST3410(hash.data(), static_cast<unsigned int>(hash.size()), signature.data(), &length,
                           key->pkcs11Key(), static_cast<unsigned long>(hashType ? *hashType : *gost))
        == -1)
        BOOST_THROW_EXCEPTION(OpensslException());
    return signature;
}

// GOST key agreement: the peer's public key and the UKM arrive in hex and the agreed key leaves in
// hex. Non-GOST keys are refused before anything is decoded.
std::string PalisorCore::derive(unsigned long deviceId, const std::string &keyId, const std::string &publicKey,
                                const std::string &ukm)
{
    if (keyId.empty() || publicKey.empty() || ukm.empty())
        BOOST_THROW_EXCEPTION(BadParamsException());
    return withDevice(deviceId, Login::Required, [&](Pkcs11DeviceBase *device) {
        boost::shared_ptr<PrivateKeyBase> key = device->key(keyId);
        if (!gostHashType(EVP_PKEY_id(key->getEvpPkey())))
            BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
        const std::vector<unsigned char> shared = derive(key.get(), fromHex(publicKey), fromHex(ukm));
        return toHex(shared.begin(), shared.end());
    });
}

std::vector<unsigned char> PalisorCore::derive(PrivateKeyBase *key, const std::vector<unsigned char> &publicKey,
                                               const std::vector<unsigned char> &ukm)
{
    // The UKM must be exactly 8 bytes, and not all zero.
    if (ukm.size() != 8)
        BOOST_THROW_EXCEPTION(BadParamsException("Wrong ukm size"));
    if (std::all_of(ukm.begin(), ukm.end(), [](unsigned char b) { return b == 0; }))
        BOOST_THROW_EXCEPTION(BadParamsException("Bad ukm"));
    size_t keySize;
    unsigned long algorithm;
    switch (EVP_PKEY_id(key->getEvpPkey())) {
    // keySize is the raw length of the peer's public key, 64 or 128 bytes; algorithm takes the
    // same 1, 2 or 4 as gostHashType gives for each key type.
    case NID_id_GostR3410_2001: keySize = 64; algorithm = 1; break;
    case NID_id_GostR3410_2012_256: keySize = 64; algorithm = 2; break;
    case NID_id_GostR3410_2012_512: keySize = 128; algorithm = 4; break;
    default: BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
    }
    if (publicKey.size() != keySize)
        BOOST_THROW_EXCEPTION(BadParamsException("Wrong key size"));
    // The agreed key is read into a 32-byte buffer whatever the key size.
    std::vector<unsigned char> out(32);
    unsigned int length = static_cast<unsigned int>(out.size());
    if (crypto->libp11()->VKO_GOST3410(publicKey.data(), static_cast<unsigned int>(publicKey.size()), ukm.data(),
                                       static_cast<unsigned int>(ukm.size()), out.data(), &length,
                                       key->pkcs11Key(), algorithm)
        == -1)
        BOOST_THROW_EXCEPTION(OpensslException());
    return out;
}

std::string PalisorCore::digest(unsigned long deviceId, unsigned long hashType, const std::string &data,
                                const FlagsMap &options)
{
    // Values above INT_MAX are sent as 0 instead of being truncated, so a large unsigned value
    // cannot wrap around to an accepted type.
    const Pkcs11DeviceBase::HashType type = hashTypeFromInt(hashType > INT_MAX ? 0 : static_cast<int>(hashType));
    if (data.empty() || (type != 1 && type != 2 && type != 4))
        BOOST_THROW_EXCEPTION(BadParamsException());
    // Login::Any: hashing needs no login.
    return withDevice(deviceId, Login::Any, [&](Pkcs11DeviceBase *device) {
        const std::vector<unsigned char> bytes =
            flag(options, "base64") ? Base64::decode(data) : std::vector<unsigned char>(data.begin(), data.end());
        const std::vector<unsigned char> hash =
            device->digest(bytes.data(), bytes.size(), type, flag(options, "useHardwareHash"));
        return toHex(hash.begin(), hash.end());
    });
}

// Reads a GOST key's raw public value, 64 or 128 bytes depending on the key type, and returns it
// in hex; the flags argument is ignored.
std::string PalisorCore::getPublicKeyValue(unsigned long deviceId, const std::string &keyId, const FlagsMap &)
{
    if (keyId.empty())
        BOOST_THROW_EXCEPTION(BadParamsException());
    return withDevice(deviceId, Login::Required, [&](Pkcs11DeviceBase *device) {
        boost::shared_ptr<PrivateKeyBase> key = device->key(keyId);
        size_t size;
        switch (EVP_PKEY_id(key->getEvpPkey())) {
        case NID_id_GostR3410_2001:
        case NID_id_GostR3410_2012_256: size = 64; break;
        case NID_id_GostR3410_2012_512: size = 128; break;
        default: BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
        }
        std::vector<unsigned char> value(size);
        // Only a return of 1 counts as success.
        if (crypto->libp11()->get_GOST_public_key_value(key->pkcs11Key(), value.data(),
                                                        static_cast<unsigned int>(value.size()))
            != 1)
            BOOST_THROW_EXCEPTION(OpensslException());
        return toHex(value.begin(), value.end());
    });
}

// Encodes the key's public part as DER SubjectPublicKeyInfo; RSA keys are refused.
std::vector<unsigned char> PalisorCore::getPublicKeyValueInDer(unsigned long deviceId, const std::string &keyId)
{
    if (keyId.empty())
        BOOST_THROW_EXCEPTION(BadParamsException());
    return withDevice(deviceId, Login::Required, [&](Pkcs11DeviceBase *device) {
        boost::shared_ptr<PrivateKeyBase> key = device->key(keyId);
        EVP_PKEY *pkey = key->getEvpPkey();
        if (EVP_PKEY_id(pkey) == NID_rsaEncryption)
            BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
        // The first call with nullptr only measures; the second writes into der and moves out past
        // the bytes written.
        const int length = i2d_PUBKEY(pkey, nullptr);
        if (length < 0)
            BOOST_THROW_EXCEPTION(OpensslException());
        std::vector<unsigned char> der(static_cast<size_t>(length));
        unsigned char *out = der.data();
        if (i2d_PUBKEY(pkey, &out) < 0)
            BOOST_THROW_EXCEPTION(OpensslException());
        return der;
    });
}
