/*
 * Builds the token that zv_calls_bench measures against: a software token module in a temporary
 * folder, reached through the Crypto registry and two PalisorCore pages, and a call counter read
 * from the loaded module. The constructor first lays out the folder and config and points the
 * module at them through environment variables. It then builds the PIN cache, the registry, the
 * pages and the CallRecord in that order, because each needs the one before it. Next it logs in to
 * both slots and saves the second slot's PIN. Last it makes the key pairs and the certificates
 * from a software CA, and every failed step throws through require.
 */
#include "CallsToken.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "pki/Libp11Wrapper.h"
#include "pki/OpensslPtr.h"

namespace callsbench {

namespace {

// Clears OpenSSL's error queue before throwing, so errors left by the failed step are not still
// queued for the OpenSSL calls that come later.
void require(bool condition, const char *what)
{
    if (!condition) {
        ERR_clear_error();
        throw std::runtime_error(what);
    }
}

// A GOST R 34.10-2012-256 key on CryptoPro-A, made in software.
Openssl::EvpPkeyPtr softwareKey()
{
    Openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_256, nullptr));
    EVP_PKEY *key = nullptr;
    // The && chain stops at the first step that fails, so later steps never get a null context and
    // keygen runs only once the paramset is set.
    require(ctx && EVP_PKEY_keygen_init(ctx.get()) > 0 && EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", "A") > 0
                && EVP_PKEY_keygen(ctx.get(), &key) > 0,
            "cannot make the CA's key");
    return Openssl::EvpPkeyPtr(key);
}

void addExtension(X509 *certificate, X509V3_CTX *ctx, int nid, const char *value)
{
    // Parses the text form, such as "critical,CA:TRUE", with ctx giving the issuer and subject;
    // the index -1 appends the extension after any already present.
    Openssl::X509ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
    require(extension && X509_add_ext(certificate, extension.get(), -1) == 1, "cannot add an extension");
}

// A certificate for subjectKey, valid for ten years from yesterday, signed
// with GOST R 34.11-2012-256 by the issuer: a CA certificate when there is
// no issuer certificate (self-signed), a signing certificate otherwise.
Openssl::X509Ptr makeCertificate(const char *commonName, EVP_PKEY *subjectKey, X509 *issuer, EVP_PKEY *issuerKey,
                                 long serial)
{
    Openssl::X509Ptr certificate(X509_new());
    X509 *c = certificate.get();
    // Version value 2 means X.509 v3 because the count starts at zero; notBefore is 86400 s (one
    // day) back from now and notAfter is 3650 days ahead.
    require(c != nullptr && X509_set_version(c, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(c), serial) == 1
                && X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_UTF8,
                                              reinterpret_cast<const unsigned char *>(commonName), -1, -1, 0)
                       == 1
                && X509_set_issuer_name(c, X509_get_subject_name(issuer != nullptr ? issuer : c)) == 1
                && X509_gmtime_adj(X509_getm_notBefore(c), -86400L) != nullptr
                && X509_gmtime_adj(X509_getm_notAfter(c), 3650 * 86400L) != nullptr
                && X509_set_pubkey(c, subjectKey) == 1,
            "cannot fill a certificate");
    X509V3_CTX ctx;
    // The issuer is the CA certificate, or c itself when there is none, which makes it
    // self-signed; the subject is always c.
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : c, c, nullptr, nullptr, 0);
    if (issuer == nullptr) {
        addExtension(c, &ctx, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(c, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(c, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    }
    // Both kinds are signed with GOST R 34.11-2012-256; in this file issuerKey is always the CA's
    // software key.
    require(X509_sign(c, issuerKey, EVP_get_digestbynid(NID_id_GostR3411_2012_256)) > 0,
            "cannot sign a certificate");
    return certificate;
}

std::string pemOf(X509 *certificate)
{
    Openssl::BioPtr bio(BIO_new(BIO_s_mem()));
    require(bio && PEM_write_bio_X509(bio.get(), certificate) == 1, "cannot write a certificate");
    char *text = nullptr;
    // The memory BIO's data has no terminating NUL, so the string is built from the returned
    // length.
    const long length = BIO_get_mem_data(bio.get(), &text);
    return std::string(text, static_cast<size_t>(length));
}

}  // namespace

TemporaryFolder::TemporaryFolder()
{
    // The token writes its state through synced files: in memory the
    // figures show the calls, not the disk.
    const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/zv-calls-bench-XXXXXX";
    // mkdtemp overwrites the XXXXXX inside pattern's own buffer, so pattern then holds the path of
    // the folder it created.
    require(mkdtemp(&pattern[0]) != nullptr, "cannot make a temporary folder");
    m_path = pattern;
}

TemporaryFolder::~TemporaryFolder()
{
    std::error_code ignored;
    // The error_code overload of remove_all does not throw, so a folder that cannot be removed
    // never makes the destructor throw.
    std::filesystem::remove_all(m_path, ignored);
}

CallRecord::CallRecord(const std::string &modulePath)
{
    // RTLD_NOLOAD only finds a module that is already loaded and never loads one, so the registry
    // must have loaded it before this runs.
    m_module = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    require(m_module != nullptr, "the token module is not loaded");
    m_count = reinterpret_cast<CK_ULONG (*)(void)>(dlsym(m_module, "zvst_call_count"));
    m_get = reinterpret_cast<CK_RV (*)(CK_ULONG, zvst_call *)>(dlsym(m_module, "zvst_get_call"));
    m_clear = reinterpret_cast<void (*)(void)>(dlsym(m_module, "zvst_clear_calls"));
    // All three symbols are needed; the handle is closed here because a constructor that throws
    // never runs the destructor.
    if (m_count == nullptr || m_get == nullptr || m_clear == nullptr) {
        dlclose(m_module);
        throw std::runtime_error("the token module has no call record");
    }
}

CallRecord::~CallRecord() { dlclose(m_module); }

CallRecord::Tally CallRecord::tally() const
{
    // calls is the record's count; searches adds 1 for each entry whose function is
    // C_FindObjectsInit, so 8 calls with 2 such entries give {8, 2}.
    Tally tally{m_count(), 0};
    for (CK_ULONG i = 0; i < tally.calls; i++) {
        zvst_call call;
        if (m_get(i, &call) != CKR_OK)
            throw std::runtime_error("the call record is full");
        tally.searches += std::strcmp(call.function, "C_FindObjectsInit") == 0;
    }
    return tally;
}

CallsToken::CallsToken()
{
    // The module is reached through a symlink with the name Crypto expects, placed in the plugin
    // folder, which is also the folder handed to PinCache and Crypto.
    const std::string folder = m_folder.path() + "/plugin";
    const std::string modulePath = folder + "/" + Crypto::kModuleName;
    std::filesystem::create_directory(folder);
    std::filesystem::create_directory(m_folder.path() + "/state");
    std::filesystem::create_symlink(ZV_CALLS_BENCH_MODULE, modulePath);
    const std::string config = m_folder.path() + "/token.conf";
    // Two slots: the one logged in for the rows, and the one whose PIN goes into the cache.
    std::ofstream(config) << "slots = 2\n";
    // Both variables are set before the registry and the module are created, so the module uses
    // this run's config and state folder.
    setenv("ZV_SOFTTOKEN_CONFIG", config.c_str(), 1);
    setenv("ZV_SOFTTOKEN_DIR", (m_folder.path() + "/state").c_str(), 1);

    m_pinCache = std::make_unique<PinCache>(folder, m_locks.semaphore());
    m_registry = std::make_unique<Crypto>(Libp11Wrapper::instance(), m_pinCache.get(), folder);
    m_core = std::make_unique<PalisorCore>(m_registry.get());
    m_otherPage = std::make_unique<PalisorCore>(m_registry.get());
    // Made after the registry, because CallRecord finds the module with RTLD_NOLOAD and throws if
    // the registry has not loaded it.
    m_record = std::make_unique<CallRecord>(modulePath);
    const std::vector<unsigned long> devices = m_core->enumerateDevices();
    // The config asks for two slots: front() is the working device and back() is the device whose
    // PIN is saved.
    require(devices.size() == 2, "no two tokens");
    m_device = devices.front();
    m_savedDevice = devices.back();
    // The second token is logged in and its PIN saved first; the working device is logged in last.
    m_core->login(m_savedDevice, kUserPin);
    m_core->savePin(m_savedDevice);
    m_core->login(m_device, kUserPin);
    for (int i = 0; i < kKeyPairs; i++)
        m_keys.push_back(generateKeyPair());

    // The CA in software (the registry made the engine OpenSSL's default).
    Openssl::EvpPkeyPtr caKey = softwareKey();
    Openssl::X509Ptr ca = makeCertificate("Calls Bench CA", caKey.get(), nullptr, caKey.get(), 1);
    m_caHandle = m_core->importCertificate(m_device, pemOf(ca.get()), CertificateBase::CERT_CATEGORY_CA);
    std::string pem[2];
    for (int i = 0; i < 2; i++) {
        // The first two keys each get a CA-signed certificate; the public key is read back as DER,
        // and d2i_PUBKEY advances p past what it parsed.
        const std::vector<unsigned char> der = m_core->getPublicKeyValueInDer(m_device, m_keys[i]);
        const unsigned char *p = der.data();
        Openssl::EvpPkeyPtr tokenKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
        require(tokenKey != nullptr, "unreadable public key");
        // Serials 2 and 3 follow the CA's serial 1, so the three certificates from this CA never
        // share a serial.
        pem[i] = pemOf(makeCertificate("Calls Bench User", tokenKey.get(), ca.get(), caKey.get(), 2 + i).get());
    }
    // Only the first key's certificate is stored; the second's PEM is kept so a row can import it
    // and delete it again.
    m_userHandle = m_core->importCertificate(m_device, pem[0], CertificateBase::CERT_CATEGORY_USER);
    m_spareCertificate = pem[1];
}

CallsToken::~CallsToken()
{
    // The pages go first, then the registry they point to, then the PIN cache the registry was
    // given; m_record, m_locks and m_folder are destroyed after this body.
    m_otherPage.reset();
    m_core.reset();
    m_registry.reset();
    m_pinCache.reset();
}

std::string CallsToken::generateKeyPair()
{
    // Makes a GOST R 34.10-2012-256 pair on paramset "A", with the other options empty, and
    // returns the new pair's id as a page receives it.
    return m_core->generateKeyPair(m_device, std::string("A"), "", {},
                                   Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512, FlagsMap());
}

}  // namespace callsbench
