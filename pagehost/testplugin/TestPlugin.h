// A small plug-in built on the framework, for the page host's tests: methods
// that exercise argument conversion, synchronous and queued calls, callbacks,
// errors, script objects read on the worker and refused instances.
#pragma once

#include "FB/BrowserHost.h"
#include "FB/FactoryBase.h"
#include "FB/JSAPIAuto.h"
#include "FB/JSObject.h"
#include "FB/PluginCore.h"
#include "taskpool/FifoPool.h"

#include <boost/optional.hpp>

namespace testplugin {

class TestPlugin : public FB::PluginCore {
public:
    TestPlugin();
    ~TestPlugin() override;

    FB::JSAPIPtr createJSAPI() override;
    bool isWindowless() override { return true; }
    // Refuses the instance when the object has the parameter failSetup="true".
    void onPluginReady() override;
    // Returns once every queued task has run.
    void shutdown() override;

    void schedule(const taskpool::FifoPool::Task& task) { m_pool.schedule(task); }

private:
    taskpool::FifoPool m_pool{1};
};

// The root script object.
class TestPluginApi : public FB::JSAPIAuto {
public:
    TestPluginApi(const boost::shared_ptr<TestPlugin>& plugin, const FB::BrowserHostPtr& host);
    ~TestPluginApi() override;

    // synchronous
    long add(long a, long b);
    FB::variant echo(const FB::variant& value);
    std::string bytesOf(const std::string& text);
    std::string textOf(const std::string& hex);
    std::string greet(const std::string& name, const boost::optional<std::string>& greeting);
    std::vector<std::string> keys(const FB::VariantMap& map);
    unsigned long count(const FB::VariantList& list);
    void fail(const std::string& message);
    void failOddly();  // throws something that is no std::exception
    FB::variant callBack(const FB::JSObjectPtr& function, const FB::variant& argument);
    FB::VariantMap describe();

    // queued on the instance's worker; results come through the callbacks
    void later(const FB::variant& value, const boost::optional<FB::JSObjectPtr>& ok,
               const boost::optional<FB::JSObjectPtr>& err);
    void laterFail(const std::string& message, const boost::optional<FB::JSObjectPtr>& ok,
                   const boost::optional<FB::JSObjectPtr>& err);
    void readOnWorker(const FB::variant& options, const boost::optional<FB::JSObjectPtr>& ok,
                      const boost::optional<FB::JSObjectPtr>& err);
    void sequence(unsigned long n, const FB::JSObjectPtr& ok);
    void sleepLater(unsigned long milliseconds, const boost::optional<FB::JSObjectPtr>& ok);
    void throwOnWorker();

    std::string version() const { return "1.0.0.0"; }
    unsigned long counter() const { return m_counter; }
    void setCounter(unsigned long value) { m_counter = value; }
    boost::weak_ptr<FB::JSAPIAuto> child() const { return m_child; }
    std::string broken() const;  // a property whose getter fails

private:
    boost::shared_ptr<TestPlugin> lockPlugin() const;

    boost::weak_ptr<TestPlugin> m_plugin;
    FB::BrowserHostPtr m_host;
    boost::shared_ptr<FB::JSAPIAuto> m_child;
    unsigned long m_counter = 0;
};

class TestPluginFactory : public FB::FactoryBase {
public:
    FB::PluginCorePtr createPlugin(const std::string& mimeType) override;
};

}  // namespace testplugin
