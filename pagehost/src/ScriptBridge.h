// Values and objects crossing between the page's script engine and the
// plug-in: the page's objects as scriptable objects for the plug-in
// (registered in the heap stash), the plug-in's objects as script proxies.
#pragma once

#include "FB/npscript.h"

#include <duktape.h>

#include <cstddef>

namespace pagehost {

class ScriptEngine;

// The page's hold on one plug-in object (behind one proxy).
struct PluginHandle {
    nps_object* obj;  // null once released
};

// The engine the bridge works with; null before it starts and after it ends.
ScriptEngine* currentEngine();
void setCurrentEngine(ScriptEngine* engine);

// Creates the stash entries the bridge uses.
void initBridge(duk_context* ctx);

// The script value at idx as a plug-in value (the value owns what it holds).
void toNpsValue(duk_context* ctx, duk_idx_t idx, nps_value& out);
// Pushes a plug-in value; objects in it are retained, not taken over.
void pushNpsValue(duk_context* ctx, const nps_value& value);
// Pushes outside text (bytes read from a file or a stream) as a script
// string: UTF-8 is read as UTF-8, and each byte that does not belong to a
// well-formed UTF-8 character becomes U+FFFD.
void pushOutsideText(duk_context* ctx, const char* text, std::size_t n);
// Pushes a new proxy for the handle.  With a function at `decorate`, it is
// called with a new object first: the members it gives that object (an
// element's own members) are what the proxy shows for names the plug-in
// object does not have.
void pushProxy(duk_context* ctx, PluginHandle* handle, duk_idx_t decorate = DUK_INVALID_INDEX);
// The handle behind a proxy at idx, or null.
PluginHandle* proxyHandle(duk_context* ctx, duk_idx_t idx);
// A new page object or array registered for the plug-in (one reference).
nps_object* newPageObject(duk_context* ctx, nps_object_kind kind);

// The message of the error value at idx (its message property, or the value
// as text), allocated with malloc; never throws.
char* errorMessage(duk_context* ctx, duk_idx_t idx);
// Its stack trace when it has one, else errorMessage.
char* errorReport(duk_context* ctx, duk_idx_t idx);

}  // namespace pagehost
