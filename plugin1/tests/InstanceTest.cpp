// The instance's start-up refuses a path without an absolute folder.
#include "Palisor.h"

#include "pki/Exception.h"

#include "FB/JSAPIAuto.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
        ProbedPalisor plugin;
        plugin.setRoot(boost::make_shared<RootProbe>(gone));
        plugin.schedule([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            goneWhileRunning = gone.load();
        });
        // no shutdown(): the instance goes with the task still running
    }
    EXPECT_FALSE(goneWhileRunning);
    EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace palisor
