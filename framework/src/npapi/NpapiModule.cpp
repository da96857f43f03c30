// The module's entry points and the instance life cycle.
#include "NpapiBridge.h"

#include "FB/FactoryBase.h"
#include "FB/JSAPI.h"
#include "FB/PluginCore.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

namespace FB {
namespace Npapi {
namespace {

struct Instance {
    PluginCorePtr plugin;
    NpapiBrowserHostPtr host;
    std::string name;
    std::string description;
};

// The full path of the file this module was loaded from; empty if unknown.
const std::string& libraryPath()
{
    static const std::string path = [] {
        Dl_info info{};
        if (!dladdr(reinterpret_cast<void*>(&NP_Initialize), &info) || !info.dli_fname)
            return std::string();
        char resolved[PATH_MAX];
        return std::string(realpath(info.dli_fname, resolved) ? resolved : info.dli_fname);
    }();
    return path;
}

// Takes an instance down: nothing reaches the page any more, the plug-in
// finishes its work, then it is released.
void stop(Instance& instance) noexcept
{
    if (instance.host)
        instance.host->shutdown();
    if (instance.plugin) {
        guarded(nullptr, [&] {
            instance.plugin->ClearWindow();
            instance.plugin->shutdown();
        });
        instance.plugin.reset();
    }
    instance.host.reset();
}

void stopLater(void* data) noexcept;

// Takes a destroyed instance down.  When the page removed the object from
// inside a call that the main thread runs for one of the instance's worker
// threads (a getter of an object the worker reads), that worker waits for
// this thread, so waiting for it here would wait forever: the host shuts down
// at once, and the rest of the stop runs on the main thread once that call
// has returned.
void stopWhenFree(std::unique_ptr<Instance> instance) noexcept
{
    if (instance->host && instance->host->isRunningWorkerCall()) {
        instance->host->shutdown();
        const nps_host_funcs* funcs = module().host;
        if (funcs && funcs->call_on_main_thread(&stopLater, instance.get())) {
            instance.release();  // stopLater owns it now
            return;
        }
    }
    stop(*instance);
}

void stopLater(void* data) noexcept { stopWhenFree(std::unique_ptr<Instance>(static_cast<Instance*>(data))); }

int newInstance(nps_instance* npp, const char* mimeType, uint32_t argc, const char* const* argn,
                const char* const* argv, char** error)
{
    if (!npp)
        return NPS_ERROR;
    auto instance = std::make_unique<Instance>();
    const int ok = guarded(error, [&] {
        const std::string mime = mimeType ? mimeType : "";
        instance->plugin = getFactoryInstance()->createPlugin(mime);
        if (!instance->plugin)
            throw script_error("The plug-in made no instance");
        instance->name = getPluginName(mime);
        instance->description = getPluginDescription(mime);
        instance->host = boost::make_shared<NpapiBrowserHost>(npp);
        instance->plugin->SetHost(instance->host);
        instance->plugin->setFSPath(libraryPath());
        VariantMap params;
        for (uint32_t i = 0; i < argc; ++i)
            if (argn && argn[i])
                params[argn[i]] = variant(std::string(argv && argv[i] ? argv[i] : ""));
        instance->plugin->setParams(params);
        instance->plugin->setReady();
    });
    if (!ok) {
        stop(*instance);
        return NPS_ERROR;
    }
    npp->pdata = instance.release();
    return NPS_OK;
}

void destroyInstance(nps_instance* npp)
{
    if (!npp || !npp->pdata)
        return;
    std::unique_ptr<Instance> instance(static_cast<Instance*>(npp->pdata));
    npp->pdata = nullptr;
    stopWhenFree(std::move(instance));
}

nps_object* getScriptable(nps_instance* npp, char** error)
{
    nps_object* result = nullptr;
    guarded(error, [&] {
        auto* instance = npp ? static_cast<Instance*>(npp->pdata) : nullptr;
        if (!instance || !instance->plugin)
            throw script_error("The plug-in instance is gone");
        JSAPIPtr api = instance->plugin->getRootJSAPI();
        if (!api)
            throw script_error("The plug-in has no script object");
        result = wrapApi(api, instance->host);
    });
    return result;
}

int getInstanceValue(nps_instance* npp, nps_variable variable, void* value)
{
    auto* instance = npp ? static_cast<Instance*>(npp->pdata) : nullptr;
    if (!instance || !value)
        return NPS_ERROR;
    switch (variable) {
    case NPS_PV_NAME: *static_cast<const char**>(value) = instance->name.c_str(); return NPS_OK;
    case NPS_PV_DESCRIPTION: *static_cast<const char**>(value) = instance->description.c_str(); return NPS_OK;
    case NPS_PV_WINDOWLESS: {
        int windowless = 0;
        if (!guarded(nullptr, [&] { windowless = instance->plugin->isWindowless(); }))
            return NPS_ERROR;
        *static_cast<int*>(value) = windowless;
        return NPS_OK;
    }
    }
    return NPS_ERROR;
}

}  // namespace
}  // namespace Npapi
}  // namespace FB

using namespace FB::Npapi;

extern "C" int NP_Initialize(const nps_host_funcs* host, nps_plugin_funcs* plugin)
{
    if (!host || !plugin || host->version < NPS_VERSION || !host->call_on_main_thread || !host->create_object)
        return NPS_ERROR;
    Module& m = module();
    if (m.initCount > 0 && m.host != host)
        return NPS_ERROR;  // one host per process
    plugin->size = sizeof(nps_plugin_funcs);
    plugin->version = NPS_VERSION;
    plugin->new_instance = &newInstance;
    plugin->destroy_instance = &destroyInstance;
    plugin->get_scriptable = &getScriptable;
    plugin->get_value = &getInstanceValue;
    if (m.initCount++ > 0)
        return NPS_OK;
    m.host = host;
    m.mainThread = std::this_thread::get_id();
    const int ok = guarded(nullptr, [] {
        FB::Log::initLogging();
        getFactoryInstance()->globalPluginInitialize();
    });
    if (!ok) {
        m.initCount = 0;
        m.host = nullptr;
        return NPS_ERROR;
    }
    return NPS_OK;
}

extern "C" int NP_Shutdown(void)
{
    Module& m = module();
    if (m.initCount == 0)
        return NPS_ERROR;
    if (--m.initCount > 0)
        return NPS_OK;
    const int ok = guarded(nullptr, [] {
        getFactoryInstance()->globalPluginDeinitialize();
        FB::Log::stopLogging();
    });
    m.host = nullptr;
    return ok ? NPS_OK : NPS_ERROR;
}

extern "C" int NP_GetValue(void*, nps_variable variable, void* value)
{
    static std::string name, description;
    if (!value)
        return NPS_ERROR;
    switch (variable) {
    case NPS_PV_NAME:
        if (!guarded(nullptr, [] { name = FB::getPluginName(""); }))
            return NPS_ERROR;
        *static_cast<const char**>(value) = name.c_str();
        return NPS_OK;
    case NPS_PV_DESCRIPTION:
        if (!guarded(nullptr, [] { description = FB::getPluginDescription(""); }))
            return NPS_ERROR;
        *static_cast<const char**>(value) = description.c_str();
        return NPS_OK;
    case NPS_PV_WINDOWLESS: break;
    }
    return NPS_ERROR;
}
