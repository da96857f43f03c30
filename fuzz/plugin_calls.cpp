// Fuzz target: the plug-in's script methods createPkcs10, sign, verify,
// cmsEncrypt, rawSign, digest and derive, and its option readers, called
// with script values built from the input, through the framework's own
// argument conversion, on the software token.
//
// Input: one byte naming the call, one byte of call shape (whether the
// device id comes from the input, one argument fewer or more), then the
// script values (see Script below).  Values may name the token's objects
// (key ids, certificate handles, certificates, its CAs and CRLs, public key
// values), so the calls reach past the look-ups.
//
// What must hold besides no crash, leak or foreign error: a request that
// createPkcs10 makes verifies with its key; a signature that sign makes for
// plain or Base64 data verifies; data encrypted for one of the token's
// certificates decrypts with its key; digest gives the same on the token and
// in software; a raw signature verifies in software; a key agreed on the
// token with a point of the curve is the one software agrees.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "FB/MethodWrappers.h"
#include "FB/exceptions.h"
#include "FB/variant.h"
#include "PalisorImpl.h"
#include "pki/Base64.h"
#include "pki/Certificate.h"
#include "pki/Exception.h"
#include "pki/Hex.h"
#include "pki/OpensslPtr.h"
#include "pki_fuzz.h"

using palisor::PalisorImpl;
using pkifuzz::require;

namespace {

// The keys of every options object the plug-in reads, and of the objects
// inside them.
const char* const kKeys[] = {
    "detached", "addUserCertificate", "addSignTime", "useHardwareHash", "CMS", "rsaHashAlgorithm", "data",
    "base64", "verifyCertificate", "certificates", "CA", "CRL", "cipherAlgorithm", "computeHash",
    "hashAlgorithm", "ukm", "useAdminPin", "adminPin", "newUserPin", "label", "id", "publicKeyAlgorithm",
    "keyType", "signatureSize", "needPin", "needConfirm", "paramset", "mode", "subjectSignTool",
    "customExtensions", "oid", "value", "criticality", "rdn", "keyUsage", "extKeyUsage",
    "certificatePolicies"};
const size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

// What a value may name on the token, per key kind.
struct Objects {
    std::string keyId[pkifuzz::KINDS], handle[pkifuzz::KINDS], certificate[pkifuzz::KINDS],
        publicKey[pkifuzz::KINDS], certificateBase64[pkifuzz::KINDS];
    std::string ca[2], crl[3];
};

struct Plugin {
    pkifuzz::Token& token = pkifuzz::Token::instance();
    PalisorImpl impl{&token.registry()};
    Objects objects;

    Plugin()
    {
        impl.login(token.device(), pkifuzz::kUserPin);
        for (int kind = 0; kind < pkifuzz::KINDS; kind++) {
            const pkifuzz::TokenObject& object = token.object(static_cast<pkifuzz::Kind>(kind));
            objects.keyId[kind] = object.keyId;
            objects.handle[kind] = object.handle;
            objects.certificate[kind] = object.certificate;
            if (kind != pkifuzz::RSA)
                objects.publicKey[kind] = impl.getPublicKeyValue(token.device(), object.keyId, FB::VariantMap());
            const Certificate parsed(object.certificate, 0);
            unsigned char* der = nullptr;
            const int length = i2d_X509(parsed.x509(), &der);
            objects.certificateBase64[kind] =
                pkifuzz::base64(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(length)), true);
            OPENSSL_free(der);
        }
        objects.ca[0] = pkifuzz::pkiTestData("gost-ca.crt");
        objects.ca[1] = pkifuzz::pkiTestData("rsa-ca.crt");
        objects.crl[0] = pkifuzz::pkiTestData("gost-ca-empty.crl");
        objects.crl[1] = pkifuzz::pkiTestData("gost-ca-revoked-2a.crl");
        objects.crl[2] = pkifuzz::pkiTestData("other-ca.crl");
    }
};

Plugin& plugin()
{
    static Plugin* p = new Plugin();
    return *p;
}

// Script values from bytes.  A value starts with a tag byte:
//   0 undefined, 1 null, 2 boolean (next byte's low bit), 3 int (4 bytes,
//   little-endian), 4 small number (1 byte), 5 double (8 bytes), 6 and 10
//   text, 7 array (count byte, then values), 8 object (count byte, then
//   pairs of key and value; a key byte below the table's size is a known
//   option key, otherwise a text follows), 9 a token object (below).
// A text is a length byte (0xFF: two more bytes, big-endian) and the bytes.
// A token object byte: the low two bits the key kind, the rest what: key id,
// certificate handle, certificate (PEM), the CA certificate, a CRL, the
// public key value, the certificate as Base64 DER, a hash of the key's size.
class Script {
public:
    Script(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }

    FB::variant value(int depth = 0)
    {
        switch (byte() % 11) {
        case 0:
            return FB::variant();
        case 1:
            return FB::variant(FB::FBNull());
        case 2:
            return FB::variant((byte() & 1) != 0);
        case 3: {
            uint32_t v = 0;
            for (int i = 0; i < 4; i++)
                v |= static_cast<uint32_t>(byte()) << (8 * i);
            return FB::variant(static_cast<int32_t>(v));
        }
        case 4:
            return FB::variant(static_cast<int>(byte()));
        case 5: {
            uint64_t bits = 0;
            for (int i = 0; i < 8; i++)
                bits |= static_cast<uint64_t>(byte()) << (8 * i);
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return FB::variant(d);
        }
        case 7: {
            FB::VariantList list;
            const unsigned count = depth < 4 ? byte() % 6 : 0;
            for (unsigned i = 0; i < count; i++)
                list.push_back(value(depth + 1));
            return FB::variant(std::move(list));
        }
        case 8: {
            FB::VariantMap map;
            const unsigned count = depth < 4 ? byte() % 6 : 0;
            for (unsigned i = 0; i < count; i++) {
                const unsigned k = byte();
                const std::string key = k < kKeyCount ? kKeys[k] : text();
                map[key] = value(depth + 1);
            }
            return FB::variant(std::move(map));
        }
        case 9:
            return FB::variant(reference());
        default:
            return FB::variant(text());
        }
    }

private:
    std::string text()
    {
        size_t length = byte();
        if (length == 0xFF)
            length = static_cast<size_t>(byte()) << 8 | byte();
        const size_t left = m_pos < m_size ? m_size - m_pos : 0;
        length = length < left ? length : left;
        std::string out(reinterpret_cast<const char*>(m_data) + m_pos, length);
        m_pos += length;
        return out;
    }

    std::string reference()
    {
        const Objects& o = plugin().objects;
        const unsigned r = byte();
        const unsigned kind = r & 3;
        switch ((r >> 2) % 8) {
        case 0:
            return o.keyId[kind];
        case 1:
            return o.handle[kind];
        case 2:
            return o.certificate[kind];
        case 3:
            return o.ca[kind == pkifuzz::RSA];
        case 4:
            return o.crl[kind % 3];
        case 5:
            return o.publicKey[kind];
        case 6:
            return o.certificateBase64[kind];
        default: {
            const std::vector<unsigned char> hash(kind == pkifuzz::GOST2012_512 ? 64 : 32, 0x5A);
            return toHex(hash.begin(), hash.end());
        }
        }
    }

    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// Runs a call as the plug-in's boundary does; true when it succeeded.  A
// failure of the system's family, a value the framework cannot convert and
// arguments the framework refuses are answers; anything else is a fault.
template <class F> bool attempt(F call)
{
    try {
        call();
        return true;
    } catch (const FB::bad_variant_cast&) {
    } catch (const FB::invalid_arguments&) {
    } catch (...) {
        pkifuzz::judge(std::current_exception());
    }
    return false;
}

FB::VariantMap optionsOf(const FB::variant& value)
{
    return value.kind() == FB::variant::Kind::Map ? value.cast<FB::VariantMap>() : FB::VariantMap();
}

bool flagOf(const FB::VariantMap& options, const char* key)
{
    bool on = false;
    attempt([&] { on = palisor::getOption(options, key, false).convert_cast<bool>(); });
    return on;
}

// The request verifies with the public key it carries.
void checkRequest(const std::string& pem)
{
    Openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Openssl::X509ReqPtr request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    require(request != nullptr, "a request reads");
    require(X509_REQ_verify(request.get(), X509_REQ_get0_pubkey(request.get())) == 1, "a request verifies");
}

// The arguments of a call: the device id, then `count` values.
FB::VariantList arguments(Script& script, unsigned shape, size_t count)
{
    FB::VariantList args;
    args.push_back((shape & 1) ? script.value() : FB::variant(plugin().token.device()));
    if ((shape >> 1) % 8 == 0 && count > 0)
        count--;
    else if ((shape >> 1) % 8 == 1)
        count++;
    for (size_t i = 0; i < count; i++)
        args.push_back(script.value());
    return args;
}

// Calls the method of the plug-in with the arguments, through the
// framework's conversion; its text result, when there is one, into `result`.
template <class Method> bool invoke(Method method, const FB::VariantList& args, std::string* result = nullptr)
{
    return attempt([&] {
        const FB::variant value = FB::make_method(&plugin().impl, method)(args);
        if (result != nullptr)
            *result = value.cast<std::string>();
    });
}

// The kind whose object in `objects` is `text`; -1 for none.
int kindNamed(const std::string (&objects)[pkifuzz::KINDS], const FB::variant& text)
{
    for (int kind = 0; kind < pkifuzz::KINDS; kind++)
        if (text.is_of_type<std::string>() && text.cast<std::string>() == objects[kind])
            return kind;
    return -1;
}

void createPkcs10(Script& script, unsigned shape)
{
    std::string pem;
    if (invoke(&PalisorImpl::createPkcs10, arguments(script, shape, 4), &pem))
        checkRequest(pem);
}

// A new signature of plain or Base64 data verifies over that data.
void sign(Script& script, unsigned shape)
{
    Plugin& p = plugin();
    const FB::VariantList args = arguments(script, shape, 4);
    std::string cms;
    if (!invoke(&PalisorImpl::sign, args, &cms))
        return;
    const FB::VariantMap options = optionsOf(args[4]);
    const unsigned long format = args[3].convert_cast<unsigned long>();
    if (format > PalisorCore::DATA_FORMAT_BASE64 || options.count("CMS") != 0)
        return;
    FB::VariantMap check{{"verifyCertificate", false}, {"base64", format == PalisorCore::DATA_FORMAT_BASE64}};
    // The signer's certificate, which the CMS may leave out.
    const int signer = kindNamed(p.objects.handle, args[1]);
    if (signer >= 0)
        check["certificates"] = FB::VariantList{p.objects.certificate[signer]};
    if (flagOf(options, "detached"))
        check["data"] = args[2];
    bool good = false;
    require(attempt([&] { good = p.impl.verify(args[0].convert_cast<unsigned long>(), cms, check); }) && good,
            "the plug-in's signature verifies");
}

// Data encrypted for one of the token's certificates decrypts with its key.
void cmsEncrypt(Script& script, unsigned shape)
{
    Plugin& p = plugin();
    const FB::VariantList args = arguments(script, shape, 4);
    std::string cms;
    if (!invoke(&PalisorImpl::cmsEncrypt, args, &cms))
        return;
    const int recipient = kindNamed(p.objects.certificate, args[2]);
    if (recipient < 0)
        return;
    std::string content;
    require(attempt([&] {
                content = p.impl.cmsDecrypt(p.token.device(), p.objects.keyId[recipient], cms, FB::VariantMap());
            }),
            "data encrypted for the token's certificate decrypts");
    const std::string given = args[3].convert_cast<std::string>();
    if (flagOf(optionsOf(args[4]), "base64")) {
        const std::vector<unsigned char> bytes = Base64::decode(given);
        require(content == std::string(bytes.begin(), bytes.end()), "decrypts to the data");
    } else {
        require(content == given, "decrypts to the data");
    }
}

// The same digest from the other side (token or software).
void digest(Script& script, unsigned shape)
{
    FB::VariantList args = arguments(script, shape, 3);
    std::string first;
    if (!invoke(&PalisorImpl::digest, args, &first) || args.size() != 4)
        return;
    FB::VariantMap options = optionsOf(args[3]);
    options["useHardwareHash"] = !flagOf(options, "useHardwareHash");
    args[3] = options;
    std::string second;
    if (invoke(&PalisorImpl::digest, args, &second))
        require(first == second, "the token and software digests agree");
}

// A raw signature verifies in software with the key's public part: over
// the hash given, or over the software digest of the data.
void rawSign(Script& script, unsigned shape)
{
    Plugin& p = plugin();
    const FB::VariantList args = arguments(script, shape, 3);
    std::string signature;
    if (!invoke(&PalisorImpl::rawSign, args, &signature))
        return;
    const int kind = kindNamed(p.objects.keyId, args[1]);
    if (kind < 0)
        return;
    const FB::VariantMap options = optionsOf(args[3]);
    const std::string data = args[2].convert_cast<std::string>();
    std::vector<unsigned char> hash;
    if (flagOf(options, "computeHash")) {
        static const int kDigests[] = {NID_id_GostR3411_94, NID_id_GostR3411_2012_256, NID_id_GostR3411_2012_512};
        hash.resize(EVP_MAX_MD_SIZE);
        unsigned int length = 0;
        require(kind != pkifuzz::RSA
                    && EVP_Digest(data.data(), data.size(), hash.data(), &length,
                                  EVP_get_digestbynid(kDigests[kind]), nullptr) == 1,
                "a GOST digest in software");
        hash.resize(length);
    } else {
        hash = fromHex(data);
    }
    Openssl::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(p.token.softwareKey(static_cast<pkifuzz::Kind>(kind)), nullptr));
    require(context && EVP_PKEY_verify_init(context.get()) > 0, "a verification context");
    if (kind == pkifuzz::RSA) {
        static const std::map<int, int> kRsaDigests = {
            {8, NID_md5}, {16, NID_sha1}, {32, NID_sha256}, {64, NID_sha512}};
        const int type = options.at("hashAlgorithm").convert_cast<int>();
        require(EVP_PKEY_CTX_set_signature_md(context.get(), EVP_get_digestbynid(kRsaDigests.at(type))) > 0
                    && EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) > 0,
                "an RSA verification context");
    }
    const std::vector<unsigned char> bytes = fromHex(signature);
    require(EVP_PKEY_verify(context.get(), bytes.data(), bytes.size(), hash.data(), hash.size()) == 1,
            "a raw signature verifies");
}

// The key agreed on the token with a point of the key's curve is the one
// that the same key agrees in software.
void derive(Script& script, unsigned shape)
{
    Plugin& p = plugin();
    const FB::VariantList args = arguments(script, shape, 3);
    std::string agreed;
    if (!invoke(&PalisorImpl::derive, args, &agreed))
        return;
    const int kind = kindNamed(p.objects.keyId, args[1]);
    if (kind < 0)
        return;
    const FB::VariantMap options = optionsOf(args[3]);
    const auto ukmOption = options.find("ukm");
    std::vector<unsigned char> ukm = fromHex(
        ukmOption == options.end() ? std::string("00:00:00:00:00:00:00:01") : ukmOption->second.convert_cast<std::string>());
    const std::vector<unsigned char> point = fromHex(args[2].convert_cast<std::string>());

    EVP_PKEY* own = p.token.softwareKey(static_cast<pkifuzz::Kind>(kind));
    const EC_KEY* ownEc = static_cast<const EC_KEY*>(EVP_PKEY_get0(own));
    const int half = static_cast<int>(point.size() / 2);
    Openssl::BignumPtr x(BN_lebin2bn(point.data(), half, nullptr)), y(BN_lebin2bn(point.data() + half, half, nullptr));
    Openssl::EcKeyPtr peerEc(EC_KEY_new());
    require(x && y && peerEc && EC_KEY_set_group(peerEc.get(), EC_KEY_get0_group(ownEc)) == 1, "a peer key");
    if (EC_KEY_set_public_key_affine_coordinates(peerEc.get(), x.get(), y.get()) != 1) {
        ERR_clear_error();
        return;
    }
    Openssl::EvpPkeyPtr peer(EVP_PKEY_new());
    require(peer && EVP_PKEY_assign(peer.get(), EVP_PKEY_base_id(own), peerEc.get()) == 1, "a peer key");
    peerEc.release();
    Openssl::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(own, nullptr));
    size_t length = 32;
    std::vector<unsigned char> inSoftware(length);
    require(context && EVP_PKEY_derive_init(context.get()) == 1
                && EVP_PKEY_derive_set_peer(context.get(), peer.get()) == 1
                && EVP_PKEY_CTX_ctrl(context.get(), -1, EVP_PKEY_OP_DERIVE, EVP_PKEY_CTRL_SET_IV, 8, ukm.data()) == 1
                && EVP_PKEY_derive(context.get(), inSoftware.data(), &length) > 0,
            "the software agreement");
    inSoftware.resize(length);
    require(fromHex(agreed) == inSoftware, "the token agrees the key that software agrees");
}

void optionReaders(Script& script)
{
    const FB::variant a = script.value(), b = script.value(), c = script.value();
    attempt([&] {
        boost::optional<std::string> paramset;
        if (!a.empty() && !a.is_null())
            paramset = a.convert_cast<std::string>();
        palisor::keyPairRequest(paramset, b.convert_cast<FB::VariantMap>());
    });
    attempt([&] { palisor::pinChange(!a.empty(), !b.empty(), c.convert_cast<FB::VariantMap>()); });
    attempt([&] { palisor::eventsMode(a.empty() ? boost::optional<FB::variant>() : a); });
    attempt([&] {
        const FB::VariantMap options = b.convert_cast<FB::VariantMap>();
        palisor::givenFlags(options, {"detached", "addUserCertificate", "addSignTime", "useHardwareHash"});
        palisor::allFlags(options, {"computeHash", "useHardwareHash", "base64"});
    });
    attempt([&] { palisor::pkcs10Request(a.convert_cast<FB::VariantList>(), b.convert_cast<FB::VariantMap>(), c); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    plugin();
    Script script(data, size);
    const unsigned call = script.byte();
    const unsigned shape = script.byte();
    switch (call % 8) {
    case 0:
        createPkcs10(script, shape);
        break;
    case 1:
        sign(script, shape);
        break;
    case 2:
        invoke(&PalisorImpl::verify, arguments(script, shape, 2));
        break;
    case 3:
        cmsEncrypt(script, shape);
        break;
    case 4:
        rawSign(script, shape);
        break;
    case 5:
        digest(script, shape);
        break;
    case 6:
        derive(script, shape);
        break;
    default:
        optionReaders(script);
        break;
    }
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    plugin();
    return 0;
}
