// The framework's side of the host interface (npscript.h): the instance's
// browser host, the page's objects as JSObjects, the plug-in's JSAPI objects
// as scriptable objects, and the value conversions between the two.
#pragma once

#include "FB/BrowserHost.h"
#include "FB/JSObject.h"
#include "FB/npscript.h"
#include "FB/variant.h"

#include <functional>
#include <string>
#include <thread>

namespace FB {
namespace Npapi {

// Process-wide state of the module (set by NP_Initialize, main thread).
struct Module {
    const nps_host_funcs* host = nullptr;
    std::thread::id mainThread;
    int initCount = 0;
};
Module& module();

class NpapiBrowserHost : public BrowserHost {
public:
    explicit NpapiBrowserHost(nps_instance* instance) : m_instance(instance) {}

    // A new empty page object or array; fails once the instance is gone.
    nps_object* createObject(nps_object_kind kind);
    void shutdown() override;

protected:
    bool ScheduleAsyncCall(void (*func)(void*), void* data) override;

private:
    nps_instance* m_instance;  // main thread only; null after shutdown
};
typedef boost::shared_ptr<NpapiBrowserHost> NpapiBrowserHostPtr;

// A page object held by the plug-in.  Each access from another thread is
// carried over to the main thread and waited for.
class NpapiObject : public JSObject {
public:
    // Takes over one reference to obj.
    NpapiObject(const NpapiBrowserHostPtr& host, nps_object* obj);
    ~NpapiObject() override;

    nps_object* object() const { return m_object; }

    Kind kind() const override { return m_kind; }
    VariantMap toVariantMap() override;
    VariantList toVariantList() override;
    void getMemberNames(std::vector<std::string>& names) const override;
    bool HasMethod(const std::string& name) const override;
    bool HasProperty(const std::string& name) const override;
    variant GetProperty(const std::string& name) override;
    void SetProperty(const std::string& name, const variant& value) override;
    void RemoveProperty(const std::string& name) override;
    variant Invoke(const std::string& name, const VariantList& args) override;

private:
    template <class F> auto onMainThread(F&& f) const -> decltype(f());
    std::vector<std::string> memberNames() const;
    variant property(const std::string& name) const;

    nps_object* m_object;
    Kind m_kind;
};

// A new scriptable object for a JSAPI object (one reference); a weak one does
// not keep the object alive.
nps_object* wrapApi(const JSAPIPtr& api, const NpapiBrowserHostPtr& host);
nps_object* wrapWeakApi(const JSAPIWeakPtr& api, const NpapiBrowserHostPtr& host);

// Conversions, on the main thread.
variant toVariant(const nps_value& value, const NpapiBrowserHostPtr& host);
void toNpsValue(const variant& value, const NpapiBrowserHostPtr& host, nps_value& out);

// Runs f; any exception becomes a malloc'd message in *error and a 0 result.
int guarded(char** error, const std::function<void()>& f) noexcept;
char* copyText(const std::string& text) noexcept;

}  // namespace Npapi
}  // namespace FB
