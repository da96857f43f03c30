// The outcome of a script call for every kind of failure and every road:
// synchronous (no callbacks), with an error callback only, and queued.
#include "ScriptCalls.h"

#include "FakeObjects.h"

#include "pki/Exception.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace palisor {
namespace {

// Tests how a guarded script call reports each kind of failure on three paths. With no callbacks,
// a failure becomes a script error whose message is a decimal code. With only an error callback,
// most failures go to that callback. With both callbacks, the work is queued as a task that
// reports through them. The fixture builds each call from a lock step that yields the FakePlugin
// or throws, a synchronous body and a task factory. FakePlugin only collects scheduled tasks, so
// each test decides when they run, and callback invocations are checked after host->pump().
struct FakePlugin {
    // Tasks wait here until a test calls them, so a test can check that the body has not run
    // before the task is taken.
    std::vector<boost::function<void()>> tasks;
    void schedule(const boost::function<void()>& task) { tasks.push_back(task); }
};

// A failure of the exception family with the code of a wrong PIN.
class WrongPin : public Exception {
public:
    const char* what() const noexcept override { return "Incorrect PIN"; }
    zv_pc_error_code errorCode() const noexcept override { return ZV_PC_PIN_INCORRECT; }
};

// None returns normally; each other value picks one failure family: a coded exception, a variant
// cast failure, a std::runtime_error, and a thrown int that is not a std::exception.
enum class Thrown { None, PinIncorrect, BadCast, Runtime, NotStd };

void throwKind(Thrown kind)
{
    switch (kind) {
    case Thrown::None:
        return;
    case Thrown::PinIncorrect:
        BOOST_THROW_EXCEPTION(WrongPin());
    case Thrown::BadCast:
        throw FB::bad_variant_cast();
    case Thrown::Runtime:
        throw std::runtime_error("boom");
    case Thrown::NotStd:
        throw 42;
    }
}

class ScriptCallTest : public ::testing::Test {
protected:
    // host is declared before ok and err, so it is built first; makeCallback reads it during their
    // initialisation.
    boost::shared_ptr<fbtest::FakeHost> host = boost::make_shared<fbtest::FakeHost>();
    boost::shared_ptr<fbtest::FakeObject> ok = makeCallback();
    boost::shared_ptr<fbtest::FakeObject> err = makeCallback();
    FakePlugin plugin;
    // Counts runs of the operation body, in either the synchronous or the queued form.
    int runs = 0;

    boost::shared_ptr<fbtest::FakeObject> makeCallback()
    {
        return boost::make_shared<fbtest::FakeObject>(host, FB::JSObject::Kind::Function);
    }

    // A call of an operation that gives "result" or throws `kind`.
    std::string call(Thrown kind, const OptCallback& success, const OptCallback& error, bool lockFails = false)
    {
        // The first lambda stands for locking the plugin instance and throws a script error when
        // lockFails is set; then come the callbacks, the synchronous body, and the factory of the
        // queued task.
        return guardedCall<std::string>(
            [&] {
                if (lockFails)
                    throw FB::script_error("The plugin is invalid");
                return &plugin;
            },
            success, error,
            [&] {
                ++runs;
                throwKind(kind);
                return std::string("result");
            },
            [&] {
                // Copies both callbacks out of the optionals so that the task keeps them after
                // this call returns; this dereferences both, so the factory is only valid when
                // both are given.
                const Callback s = *success, e = *error;
                return boost::function<void()>([this, kind, s, e] {
                    // The inner lambda repeats the synchronous body, so both paths count runs and
                    // fail the same way.
                    runTask(s, e, [&] {
                        ++runs;
                        throwKind(kind);
                        return std::string("result");
                    });
                });
            });
    }

    // The message of the script error the call raised, or "" when none.
    std::string scriptError(const std::function<void()>& f)
    {
        // Only FB::script_error is caught; any other exception escapes and fails the test, so ""
        // means f completed.
        try {
            f();
        } catch (const FB::script_error& e) {
            return e.what();
        }
        return "";
    }

    // The two arguments the error callback is expected to receive: the code first, then the
    // message.
    static FB::VariantList args(int code, const std::string& message)
    {
        return FB::VariantList{FB::variant(code), FB::variant(message)};
    }
};

// Without an error callback, every failure is a script error whose message is a decimal code: the
// PIN failure's own code, and "1" for each other kind.
TEST_F(ScriptCallTest, SynchronousCallsRaiseDecimalCodes)
{
    const struct {
        Thrown kind;
        const char* message;
    } cases[] = {{Thrown::PinIncorrect, "17"}, {Thrown::BadCast, "1"}, {Thrown::Runtime, "1"}, {Thrown::NotStd, "1"}};
    for (const auto& c : cases) {
        EXPECT_EQ(scriptError([&] { call(c.kind, boost::none, boost::none); }), c.message);
        // a lone success callback changes nothing and is never called
        EXPECT_EQ(scriptError([&] { call(c.kind, Callback(ok), boost::none); }), c.message);
    }
    // A successful synchronous call returns its value directly; nothing is queued and the success
    // callback stays uncalled.
    EXPECT_EQ(call(Thrown::None, Callback(ok), boost::none), "result");
    host->pump();
    EXPECT_TRUE(ok->invocations.empty());
    EXPECT_TRUE(plugin.tasks.empty());
}

// The error callback gets code 1 and the exception's text; a non-std throw becomes "Unknown
// error", and a bad cast is code 1 here but 2 on the queued path.
TEST_F(ScriptCallTest, ErrorCallbackAloneGetsAllButCodedFailures)
{
    const struct {
        Thrown kind;
        int code;
        const char* message;
    } cases[] = {{Thrown::BadCast, 1, "bad cast"}, {Thrown::Runtime, 1, "boom"}, {Thrown::NotStd, 1, "Unknown error"}};
    for (const auto& c : cases) {
        // Cleared for each case, so the size check counts only this case's invocation.
        err->invocations.clear();
        EXPECT_EQ(call(c.kind, boost::none, Callback(err)), "");
        host->pump();
        ASSERT_EQ(err->invocations.size(), 1u);
        EXPECT_EQ(err->invocations[0].second, args(c.code, c.message));
    }
    // a coded failure is a script error even with an error callback
    err->invocations.clear();
    EXPECT_EQ(scriptError([&] { call(Thrown::PinIncorrect, boost::none, Callback(err)); }), "17");
    host->pump();
    EXPECT_TRUE(err->invocations.empty());
}

// With both callbacks the call returns "" at once, and the result or failure comes later through a
// callback, including the PIN code 17.
TEST_F(ScriptCallTest, QueuedCallsReportThroughCallbacks)
{
    const struct {
        Thrown kind;
        int code;
        const char* message;
    } cases[] = {{Thrown::PinIncorrect, 17, "Incorrect PIN"}, {Thrown::BadCast, 2, "bad cast"},
                 {Thrown::Runtime, 1, "boom"}, {Thrown::NotStd, 1, "Unknown error"}};
    for (const auto& c : cases) {
        plugin.tasks.clear();
        err->invocations.clear();
        EXPECT_EQ(call(c.kind, Callback(ok), Callback(err)), "");
        EXPECT_EQ(runs, 0) << "nothing runs before the worker takes the task";
        ASSERT_EQ(plugin.tasks.size(), 1u);
        plugin.tasks[0]();
        // Reset after each task so that the "nothing runs" check of the next case holds.
        runs = 0;
        host->pump();
        ASSERT_EQ(err->invocations.size(), 1u);
        EXPECT_EQ(err->invocations[0].second[0], FB::variant(c.code));
        EXPECT_EQ(err->invocations[0].second[1], FB::variant(c.message));
    }
    EXPECT_TRUE(ok->invocations.empty());

    plugin.tasks.clear();
    call(Thrown::None, Callback(ok), Callback(err));
    plugin.tasks.at(0)();
    host->pump();
    ASSERT_EQ(ok->invocations.size(), 1u);
    EXPECT_EQ(ok->invocations[0].second, FB::VariantList{FB::variant("result")});
}

// When the lock step fails, the body never runs; the caller sees code 1, either as a script error
// or through the error callback with the lock's message.
TEST_F(ScriptCallTest, GoneInstanceReachesThePageOnlyAsCodeOne)
{
    EXPECT_EQ(scriptError([&] { call(Thrown::None, boost::none, boost::none, true); }), "1");
    EXPECT_EQ(call(Thrown::None, Callback(ok), Callback(err), true), "");
    host->pump();
    ASSERT_EQ(err->invocations.size(), 1u);
    EXPECT_EQ(err->invocations[0].second, args(1, "The plugin is invalid"));
    EXPECT_EQ(runs, 0);
}

TEST_F(ScriptCallTest, EmptySuccessCallbackSkipsTheOperation)
{
    // An empty success callback makes runTask report "Invalid Arguments" with code 1 instead of
    // running the body.
    runTask(Callback(), Callback(err), [&] { ++runs; });
    host->pump();
    EXPECT_EQ(runs, 0);
    ASSERT_EQ(err->invocations.size(), 1u);
    EXPECT_EQ(err->invocations[0].second, args(1, "Invalid Arguments"));
}

TEST_F(ScriptCallTest, FailedErrorDeliveryStaysInTheTask)
{
    // callbacks whose browser host is gone cannot be invoked
    auto orphanOk = makeCallback();
    // The callbacks are made before the host is reset, so they outlive it and any invocation of
    // them has no host to reach.
    auto orphanErr = makeCallback();
    host.reset();
    // The test expects runTask to absorb a failed delivery of the success result, of the error,
    // and of an error when no error callback is set.
    EXPECT_NO_THROW(runTask(Callback(orphanOk), Callback(orphanErr), [] { return std::string("x"); }));
    EXPECT_NO_THROW(runTask(Callback(orphanOk), Callback(orphanErr), [] { throw 42; }));
    EXPECT_NO_THROW(runTask(Callback(orphanOk), Callback(), [] { throw std::runtime_error("lost"); }));
}

TEST_F(ScriptCallTest, ResultsBecomeCallbackArguments)
{
    // A void result gives no argument, a string vector one list argument (an empty list when
    // empty), and an empty variant one empty argument.
    runTask(Callback(ok), Callback(err), [] {});
    runTask(Callback(ok), Callback(err), [] { return std::vector<std::string>{"a", "b"}; });
    runTask(Callback(ok), Callback(err), [] { return std::vector<std::string>(); });
    runTask(Callback(ok), Callback(err), [] { return FB::variant(); });
    host->pump();
    ASSERT_EQ(ok->invocations.size(), 4u);
    EXPECT_TRUE(ok->invocations[0].second.empty());
    EXPECT_EQ(ok->invocations[1].second, FB::VariantList{FB::variant(FB::VariantList{"a", "b"})});
    EXPECT_EQ(ok->invocations[2].second, FB::VariantList{FB::variant(FB::VariantList())});
    ASSERT_EQ(ok->invocations[3].second.size(), 1u);
    EXPECT_TRUE(ok->invocations[3].second[0].empty());
    EXPECT_TRUE(err->invocations.empty());
}

}  // namespace
}  // namespace palisor
