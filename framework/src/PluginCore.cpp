/*
 * Holds an instance's host, parameters and root script object; by default, events are not handled.
 */
#include "FB/PluginCore.h"

#include "FB/BrowserHost.h"
#include "FB/JSAPI.h"

namespace FB {

PluginCore::PluginCore() = default;

PluginCore::~PluginCore() = default;

bool PluginCore::HandleEvent(PluginEvent*, PluginEventSource*) { return false; }

void PluginCore::SetHost(const BrowserHostPtr& host) { m_host = host; }

void PluginCore::setReady()
{
    m_ready = true;
    onPluginReady();
}

JSAPIPtr PluginCore::getRootJSAPI()
{
    // Created on first request and cached; a null result is tried again on the next call.
    if (!m_api)
        m_api = createJSAPI();
    return m_api;
}

boost::optional<std::string> PluginCore::getParam(const std::string& name) const
{
    auto it = m_params.find(name);
    if (it == m_params.end())
        return boost::none;
    try {
        // By variant's table, numbers give decimal text, while a list or map throws
        // bad_variant_cast, which is reported as none.
        return it->second.convert_cast<std::string>();
    } catch (const bad_variant_cast&) {
        return boost::none;
    }
}

variant PluginCore::getParamVariant(const std::string& name) const
{
    auto it = m_params.find(name);
    return it == m_params.end() ? variant() : it->second;
}

}  // namespace FB
