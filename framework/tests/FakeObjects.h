// Stand-ins for the browser side in the framework's tests.
#pragma once

#include "FB/BrowserHost.h"
#include "FB/JSObject.h"

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace fbtest {

// A browser host whose "main thread" is the thread that made it; queued calls
// wait until the test pumps them.
class FakeHost : public FB::BrowserHost {
public:
    // Runs the calls queued so far; returns how many.
    int pump()
    {
        std::deque<std::pair<void (*)(void*), void*>> calls;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            calls.swap(m_calls);
        }
        for (auto& c : calls)
            c.first(c.second);
        return static_cast<int>(calls.size());
    }
    std::size_t queued()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls.size();
    }
    ~FakeHost() override { pump(); }

protected:
    bool ScheduleAsyncCall(void (*func)(void*), void* data) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.emplace_back(func, data);
        return true;
    }

private:
    std::mutex m_mutex;
    std::deque<std::pair<void (*)(void*), void*>> m_calls;
};

// A page object: a map of members, or an array; records calls.
class FakeObject : public FB::JSObject {
public:
    FakeObject(const FB::BrowserHostPtr& host, Kind kind, FB::VariantMap members = {}, FB::VariantList elements = {})
        : JSObject(host), m_kind(kind), m_members(std::move(members)), m_elements(std::move(elements))
    {
    }

    std::function<void()> onRead;  // called by every conversion
    std::vector<std::pair<std::string, FB::VariantList>> invocations;

    Kind kind() const override { return m_kind; }
    FB::VariantMap toVariantMap() override
    {
        if (onRead)
            onRead();
        return m_members;
    }
    FB::VariantList toVariantList() override
    {
        if (onRead)
            onRead();
        return m_elements;
    }
    void getMemberNames(std::vector<std::string>& names) const override
    {
        for (const auto& m : m_members)
            names.push_back(m.first);
    }
    bool HasMethod(const std::string&) const override { return false; }
    bool HasProperty(const std::string& name) const override { return m_members.count(name) != 0; }
    FB::variant GetProperty(const std::string& name) override { return m_members[name]; }
    void SetProperty(const std::string& name, const FB::variant& value) override { m_members[name] = value; }
    void RemoveProperty(const std::string& name) override { m_members.erase(name); }
    FB::variant Invoke(const std::string& name, const FB::VariantList& args) override
    {
        invocations.emplace_back(name, args);
        if (name == "throw")
            throw std::runtime_error("page error");
        return FB::variant();
    }

private:
    Kind m_kind;
    FB::VariantMap m_members;
    FB::VariantList m_elements;
};

}  // namespace fbtest
