// The instance's start-up refuses a path without an absolute folder; its root
// object serves nothing once the object has left the page.
#include "Palisor.h"

#include "pki/Exception.h"
#include "pki/PinCache.h"
#include "pki/tests/OwnLocks.h"

#include "FB/JSAPIAuto.h"
#include "FakeObjects.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace palisor {
namespace {

TEST(Instance, PathWithoutAbsoluteFolderIsRefused)
{
    for (const char* path : {"", "libpalisor.so", "relative/libpalisor.so"}) {
        Palisor plugin;
        EXPECT_THROW(plugin.setFSPath(path), BadParamsException) << path;
        EXPECT_EQ(Palisor::crypto(), nullptr);
        EXPECT_EQ(Palisor::pinCache(), nullptr);
    }
}

TEST(Instance, WindowlessAndIdle)
{
    Palisor plugin;
    EXPECT_TRUE(plugin.isWindowless());
    EXPECT_FALSE(plugin.HandleEvent(nullptr, nullptr));
    plugin.shutdown();  // returns at once with nothing queued
}

namespace fs = boost::filesystem;

// An instance in a plug-in folder of the test's own, over a fresh software
// token, with locks of its own (its PIN cache's semaphore, its automatic
// logins'): never the user's.
class InstanceInFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(dir / "token");
        setenv("ZV_SOFTTOKEN_DIR", (dir / "token").c_str(), 1);
        ASSERT_NO_THROW(locks.emplace(dir.string()));
    }

    void TearDown() override
    {
        Palisor::StaticDeinitialize();
        locks.reset();
        unsetenv("ZV_SOFTTOKEN_DIR");
        boost::system::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    void copyModuleIn() { fs::copy_file(PALISOR_TOKEN_MODULE, dir / "libzvpkcs11qor.so"); }

    const fs::path dir = fs::temp_directory_path() / fs::unique_path("palisor-%%%%-%%%%");
    const std::string library = (dir / "libpalisor.so").string();
    std::optional<pkitest::OwnLocks> locks;
};

std::unique_ptr<PinCacheBase> failingPinCache(const std::string&, const std::string&)
{
    throw std::runtime_error("no PIN cache here");
}

// Start-up in a folder without the token module is refused; once the module
// is there the next instance starts, and a PIN cache that cannot be made
// leaves the empty one.
TEST_F(InstanceInFolder, MissingModuleRefusesUntilItIsCopiedIn)
{
    {
        Palisor first;
        EXPECT_ANY_THROW(first.setFSPath(library));
        EXPECT_EQ(Palisor::crypto(), nullptr);
    }
    copyModuleIn();
    Palisor::setPinCacheFactory(&failingPinCache);
    {
        Palisor second;
        EXPECT_NO_THROW(second.setFSPath(library));
        EXPECT_NE(Palisor::crypto(), nullptr);
        EXPECT_NE(dynamic_cast<EmptyPinCache*>(Palisor::pinCache()), nullptr);
        Palisor third;  // shares the registry
        CryptoBase* const registry = Palisor::crypto();
        third.setFSPath(library);
        EXPECT_EQ(Palisor::crypto(), registry);
    }
    Palisor::setPinCacheFactory(nullptr);
    Palisor::StaticDeinitialize();
    EXPECT_EQ(Palisor::crypto(), nullptr);
}

// A root script object that records its end.
struct RootProbe : FB::JSAPIAuto {
    explicit RootProbe(std::atomic<bool>& gone) : m_gone(gone) {}
    ~RootProbe() override { m_gone = true; }
    std::atomic<bool>& m_gone;
};

struct ProbedPalisor : Palisor {
    void setRoot(const FB::JSAPIPtr& root) { m_api = root; }
};

TEST(Instance, DestructionWaitsForRunningTasksBeforeTheRootObjectGoes)
{
    std::atomic<bool> gone{false};
    std::atomic<bool> goneWhileRunning{true};
    {
        std::promise<void> started;  // outlives the instance, and so the task
        ProbedPalisor plugin;
        plugin.setRoot(boost::make_shared<RootProbe>(gone));
        plugin.schedule([&] {
            started.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            goneWhileRunning = gone.load();
        });
        // no shutdown(): the instance goes once the worker runs the task,
        // most likely while it still runs
        started.get_future().wait();
    }
    EXPECT_FALSE(goneWhileRunning);
    EXPECT_TRUE(gone);
}

// The object leaves the page when the framework shuts the host down; the
// instance may be released only later (its stop deferred until a read its
// worker waits for has returned, or held by a call under way).  From the
// shutdown on, its root object serves nothing: a call fails as on an
// instance that is gone (a queued one gives its at-once value, and nothing
// reaches the page), and its constants and properties stay.
TEST_F(InstanceInFolder, TheRootObjectServesNothingOnceTheHostIsShutDown)
{
    copyModuleIn();
    {
        auto host = boost::make_shared<fbtest::FakeHost>();
        auto plugin = boost::make_shared<Palisor>();
        plugin->SetHost(host);
        plugin->setFSPath(library);
        const FB::JSAPIPtr root = plugin->getRootJSAPI();
        const FB::variant device = root->Invoke("enumerateDevices", {}).cast<FB::VariantList>().at(0);
        EXPECT_FALSE(root->Invoke("getDeviceModel", {device}).convert_cast<std::string>().empty())
            << "served while the object is in the page";

        host->shutdown();  // the object left the page; the instance is still here
        auto ok = boost::make_shared<fbtest::FakeObject>(host, FB::JSObject::Kind::Function);
        auto err = boost::make_shared<fbtest::FakeObject>(host, FB::JSObject::Kind::Function);
        auto raised = [&](const FB::VariantList& args) -> std::string {
            try {
                root->Invoke("getDeviceModel", args);
            } catch (const FB::script_error& e) {
                return e.what();
            }
            return "no error";
        };
        EXPECT_EQ(raised({device}), "1");
        EXPECT_EQ(raised({device, FB::variant(FB::JSObjectPtr(ok))}), "1") << "a lone success callback";
        EXPECT_EQ(root->Invoke("getDeviceModel", {device, FB::variant(FB::JSObjectPtr(ok)),
                                                  FB::variant(FB::JSObjectPtr(err))})
                      .convert_cast<std::string>(),
                  "")
            << "queued: the at-once value";
        plugin->shutdown();  // anything queued has run
        host->pump();
        EXPECT_TRUE(ok->invocations.empty());
        EXPECT_TRUE(err->invocations.empty()) << "the failure goes to a host that is shut down";
        EXPECT_EQ(root->GetProperty("version").convert_cast<std::string>(), "4.0.5.0");
    }
}

}  // namespace
}  // namespace palisor
