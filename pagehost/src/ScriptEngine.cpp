/*
 * Runs the page's scripts in one duktape heap and connects them to the plug-in. The constructor
 * creates the heap, installs a global object of native functions, and runs a prelude that builds
 * console, timers, document and pagehost on top of those natives. It then defines a global getter
 * for each element id. The natives reach the engine through the bridge's current-engine global, so
 * the engine is made current before any script runs. Plug-in objects given to scripts sit behind
 * PluginHandles kept in m_handles, and each handle holds one retain until forgetHandle or
 * releasePluginObjects lets it go.
 */
#include "ScriptEngine.h"

#include "ScriptBridge.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace pagehost {

namespace {

// Global name of the natives object; the prelude gets it as `native` and adds fire and define to
// it, which fireTimer and the constructor look up by name. Timers live only in the prelude's map
// from id to closure: clearTimeout deletes the entry, so a later fire for that id finds nothing
// and does nothing.
const char kNative[] = "__pagehost_native";

// Set up before any page script: console, timers, document, pagehost.
const char kPrelude[] = R"JS(
(function (g, native) {
    function text(v) {
        if (typeof v === 'string') return v;
        if (native.isPluginObject(v)) return String(v);
        if (v !== null && typeof v === 'object') {
            try { var s = JSON.stringify(v); if (s !== undefined) return s; } catch (e) {}
        }
        return String(v);
    }
    function line(args) {
        var parts = [];
        for (var i = 0; i < args.length; ++i) parts.push(text(args[i]));
        return parts.join(' ');
    }
    g.console = {
        log: function () { native.print(1, line(arguments)); },
        info: function () { native.print(1, line(arguments)); },
        warn: function () { native.print(2, line(arguments)); },
        error: function () { native.print(2, line(arguments)); }
    };
    var timers = {}, nextTimer = 1;
    g.setTimeout = function (fn, ms) {
        if (typeof fn !== 'function') throw new TypeError('setTimeout needs a function');
        var args = Array.prototype.slice.call(arguments, 2);
        var id = nextTimer++;
        timers[id] = function () { fn.apply(g, args); };
        native.timer(id, Number(ms) || 0);
        return id;
    };
    g.clearTimeout = function (id) { delete timers[id]; };
    native.fire = function (id) {
        var t = timers[id];
        if (t) { delete timers[id]; t(); }
    };
    // <object> elements: what getElementById gives is the element and its
    // plug-in's script object in one; the element's own members (remove,
    // parentNode) answer where the plug-in object has no member of the name.
    var elements = {};
    function removeElement(id) {
        if (!Object.prototype.hasOwnProperty.call(elements, id)) return;
        delete elements[id];
        native.remove(id);
    }
    var body = {
        removeChild: function (el) {
            for (var id in elements)
                if (elements[id] === el) { removeElement(id); return el; }
            throw new Error('NotFoundError: the node is not a child of this node');
        }
    };
    function elementMembers(id) {
        return function (target) {
            Object.defineProperty(target, 'remove', {
                value: function () { removeElement(id); }, configurable: true, writable: true
            });
            Object.defineProperty(target, 'parentNode', {
                get: function () {
                    return Object.prototype.hasOwnProperty.call(elements, id) ? body : null;
                },
                configurable: true
            });
        };
    }
    g.document = {
        body: body,
        getElementById: function (id) {
            id = String(id);
            if (!Object.prototype.hasOwnProperty.call(elements, id)) {
                var members = elementMembers(id);
                var el = native.element(id, members);
                if (el === null) return null;
                if (!native.isPluginObject(el)) members(el);
                elements[id] = el;
            }
            return elements[id];
        }
    };
    native.define = function (id) {
        if (id in g) return;
        Object.defineProperty(g, id, {
            get: function () { return g.document.getElementById(id); },
            configurable: true
        });
    };
    g.pagehost = {
        exit: function (code) { native.exit(code === undefined ? 0 : Number(code)); },
        readLine: function () { return native.readLine(); },
        done: function (passed, failed) {
            native.print(1, passed + ' passed, ' + failed + ' failed');
            native.exit(failed === 0 && passed > 0 ? 0 : 1);
        }
    };
    g.window = g;
})(globalThis, globalThis.__pagehost_native);
)JS";

// Natives run only from scripts in this heap, and the constructor makes the engine current before
// any script while the destructor clears it only just before destroying the heap.
ScriptEngine& engine() { return *currentEngine(); }

// Raises scriptDepth for the length of one script call and lowers it on every return path, so
// scriptDepth() reads 0 only when control is back in the event loop.
struct ScriptScope {
    explicit ScriptScope(ScriptEngine& e) : engine(e) { engine.enterScript(); }
    ~ScriptScope() { engine.leaveScript(); }
    ScriptEngine& engine;
};

// Arguments are (stream, text): stream 2 goes to standard error, any other value to standard
// output; each line is flushed so output on the two streams keeps its order.
duk_ret_t nativePrint(duk_context* ctx)
{
    const int stream = duk_get_int(ctx, 0);
    const char* line = duk_safe_to_string(ctx, 1);
    std::FILE* out = stream == 2 ? stderr : stdout;
    std::fputs(line, out);
    std::fputc('\n', out);
    std::fflush(out);
    return 0;
}

duk_ret_t nativeExit(duk_context* ctx)
{
    // A missing or non-number code becomes 1, and so does any code outside 0..255; 3.7 becomes 3
    // by truncation, and 256 becomes 1. The script keeps running: the exit is only recorded.
    const double code = duk_get_number_default(ctx, 0, 1);
    engine().requestExit(code >= 0 && code <= 255 ? static_cast<int>(code) : 1);
    return 0;
}

// The next line of the standard input, without its line end ("\n"), or null
// at the end of the input (a last line without a line end is a line).  The
// page's thread waits for it, as for a synchronous call: the event loop, and
// with it every callback and timer, waits too.
duk_ret_t nativeReadLine(duk_context* ctx)
{
    // Input "ab" then end of input pushes "ab", and the next call pushes null; an empty line
    // ("\n") pushes "" because c is '\n', not EOF.
    std::string line;
    int c = EOF;
    while ((c = std::getchar()) != EOF && c != '\n')
        line += static_cast<char>(c);
    if (c == EOF && line.empty())
        duk_push_null(ctx);
    else
        pushOutsideText(ctx, line.data(), line.size());
    return 1;
}

duk_ret_t nativeTimer(duk_context* ctx)
{
    // Arguments are (id, delay in ms); a missing delay is 0, and the loop later hands the id back
    // to fireTimer.
    engine().loop().addTimer(duk_get_int(ctx, 0), duk_get_number_default(ctx, 1, 0));
    return 0;
}

// (id, decorate): the element's object, or null.
duk_ret_t nativeElement(duk_context* ctx)
{
    // A non-string id is looked up as ""; argument 1 is the prelude's decorate function, passed on
    // to pushProxy.
    const char* id = duk_get_string(ctx, 0);
    engine().pushElement(id ? id : "", 1);
    return 1;
}

duk_ret_t nativeRemove(duk_context* ctx)
{
    const char* id = duk_get_string(ctx, 0);
    engine().removeElement(id ? id : "");
    return 0;
}

duk_ret_t nativeIsPluginObject(duk_context* ctx)
{
    // True only for proxies that carry a PluginHandle; the prelude decorates other objects, such
    // as an attributes-only element, itself.
    duk_push_boolean(ctx, proxyHandle(ctx, 0) != nullptr);
    return 1;
}

// Called by duktape on errors it cannot recover from; the process aborts after printing the
// message.
void fatalHandler(void*, const char* message)
{
    std::fprintf(stderr, "pagehost: fatal script engine error: %s\n", message ? message : "");
    std::abort();
}

}  // namespace

ScriptEngine::ScriptEngine(EventLoop& loop, const nps_plugin_funcs& plugin, std::vector<PageObject>& objects)
    : m_loop(loop), m_plugin(plugin), m_objects(objects)
{
    m_ctx = duk_create_heap(nullptr, nullptr, nullptr, nullptr, fatalHandler);
    if (!m_ctx)
        throw std::runtime_error("cannot create the script engine");
    // Must come before initBridge and the prelude, because the natives and bridge callbacks find
    // the engine through currentEngine.
    setCurrentEngine(this);
    initBridge(m_ctx);
    installNatives();
    if (!runScript(kPrelude, "pagehost-prelude.js"))
        throw std::runtime_error("the script engine's prelude failed");
    // Each object element with an id is also a global of that name.
    duk_get_global_string(m_ctx, kNative);
    for (const PageObject& o : m_objects) {
        if (o.id.empty())
            continue;
        // define skips names already on the global, so an id such as "document" keeps the
        // prelude's value; a failure is reported and counted but the loop goes on.
        duk_get_prop_string(m_ctx, -1, "define");
        duk_push_string(m_ctx, o.id.c_str());
        if (duk_pcall(m_ctx, 1) != DUK_EXEC_SUCCESS)
            reportUncaught(-1, "defining element globals");
        // Pops the call's result or error, leaving the natives object at -1 for the next id.
        duk_pop(m_ctx);
    }
    duk_pop(m_ctx);
}

ScriptEngine::~ScriptEngine()
{
    // Releases run while the heap and the current engine still exist, since a release can run
    // plug-in code that calls back into the page; handles are deleted last, after the heap whose
    // proxies point at them.
    releasePluginObjects();
    setCurrentEngine(nullptr);  // page objects still held by the plug-in stop touching the heap
    duk_destroy_heap(m_ctx);
    for (PluginHandle* h : m_handles)
        delete h;
}

void ScriptEngine::installNatives()
{
    duk_push_object(m_ctx);
    const duk_function_list_entry natives[] = {{"print", nativePrint, 2},
                                               {"exit", nativeExit, 1},
                                               {"readLine", nativeReadLine, 0},
                                               {"timer", nativeTimer, 2},
                                               {"element", nativeElement, 2},
                                               {"remove", nativeRemove, 1},
                                               {"isPluginObject", nativeIsPluginObject, 1},
                                               {nullptr, nullptr, 0}};
    // Each native gets a fixed argument count, so duktape pads missing arguments with undefined
    // and drops extra ones.
    duk_put_function_list(m_ctx, -1, natives);
    duk_put_global_string(m_ctx, kNative);
}

bool ScriptEngine::runScript(const std::string& source, const std::string& fileName)
{
    ScriptScope scope(*this);
    // The compile pops the file name and leaves a function or an error, and the call replaces it
    // with a result or an error; both paths pop that one value.
    duk_push_string(m_ctx, fileName.c_str());
    if (duk_pcompile_lstring_filename(m_ctx, 0, source.data(), source.size()) != DUK_EXEC_SUCCESS ||
        duk_pcall(m_ctx, 0) != DUK_EXEC_SUCCESS) {
        reportUncaught(-1, fileName.c_str());
        duk_pop(m_ctx);
        return false;
    }
    duk_pop(m_ctx);
    return true;
}

void ScriptEngine::fireTimer(int id)
{
    ScriptScope scope(*this);
    duk_get_global_string(m_ctx, kNative);
    duk_get_prop_string(m_ctx, -1, "fire");
    duk_push_int(m_ctx, id);
    if (duk_pcall(m_ctx, 1) != DUK_EXEC_SUCCESS)
        reportUncaught(-1, "a timer");
    // Pops the call's result or error and the natives object.
    duk_pop_2(m_ctx);
}

void ScriptEngine::requestExit(int code)
{
    // The first request wins: pagehost.done after pagehost.exit(3) still ends with 3.
    if (m_exitRequested)
        return;
    m_exitRequested = true;
    m_exitCode = code;
}

void ScriptEngine::reportUncaught(duk_idx_t errorIndex, const char* where)
{
    ++m_uncaughtErrors;
    char* report = errorReport(m_ctx, errorIndex);
    std::fprintf(stderr, "pagehost: uncaught error in %s: %s\n", where, report ? report : "");
    std::free(report);
}

void ScriptEngine::pushElement(const std::string& id, duk_idx_t decorate)
{
    // The first element with this id that is not removed is used; if two elements share id "a" and
    // the first was removed, the second answers.
    for (PageObject& o : m_objects) {
        if (o.id != id || o.removed)
            continue;
        if (o.hasInstance) {
            char* error = nullptr;
            // The reference get_scriptable returns is ours; on failure the message is freed with
            // free and the element falls back to a plain object.
            nps_object* obj = m_plugin.get_scriptable(&o.npp, &error);
            if (obj) {
                pushPluginObject(obj, decorate);
                // pushPluginObject took its own retain, so dropping get_scriptable's reference
                // leaves the proxy holding exactly one.
                obj->cls->release(obj);
                return;
            }
            std::fprintf(stderr, "pagehost: no script object for '%s': %s\n", id.c_str(), error ? error : "");
            std::free(error);
        }
        // An element without a working plug-in: only its attributes.
        duk_push_object(m_ctx);
        duk_push_string(m_ctx, o.id.c_str());
        duk_put_prop_string(m_ctx, -2, "id");
        duk_push_string(m_ctx, o.type.c_str());
        duk_put_prop_string(m_ctx, -2, "type");
        return;
    }
    duk_push_null(m_ctx);
}

void ScriptEngine::pushPluginObject(nps_object* obj, duk_idx_t decorate)
{
    // The handle is tracked so forgetHandle and teardown can find it; its retain lasts until one
    // of them releases it.
    auto* handle = new PluginHandle{obj};
    m_handles.insert(handle);
    obj->cls->retain(obj);
    pushProxy(m_ctx, handle, decorate);
}

void ScriptEngine::removeElement(const std::string& id)
{
    for (PageObject& o : m_objects) {
        if (o.id != id || o.removed)
            continue;
        // Set before destroy_instance runs plug-in code, so a lookup made during it already skips
        // this element.
        o.removed = true;
        // As when the page ends, for this instance alone: its host shuts
        // down, its queued tasks finish, it is released.  The page's
        // references to its script objects stay what they are.
        if (o.hasInstance) {
            o.hasInstance = false;
            m_plugin.destroy_instance(&o.npp);
        }
        return;
    }
}

void ScriptEngine::forgetHandle(PluginHandle* handle)
{
    // A handle not in the set, one already forgotten, is ignored, so a second call neither
    // releases nor deletes twice; after teardown obj is null and only the handle is deleted.
    if (!m_handles.erase(handle))
        return;
    if (handle->obj)
        handle->obj->cls->release(handle->obj);
    delete handle;
}

void ScriptEngine::releasePluginObjects()
{
    // Releasing one object can release others (and run plug-in code), so
    // take them one at a time.
    for (;;) {
        // The scan restarts after each release because plug-in code run by it can call
        // forgetHandle and change the set; clearing obj first marks the handle done, so neither
        // the rescan nor a reentrant forgetHandle releases it again.
        PluginHandle* held = nullptr;
        for (PluginHandle* h : m_handles)
            if (h->obj) {
                held = h;
                break;
            }
        if (!held)
            return;
        nps_object* obj = held->obj;
        held->obj = nullptr;
        obj->cls->release(obj);
    }
}

// The plug-in receives the new page object with one reference, which it owns.
nps_object* ScriptEngine::createObject(nps_object_kind kind) { return newPageObject(m_ctx, kind); }

}  // namespace pagehost
