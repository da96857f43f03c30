// Duktape reports script errors by longjmp.  So every engine call that can
// run script code (getters, proxies, calls) runs inside duk_safe_call, and a
// C function called by the engine finishes all C++ work, destroying its
// locals, before it throws into the script (duk_throw).
#include "ScriptBridge.h"

#include "ScriptEngine.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace pagehost {

namespace {

ScriptEngine* gEngine = nullptr;

const char kRefs[] = DUK_HIDDEN_SYMBOL("pagehostRefs");
const char kHandler[] = DUK_HIDDEN_SYMBOL("pagehostProxyHandler");
const char kHandle[] = DUK_HIDDEN_SYMBOL("pagehostHandle");
const char kTarget[] = DUK_HIDDEN_SYMBOL("pagehostTarget");
const char kMethod[] = DUK_HIDDEN_SYMBOL("pagehostMethod");
const char kElement[] = DUK_HIDDEN_SYMBOL("pagehostElement");

char* copyText(const char* s)
{
    if (!s)
        s = "";
    const std::size_t n = std::strlen(s);
    char* p = static_cast<char*>(std::malloc(n + 1));
    if (p)
        std::memcpy(p, s, n + 1);
    return p;
}

// ---------------------------------------------------------------- page objects for the plug-in

struct PageRef {
    nps_object base;
    int references;
    duk_uarridx_t id;  // key in the stash's registry
    nps_object_kind kind;
};

PageRef* pageRef(nps_object* obj) { return reinterpret_cast<PageRef*>(obj); }

duk_uarridx_t gNextRefId = 1;

void pushRegistry(duk_context* ctx)
{
    duk_push_heap_stash(ctx);
    duk_get_prop_string(ctx, -1, kRefs);
    duk_remove(ctx, -2);
}

void pushPageRef(duk_context* ctx, const PageRef* ref)
{
    pushRegistry(ctx);
    duk_get_prop_index(ctx, -1, ref->id);
    duk_remove(ctx, -2);
}

// The engine a page object may use, or null when the page is gone.
duk_context* liveContext()
{
    return gEngine ? gEngine->context() : nullptr;
}

void refRetain(nps_object* obj) { ++pageRef(obj)->references; }

void refRelease(nps_object* obj)
{
    PageRef* ref = pageRef(obj);
    if (--ref->references > 0)
        return;
    if (duk_context* ctx = liveContext()) {
        pushRegistry(ctx);
        duk_del_prop_index(ctx, -1, ref->id);
        duk_pop(ctx);
    }
    delete ref;
}

nps_object_kind refKind(nps_object* obj) { return pageRef(obj)->kind; }

// Who hears of an error that the page's code raises for the plug-in.
enum class Raised {
    // A page function the plug-in calls: called while no script of the page
    // runs (a callback from the event loop), its error can be caught by no
    // script, so it is the page's uncaught error; the plug-in learns of it
    // too.
    ByCall,
    // A read or write of a page object (a getter, a setter, a proxy's trap):
    // only the plug-in, whose access fails; it reports that as its own
    // failure (a queued call through its error callback), from the event
    // loop as during a script.
    ByAccess
};

// Runs fn over nargs values pushed by the caller; on success leaves one
// result on the stack and returns true; on failure sets *error, pops and
// returns false.
bool protectedCall(duk_context* ctx, duk_safe_call_function fn, void* udata, duk_idx_t nargs, char** error,
                   Raised raised)
{
    const bool fromLoop = raised == Raised::ByCall && gEngine && gEngine->scriptDepth() == 0;
    if (gEngine)
        gEngine->enterScript();
    const bool ok = duk_safe_call(ctx, fn, udata, nargs, 1) == DUK_EXEC_SUCCESS;
    if (gEngine)
        gEngine->leaveScript();
    if (ok)
        return true;
    if (fromLoop)
        gEngine->reportUncaught(-1, "a call from the plug-in");
    if (error)
        *error = errorMessage(ctx, -1);
    duk_pop(ctx);
    return false;
}

bool noPage(char** error)
{
    if (error)
        *error = copyText("The page is gone");
    return false;
}

// A function run by duk_safe_call works on its caller's value stack: its
// arguments are the topmost values, so they are reached from the top.

// [target] -> [bool]
duk_ret_t safeHasProperty(duk_context* ctx, void* udata)
{
    duk_push_boolean(ctx, duk_has_prop_string(ctx, -1, static_cast<const char*>(udata)));
    return 1;
}

// [target] -> [bool]
duk_ret_t safeHasMethod(duk_context* ctx, void* udata)
{
    duk_get_prop_string(ctx, -1, static_cast<const char*>(udata));
    duk_push_boolean(ctx, duk_is_callable(ctx, -1));
    return 1;
}

int refHasMember(nps_object* obj, const char* name, duk_safe_call_function fn)
{
    duk_context* ctx = liveContext();
    if (!ctx || !name)
        return 0;
    pushPageRef(ctx, pageRef(obj));
    if (!protectedCall(ctx, fn, const_cast<char*>(name), 1, nullptr, Raised::ByAccess))
        return 0;
    const int has = duk_get_boolean(ctx, -1);
    duk_pop(ctx);
    return has;
}

int refHasMethod(nps_object* obj, const char* name) { return refHasMember(obj, name, safeHasMethod); }
int refHasProperty(nps_object* obj, const char* name) { return refHasMember(obj, name, safeHasProperty); }

struct InvokeCall {
    const char* name;
    duk_idx_t argc;
    bool callable;  // out: false when there was nothing to call
};

// [target, args...] -> [result]
duk_ret_t safeInvoke(duk_context* ctx, void* udata)
{
    InvokeCall* call = static_cast<InvokeCall*>(udata);
    const duk_idx_t target = duk_get_top(ctx) - call->argc - 1;
    if (!call->name || !*call->name) {
        duk_push_undefined(ctx);  // the object itself, called without a this
        duk_insert(ctx, target + 1);
    } else {
        duk_get_prop_string(ctx, target, call->name);
        duk_insert(ctx, target);
    }
    call->callable = duk_is_callable(ctx, target);
    if (!call->callable) {
        duk_push_undefined(ctx);
        return 1;
    }
    duk_call_method(ctx, call->argc);
    return 1;
}

int refInvoke(nps_object* obj, const char* name, const nps_value* args, uint32_t argc, nps_value* result,
              char** error)
{
    duk_context* ctx = liveContext();
    if (!ctx)
        return noPage(error);
    if (!duk_check_stack(ctx, static_cast<duk_idx_t>(argc) + 8)) {
        *error = copyText("Too many arguments");
        return 0;
    }
    pushPageRef(ctx, pageRef(obj));
    for (uint32_t i = 0; i < argc; ++i)
        pushNpsValue(ctx, args[i]);
    InvokeCall call{name, static_cast<duk_idx_t>(argc), true};
    if (!protectedCall(ctx, safeInvoke, &call, static_cast<duk_idx_t>(argc) + 1, error, Raised::ByCall))
        return 0;
    if (!call.callable) {
        // As a browser: the plug-in's call fails, and nothing is raised in
        // the page.
        duk_pop(ctx);
        *error = copyText(name && *name ? (std::string(name) + " is not a function").c_str()
                                        : "The object is not a function");
        return 0;
    }
    toNpsValue(ctx, -1, *result);
    duk_pop(ctx);
    return 1;
}

// [target] -> [value]
duk_ret_t safeGet(duk_context* ctx, void* udata)
{
    duk_get_prop_string(ctx, -1, static_cast<const char*>(udata));
    return 1;
}

int refGetProperty(nps_object* obj, const char* name, nps_value* result, char** error)
{
    duk_context* ctx = liveContext();
    if (!ctx)
        return noPage(error);
    pushPageRef(ctx, pageRef(obj));
    if (!protectedCall(ctx, safeGet, const_cast<char*>(name ? name : ""), 1, error, Raised::ByAccess))
        return 0;
    toNpsValue(ctx, -1, *result);
    duk_pop(ctx);
    return 1;
}

// [target, value] -> [undefined]
duk_ret_t safeSet(duk_context* ctx, void* udata)
{
    duk_put_prop_string(ctx, -2, static_cast<const char*>(udata));
    duk_push_undefined(ctx);
    return 1;
}

int refSetProperty(nps_object* obj, const char* name, const nps_value* value, char** error)
{
    duk_context* ctx = liveContext();
    if (!ctx)
        return noPage(error);
    pushPageRef(ctx, pageRef(obj));
    pushNpsValue(ctx, *value);
    if (!protectedCall(ctx, safeSet, const_cast<char*>(name ? name : ""), 2, error, Raised::ByAccess))
        return 0;
    duk_pop(ctx);
    return 1;
}

// [target] -> [undefined]
duk_ret_t safeRemove(duk_context* ctx, void* udata)
{
    duk_del_prop_string(ctx, -1, static_cast<const char*>(udata));
    duk_push_undefined(ctx);
    return 1;
}

int refRemoveProperty(nps_object* obj, const char* name, char** error)
{
    duk_context* ctx = liveContext();
    if (!ctx)
        return noPage(error);
    pushPageRef(ctx, pageRef(obj));
    if (!protectedCall(ctx, safeRemove, const_cast<char*>(name ? name : ""), 1, error, Raised::ByAccess))
        return 0;
    duk_pop(ctx);
    return 1;
}

// [target] -> [array of own enumerable keys]
duk_ret_t safeKeys(duk_context* ctx, void*)
{
    duk_push_array(ctx);
    duk_enum(ctx, -2, DUK_ENUM_OWN_PROPERTIES_ONLY);
    duk_uarridx_t i = 0;
    while (duk_next(ctx, -1, 0)) {
        duk_to_string(ctx, -1);
        duk_put_prop_index(ctx, -3, i++);
    }
    duk_pop(ctx);
    return 1;
}

int refEnumerate(nps_object* obj, char*** names, uint32_t* count, char** error)
{
    *names = nullptr;
    *count = 0;
    duk_context* ctx = liveContext();
    if (!ctx)
        return noPage(error);
    pushPageRef(ctx, pageRef(obj));
    if (!protectedCall(ctx, safeKeys, nullptr, 1, error, Raised::ByAccess))
        return 0;
    const duk_size_t n = duk_get_length(ctx, -1);
    char** list = n ? static_cast<char**>(std::calloc(n, sizeof(char*))) : nullptr;
    for (duk_size_t i = 0; list && i < n; ++i) {
        duk_get_prop_index(ctx, -1, static_cast<duk_uarridx_t>(i));
        list[i] = copyText(duk_get_string(ctx, -1));
        duk_pop(ctx);
    }
    duk_pop(ctx);
    if (n && !list) {
        *error = copyText("Out of memory");
        return 0;
    }
    *names = list;
    *count = static_cast<uint32_t>(n);
    return 1;
}

const nps_class kPageRefClass = {NPS_VERSION,    refRetain,      refRelease,        refKind,
                                 refHasMethod,   refInvoke,      refHasProperty,    refGetProperty,
                                 refSetProperty, refRemoveProperty, refEnumerate};

nps_object* registerPageValue(duk_context* ctx, duk_idx_t idx, nps_object_kind kind)
{
    idx = duk_normalize_index(ctx, idx);
    auto* ref = new PageRef{{&kPageRefClass}, 1, gNextRefId++, kind};
    pushRegistry(ctx);
    duk_dup(ctx, idx);
    duk_put_prop_index(ctx, -2, ref->id);
    duk_pop(ctx);
    return &ref->base;
}

// ---------------------------------------------------------------- plug-in objects for the page

PluginHandle* handleOf(duk_context* ctx, duk_idx_t idx, const char* key)
{
    if (!duk_is_object(ctx, idx))
        return nullptr;
    duk_get_prop_string(ctx, idx, key);
    auto* handle = static_cast<PluginHandle*>(duk_get_pointer(ctx, -1));
    duk_pop(ctx);
    return handle;
}

// A plug-in method called from the page: (args...), with the object and the
// method's name on the function itself.
duk_ret_t methodCall(duk_context* ctx)
{
    const duk_idx_t argc = duk_get_top(ctx);
    duk_push_current_function(ctx);
    duk_get_prop_string(ctx, -1, kTarget);
    PluginHandle* handle = handleOf(ctx, -1, kHandle);
    duk_pop(ctx);
    duk_get_prop_string(ctx, -1, kMethod);
    char* name = copyText(duk_get_string(ctx, -1));
    duk_pop_2(ctx);
    char* errorText = nullptr;
    if (!handle || !handle->obj || !name) {
        errorText = copyText("The plug-in object is gone");
    } else {
        std::vector<nps_value> args(static_cast<std::size_t>(argc));
        for (duk_idx_t i = 0; i < argc; ++i)
            toNpsValue(ctx, i, args[static_cast<std::size_t>(i)]);
        nps_value result{};
        char* error = nullptr;
        nps_object* obj = handle->obj;
        obj->cls->retain(obj);  // the call may make the page drop it
        if (obj->cls->invoke(obj, name, args.data(), static_cast<uint32_t>(argc), &result, &error)) {
            pushNpsValue(ctx, result);
            nps_value_clear(&result);
        } else {
            errorText = error ? error : copyText("The plug-in's method failed");
        }
        obj->cls->release(obj);
        for (auto& a : args)
            nps_value_clear(&a);
    }  // no C++ object is alive past here: throwing into the script skips destructors
    std::free(name);
    if (!errorText)
        return 1;
    duk_push_error_object(ctx, DUK_ERR_ERROR, "%s", errorText);
    std::free(errorText);
    return duk_throw(ctx);
}

// Proxy traps: (target, key, ...).
duk_ret_t trapGet(duk_context* ctx)
{
    PluginHandle* handle = handleOf(ctx, 0, kHandle);
    if (!handle || !handle->obj || duk_is_symbol(ctx, 1) || !duk_is_string(ctx, 1))
        return 0;
    char* name = copyText(duk_get_string(ctx, 1));
    nps_object* obj = handle->obj;
    bool ok = true;
    bool elementMember = false;
    char* errorText = nullptr;
    obj->cls->retain(obj);
    if (obj->cls->has_property(obj, name)) {
        nps_value value{};
        char* error = nullptr;
        if (obj->cls->get_property(obj, name, &value, &error)) {
            pushNpsValue(ctx, value);
            nps_value_clear(&value);
        } else {
            ok = false;
            errorText = error ? error : copyText("Cannot read the property");
        }
    } else if (obj->cls->has_method(obj, name)) {
        duk_push_c_function(ctx, methodCall, DUK_VARARGS);
        duk_dup(ctx, 0);
        duk_put_prop_string(ctx, -2, kTarget);
        duk_push_string(ctx, name);
        duk_put_prop_string(ctx, -2, kMethod);
    } else {
        elementMember = true;
    }
    obj->cls->release(obj);
    std::free(name);
    if (elementMember) {
        // the element's own members (an <object> element's root object),
        // read once no C++ object is left to destroy
        if (!duk_get_prop_string(ctx, 0, kElement))
            return 0;
        duk_dup(ctx, 1);
        duk_get_prop(ctx, -2);
        return 1;
    }
    if (ok)
        return 1;
    duk_push_error_object(ctx, DUK_ERR_ERROR, "%s", errorText);
    std::free(errorText);
    return duk_throw(ctx);
}

duk_ret_t trapSet(duk_context* ctx)
{
    PluginHandle* handle = handleOf(ctx, 0, kHandle);
    if (!handle || !handle->obj || duk_is_symbol(ctx, 1) || !duk_is_string(ctx, 1)) {
        duk_push_false(ctx);
        return 1;
    }
    nps_object* obj = handle->obj;
    nps_value value{};
    toNpsValue(ctx, 2, value);
    char* error = nullptr;
    obj->cls->retain(obj);
    const int ok = obj->cls->set_property(obj, duk_get_string(ctx, 1), &value, &error);
    obj->cls->release(obj);
    nps_value_clear(&value);
    if (ok) {
        duk_push_true(ctx);
        return 1;
    }
    duk_push_error_object(ctx, DUK_ERR_ERROR, "%s", error ? error : "Cannot set the property");
    std::free(error);
    return duk_throw(ctx);
}

duk_ret_t trapHas(duk_context* ctx)
{
    PluginHandle* handle = handleOf(ctx, 0, kHandle);
    int has = 0;
    if (!duk_is_symbol(ctx, 1) && duk_is_string(ctx, 1)) {
        const char* name = duk_get_string(ctx, 1);
        if (handle && handle->obj)
            has = handle->obj->cls->has_property(handle->obj, name) ||
                  handle->obj->cls->has_method(handle->obj, name);
        if (!has && duk_get_prop_string(ctx, 0, kElement))
            has = duk_has_prop_string(ctx, -1, name);  // the element's own members
    }
    duk_push_boolean(ctx, has);
    return 1;
}

// Drops the names the target mirrors: its enumerable own properties.
void clearMirror(duk_context* ctx, duk_idx_t target)
{
    duk_push_array(ctx);
    duk_enum(ctx, target, DUK_ENUM_OWN_PROPERTIES_ONLY);
    duk_uarridx_t n = 0;
    while (duk_next(ctx, -1, 0))
        duk_put_prop_index(ctx, -3, n++);
    duk_pop(ctx);
    for (duk_uarridx_t i = 0; i < n; ++i) {
        duk_get_prop_index(ctx, -1, i);
        duk_del_prop(ctx, target);
    }
    duk_pop(ctx);
}

// Object.keys, for-in, Object.getOwnPropertyNames: the plug-in object's
// members, as it lists them.  The engine keeps only the names the target has
// as enumerable own properties, so the target mirrors the list (undefined
// values: every read still goes through the get trap).
duk_ret_t trapOwnKeys(duk_context* ctx)
{
    PluginHandle* handle = handleOf(ctx, 0, kHandle);
    clearMirror(ctx, 0);
    duk_push_array(ctx);
    if (!handle || !handle->obj)
        return 1;
    nps_object* obj = handle->obj;
    char** names = nullptr;
    uint32_t count = 0;
    char* error = nullptr;
    obj->cls->retain(obj);
    const int ok = obj->cls->enumerate(obj, &names, &count, &error);
    obj->cls->release(obj);
    for (uint32_t i = 0; i < count; ++i) {
        if (ok) {
            duk_push_string(ctx, names[i] ? names[i] : "");
            duk_dup_top(ctx);
            duk_push_undefined(ctx);  // defined, not assigned: no setter (__proto__) runs
            duk_def_prop(ctx, 0,
                         DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_ENUMERABLE | DUK_DEFPROP_SET_CONFIGURABLE |
                             DUK_DEFPROP_SET_WRITABLE | DUK_DEFPROP_FORCE);
        }
        std::free(names[i]);
        if (ok)
            duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(i));
    }
    std::free(names);
    if (ok)
        return 1;
    duk_push_error_object(ctx, DUK_ERR_ERROR, "%s", error ? error : "Cannot enumerate the object's members");
    std::free(error);
    return duk_throw(ctx);
}

duk_ret_t trapDelete(duk_context* ctx)
{
    PluginHandle* handle = handleOf(ctx, 0, kHandle);
    if (!handle || !handle->obj || duk_is_symbol(ctx, 1) || !duk_is_string(ctx, 1)) {
        duk_push_false(ctx);
        return 1;
    }
    char* error = nullptr;
    if (handle->obj->cls->remove_property(handle->obj, duk_get_string(ctx, 1), &error)) {
        duk_push_true(ctx);
        return 1;
    }
    duk_push_error_object(ctx, DUK_ERR_ERROR, "%s", error ? error : "Cannot remove the property");
    std::free(error);
    return duk_throw(ctx);
}

// Finalizer of a proxy's target: the page no longer holds the plug-in object.
duk_ret_t finalizeTarget(duk_context* ctx)
{
    PluginHandle* handle = handleOf(ctx, 0, kHandle);
    if (handle && gEngine)
        gEngine->forgetHandle(handle);
    return 0;
}

}  // namespace

ScriptEngine* currentEngine() { return gEngine; }
void setCurrentEngine(ScriptEngine* engine) { gEngine = engine; }

void initBridge(duk_context* ctx)
{
    duk_push_heap_stash(ctx);
    duk_push_object(ctx);
    duk_put_prop_string(ctx, -2, kRefs);
    duk_push_object(ctx);
    const duk_function_list_entry traps[] = {{"get", trapGet, 3},
                                             {"set", trapSet, 4},
                                             {"has", trapHas, 2},
                                             {"deleteProperty", trapDelete, 2},
                                             {"ownKeys", trapOwnKeys, 1},
                                             {nullptr, nullptr, 0}};
    duk_put_function_list(ctx, -1, traps);
    duk_put_prop_string(ctx, -2, kHandler);
    duk_pop(ctx);
}

// Duktape keeps strings in CESU-8, where a character outside the Basic
// Multilingual Plane is two 3-byte surrogate encodings; the plug-in interface
// speaks UTF-8.  Pairs are joined on the way to the plug-in and split on the
// way back; a lone surrogate becomes U+FFFD.
namespace {

bool isSurrogate(const unsigned char* p, std::size_t left, unsigned char high)
{
    return left >= 3 && p[0] == 0xED && (p[1] & 0xF0) == high && (p[2] & 0xC0) == 0x80;
}

std::string cesu8ToUtf8(const char* text, std::size_t n)
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n;) {
        if (isSurrogate(s + i, n - i, 0xA0) && isSurrogate(s + i + 3, n - i - 3, 0xB0)) {
            const unsigned long hi = ((s[i + 1] & 0x0FUL) << 6) | (s[i + 2] & 0x3FUL);
            const unsigned long lo = ((s[i + 4] & 0x0FUL) << 6) | (s[i + 5] & 0x3FUL);
            const unsigned long cp = 0x10000UL + (hi << 10) + lo;
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
            i += 6;
        } else if (isSurrogate(s + i, n - i, 0xA0) || isSurrogate(s + i, n - i, 0xB0)) {
            out += "\xEF\xBF\xBD";
            i += 3;
        } else {
            out += static_cast<char>(s[i++]);
        }
    }
    return out;
}

void appendCesu8Unit(std::string& out, unsigned long u)
{
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
}

std::string utf8ToCesu8(const char* text, std::size_t n)
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    std::string out;
    out.reserve(n + n / 2);
    for (std::size_t i = 0; i < n;) {
        if (s[i] >= 0xF0 && s[i] <= 0xF4 && n - i >= 4 && (s[i + 1] & 0xC0) == 0x80 &&
            (s[i + 2] & 0xC0) == 0x80 && (s[i + 3] & 0xC0) == 0x80) {
            const unsigned long cp = ((s[i] & 0x07UL) << 18) | ((s[i + 1] & 0x3FUL) << 12) |
                                     ((s[i + 2] & 0x3FUL) << 6) | (s[i + 3] & 0x3FUL);
            if (cp >= 0x10000UL && cp <= 0x10FFFFUL) {
                appendCesu8Unit(out, 0xD800UL + ((cp - 0x10000UL) >> 10));
                appendCesu8Unit(out, 0xDC00UL + ((cp - 0x10000UL) & 0x3FF));
                i += 4;
                continue;
            }
        }
        out += static_cast<char>(s[i++]);
    }
    return out;
}

// The length of the well-formed UTF-8 character at s (left bytes there),
// or 0 when none starts there: overlong forms, surrogates and code points
// above U+10FFFF are not well-formed.
std::size_t utf8CharLength(const unsigned char* s, std::size_t left)
{
    const unsigned char c = s[0];
    if (c < 0x80)
        return 1;
    std::size_t n;
    unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            low = 0xA0;
        else if (c == 0xED)
            high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (left < n || s[1] < low || s[1] > high)
        return 0;
    for (std::size_t i = 2; i < n; ++i)
        if ((s[i] & 0xC0) != 0x80)
            return 0;
    return n;
}

}  // namespace

void pushOutsideText(duk_context* ctx, const char* text, std::size_t n)
{
    // Duktape takes a string's bytes as they are, and one that starts with
    // a byte such as 0xFF would even be a symbol: only well-formed text
    // reaches it.
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    std::string wellFormed;
    wellFormed.reserve(n);
    for (std::size_t i = 0; i < n;) {
        const std::size_t length = utf8CharLength(s + i, n - i);
        if (length == 0) {
            wellFormed += "\xEF\xBF\xBD";
            ++i;
        } else {
            wellFormed.append(text + i, length);
            i += length;
        }
    }
    const std::string cesu8 = utf8ToCesu8(wellFormed.data(), wellFormed.size());
    duk_push_lstring(ctx, cesu8.data(), cesu8.size());
}

void toNpsValue(duk_context* ctx, duk_idx_t idx, nps_value& out)
{
    out = nps_value{};
    out.type = NPS_VOID;
    switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_NULL: out.type = NPS_NULL; return;
    case DUK_TYPE_BOOLEAN:
        out.type = NPS_BOOL;
        out.u.boolean = duk_get_boolean(ctx, idx) ? 1 : 0;
        return;
    case DUK_TYPE_NUMBER: {
        const double d = duk_get_number(ctx, idx);
        // integral numbers within the exact range of a double travel as integers
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= 9007199254740992.0 &&
            !(d == 0 && std::signbit(d))) {
            out.type = NPS_INT;
            out.u.integer = static_cast<int64_t>(d);
        } else {
            out.type = NPS_DOUBLE;
            out.u.number = d;
        }
        return;
    }
    case DUK_TYPE_STRING: {
        if (duk_is_symbol(ctx, idx))
            return;
        duk_size_t length = 0;
        const char* s = duk_get_lstring(ctx, idx, &length);
        const std::string utf8 = cesu8ToUtf8(s, length);
        char* copy = static_cast<char*>(std::malloc(utf8.size() + 1));
        if (!copy)
            return;
        std::memcpy(copy, utf8.data(), utf8.size());
        copy[utf8.size()] = '\0';
        out.type = NPS_STRING;
        out.u.string.chars = copy;
        out.u.string.length = utf8.size();
        return;
    }
    case DUK_TYPE_OBJECT:
    case DUK_TYPE_LIGHTFUNC: {
        if (PluginHandle* handle = proxyHandle(ctx, idx)) {
            if (!handle->obj) {
                out.type = NPS_NULL;
                return;
            }
            handle->obj->cls->retain(handle->obj);
            out.type = NPS_OBJECT;
            out.u.object = handle->obj;
            return;
        }
        const nps_object_kind kind = duk_is_callable(ctx, idx) ? NPS_KIND_FUNCTION
                                     : duk_is_array(ctx, idx)  ? NPS_KIND_ARRAY
                                                               : NPS_KIND_OBJECT;
        out.type = NPS_OBJECT;
        out.u.object = registerPageValue(ctx, idx, kind);
        return;
    }
    default: return;  // undefined, buffers, pointers
    }
}

void pushNpsValue(duk_context* ctx, const nps_value& value)
{
    switch (value.type) {
    case NPS_VOID: duk_push_undefined(ctx); return;
    case NPS_NULL: duk_push_null(ctx); return;
    case NPS_BOOL: duk_push_boolean(ctx, value.u.boolean != 0); return;
    case NPS_INT: duk_push_number(ctx, static_cast<double>(value.u.integer)); return;
    case NPS_DOUBLE: duk_push_number(ctx, value.u.number); return;
    case NPS_STRING: {
        const std::string cesu8 =
            value.u.string.chars ? utf8ToCesu8(value.u.string.chars, value.u.string.length) : std::string();
        duk_push_lstring(ctx, cesu8.data(), cesu8.size());
        return;
    }
    case NPS_OBJECT: {
        nps_object* obj = value.u.object;
        if (!obj) {
            duk_push_null(ctx);
        } else if (obj->cls == &kPageRefClass) {
            pushPageRef(ctx, pageRef(obj));
        } else if (gEngine) {
            gEngine->pushPluginObject(obj);
        } else {
            duk_push_undefined(ctx);
        }
        return;
    }
    }
    duk_push_undefined(ctx);
}

void pushProxy(duk_context* ctx, PluginHandle* handle, duk_idx_t decorate)
{
    if (decorate != DUK_INVALID_INDEX)
        decorate = duk_normalize_index(ctx, decorate);
    duk_push_object(ctx);  // the target: it carries the handle and the finalizer
    duk_push_pointer(ctx, handle);
    duk_put_prop_string(ctx, -2, kHandle);
    duk_push_c_function(ctx, finalizeTarget, 2);
    duk_set_finalizer(ctx, -2);
    if (decorate != DUK_INVALID_INDEX && duk_is_callable(ctx, decorate)) {
        duk_push_object(ctx);  // the element's own members, kept apart from the mirror
        duk_dup(ctx, decorate);
        duk_dup(ctx, -2);
        if (duk_pcall(ctx, 1) != DUK_EXEC_SUCCESS && gEngine)
            gEngine->reportUncaught(-1, "making an element");
        duk_pop(ctx);
        duk_put_prop_string(ctx, -2, kElement);
    }
    duk_push_heap_stash(ctx);
    duk_get_prop_string(ctx, -1, kHandler);
    duk_remove(ctx, -2);
    duk_push_proxy(ctx, 0);
    duk_push_pointer(ctx, handle);  // stays on the proxy itself: hidden keys skip the traps
    duk_put_prop_string(ctx, -2, kHandle);
}

PluginHandle* proxyHandle(duk_context* ctx, duk_idx_t idx) { return handleOf(ctx, idx, kHandle); }

nps_object* newPageObject(duk_context* ctx, nps_object_kind kind)
{
    if (kind == NPS_KIND_ARRAY)
        duk_push_array(ctx);
    else
        duk_push_object(ctx);
    nps_object* obj = registerPageValue(ctx, -1, kind == NPS_KIND_ARRAY ? NPS_KIND_ARRAY : NPS_KIND_OBJECT);
    duk_pop(ctx);
    return obj;
}

namespace {

// [error] -> [text]
duk_ret_t safeDescribe(duk_context* ctx, void* udata)
{
    const bool withStack = udata != nullptr;
    const duk_idx_t error = duk_get_top(ctx) - 1;
    if (duk_is_error(ctx, error)) {
        if (withStack) {
            duk_get_prop_string(ctx, error, "stack");
            if (duk_is_string(ctx, -1))
                return 1;
            duk_pop(ctx);
        }
        duk_get_prop_string(ctx, error, "message");
        if (duk_is_string(ctx, -1))
            return 1;
        duk_pop(ctx);
    }
    duk_dup(ctx, error);
    duk_to_string(ctx, -1);
    return 1;
}

char* describe(duk_context* ctx, duk_idx_t idx, bool withStack)
{
    duk_dup(ctx, idx);
    char* text = nullptr;
    if (duk_safe_call(ctx, safeDescribe, withStack ? ctx : nullptr, 1, 1) == DUK_EXEC_SUCCESS)
        text = copyText(duk_get_string(ctx, -1));
    duk_pop(ctx);
    return text ? text : copyText("Script error");
}

}  // namespace

char* errorMessage(duk_context* ctx, duk_idx_t idx) { return describe(ctx, idx, false); }

char* errorReport(duk_context* ctx, duk_idx_t idx) { return describe(ctx, idx, true); }

}  // namespace pagehost
