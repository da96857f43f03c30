// A plug-in library loaded the way a browser loads one.
#pragma once

#include "FB/npscript.h"

#include <set>
#include <stdexcept>
#include <string>

namespace pagehost {

class PluginModule {
public:
    // Loads the library and reads its MIME types and version; throws
    // std::runtime_error with the reason when it is no plug-in.
    explicit PluginModule(const std::string& path);
    ~PluginModule();  // shuts the module down (if started) and unloads it

    PluginModule(const PluginModule&) = delete;
    PluginModule& operator=(const PluginModule&) = delete;

    // NP_Initialize with the host's functions; throws on refusal.
    void start(const nps_host_funcs& host);
    // NP_Shutdown (once).
    void stop();

    bool handles(const std::string& mimeType) const { return m_mimeTypes.count(mimeType) != 0; }
    const std::string& version() const { return m_version; }
    const nps_plugin_funcs& funcs() const { return m_funcs; }

private:
    void* m_handle = nullptr;
    NP_Initialize_func m_initialize = nullptr;
    NP_Shutdown_func m_shutdown = nullptr;
    nps_plugin_funcs m_funcs{};
    bool m_started = false;
    std::set<std::string> m_mimeTypes;
    std::string m_version;
};

}  // namespace pagehost
