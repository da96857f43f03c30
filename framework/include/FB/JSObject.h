// JSObject: a script object of the page (an object, an array or a function)
// held by the plug-in.
#pragma once

#include "FB/JSAPI.h"

#include <string>

namespace FB {

class JSObject : public JSAPI {
public:
    enum class Kind { Object, Array, Function };

    explicit JSObject(const BrowserHostPtr& host);
    ~JSObject() override;

    virtual Kind kind() const = 0;

    // The page's object as values: every own enumerable member of an object,
    // the elements of an array.  Read in one visit of the main thread.
    virtual VariantMap toVariantMap() = 0;
    virtual VariantList toVariantList() = 0;

    // Calls the member `name` (the object itself when empty) with args later,
    // on the page's main thread, and returns at once.  Throws
    // std::runtime_error "Cannot invoke asynchronously" when the browser host
    // no longer exists; drops the call silently once the host is shut down.
    // Whatever the call raises on the main thread is dropped there.
    void InvokeAsync(const std::string& name, const VariantList& args);

    BrowserHostPtr getHost() const { return m_host.lock(); }

protected:
    BrowserHostWeakPtr m_host;
};

}  // namespace FB
