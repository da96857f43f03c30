/*
 * Script objects hold their host weakly; InvokeAsync queues a call on the host's main thread and
 * keeps the object alive until it runs.
 */
#include "FB/JSObject.h"

#include "FB/BrowserHost.h"

#include <stdexcept>

namespace FB {

JSObject::JSObject(const BrowserHostPtr& host) : m_host(host) {}

JSObject::~JSObject() = default;

void JSObject::InvokeAsync(const std::string& name, const VariantList& args)
{
    BrowserHostPtr host = m_host.lock();
    if (!host)
        throw std::runtime_error("Cannot invoke asynchronously");
    JSObjectPtr self = boost::static_pointer_cast<JSObject>(shared_from_this());
    // A refused schedule is ignored, and the call's result is dropped.
    host->ScheduleOnMainThread(self, [self, name, args] { self->Invoke(name, args); });
}

}  // namespace FB
