// CMS signatures and challenge signatures, their verification, CMS
// encryption and decryption, and certificate requests: the core picks the
// device, key and certificates under the registry lock, points the engine at
// the token, and hands the OpenSSL work to Cms and the request builder.
#include "pki/PalisorCore.h"

#include <boost/throw_exception.hpp>

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "pki/Base64.h"
#include "pki/Cms.h"
#include "pki/CryptoBase.h"
#include "pki/Exception.h"
#include "pki/Hex.h"
#include "pki/OpensslPtr.h"
#include "pki/Secret.h"
#include "pki/Util.h"

namespace {

// The option's value; `otherwise` when it is absent.
bool option(const FlagsMap &options, const char *key, bool otherwise)
{
    // Looks the key up once; a key stored with false yields false, so only an absent key falls
    // back to `otherwise`.
    auto it = options.find(key);
    return it == options.end() ? otherwise : it->second;
}

// Copies the string's bytes as they are, embedded NUL bytes included, with no decoding.
std::vector<unsigned char> bytesOf(const std::string &text)
{
    return std::vector<unsigned char>(text.begin(), text.end());
}

// Copies of certificate texts (PEM or Base64 DER) of a category.
void pushCertificates(Openssl::Stack<X509> &stack, const std::vector<std::string> &texts,
                      unsigned long category)
{
    // Each text is parsed as a Certificate of the given category, which lives only for one pass of
    // the loop; pushing a duplicate of its X509 gives the stack, freed with X509_free, its own
    // copy. If parsing throws, the loop stops there and the copies already pushed stay with the
    // stack.
    for (const std::string &text : texts) {
        Certificate certificate(text, category);
        stack.push(certificate.x509_dup());
    }
}

}  // namespace

std::string PalisorCore::sign(unsigned long deviceId, const std::string &certificateHandle,
                              const std::vector<std::string> &certificates, const std::string &data,
                              const std::string &cms,
                              const boost::optional<Pkcs11DeviceBase::HashType> &hashType,
                              DataFormat format, const FlagsMap &options)
{
    // With no call budget, the RegistryLock inside withDevice keeps a wait budget of its own for
    // this one operation.
    return sign(deviceId, certificateHandle, certificates, data, cms, hashType, format, options, nullptr);
}

std::string PalisorCore::sign(unsigned long deviceId, const std::string &certificateHandle,
                              const std::vector<std::string> &certificates, const std::string &data,
                              const std::string &cms,
                              const boost::optional<Pkcs11DeviceBase::HashType> &hashType,
                              DataFormat format, const FlagsMap &options, WaitBudget *call)
{
    // Both checks run before the lock is taken. Empty data passes only when a CMS is given and the
    // format is not a hash: data "" with cms set and DATA_FORMAT_PLAIN passes, while the same call
    // with DATA_FORMAT_HASH throws.
    if (certificateHandle.empty())
        BOOST_THROW_EXCEPTION(BadParamsException("Empty certificate handle"));
    // An attached CMS can be co-signed over its own content.
    if (data.empty() && (cms.empty() || format == DATA_FORMAT_HASH))
        BOOST_THROW_EXCEPTION(BadParamsException("Empty data"));

    // withDevice may run this lambda twice when the token changed under the call. Each step, from
    // pointing the engine at the device to decoding the inputs, is then redone against what the
    // second lookup finds.
    return withDevice(
        deviceId, Login::Required,
        [&](Pkcs11DeviceBase *device) {
            if (!crypto->useDevice(device))
                BOOST_THROW_EXCEPTION(NotEnoughMemoryException());
            boost::shared_ptr<CertificateBase> certificate = device->certificate(certificateHandle);
            // The private key is the one the device matches to the certificate, so the signer's
            // certificate and key both come from one handle.
            boost::shared_ptr<PrivateKeyBase> key = device->key(certificate);
            EVP_PKEY *evpKey = key->getEvpPkey();

            // An RSA key takes its digest from the caller's hash type. Any other key type must not
            // be given one and uses the key's default digest.
            const bool rsa = EVP_PKEY_id(evpKey) == EVP_PKEY_RSA;
            if (rsa && !hashType)
                BOOST_THROW_EXCEPTION(BadParamsException("RSA key requires hash algorithm"));
            if (!rsa && hashType)
                BOOST_THROW_EXCEPTION(BadParamsException("Do not specify hash algorithm when using GOST keys"));

            unsigned int flags = CMS_BINARY;
            // "detached" defaults to false, so DATA_FORMAT_HASH fails here unless the option is
            // set to true.
            if (option(options, "detached", false))
                flags |= CMS_DETACHED;
            else if (format == DATA_FORMAT_HASH)
                BOOST_THROW_EXCEPTION(BadParamsException("Signature must be detached if hash is provided"));
            // The signer's certificate is included by default; only "addUserCertificate" set to
            // false drops it with CMS_NOCERTS.
            if (!option(options, "addUserCertificate", true))
                flags |= CMS_NOCERTS;
            // With "addSignTime" true, the signed attributes stay, and OpenSSL puts the signing
            // time among them; only the S/MIME capabilities are left out. Otherwise CMS_NOATTR
            // leaves out every signed attribute.
            flags |= option(options, "addSignTime", false) ? CMS_NOSMIMECAP : CMS_NOATTR;

            const bool hardwareHash = option(options, "useHardwareHash", false);
            // Hardware hashing is refused for RSA keys before the engine setting is changed, so
            // this failure leaves the earlier setting in place.
            if (hardwareHash && rsa)
                BOOST_THROW_EXCEPTION(BadParamsException("Hardware hash is not supported for RSA keys"));
            crypto->useHardwareHash(hardwareHash);

            Openssl::Stack<X509> extra(X509_free);
            pushCertificates(extra, certificates, CertificateBase::CERT_CATEGORY_OTHER);

            std::vector<unsigned char> content;
            // The format decides how data becomes bytes: plain text as is, Base64 decoded, or
            // hexadecimal decoded into a hash value. A value outside the enumeration throws
            // BadParamsException.
            switch (format) {
            case DATA_FORMAT_PLAIN: content = bytesOf(data); break;
            case DATA_FORMAT_BASE64: content = Base64::decode(data); break;
            case DATA_FORMAT_HASH: content = fromHex(data); break;
            default: BOOST_THROW_EXCEPTION(BadParamsException("Wrong data format"));
            }
            // An empty cms means a new signature. A given one is decoded from Base64 and handed to
            // Cms::sign as the CMS to add a signer to.
            const std::vector<unsigned char> existing =
                cms.empty() ? std::vector<unsigned char>() : Base64::decode(cms);

            // A non-RSA key whose default digest cannot be read, or whose NID is below 1, ends in
            // OpensslException.
            int digestNid = NID_undef;
            if (rsa)
                digestNid = opensslHashAlgorithm(EVP_PKEY_RSA, *hashType);
            else if (EVP_PKEY_get_default_digest_nid(evpKey, &digestNid) <= 0 || digestNid < 1)
                BOOST_THROW_EXCEPTION(OpensslException());
            // The NID is turned into its short name and looked up by that name, so OpenSSL must
            // know the digest under that name; otherwise OpensslException.
            const EVP_MD *md = EVP_get_digestbyname(OBJ_nid2sn(digestNid));
            if (md == nullptr)
                BOOST_THROW_EXCEPTION(OpensslException());

            // The last argument tells Cms::sign that content holds a hash rather than the data
            // itself.
            Openssl::CmsPtr signedData = Cms::sign(certificate->x509(), evpKey, extra.get(), content,
                                                   existing, flags, md, format == DATA_FORMAT_HASH);
            return Cms::toBase64(signedData.get());
        },
        Pins::Remembered, call);
}

std::string PalisorCore::authenticate(unsigned long deviceId, const std::string &certificateHandle,
                                      const std::string &text)
{
    // Both inputs are checked before any lock is taken.
    if (text.empty() || certificateHandle.empty())
        BOOST_THROW_EXCEPTION(BadParamsException("Empty text or certificate handle"));
    // The lock is taken for the random bytes and again by sign; the two wait
    // for other processes within one budget.
    WaitBudget call;
    // The random bytes need no login, so this lookup uses Login::Any; the sign that follows
    // requires the user to be logged in.
    const std::vector<unsigned char> random = withDevice(
        deviceId, Login::Any, [](Pkcs11DeviceBase *device) { return device->getRandom(32); }, Pins::Remembered,
        &call);
    // The challenge is the caller's text followed by 32 fresh random bytes as toHex writes them.
    const std::string challenge = text + toHex(random.begin(), random.end());
    // The signature is attached over plain text, with no hash type and with hardware hashing on.
    // sign refuses an RSA key on both counts, so only a non-RSA certificate's key can answer.
    return sign(deviceId, certificateHandle, {}, challenge, "", boost::none, DATA_FORMAT_PLAIN,
                FlagsMap{{"useHardwareHash", true}}, &call);
}

bool PalisorCore::verify(unsigned long deviceId, const std::string &cms, const std::string &data,
                         std::vector<std::string> certificates, std::vector<std::string> caCertificates,
                         std::vector<std::string> crls, const FlagsMap &options)
{
    // Login::Any: no login is asked for to verify.
    return withDevice(deviceId, Login::Any, [&](Pkcs11DeviceBase *device) {
        if (!crypto->useDevice(device))
            BOOST_THROW_EXCEPTION(NotEnoughMemoryException());
        const bool hardwareHash = option(options, "useHardwareHash", false);
        // The hardware-hash setting is applied to the engine before the inputs are checked.
        crypto->useHardwareHash(hardwareHash);

        if (cms.empty())
            BOOST_THROW_EXCEPTION(BadParamsException("CMS is empty"));
        Openssl::CmsPtr signedData = Cms::fromBase64(cms);

        // CMS_is_detached gives 1 for a detached signature, 0 when the content is inside, and a
        // negative value on failure.
        const int detached = CMS_is_detached(signedData.get());
        if (detached < 0)
            BOOST_THROW_EXCEPTION(OpensslException());
        // content is declared before contentBio so it is destroyed after it. The memory BIO reads
        // content's buffer in place and must not outlive it.
        std::vector<unsigned char> content;
        Openssl::BioPtr contentBio;
        // The signed content comes from exactly one place: inside an attached CMS, or as the data
        // argument for a detached one. "base64" decides whether that argument is decoded first.
        if (detached == 0) {
            if (!data.empty())
                BOOST_THROW_EXCEPTION(BadParamsException("Signed data is passed in both CMS and options"));
        } else {
            if (data.empty())
                BOOST_THROW_EXCEPTION(BadParamsException("No signed was passed data in CMS or options"));
            content = option(options, "base64", false) ? Base64::decode(data) : bytesOf(data);
            contentBio.reset(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
            if (!contentBio)
                BOOST_THROW_EXCEPTION(OpensslException());
        }

        unsigned int flags = CMS_BINARY;
        Openssl::Stack<X509> extra(X509_free);
        pushCertificates(extra, certificates, CertificateBase::CERT_CATEGORY_OTHER);
        // When certificates are given, CMS_NOINTERN makes OpenSSL look for the signer's
        // certificate only among them, not among those carried in the CMS.
        if (!certificates.empty())
            flags |= CMS_NOINTERN;
        // Certificate checking is on by default; "verifyCertificate" false sets CMS_NOVERIFY,
        // which skips checking the signer's chain.
        const bool verifyCertificate = option(options, "verifyCertificate", true);
        if (!verifyCertificate)
            flags |= CMS_NOVERIFY;

        // The trust store holds the given CA certificates, the given CRLs and every CA-category
        // certificate on the token.
        Openssl::X509StorePtr store(X509_STORE_new());
        if (!store)
            BOOST_THROW_EXCEPTION(OpensslException());
        for (const std::string &text : caCertificates) {
            Certificate ca(text, CertificateBase::CERT_CATEGORY_CA);
            Cms::addTrusted(store.get(), ca.x509());
        }
        Cms::addCrls(store.get(), crls);
        const std::vector<std::string> tokenCas = device->enumerateCertificates(CertificateBase::CERT_CATEGORY_CA);
        for (const std::string &handle : tokenCas)
            Cms::addTrusted(store.get(), device->certificate(handle)->x509());
        // With "verifyCertificate" true there must be a trust anchor: no given CA and no CA on the
        // token throws, even when CRLs were given.
        if (verifyCertificate && caCertificates.empty() && tokenCas.empty())
            BOOST_THROW_EXCEPTION(NoCaCertificatesFoundException(
                "CA certificates not found, but verifyCertificate option is true"));

        // Hardware hashing serves one signer only; a CMS with two or more SignerInfos is refused.
        if (hardwareHash && sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(signedData.get())) > 1)
            BOOST_THROW_EXCEPTION(CantHardwareVerifyCMSException(
                "Hardware CMS verification with multiple signers is not supported"));
        // contentBio is null for an attached CMS.
        return Cms::verify(signedData.get(), extra.get(), store.get(), contentBio.get(), flags);
    });
}

std::string PalisorCore::cmsEncrypt(unsigned long deviceId, const std::string &certificateHandle,
                                    const std::vector<std::string> &recipients, const std::string &data,
                                    const boost::optional<Pkcs11DeviceBase::CipherAlgorithm> &cipher,
                                    const FlagsMap &options)
{
    // The certificate handle must be empty. A non-empty one is refused, like empty data, before
    // the lock is taken.
    if (data.empty() || !certificateHandle.empty())
        BOOST_THROW_EXCEPTION(BadParamsException("Empty data or a certificate handle given"));
    return withDevice(deviceId, Login::Required, [&](Pkcs11DeviceBase *device) {
        if (!crypto->useDevice(device))
            BOOST_THROW_EXCEPTION(NotEnoughMemoryException());
        // Hardware hashing is switched off for encryption.
        crypto->useHardwareHash(false);

        Openssl::Stack<X509> stack(X509_free);
        if (recipients.empty())
            BOOST_THROW_EXCEPTION(BadParamsException("No recipients"));
        bool rsa = false;
        // Recipients must all hold RSA keys or all hold none. The first sets the kind and each
        // later one must match, so an RSA recipient followed by a GOST one fails on the second. A
        // certificate whose public key cannot be read counts as non-RSA.
        for (std::size_t i = 0; i < recipients.size(); ++i) {
            if (recipients[i].empty())
                BOOST_THROW_EXCEPTION(BadParamsException("Empty recipient certificate"));
            Certificate recipient(recipients[i], CertificateBase::CERT_CATEGORY_UNSPEC);
            Openssl::EvpPkeyPtr publicKey(recipient.publicKey());
            const bool rsaKey = publicKey && EVP_PKEY_id(publicKey.get()) == EVP_PKEY_RSA;
            if (i == 0)
                rsa = rsaKey;
            else if (rsaKey != rsa)
                BOOST_THROW_EXCEPTION(BadParamsException("Mix of recipients with RSA and GOST keys"));
            // A duplicate goes into the stack because recipient is destroyed at the end of each
            // pass.
            stack.push(recipient.x509_dup());
        }

        const EVP_CIPHER *evpCipher = nullptr;
        // RSA recipients need an explicit cipher, mapped by Cms::rsaCipher. Others must give none
        // and get the cipher OpenSSL knows as "gost89", with OpensslException when it is not
        // found.
        if (rsa) {
            if (!cipher)
                BOOST_THROW_EXCEPTION(BadParamsException("Specify cipher algorithm for RSA keys"));
            evpCipher = Cms::rsaCipher(*cipher);
        } else {
            if (cipher)
                BOOST_THROW_EXCEPTION(BadParamsException("Do not specify cipher algorithm for GOST keys"));
            evpCipher = EVP_get_cipherbyname("gost89");
            if (evpCipher == nullptr)
                BOOST_THROW_EXCEPTION(OpensslException());
        }
        const std::vector<unsigned char> content =
            option(options, "base64", false) ? Base64::decode(data) : bytesOf(data);
        return Cms::encrypt(stack.get(), evpCipher, content);
    });
}

std::string PalisorCore::cmsDecrypt(unsigned long deviceId, const std::string &keyId, const std::string &cms)
{
    if (cms.empty())
        BOOST_THROW_EXCEPTION(BadParamsException("CMS is empty"));
    return withDevice(deviceId, Login::Required, [&](Pkcs11DeviceBase *device) {
        if (!crypto->useDevice(device))
            BOOST_THROW_EXCEPTION(NotEnoughMemoryException());
        // The key is found by its id on this token, and its EVP_PKEY is what Cms::decrypt uses.
        boost::shared_ptr<PrivateKeyBase> key = device->key(keyId);
        Openssl::CmsPtr envelopedData = Cms::fromBase64(cms);
        return Cms::decrypt(envelopedData.get(), key->getEvpPkey());
    });
}

std::string PalisorCore::createPkcs10(unsigned long deviceId, const std::string &keyId, const DnList &subject,
                                      const ExtensionsMap &extensions,
                                      const boost::optional<std::pair<bool, std::string>> &subjectSignTool,
                                      Pkcs11DeviceBase::HashType hashType,
                                      const CustomExtensionsMap &customExtensions,
                                      const CustomAttributesMap &customAttributes)
{
    // The subject entries holding both "rdn" and "value" (the others are
    // skipped).  Texts that would be cut at a NUL byte, or carry one into
    // the request, are refused before the token is touched.
    std::vector<std::pair<const std::string *, const std::string *>> entries;
    // entries keeps pointers into subject's strings, which stay valid for the whole call because
    // subject is a const reference the call never changes.
    for (const auto &entry : subject) {
        auto rdn = entry.find("rdn");
        auto value = entry.find("value");
        if (rdn == entry.end() || value == entry.end())
            continue;
        requireCText(rdn->second);
        requireCText(value->second);
        entries.emplace_back(&rdn->second, &value->second);
    }
    if (subjectSignTool)
        requireCText(subjectSignTool->second);
    // Only the texts of the extension lists and the names of custom extensions and attributes are
    // checked here.
    for (const auto &list : extensions)
        for (const std::string &text : list.second.second)
            requireCText(text);
    for (const auto &extension : customExtensions)
        requireCText(extension.first);
    for (const auto &attribute : customAttributes)
        requireCText(attribute.first);

    return withDevice(deviceId, Login::Required, [&](Pkcs11DeviceBase *device) {
        if (!crypto->useDevice(device))
            BOOST_THROW_EXCEPTION(NotEnoughMemoryException());
        // The request is hashed on the token's hardware.
        crypto->useHardwareHash(true);
        // The key is looked up before the subject check, so an unknown key id is reported first.
        // The check tests subject as given, so a list whose entries all lack "rdn" or "value"
        // passes and adds no entry.
        boost::shared_ptr<PrivateKeyBase> key = device->key(keyId);
        if (subject.empty())
            BOOST_THROW_EXCEPTION(BadParamsException("empty subject array"));

        std::shared_ptr<Pkcs10RequestBase> request(crypto->pkcs10());
        for (const auto &entry : entries)
            request->addSubjectEntry(*entry.first, *entry.second);
        using Add = void (Pkcs10RequestBase::*)(const std::vector<std::string> &, bool);
        // The three named extension lists and the member that adds each. A list that is absent or
        // empty is skipped, and the bool stored with a list is passed as the member's second
        // argument.
        const std::pair<const char *, Add> lists[] = {
            {"keyUsage", &Pkcs10RequestBase::addKeyUsage},
            {"extKeyUsage", &Pkcs10RequestBase::addExtKeyUsage},
            {"certificatePolicies", &Pkcs10RequestBase::addCertificatePolicies},
        };
        for (const auto &list : lists) {
            auto found = extensions.find(list.first);
            if (found != extensions.end() && !found->second.second.empty())
                ((*request).*(list.second))(found->second.second, found->second.first);
        }
        // The tool text and its flag go to the request in the opposite order to the pair's.
        if (subjectSignTool)
            request->setSubjectSignTool(subjectSignTool->second, subjectSignTool->first);
        for (const auto &extension : customExtensions)
            request->addCustomExtension(extension.first, extension.second.first, extension.second.second);
        for (const auto &attribute : customAttributes)
            request->addCustomAttribute(attribute.first, attribute.second);

        // The digest comes from the key's type and the caller's hash type through the same table
        // as RSA signing. A pair the table does not allow throws BadParamsException before sign is
        // called.
        request->sign(key, opensslHashAlgorithm(EVP_PKEY_id(key->getEvpPkey()), hashType));
        // The request is returned PEM encoded.
        return request->encode(Pkcs10RequestBase::PEM);
    });
}
