// The device registry over the token GOST engine and the PKCS#11 module
// "libzvpkcs11qor.so" in the plug-in's folder.  One exists per process.
#ifndef PKI_CRYPTO_H
#define PKI_CRYPTO_H

#include <map>

#include <boost/ptr_container/ptr_map.hpp>

#include <openssl/engine.h>
#include <openssl/x509v3.h>

#include "pki/CryptoBase.h"
#include "pki/Pkcs11DeviceBase.h"

struct PKCS11_ctx_st;

class Crypto : public CryptoBase {
public:
    static constexpr const char* kModuleName = "libzvpkcs11qor.so";

    // `folder` is the absolute directory of the plug-in library.  Throws
    // OpensslException when a step fails, BadParamsException for an empty or
    // relative folder; nothing of a failed set-up survives.
    Crypto(const Libp11Wrapper* libp11, PinCacheBase* pinCache, const std::string& folder);
    ~Crypto() override;

    const Libp11Wrapper* libp11() const override;
    PinCacheBase* pinCache() override;
    std::vector<unsigned long> enumerateDevices() override;
    DeviceEventsMap updateDevices() override;
    using CryptoBase::device;
    Pkcs11DeviceBase* device(unsigned long id, bool loggedIn,
                             Pkcs11DeviceBase::AutoLogin autoLogin) override;
    bool renewSession(unsigned long id) override;
    std::unique_ptr<Pkcs10RequestBase> pkcs10() const override;
    int useHardwareHash(bool on) override;
    bool useDevice(Pkcs11DeviceBase* device) override;
    unsigned long formatCount(unsigned long id) const override;
    void formatted(unsigned long id) override;

    // Deletes every device and releases the slot array.
    void releaseDevices();

    // Text conversions of the subjectSignTool extension (a UTF8String).
    // i2s: a new NUL-terminated copy of the string's bytes (null for a null
    // or empty string); s2i: a new UTF8String holding the text.  Failures
    // queue an X509V3 error and give null.
    static char* i2s_ASN1_UTF8STRING(const X509V3_EXT_METHOD* method, void* string);
    static void* s2i_ASN1_UTF8STRING(const X509V3_EXT_METHOD* method, X509V3_CTX* context,
                                     const char* text);

private:
    void setUpEngine();
    void registerObjects();
    void registerExtension();
    void loadModule(const std::string& modulePath);
    // Undoes the OpenSSL set-up (extensions, string table, engine).
    void tearDownOpenssl();

    ENGINE* m_engine;
    X509V3_EXT_METHOD m_subjectSignToolMethod;
    const Libp11Wrapper* m_libp11;
    PKCS11_ctx_st* m_ctx;
    PKCS11_slot_st* m_slots;
    unsigned int m_slotCount;
    boost::ptr_map<unsigned long, Pkcs11DeviceBase> m_devices;
    PinCacheBase* m_pinCache;
    // Formats by device id, kept while devices come and go.
    std::map<unsigned long, unsigned long> m_formatCounts;
};

#endif
