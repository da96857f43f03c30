// The plug-in instance: its task pool (one worker) and the process-wide
// start-up of the PIN cache and the device registry.
#pragma once

#include "FB/FactoryBase.h"
#include "FB/PluginCore.h"
#include "taskpool/FifoPool.h"

#include <boost/function.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include <memory>
#include <string>

class CryptoBase;
class PinCacheBase;

namespace palisor {

extern const char kPluginName[];       // "Palisor Plugin"
extern const char kMimeDescription[];  // "application/x-zentova-pki::Palisor Plugin;"
extern const char kVersion[];          // "4.0.5.0"

class Palisor : public FB::PluginCore {
public:
    Palisor();
    // Waits for every queued task before the root script object goes.
    ~Palisor() override;

    static void StaticInitialize();
    // Destroys the registry (if any), then releases the token-library facade.
    static void StaticDeinitialize();

    bool HandleEvent(FB::PluginEvent* event, FB::PluginEventSource* source) override;
    // Stores the path; the first successful call of the process builds the
    // PIN cache and the registry in the path's folder.  A path without an
    // absolute parent folder is refused (BadParamsException).
    void setFSPath(const std::string& path) override;
    FB::JSAPIPtr createJSAPI() override;
    bool isWindowless() override { return true; }
    // Returns once the queue is empty and no task runs.
    void shutdown() override;

    // Queues the task on the instance's worker; never runs it here.
    void schedule(const boost::function<void()>& task);

    // The registry, null until a setFSPath succeeded.
    static CryptoBase* crypto();

    // Makes the PIN cache of a folder (replaceable for tests).
    using PinCacheFactory = std::unique_ptr<PinCacheBase> (*)(const std::string& folder, const std::string& name);
    static void setPinCacheFactory(PinCacheFactory factory);
    static PinCacheBase* pinCache();

private:
    static boost::scoped_ptr<CryptoBase> m_crypto;
    taskpool::FifoPool m_pool{1};
};

typedef boost::shared_ptr<Palisor> PalisorPtr;

class PluginFactory : public FB::FactoryBase {
public:
    FB::PluginCorePtr createPlugin(const std::string& mimeType) override;
    void globalPluginInitialize() override;
    void globalPluginDeinitialize() override;
    void getLoggingMethods(FB::Log::LogMethodList& methods) override;
    FB::Log::LogLevel getLogLevel() override;
};

}  // namespace palisor
