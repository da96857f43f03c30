// PluginCore: base of a plug-in instance (one per embedded object).
#pragma once

#include "FB/PluginEvent.h"
#include "FB/fwd.h"
#include "FB/variant.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>

#include <string>

namespace FB {

// The framework creates an instance through the factory and then, on the
// main thread and in this order: SetHost, setFSPath (the plug-in library's
// full path), setParams (the object's attributes and parameters), setReady.
// An exception from any of them refuses the instance.  The page's first use
// of the object calls getRootJSAPI (createJSAPI once).  When the object
// leaves the page: the host is shut down, then ClearWindow and shutdown are
// called, then the instance is released.  When it leaves from inside a call
// that the main thread runs for one of the instance's workers, the host is
// shut down at once and the rest follows once that call has returned.  The
// host's shutdown is the moment the object leaves: the instance may be
// released only later (then, or while a call under way still holds it), so
// a script object that asks whether its instance is still there asks the host
// (isShutDown), not whether the instance still exists.
class PluginCore : public boost::enable_shared_from_this<PluginCore> {
public:
    PluginCore();
    virtual ~PluginCore();

    PluginCore(const PluginCore&) = delete;
    PluginCore& operator=(const PluginCore&) = delete;

    virtual bool HandleEvent(PluginEvent* event, PluginEventSource* source);
    virtual void SetHost(const BrowserHostPtr& host);
    virtual BrowserHostPtr getHost() const { return m_host; }
    virtual void setScriptingOnly(bool only) { m_scriptingOnly = only; }
    virtual bool isScriptingOnly() const { return m_scriptingOnly; }
    virtual void ClearWindow() {}
    virtual void setReady();
    virtual void onPluginReady() {}
    virtual void shutdown() {}
    virtual JSAPIPtr createJSAPI() = 0;
    virtual JSAPIPtr getRootJSAPI();
    virtual bool isWindowless() { return false; }
    virtual void setFSPath(const std::string& path) { m_filesystemPath = path; }
    virtual void setParams(const VariantMap& params) { m_params = params; }
    virtual boost::optional<std::string> getParam(const std::string& name) const;
    virtual variant getParamVariant(const std::string& name) const;

    const std::string& getFSPath() const { return m_filesystemPath; }
    bool isReady() const { return m_ready; }

protected:
    BrowserHostPtr m_host;
    JSAPIPtr m_api;  // the root script object, made on first use
    std::string m_filesystemPath;
    VariantMap m_params;
    bool m_scriptingOnly = false;
    bool m_ready = false;
};

}  // namespace FB
