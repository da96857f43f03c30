/*
 * Runs the plug-in instance and its factory, and holds the process-wide state they share: the
 * registry in m_crypto, the PIN cache in gPinCache and the factory that makes that cache. The
 * first setFSPath of the process whose path has an absolute folder builds the PIN cache and then
 * the registry over it; later calls only store the path. Each instance queues work on its own
 * one-worker pool and waits for it in shutdown and in its destructor.
 */
#include "Palisor.h"

#include "PalisorApi.h"

#include "pki/Crypto.h"
#include "pki/Exception.h"
#include "pki/Libp11Wrapper.h"
#include "pki/PinCache.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/make_shared.hpp>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <locale>
#include <new>
#include <sstream>
#include <thread>

namespace palisor {

const char kPluginName[] = "Palisor Plugin";
const char kMimeDescription[] = "application/x-zentova-pki::Palisor Plugin;";
const char kVersion[] = "4.0.5.0";

namespace {

std::unique_ptr<PinCacheBase> makeFilePinCache(const std::string& folder, const std::string& name)
{
    return std::make_unique<PinCache>(folder, name);
}

// The name of the PIN cache's semaphore: "zvplugin-pcache-" and the user id,
// which every release of the plug-in shares.  A test run names one of its
// own in ZV_PCACHE_SEMAPHORE (letters, digits, ".", "-" and "_" only), so
// that it shares no lock with the user's plug-in or with other runs.
std::string semaphoreName()
{
    const char* own = std::getenv("ZV_PCACHE_SEMAPHORE");
    if (own != nullptr) {
        const std::string name(own);
        // Example: ZV_PCACHE_SEMAPHORE=run-7 is used as it is, while an empty value, one over 200
        // characters or one containing a slash falls back to the per-user name, such as
        // zvplugin-pcache-1000 for user 1000.
        const bool plain = !name.empty() && name.size() <= 200 &&
                           name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                  "0123456789.-_") == std::string::npos;
        if (plain)
            return name;
    }
    return "zvplugin-pcache-" + std::to_string(getuid());
}

// Destroyed at exit after the registry, which keeps a pointer to it.
std::unique_ptr<PinCacheBase> gPinCache;
Palisor::PinCacheFactory gPinCacheFactory = &makeFilePinCache;

}  // namespace

// Defined after gPinCache in this file, so at exit it is destroyed first, while the cache its
// pointer refers to still exists.
boost::scoped_ptr<CryptoBase> Palisor::m_crypto;

Palisor::Palisor() = default;

Palisor::~Palisor()
{
    // Queued tasks point into the root script object: let them finish first.
    m_pool.wait();
    m_api.reset();
    if (m_host)
        m_host->freeRetainedObjects();
}

void Palisor::StaticInitialize() {}

void Palisor::StaticDeinitialize()
{
    // The registry goes first because it was built on the facade that release() then lets go.
    m_crypto.reset();
    Libp11Wrapper::release();
}

bool Palisor::HandleEvent(FB::PluginEvent*, FB::PluginEventSource*) { return false; }

void Palisor::setFSPath(const std::string& path)
{
    FB::PluginCore::setFSPath(path);
    if (m_crypto)
        return;
    // For "/opt/x/plugins/libzv.so" the folder is "/opt/x/plugins"; a bare file name gives an
    // empty parent and is refused, after the base class has already stored the path.
    const boost::filesystem::path folder = boost::filesystem::path(path).parent_path();
    if (folder.empty() || !folder.is_absolute())
        BOOST_THROW_EXCEPTION(BadParamsException("The plug-in's folder is unknown"));
    const std::string dir = folder.string();

    // A factory throwing anything derived from std::exception other than bad_alloc leaves the
    // process with an EmptyPinCache, so the registry is still built; bad_alloc goes on to the
    // caller.
    try {
        gPinCache = gPinCacheFactory(dir, semaphoreName());
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        gPinCache = std::make_unique<EmptyPinCache>();
    }
    m_crypto.reset(new Crypto(Libp11Wrapper::instance(), gPinCache.get(), dir));
}

FB::JSAPIPtr Palisor::createJSAPI()
{
    const PalisorPtr self = boost::dynamic_pointer_cast<Palisor>(shared_from_this());
    return boost::make_shared<PalisorApi>(self, m_host, m_crypto.get());
}

void Palisor::shutdown() { m_pool.wait(); }

void Palisor::schedule(const boost::function<void()>& task) { m_pool.schedule(task); }

CryptoBase* Palisor::crypto() { return m_crypto.get(); }

void Palisor::setPinCacheFactory(PinCacheFactory factory)
{
    // A null factory restores the file cache; a change only matters before a setFSPath has built
    // the registry.
    gPinCacheFactory = factory ? factory : &makeFilePinCache;
}

PinCacheBase* Palisor::pinCache() { return gPinCache.get(); }

// ---------------------------------------------------------------- factory

FB::PluginCorePtr PluginFactory::createPlugin(const std::string&) { return boost::make_shared<Palisor>(); }

void PluginFactory::globalPluginInitialize() { Palisor::StaticInitialize(); }

void PluginFactory::globalPluginDeinitialize() { Palisor::StaticDeinitialize(); }

void PluginFactory::getLoggingMethods(FB::Log::LogMethodList& methods)
{
    // Keeps the current global locale but takes its character classification from the user's
    // environment, then imbues the standard streams, which otherwise keep the locale they were
    // made with.
    const std::locale locale(std::locale(), std::locale(""), std::locale::ctype);
    std::locale::global(locale);
    std::cout.imbue(locale);
    std::cerr.imbue(locale);
    std::clog.imbue(locale);
    std::wclog.imbue(locale);
    std::wcout.imbue(locale);
    std::wcerr.imbue(locale);

    const char* home = std::getenv("HOME");
    if (!home)
        return;
    const boost::filesystem::path folder = boost::filesystem::path(home) / ".local/share/Halvo Co." / "logs";
    boost::system::error_code error;
    if (!boost::filesystem::is_directory(folder, error))
        return;
    std::ostringstream name;
    name << static_cast<long long>(std::time(nullptr)) << "_";
    const std::thread::id id = std::this_thread::get_id();
    if (id == std::thread::id())
        name << "{Not-any-thread}";
    else
        name << std::hex << std::hash<std::thread::id>()(id) << std::dec;
    name << ".log";
    const std::string file = (folder / name.str()).string();
    std::fprintf(stderr, "logging to %s\n", file.c_str());
    methods.emplace_back(FB::Log::LogMethod_File, file);
}

FB::Log::LogLevel PluginFactory::getLogLevel() { return FB::Log::LogLevel_Warn; }

}  // namespace palisor
