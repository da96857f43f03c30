/*
 * Bridges the framework's script objects and variants to a C-style plug-in host interface, in both
 * directions. NpapiObject wraps an object owned by the page. Each of its public calls is
 * marshalled onto the main thread through the browser host, goes through the object's class
 * function table, and turns the host's error text into script_error. ApiObject wraps a JSAPI as an
 * nps_object with its own reference count and the apiClass table, whose entries turn exceptions
 * into error text through guarded. toVariant and toNpsValue convert values between the two sides,
 * unwrapping each side's own wrappers instead of nesting them, and all of this reads the
 * process-wide Module.
 */
#include "NpapiBridge.h"

#include "FB/JSAPI.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace FB {
namespace Npapi {

// Process-wide state, created on the first call; the host function table and the main thread's id
// are read from here by the code below.
Module& module()
{
    static Module m;
    return m;
}

// Returns a malloc'd, NUL-terminated copy for the receiver to free, or null when allocation fails;
// the terminator is copied with the text, so "ab" takes three bytes.
char* copyText(const std::string& text) noexcept
{
    char* p = static_cast<char*>(std::malloc(text.size() + 1));
    if (p)
        std::memcpy(p, text.c_str(), text.size() + 1);
    return p;
}

// Turns f's outcome into the host's convention: 1 on success, and 0 on any exception, with a
// malloc'd message in *error when error is non-null. A std::exception's text is copied while the
// handler is active; if that copy throws, the message becomes "Out of memory", and any other
// exception type keeps "Unknown error". If copyText fails, *error is set to null.
int guarded(char** error, const std::function<void()>& f) noexcept
{
    const char* message = "Unknown error";
    std::string text;
    try {
        f();
        return 1;
    } catch (const std::exception& e) {
        try {
            text = e.what();
            message = text.c_str();
        } catch (...) {
            message = "Out of memory";
        }
    } catch (...) {
    }
    if (error)
        *error = copyText(message);
    return 0;
}

// ---------------------------------------------------------------- host

bool NpapiBrowserHost::ScheduleAsyncCall(void (*func)(void*), void* data)
{
    // Returns false when no host function table is installed or the host refuses to take the call.
    const nps_host_funcs* funcs = module().host;
    return funcs && funcs->call_on_main_thread(func, data) != 0;
}

nps_object* NpapiBrowserHost::createObject(nps_object_kind kind)
{
    const nps_host_funcs* funcs = module().host;
    // A missing instance, as after shutdown, and a host that returns no object both end in
    // script_error, so callers never receive null.
    nps_object* obj = m_instance && funcs ? funcs->create_object(m_instance, kind) : nullptr;
    if (!obj)
        throw script_error("Could not create a script object");
    return obj;
}

void NpapiBrowserHost::shutdown()
{
    BrowserHost::shutdown();
    // Clearing the instance after the base shutdown makes every later createObject throw.
    m_instance = nullptr;
}

// ---------------------------------------------------------------- page objects

namespace {

void releaseOnMainThread(void* data)
{
    // Callback for call_on_main_thread; data is the nps_object whose reference the destructor
    // handed over.
    nps_object* obj = static_cast<nps_object*>(data);
    obj->cls->release(obj);
}

// Takes ownership of the host's malloc'd error text, frees it, and throws its message, or fallback
// when the host gave none.
[[noreturn]] void raise(char* error, const char* fallback)
{
    std::string message = error ? error : fallback;
    std::free(error);
    throw script_error(message);
}

// A value the host handed over; its text is overwritten before it is freed.
struct ValueGuard {
    nps_value value{};
    // Runs on exception paths too, so a value filled by the host or by toNpsValue is released when
    // the guard leaves scope.
    ~ValueGuard()
    {
        if (value.type == NPS_STRING && value.u.string.chars)
            explicit_bzero(value.u.string.chars, value.u.string.length);
        nps_value_clear(&value);
    }
};

// Owns the array that the host's enumerate fills; count bounds the loop, so a null array with
// count 0 frees nothing.
struct NameList {
    char** names = nullptr;
    uint32_t count = 0;
    ~NameList()
    {
        for (uint32_t i = 0; i < count; ++i)
            std::free(names[i]);
        std::free(names);
    }
};

}  // namespace

// Takes over one reference to obj that the caller already holds (toVariant retains before
// constructing); the kind is read once and cached.
NpapiObject::NpapiObject(const NpapiBrowserHostPtr& host, nps_object* obj)
    : JSObject(host), m_object(obj), m_kind(static_cast<Kind>(obj->cls->kind(obj)))
{
}

NpapiObject::~NpapiObject()
{
    // The page's objects may only be touched on the main thread.
    if (std::this_thread::get_id() == module().mainThread) {
        m_object->cls->release(m_object);
        return;
    }
    // On any other thread the release is posted to the main thread instead of being done here.
    const nps_host_funcs* funcs = module().host;
    if (funcs)
        funcs->call_on_main_thread(&releaseOnMainThread, m_object);
}

// Runs f on the main thread through the browser host and returns its result; throws when the host
// is already gone.
template <class F> auto NpapiObject::onMainThread(F&& f) const -> decltype(f())
{
    BrowserHostPtr host = m_host.lock();
    if (!host)
        throw script_error("Could not marshal to main thread");
    return host->CallOnMainThread(std::forward<F>(f));
}

// Must run on the main thread, so callers reach it only from inside onMainThread; the names are
// copied into strings before NameList frees the host's array.
std::vector<std::string> NpapiObject::memberNames() const
{
    NameList list;
    char* error = nullptr;
    if (!m_object->cls->enumerate(m_object, &list.names, &list.count, &error))
        raise(error, "Cannot enumerate the object's members");
    return std::vector<std::string>(list.names, list.names + list.count);
}

// Main-thread helper like memberNames; the guard clears the host's value only after toVariant has
// copied the text or retained the object.
variant NpapiObject::property(const std::string& name) const
{
    ValueGuard v;
    char* error = nullptr;
    if (!m_object->cls->get_property(m_object, name.c_str(), &v.value, &error))
        raise(error, "Cannot read the property");
    return toVariant(v.value, boost::static_pointer_cast<NpapiBrowserHost>(m_host.lock()));
}

// Lists and reads every member inside a single main-thread call, so the page is not re-entered
// once per member.
VariantMap NpapiObject::toVariantMap()
{
    return onMainThread([this] {
        VariantMap map;
        for (const std::string& name : memberNames())
            map[name] = property(name);
        return map;
    });
}

VariantList NpapiObject::toVariantList()
{
    return onMainThread([this] {
        // A page sets an array's length freely; beyond this many elements
        // the copy is refused rather than left to run out of memory.
        constexpr std::size_t kMaxElements = std::size_t{1} << 24;
        const variant length = property("length");
        const std::size_t count = length.convert_cast<std::size_t>();
        // The length is the page's own claim; 16777216 elements is the most accepted.
        if (count > kMaxElements)
            throw script_error("Array too long");
        VariantList list;
        // Reservation stops at 65536, so an inflated length does not allocate up front; for 100000
        // elements the vector grows past 65536 as they arrive.
        list.reserve(std::min<std::size_t>(count, 1u << 16));
        // Elements are read as properties named "0" through count-1.
        for (std::size_t i = 0; i < count; ++i)
            list.push_back(property(std::to_string(i)));
        return list;
    });
}

// Assigns the whole list at once, replacing whatever names held before.
void NpapiObject::getMemberNames(std::vector<std::string>& names) const
{
    names = onMainThread([this] { return memberNames(); });
}

bool NpapiObject::HasMethod(const std::string& name) const
{
    // The host answers nonzero for yes; no error text is collected here.
    return onMainThread([&] { return m_object->cls->has_method(m_object, name.c_str()) != 0; });
}

bool NpapiObject::HasProperty(const std::string& name) const
{
    return onMainThread([&] { return m_object->cls->has_property(m_object, name.c_str()) != 0; });
}

variant NpapiObject::GetProperty(const std::string& name)
{
    return onMainThread([&] { return property(name); });
}

void NpapiObject::SetProperty(const std::string& name, const variant& value)
{
    onMainThread([&] {
        // The converted value is cleared when the lambda ends, whether or not set_property
        // succeeded.
        ValueGuard v;
        toNpsValue(value, boost::static_pointer_cast<NpapiBrowserHost>(m_host.lock()), v.value);
        char* error = nullptr;
        if (!m_object->cls->set_property(m_object, name.c_str(), &v.value, &error))
            raise(error, "Cannot set the property");
    });
}

void NpapiObject::RemoveProperty(const std::string& name)
{
    onMainThread([&] {
        char* error = nullptr;
        if (!m_object->cls->remove_property(m_object, name.c_str(), &error))
            raise(error, "Cannot remove the property");
    });
}

variant NpapiObject::Invoke(const std::string& name, const VariantList& args)
{
    return onMainThread([&] {
        auto host = boost::static_pointer_cast<NpapiBrowserHost>(m_host.lock());
        // values owns each converted argument and raw holds plain copies of the same values for
        // the host's array, so only the guards release them; if a conversion throws midway, the
        // guards already filled clear theirs.
        std::vector<ValueGuard> values(args.size());
        std::vector<nps_value> raw(args.size());
        for (std::size_t i = 0; i < args.size(); ++i) {
            toNpsValue(args[i], host, values[i].value);
            raw[i] = values[i].value;
        }
        // The host fills result; it is converted and then cleared by its guard.
        ValueGuard result;
        char* error = nullptr;
        if (!m_object->cls->invoke(m_object, name.c_str(), raw.data(), static_cast<uint32_t>(raw.size()),
                                   &result.value, &error))
            raise(error, "The call failed");
        return toVariant(result.value, host);
    });
}

// ---------------------------------------------------------------- plug-in objects

namespace {

// The host sees only base and self casts back, so base must stay the first member. references
// counts host-side holders and starts at 1 in newApiObject. Exactly one of strong and weak is set,
// depending on whether wrapApi or wrapWeakApi made the wrapper.
struct ApiObject {
    nps_object base;
    int references;
    JSAPIPtr strong;
    JSAPIWeakPtr weak;
    boost::weak_ptr<NpapiBrowserHost> host;

    // Resolves the wrapped JSAPI; a weak wrapper whose target is gone throws object_invalidated,
    // which the guarded entries below turn into a failure result.
    JSAPIPtr api() const
    {
        JSAPIPtr p = strong ? strong : weak.lock();
        if (!p)
            throw object_invalidated();
        return p;
    }
};

ApiObject* self(nps_object* obj) { return reinterpret_cast<ApiObject*>(obj); }

void apiRetain(nps_object* obj) { ++self(obj)->references; }

void apiRelease(nps_object* obj)
{
    ApiObject* o = self(obj);
    // The last release deletes the wrapper and with it any strong reference.
    if (--o->references == 0)
        delete o;  // may destroy the JSAPI object; its destructor must not throw
}

nps_object_kind apiKind(nps_object*) { return NPS_KIND_OBJECT; }

// Any error, an invalidated object included, yields 0 because no error text is requested; a null
// name is looked up as an empty one.
int apiHasMethod(nps_object* obj, const char* name)
{
    int has = 0;
    guarded(nullptr, [&] { has = self(obj)->api()->HasMethod(name ? name : ""); });
    return has;
}

int apiHasProperty(nps_object* obj, const char* name)
{
    int has = 0;
    guarded(nullptr, [&] { has = self(obj)->api()->HasProperty(name ? name : ""); });
    return has;
}

int apiInvoke(nps_object* obj, const char* name, const nps_value* args, uint32_t argc, nps_value* result,
              char** error)
{
    // Arguments are converted with the host, which may already be gone; an object argument then
    // fails inside guarded, and the call returns 0.
    return guarded(error, [&] {
        auto host = self(obj)->host.lock();
        JSAPIPtr api = self(obj)->api();
        VariantList in;
        in.reserve(argc);
        for (uint32_t i = 0; i < argc; ++i)
            in.push_back(toVariant(args[i], host));
        const variant out = api->Invoke(name ? name : "", in);
        // The host's result slot is written only after the call succeeded.
        toNpsValue(out, host, *result);
    });
}

int apiGetProperty(nps_object* obj, const char* name, nps_value* result, char** error)
{
    return guarded(error, [&] {
        const variant out = self(obj)->api()->GetProperty(name ? name : "");
        toNpsValue(out, self(obj)->host.lock(), *result);
    });
}

int apiSetProperty(nps_object* obj, const char* name, const nps_value* value, char** error)
{
    return guarded(error, [&] {
        JSAPIPtr api = self(obj)->api();
        api->SetProperty(name ? name : "", toVariant(*value, self(obj)->host.lock()));
    });
}

int apiRemoveProperty(nps_object* obj, const char* name, char** error)
{
    return guarded(error, [&] { self(obj)->api()->RemoveProperty(name ? name : ""); });
}

int apiEnumerate(nps_object* obj, char*** names, uint32_t* count, char** error)
{
    *names = nullptr;
    *count = 0;
    // Outputs are zeroed first, so a failure or an empty member list leaves a null array and a
    // count of 0.
    return guarded(error, [&] {
        std::vector<std::string> members;
        self(obj)->api()->getMemberNames(members);
        if (members.empty())
            return;
        // If a copy fails, the names made so far are freed by hand; failing at i = 2 frees list[0]
        // and list[1], then the array.
        char** list = static_cast<char**>(std::calloc(members.size(), sizeof(char*)));
        if (!list)
            throw std::bad_alloc();
        for (std::size_t i = 0; i < members.size(); ++i) {
            list[i] = copyText(members[i]);
            if (!list[i]) {
                for (std::size_t j = 0; j < i; ++j)
                    std::free(list[j]);
                std::free(list);
                throw std::bad_alloc();
            }
        }
        *names = list;
        *count = static_cast<uint32_t>(members.size());
    });
}

// The initializer must follow nps_class's field order; toVariant also compares against this
// table's address to recognise wrappers made here.
const nps_class apiClass = {NPS_VERSION,    apiRetain,      apiRelease,        apiKind,
                            apiHasMethod,   apiInvoke,      apiHasProperty,    apiGetProperty,
                            apiSetProperty, apiRemoveProperty, apiEnumerate};

nps_object* newApiObject(const JSAPIPtr& strong, const JSAPIWeakPtr& weak, const NpapiBrowserHostPtr& host)
{
    // The count starts at 1 for the reference returned to the caller.
    auto* o = new ApiObject{{&apiClass}, 1, strong, weak, host};
    return &o->base;
}

}  // namespace

nps_object* wrapApi(const JSAPIPtr& api, const NpapiBrowserHostPtr& host)
{
    return newApiObject(api, JSAPIWeakPtr(), host);
}

nps_object* wrapWeakApi(const JSAPIWeakPtr& api, const NpapiBrowserHostPtr& host)
{
    return newApiObject(JSAPIPtr(), api, host);
}

// ---------------------------------------------------------------- values

variant toVariant(const nps_value& value, const NpapiBrowserHostPtr& host)
{
    // Reads the host value without taking ownership; strings are copied with their length, so
    // embedded NUL bytes survive.
    switch (value.type) {
    case NPS_VOID: return variant();
    case NPS_NULL: return variant(FBNull());
    case NPS_BOOL: return variant(value.u.boolean != 0);
    case NPS_INT: return variant(value.u.integer);
    case NPS_DOUBLE: return variant(value.u.number);
    case NPS_STRING: return variant(value.u.string.chars, value.u.string.length);
    case NPS_OBJECT: {
        nps_object* obj = value.u.object;
        if (!obj)
            return variant(FBNull());
        // A wrapper made by newApiObject is unwrapped to its JSAPI instead of being wrapped again,
        // keeping its strong or weak hold.
        if (obj->cls == &apiClass) {
            ApiObject* o = self(obj);
            return o->strong ? variant(o->strong) : variant(o->weak);
        }
        // A page object needs a live host for its NpapiObject; the retain below is the reference
        // that NpapiObject releases when destroyed.
        if (!host)
            throw object_invalidated();
        obj->cls->retain(obj);
        return variant(JSObjectPtr(boost::make_shared<NpapiObject>(host, obj)));
    }
    }
    // Reached for a type tag outside the cases above.
    throw script_error("Unknown value type");
}

void toNpsValue(const variant& value, const NpapiBrowserHostPtr& host, nps_value& out)
{
    // out starts as void, so an exception before a case sets the type leaves nothing for the
    // caller to release.
    out.type = NPS_VOID;
    switch (value.kind()) {
    case variant::Kind::Empty: return;
    case variant::Kind::Null: out.type = NPS_NULL; return;
    case variant::Kind::Bool:
        out.type = NPS_BOOL;
        out.u.boolean = value.cast<bool>() ? 1 : 0;
        return;
    case variant::Kind::Int:
        out.type = NPS_INT;
        out.u.integer = value.cast<variant::Int>();
        return;
    case variant::Kind::UInt: {
        const variant::UInt u = value.cast<variant::UInt>();
        // Values above INT64_MAX go over as doubles, e.g. 2^63 becomes 9.223372036854775808e18;
        // larger ones can lose low digits.
        if (u <= static_cast<variant::UInt>(std::numeric_limits<int64_t>::max())) {
            out.type = NPS_INT;
            out.u.integer = static_cast<int64_t>(u);
        } else {
            out.type = NPS_DOUBLE;
            out.u.number = static_cast<double>(u);
        }
        return;
    }
    case variant::Kind::Double:
        out.type = NPS_DOUBLE;
        out.u.number = value.cast<double>();
        return;
    case variant::Kind::String: {
        const std::string& s = value.cast<std::string>();
        // The buffer becomes owned by out; the length excludes the added NUL.
        char* chars = static_cast<char*>(std::malloc(s.size() + 1));
        if (!chars)
            throw std::bad_alloc();
        std::memcpy(chars, s.data(), s.size());
        chars[s.size()] = '\0';
        out.type = NPS_STRING;
        out.u.string.chars = chars;
        out.u.string.length = s.size();
        return;
    }
    case variant::Kind::List:
    case variant::Kind::Map: {
        if (!host)
            throw object_invalidated();
        const bool isList = value.kind() == variant::Kind::List;
        // Lists become host arrays and maps become host objects; both are filled through
        // set_property.
        nps_object* obj = host->createObject(isList ? NPS_KIND_ARRAY : NPS_KIND_OBJECT);
        out.type = NPS_OBJECT;  // from here on `out` owns the new object
        out.u.object = obj;
        // Converts one element and stores it under name. On any failure, out is cleared first,
        // releasing the half-filled object, so callers never see a partial value. The element's
        // own value is cleared after set_property either way.
        auto set = [&](const std::string& name, const variant& element) {
            nps_value v{};
            try {
                toNpsValue(element, host, v);
            } catch (...) {
                nps_value_clear(&out);
                throw;
            }
            char* error = nullptr;
            const int ok = obj->cls->set_property(obj, name.c_str(), &v, &error);
            nps_value_clear(&v);
            if (!ok) {
                nps_value_clear(&out);
                raise(error, "Cannot fill the script object");
            }
        };
        if (isList) {
            const VariantList& list = value.cast<VariantList>();
            // List elements are stored under their indices as text: "0", "1" and so on.
            for (std::size_t i = 0; i < list.size(); ++i)
                set(std::to_string(i), list[i]);
        } else {
            for (const auto& member : value.cast<VariantMap>())
                set(member.first, member.second);
        }
        return;
    }
    case variant::Kind::Object: {
        const JSObjectPtr& o = value.cast<JSObjectPtr>();
        // Only objects that came from this page's host can be handed back; any other JSObject is
        // refused.
        auto* page = dynamic_cast<NpapiObject*>(o.get());
        if (!page)
            throw script_error("A script object of another browser cannot be passed to the page");
        // The added reference belongs to out.
        page->object()->cls->retain(page->object());
        out.type = NPS_OBJECT;
        out.u.object = page->object();
        return;
    }
    case variant::Kind::Api:
        out.type = NPS_OBJECT;
        // Each call makes a new wrapper that holds a strong reference.
        out.u.object = wrapApi(value.cast<JSAPIPtr>(), host);
        return;
    case variant::Kind::WeakApi: {
        const JSAPIWeakPtr& weak = value.cast<JSAPIWeakPtr>();
        // An expired weak reference goes over as null rather than as a wrapper that would fail on
        // first use.
        if (weak.expired()) {
            out.type = NPS_NULL;
            return;
        }
        out.type = NPS_OBJECT;
        out.u.object = wrapWeakApi(weak, host);
        return;
    }
    }
}

}  // namespace Npapi
}  // namespace FB
