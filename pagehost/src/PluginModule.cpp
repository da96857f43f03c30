/*
 * Loads a plug-in shared library with dlopen, resolves its NP_ entry points, and records its MIME
 * types and version. start() and stop() bracket the module's use with NP_Initialize and
 * NP_Shutdown. If construction fails, the library is unloaded again before the exception leaves.
 * The destructor stops before dlclose, so NP_Shutdown runs while the code is still loaded.
 */
#include "PluginModule.h"

#include <dlfcn.h>

namespace pagehost {

namespace {

template <class F> F entryPoint(void* handle, const char* name)
{
    void* symbol = dlsym(handle, name);
    if (!symbol)
        throw std::runtime_error(std::string("the library has no entry point ") + name);
    return reinterpret_cast<F>(symbol);
}

// "type:extensions:description;" entries, the last one possibly empty.
std::set<std::string> mimeTypesOf(const std::string& description)
{
    std::set<std::string> types;
    std::size_t start = 0;
    // With start <= size, a trailing ';' yields one more empty entry, which the empty check skips.
    // For example, "a/b:x:X;c/d::;" gives {"a/b", "c/d"}.
    while (start <= description.size()) {
        std::size_t end = description.find(';', start);
        if (end == std::string::npos)
            end = description.size();
        const std::string entry = description.substr(start, end - start);
        const std::string type = entry.substr(0, entry.find(':'));
        if (!type.empty())
            types.insert(type);
        start = end + 1;
    }
    return types;
}

}  // namespace

PluginModule::PluginModule(const std::string& path)
{
    // RTLD_NOW resolves every symbol at load time, so unresolved ones fail here; RTLD_LOCAL keeps
    // the plug-in's symbols out of global lookup.
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
        const char* reason = dlerror();
        throw std::runtime_error(std::string("cannot load ") + path + ": " + (reason ? reason : "unknown error"));
    }
    try {
        m_initialize = entryPoint<NP_Initialize_func>(m_handle, "NP_Initialize");
        m_shutdown = entryPoint<NP_Shutdown_func>(m_handle, "NP_Shutdown");
        // NP_GetValue only has to exist; it is not kept.
        entryPoint<NP_GetValue_func>(m_handle, "NP_GetValue");
        const char* mime = entryPoint<NP_GetMIMEDescription_func>(m_handle, "NP_GetMIMEDescription")();
        const char* version = entryPoint<NP_GetPluginVersion_func>(m_handle, "NP_GetPluginVersion")();
        m_mimeTypes = mimeTypesOf(mime ? mime : "");
        m_version = version ? version : "";
        if (m_mimeTypes.empty())
            throw std::runtime_error("the library names no MIME type");
    } catch (...) {
        dlclose(m_handle);
        throw;
    }
}

PluginModule::~PluginModule()
{
    stop();
    dlclose(m_handle);
}

void PluginModule::start(const nps_host_funcs& host)
{
    // Cleared so that any function the plug-in leaves unset reads as null in the check below.
    m_funcs = nps_plugin_funcs{};
    if (m_initialize(&host, &m_funcs) != NPS_OK)
        throw std::runtime_error("the plug-in refused to start");
    // Initialised: from here on it is shut down again, whatever follows.
    m_started = true;
    if (!m_funcs.new_instance || !m_funcs.destroy_instance || !m_funcs.get_scriptable) {
        stop();
        throw std::runtime_error("the plug-in refused to start");
    }
}

void PluginModule::stop()
{
    // The flag is cleared before the call, so a second stop(), or the destructor after a failed
    // start, never shuts down twice.
    if (m_started) {
        m_started = false;
        m_shutdown();
    }
}

}  // namespace pagehost
