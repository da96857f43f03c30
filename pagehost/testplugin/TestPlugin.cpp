/*
 * A test plug-in on the framework: a factory makes a TestPlugin for each object, and each instance
 * gives script a TestPluginApi root object that keeps a weak reference back to the instance and a
 * reference to its browser host. Synchronous methods answer at once on the calling thread. Queued
 * methods put a task on the instance's one-worker FIFO pool and report through callback objects
 * with InvokeAsync. Every queued method first goes through lockPlugin, which refuses new work once
 * the instance is released or its host is shut down. shutdown waits for the pool, and the
 * destructor drops the script object before the host frees its retained objects. The module's
 * exported functions give the factory, the plug-in's name, description, version and MIME
 * description.
 */
#include "TestPlugin.h"

#include "FB/npscript.h"

#include <boost/make_shared.hpp>

#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>

namespace testplugin {

namespace {
// MIME description in type:suffixes:description; form, with an empty suffix list.
const char kMimeDescription[] = "application/x-pagehost-test::Pagehost Test Plugin;";
const char kVersion[] = "1.0.0.0";

// Error callbacks receive (code, message); 1 is the generic code.
void reportFailure(const boost::optional<FB::JSObjectPtr>& err, const std::string& message)
{
    // A missing optional and a null callback object both drop the failure without a word.
    if (err && *err)
        (*err)->InvokeAsync("", FB::VariantList{FB::variant(1), FB::variant(message)});
}

// Runs body on the worker; whatever it throws goes to the error callback.
template <class Body>
void runTask(const Body& body, const boost::optional<FB::JSObjectPtr>& err)
{
    // Only std::exception is caught, so something like throw 42 leaves the task unreported.
    try {
        body();
    } catch (const std::exception& e) {
        reportFailure(err, e.what());
    }
}
}  // namespace

// ---------------------------------------------------------------- instance

TestPlugin::TestPlugin() = default;

TestPlugin::~TestPlugin()
{
    // The instance's hold on its script object goes first, then the host frees the objects it
    // retained; m_host is checked because an instance may end without ever getting a host.
    m_api.reset();
    if (m_host)
        m_host->freeRetainedObjects();
}

FB::JSAPIPtr TestPlugin::createJSAPI()
{
    // shared_from_this yields the PluginCore pointer, cast down so the API gets a TestPlugin; the
    // API keeps it only as a weak_ptr, so it never keeps the instance alive.
    auto self = boost::dynamic_pointer_cast<TestPlugin>(shared_from_this());
    return boost::make_shared<TestPluginApi>(self, m_host);
}

void TestPlugin::onPluginReady()
{
    // Only the exact text "true" refuses; a missing parameter reads as "" and passes.
    if (getParam("failSetup").value_or("") == "true")
        throw std::runtime_error("setup refused by the page's parameters");
}

// Blocks until the worker has run its queue, including any sleepLater still waiting.
void TestPlugin::shutdown() { m_pool.wait(); }

// ---------------------------------------------------------------- script object

TestPluginApi::TestPluginApi(const boost::shared_ptr<TestPlugin>& plugin, const FB::BrowserHostPtr& host)
    : m_plugin(plugin), m_host(host), m_child(boost::make_shared<FB::JSAPIAuto>("<child>"))
{
    // child is a separate script object owned here; the child property hands script only a weak
    // reference to it.
    m_child->registerAttribute("NAME", "child", true);

    registerProperty("version", FB::make_property(this, &TestPluginApi::version));
    registerProperty("counter", FB::make_property(this, &TestPluginApi::counter, &TestPluginApi::setCounter));
    registerProperty("child", FB::make_property(this, &TestPluginApi::child));
    registerProperty("broken", FB::make_property(this, &TestPluginApi::broken));
    registerAttribute("ANSWER", 42, true);

    registerMethod("add", FB::make_method(this, &TestPluginApi::add));
    registerMethod("echo", FB::make_method(this, &TestPluginApi::echo));
    registerMethod("bytesOf", FB::make_method(this, &TestPluginApi::bytesOf));
    registerMethod("textOf", FB::make_method(this, &TestPluginApi::textOf));
    registerMethod("greet", FB::make_method(this, &TestPluginApi::greet));
    registerMethod("keys", FB::make_method(this, &TestPluginApi::keys));
    registerMethod("count", FB::make_method(this, &TestPluginApi::count));
    registerMethod("fail", FB::make_method(this, &TestPluginApi::fail));
    registerMethod("failOddly", FB::make_method(this, &TestPluginApi::failOddly));
    registerMethod("callBack", FB::make_method(this, &TestPluginApi::callBack));
    registerMethod("describe", FB::make_method(this, &TestPluginApi::describe));
    registerMethod("later", FB::make_method(this, &TestPluginApi::later));
    registerMethod("laterFail", FB::make_method(this, &TestPluginApi::laterFail));
    registerMethod("readOnWorker", FB::make_method(this, &TestPluginApi::readOnWorker));
    registerMethod("sequence", FB::make_method(this, &TestPluginApi::sequence));
    registerMethod("sleepLater", FB::make_method(this, &TestPluginApi::sleepLater));
    registerMethod("throwOnWorker", FB::make_method(this, &TestPluginApi::throwOnWorker));
}

TestPluginApi::~TestPluginApi() = default;

// The instance is gone from the moment its object left the page (its host is
// shut down then), even while it is not yet released.
boost::shared_ptr<TestPlugin> TestPluginApi::lockPlugin() const
{
    // Fails both when the instance is already released and when its host is shut down but the
    // instance still lingers.
    auto plugin = m_plugin.lock();
    if (!plugin || (m_host && m_host->isShutDown()))
        throw FB::script_error("The plugin is invalid");
    return plugin;
}

long TestPluginApi::add(long a, long b)
{
    long sum;
    // Checked addition: add(LONG_MAX, 1) throws "overflow" instead of wrapping.
    if (__builtin_add_overflow(a, b, &sum))
        throw FB::script_error("overflow");
    return sum;
}

FB::variant TestPluginApi::echo(const FB::variant& value) { return value; }

// The bytes a string reaches the plug-in with, as lower-case hexadecimal.
std::string TestPluginApi::bytesOf(const std::string& text)
{
    // Each byte becomes two digits, high nibble first: "A" (0x41) gives "41", the UTF-8 bytes of
    // "é" give "c3a9", and "" gives "".
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : text) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// A string made of the given bytes (hexadecimal).
std::string TestPluginApi::textOf(const std::string& hex)
{
    std::string text;
    // Only whole pairs are read, so a trailing odd digit is ignored: "414" gives "A".
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return text;
}

std::string TestPluginApi::greet(const std::string& name, const boost::optional<std::string>& greeting)
{
    // greet("World") gives "Hello, World"; greet("World", "Hi") gives "Hi, World".
    return greeting.value_or("Hello") + ", " + name;
}

std::vector<std::string> TestPluginApi::keys(const FB::VariantMap& map)
{
    std::vector<std::string> out;
    // Keys come out in the map's iteration order.
    for (const auto& member : map)
        out.push_back(member.first);
    return out;
}

unsigned long TestPluginApi::count(const FB::VariantList& list) { return list.size(); }

void TestPluginApi::fail(const std::string& message) { throw std::runtime_error(message); }

void TestPluginApi::failOddly() { throw 42; }

std::string TestPluginApi::broken() const { throw FB::script_error("broken getter"); }

FB::variant TestPluginApi::callBack(const FB::JSObjectPtr& function, const FB::variant& argument)
{
    if (!function)
        throw FB::invalid_arguments();
    // Invokes the function itself (empty method name) synchronously; whatever it returns becomes
    // this method's result.
    return function->Invoke("", FB::VariantList{argument});
}

FB::VariantMap TestPluginApi::describe()
{
    // A fixed nested value for checking that maps, lists of mixed numbers, booleans and null
    // convert back to script.
    return FB::VariantMap{{"name", "test"},
                          {"numbers", FB::VariantList{1, 2.5, -3}},
                          {"nested", FB::VariantMap{{"flag", true}, {"nothing", FB::FBNull()}}}};
}

void TestPluginApi::later(const FB::variant& value, const boost::optional<FB::JSObjectPtr>& ok,
                          const boost::optional<FB::JSObjectPtr>& err)
{
    // Everything is captured by value so the task still has the value and callbacks after the call
    // returns; if lockPlugin throws, the caller gets the error and nothing is queued.
    lockPlugin()->schedule([value, ok, err] {
        runTask(
            [&] {
                // A missing ok callback becomes an invalid_arguments failure sent to err.
                if (!ok || !*ok)
                    throw FB::invalid_arguments();
                (*ok)->InvokeAsync("", FB::VariantList{value});
            },
            err);
    });
}

void TestPluginApi::laterFail(const std::string& message, const boost::optional<FB::JSObjectPtr>& ok,
                              const boost::optional<FB::JSObjectPtr>& err)
{
    lockPlugin()->schedule([message, ok, err] {
        // Always fails on the worker: err receives code 1 and the message, and ok is never called.
        runTask([&] { throw std::runtime_error(message); }, err);
    });
}

// The options object is read on the worker: the framework carries each read
// over to the main thread.
void TestPluginApi::readOnWorker(const FB::variant& options, const boost::optional<FB::JSObjectPtr>& ok,
                                 const boost::optional<FB::JSObjectPtr>& err)
{
    lockPlugin()->schedule([options, ok, err] {
        runTask(
            [&] {
                if (!ok || !*ok)
                    throw FB::invalid_arguments();
                // A value that cannot be read as a map throws here and ends up in err.
                const FB::VariantMap map = options.convert_cast<FB::VariantMap>();
                FB::VariantMap result;
                for (const auto& member : map) {
                    const FB::variant& v = member.second;
                    // Array members become string lists, everything else its string form: {a: "s",
                    // b: ["x", "y"]} comes back with the same shape.
                    if (v.is_of_type<FB::JSObjectPtr>() &&
                        v.cast<FB::JSObjectPtr>()->kind() == FB::JSObject::Kind::Array)
                        result[member.first] = FB::make_variant(v.convert_cast<std::vector<std::string>>());
                    else
                        result[member.first] = v.convert_cast<std::string>();
                }
                (*ok)->InvokeAsync("", FB::VariantList{result});
            },
            err);
    });
}

void TestPluginApi::sequence(unsigned long n, const FB::JSObjectPtr& ok)
{
    // The callback is checked before the instance, so a null ok throws invalid_arguments even for
    // a released instance.
    if (!ok)
        throw FB::invalid_arguments();
    auto plugin = lockPlugin();
    // One task per index; with one worker taking tasks in order, ok is invoked with 0, 1, ...,
    // n-1; n of 0 queues nothing.
    for (unsigned long i = 0; i < n; ++i)
        plugin->schedule([ok, i] { ok->InvokeAsync("", FB::VariantList{i}); });
}

void TestPluginApi::sleepLater(unsigned long milliseconds, const boost::optional<FB::JSObjectPtr>& ok)
{
    lockPlugin()->schedule([milliseconds, ok] {
        // The sleep holds the only worker, so every task queued after it waits too.
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        if (ok && *ok)
            (*ok)->InvokeAsync("", FB::VariantList{});
    });
}

void TestPluginApi::throwOnWorker()
{
    // No runTask wrapper here, so the exception leaves the task and reaches the pool itself.
    lockPlugin()->schedule([] { throw std::runtime_error("escaped from a task"); });
}

// The MIME type is ignored: every instance is a TestPlugin.
FB::PluginCorePtr TestPluginFactory::createPlugin(const std::string&) { return boost::make_shared<TestPlugin>(); }

}  // namespace testplugin

// ---------------------------------------------------------------- module

FB::FactoryBasePtr getFactoryInstance()
{
    // One factory for the module's lifetime, made on the first call.
    static const FB::FactoryBasePtr factory = boost::make_shared<testplugin::TestPluginFactory>();
    return factory;
}

namespace FB {

std::string getPluginName(const std::string&) { return "Pagehost Test Plugin"; }

std::string getPluginDescription(const std::string& mimeType)
{
    // A description only for the plug-in's own type; any other type gets "".
    return mimeType == "application/x-pagehost-test" ? "Pagehost Test Plugin" : "";
}

// Matches isWindowless: the instances draw nothing.
bool pluginGuiEnabled() { return false; }

}  // namespace FB

// Exported C entry point returning the MIME description above.
extern "C" const char* NP_GetMIMEDescription(void) { return testplugin::kMimeDescription; }

extern "C" const char* NP_GetPluginVersion(void) { return testplugin::kVersion; }
