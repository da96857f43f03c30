// The page's script engine (duktape) and the bridge between the page's
// objects and the plug-in's scriptable objects.
#pragma once

#include "EventLoop.h"

#include "FB/npscript.h"

#include <duktape.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace pagehost {

// An <object> element of the page.
struct PageObject {
    std::string id;
    std::string type;
    bool hasInstance = false;  // the plug-in made an instance for it
    bool removed = false;      // the page removed the element
    nps_instance npp{};
};

struct PluginHandle;

// One engine per process (the host functions reach it through a global).
// All of it runs on the main thread.
class ScriptEngine {
public:
    ScriptEngine(EventLoop& loop, const nps_plugin_funcs& plugin, std::vector<PageObject>& objects);
    ~ScriptEngine();

    ScriptEngine(const ScriptEngine&) = delete;
    ScriptEngine& operator=(const ScriptEngine&) = delete;

    // Runs one script block; false when it raised an error nobody caught
    // (printed to the standard error stream).
    bool runScript(const std::string& source, const std::string& fileName);
    void fireTimer(int id);

    bool exitRequested() const { return m_exitRequested; }
    int exitCode() const { return m_exitCode; }
    int uncaughtErrors() const { return m_uncaughtErrors; }

    // Teardown: the page lets go of every plug-in object it holds.
    void releasePluginObjects();

    // Host functions of the plug-in interface.
    nps_object* createObject(nps_object_kind kind);

    // Used by the bridge's C callbacks.
    duk_context* context() const { return m_ctx; }
    EventLoop& loop() { return m_loop; }
    void requestExit(int code);
    void reportUncaught(duk_idx_t errorIndex, const char* where);
    // The element's object (decorate: see pushProxy), or null.
    void pushElement(const std::string& id, duk_idx_t decorate);
    // The element leaves the page: its plug-in instance is destroyed.
    void removeElement(const std::string& id);
    // Borrows obj (retains it).
    void pushPluginObject(nps_object* obj, duk_idx_t decorate = DUK_INVALID_INDEX);
    void forgetHandle(PluginHandle* handle);
    // How many of the page's scripts are running now (0: the event loop).
    int scriptDepth() const { return m_scriptDepth; }
    void enterScript() { ++m_scriptDepth; }
    void leaveScript() { --m_scriptDepth; }

private:
    void installNatives();

    duk_context* m_ctx = nullptr;
    EventLoop& m_loop;
    const nps_plugin_funcs& m_plugin;
    std::vector<PageObject>& m_objects;
    std::set<PluginHandle*> m_handles;
    bool m_exitRequested = false;
    int m_exitCode = 0;
    int m_uncaughtErrors = 0;
    int m_scriptDepth = 0;
};

}  // namespace pagehost
