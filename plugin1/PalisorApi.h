// The root script object of one plug-in instance: properties, constants and
// the 37 script methods.
#pragma once

#include "ErrorCodesApi.h"
#include "Palisor.h"
#include "PalisorImpl.h"
#include "ScriptCalls.h"

#include "FB/BrowserHost.h"
#include "FB/JSAPIAuto.h"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <string>
#include <tuple>
#include <vector>

namespace palisor {

// Root script object of one plug-in instance. It holds a weak reference to the plug-in, the
// browser host, the PalisorImpl that does the argument conversion, and the error-code object.
// Every script method takes an optional success and error callback; route either runs the matching
// PalisorImpl operation at once or queues it with copied arguments, as its own comment states.
class PalisorApi : public FB::JSAPIAuto {
public:
    // An absent value is distinct from an empty string; pinChange, for example, chooses on-device
    // PIN entry only when both PINs are absent.
    typedef boost::optional<std::string> OptText;
    typedef std::vector<std::string> Texts;

    // The crypto pointer is the argument PalisorImpl's constructor hands to its core.
    PalisorApi(const boost::shared_ptr<Palisor>& plugin, const boost::shared_ptr<FB::BrowserHost>& host,
               CryptoBase* crypto);
    ~PalisorApi() override;

    // Always true; whether the instance can still be used is checked on each call through
    // lockPlugin instead.
    bool get_valid() override { return true; }
    std::string version();
    boost::weak_ptr<ErrorCodesApi> errorCodes();

    // Most methods take the device id first. enumerateDevices and parseCertificateFromString take
    // none, and their parameters after the id match the PalisorImpl operation of the same name.
    std::string authenticate(unsigned long id, const std::string& handle, const std::string& text,
                             const OptCallback& ok, const OptCallback& err);
    void changePin(unsigned long id, const OptText& oldPin, const OptText& newPin, const FB::VariantMap& options,
                   const OptCallback& ok, const OptCallback& err);
    std::string cmsDecrypt(unsigned long id, const std::string& keyId, const std::string& cms,
                           const FB::VariantMap& options, const OptCallback& ok, const OptCallback& err);
    std::string cmsEncrypt(unsigned long id, const std::string& handle, const FB::variant& recipients,
                           const std::string& data, const FB::VariantMap& options, const OptCallback& ok,
                           const OptCallback& err);
    std::string createPkcs10(unsigned long id, const std::string& keyId, const FB::VariantList& subject,
                             const FB::VariantMap& extensions, const FB::variant& options, const OptCallback& ok,
                             const OptCallback& err);
    void deleteCertificate(unsigned long id, const std::string& handle, const OptCallback& ok, const OptCallback& err);
    void deleteKeyPair(unsigned long id, const std::string& keyId, const OptCallback& ok, const OptCallback& err);
    std::string derive(unsigned long id, const std::string& keyId, const std::string& publicKey,
                       const FB::VariantMap& options, const OptCallback& ok, const OptCallback& err);
    std::string digest(unsigned long id, unsigned long hashType, const std::string& data,
                       const FB::VariantMap& options, const OptCallback& ok, const OptCallback& err);
    Texts enumerateCertificates(unsigned long id, unsigned long category, const OptCallback& ok,
                                const OptCallback& err);
    FB::variant enumerateDevices(const boost::optional<FB::variant>& options, const OptCallback& ok,
                                 const OptCallback& err);
    Texts enumerateKeys(unsigned long id, const std::string& marker, const OptCallback& ok, const OptCallback& err);
    void formatToken(unsigned long id, const FB::VariantMap& options, const OptCallback& ok, const OptCallback& err);
    std::string generateKeyPair(unsigned long id, const OptText& paramset, const std::string& marker,
                                const FB::VariantMap& options, const OptCallback& ok, const OptCallback& err);
    std::string getCertificate(unsigned long id, const std::string& handle, const OptCallback& ok,
                               const OptCallback& err);
    FB::variant getCertificateInfo(unsigned long id, const std::string& handle, unsigned long item,
                                   const OptCallback& ok, const OptCallback& err);
    FB::variant getDeviceInfo(unsigned long id, unsigned long item, const OptCallback& ok, const OptCallback& err);
    std::string getDeviceLabel(unsigned long id, const OptCallback& ok, const OptCallback& err);
    std::string getDeviceModel(unsigned long id, const OptCallback& ok, const OptCallback& err);
    Pkcs11DeviceBase::DeviceType getDeviceType(unsigned long id, const OptCallback& ok, const OptCallback& err);
    FB::variant getJournal(unsigned long id, const std::string& keyId, const FB::VariantMap& options,
                           const OptCallback& ok, const OptCallback& err);
    std::string getKeyByCertificate(unsigned long id, const std::string& handle, const OptCallback& ok,
                                    const OptCallback& err);
    std::string getKeyLabel(unsigned long id, const std::string& keyId, const OptCallback& ok, const OptCallback& err);
    FB::variant getKeyInfo(unsigned long id, const std::string& keyId, unsigned long item, const OptCallback& ok,
                           const OptCallback& err);
    std::string getPublicKeyValue(unsigned long id, const std::string& keyId, const FB::VariantMap& options,
                                  const OptCallback& ok, const OptCallback& err);
    std::string importCertificate(unsigned long id, const std::string& certificate, unsigned long category,
                                  const OptCallback& ok, const OptCallback& err);
    void login(unsigned long id, const std::string& pin, const OptCallback& ok, const OptCallback& err);
    void logout(unsigned long id, const OptCallback& ok, const OptCallback& err);
    FB::VariantMap parseCertificate(unsigned long id, const std::string& handle, const OptCallback& ok,
                                    const OptCallback& err);
    FB::VariantMap parseCertificateFromString(const std::string& certificate, const OptCallback& ok,
                                              const OptCallback& err);
    std::string rawSign(unsigned long id, const std::string& keyId, const std::string& data,
                        const FB::VariantMap& options, const OptCallback& ok, const OptCallback& err);
    bool removePin(unsigned long id, const OptCallback& ok, const OptCallback& err);
    void savePin(unsigned long id, const OptCallback& ok, const OptCallback& err);
    void setKeyLabel(unsigned long id, const std::string& keyId, const std::string& label, const OptCallback& ok,
                     const OptCallback& err);
    std::string sign(unsigned long id, const std::string& handle, const std::string& data, unsigned long dataFormat,
                     const FB::VariantMap& options, const OptCallback& ok, const OptCallback& err);
    void unblockUserPin(unsigned long id, const std::string& adminPin, const OptCallback& ok, const OptCallback& err);
    bool verify(unsigned long id, const std::string& cms, const FB::VariantMap& options, const OptCallback& ok,
                const OptCallback& err);

private:
    // The instance, while its object is in the page; otherwise throws
    // FB::script_error "The plugin is invalid".
    PalisorPtr lockPlugin() const;

    // Runs the PalisorImpl operation now, or queues it with copies of the
    // arguments when both callbacks are given.
    template <class R, class... P, class... A>
    R route(R (PalisorImpl::*operation)(P...), const OptCallback& ok, const OptCallback& err, const A&... args)
    {
        // The queued task copies this raw pointer by value, so it never refers to route's stack
        // frame once route has returned.
        PalisorImpl* impl = &m_impl;
        // Four parts are passed: a way to lock the plug-in, the two callbacks, a body that runs
        // the operation on the caller's own arguments, and a factory that builds the queued task.
        return guardedCall<R>(
            [this] { return lockPlugin(); }, ok, err, [&]() -> R { return (impl->*operation)(args...); },
            [&] {
                // Kept in the task until it runs; their texts are wiped
                // whenever a copy of the task dies.
                const FB::WipedValues<std::decay_t<P>...> copies(args...);
                // Dereferencing is valid only because this factory is used in the queued case,
                // where both callbacks are given.
                const Callback success = *ok, error = *err;
                // Every capture is by value, so the task keeps no reference to route's arguments,
                // which may be gone by the time it runs.
                return boost::function<void()>([impl, operation, copies, success, error] {
                    // runTask receives both callbacks and a body that calls the operation on the
                    // stored copies.
                    runTask(success, error, [&]() -> R {
                        // std::apply expands the stored copies into arguments in the order of the
                        // operation's parameters P.
                        return std::apply([&](const auto&... a) -> R { return (impl->*operation)(a...); },
                                          copies.values);
                    });
                });
            });
    }

    // Weak, so this object does not keep the plug-in alive; lockPlugin turns it into a strong
    // pointer for each call.
    boost::weak_ptr<Palisor> m_plugin;
    boost::shared_ptr<FB::BrowserHost> m_host;
    // Shared by immediate and queued calls; queued tasks reach it through the raw pointer taken in
    // route.
    PalisorImpl m_impl;
    // errorCodes hands this out as a weak pointer, so this object stays its owner.
    boost::shared_ptr<ErrorCodesApi> m_errorCodes;
};

}  // namespace palisor
