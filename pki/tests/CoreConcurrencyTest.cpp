// Two pages' threads on one registry: one lock, no deadlock, a failed
// operation releases the lock.
#include "CoreFixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

using namespace coretest;

namespace {

// Runs f on a thread of its own and waits for it; a call that does not end
// in time is a deadlock, which ends the test program (its threads cannot be
// stopped).  In time: up to a minute before CTest would end the case, which
// a slow build on a busy machine may need.
template <typename F>
void finishesInTime(const char *what, F f)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([done, f]() mutable {
        f();
        done->set_value();
    }).detach();
    if (finished.wait_for(std::chrono::seconds(ZV_GTEST_TIMEOUT_S - 60)) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not finish: deadlock\n", what);
        std::_Exit(1);
    }
    finished.get();
}

class CoreConcurrencyTest : public CoreTest {};

TEST_F(CoreConcurrencyTest, GenerateKeyPairTakesTheLockTwiceWithoutDeadlock)
{
    a().login(device0(), kUserPin);
    std::string keyId;
    finishesInTime("generateKeyPair", [&] { keyId = generate(2, 512, std::string("A")); });
    EXPECT_EQ(a().enumerateKeys(device0(), ""), std::vector<std::string>{keyId});
}

TEST_F(CoreConcurrencyTest, FailedOperationReleasesTheLock)
{
    const unsigned long id = device0();
    EXPECT_EQ(codeOf([&] { a().enumerateKeys(id, ""); }), 19);
    EXPECT_EQ(codeOf([&] { a().login(id, "00000000"); }), 17);
    EXPECT_EQ(codeOf([&] { a().getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_LABEL, std::string>(42); }), 3);
    ASSERT_TRUE(registry().try_lock());
    registry().unlock();
    finishesInTime("login on another thread", [&] { b().login(id, kUserPin); });
    EXPECT_TRUE(loggedIn(b(), id));
}

TEST_F(CoreConcurrencyTest, TwoPagesWorkOnOneTokenAtTheSameTime)
{
    const unsigned long id = device0();
    a().login(id, kUserPin);
    const std::string keyId = generate(2, 512, std::string("A"));
    std::string hashText;
    for (int i = 0; i < 32; ++i)
        hashText += i == 0 ? "11" : ":11";
    const int kRounds = 8;
    int signedByA = 0, loggedInForB = 0, failures = 0;
    finishesInTime("two pages", [&] {
        std::thread pageA([&] {
            for (int i = 0; i < kRounds; ++i) {
                try {
                    a().rawSign(id, keyId, hashText, boost::none, FlagsMap());
                    ++signedByA;
                } catch (const Exception &) {
                    ++failures;
                }
            }
        });
        std::thread pageB([&] {
            for (int i = 0; i < kRounds; ++i) {
                try {
                    loggedInForB += loggedIn(b(), id);
                    b().digest(id, 2, "abc", FlagsMap());
                } catch (const Exception &) {
                    ++failures;
                }
            }
        });
        pageA.join();
        pageB.join();
    });
    // Each operation found the token in its own page's login state.
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(signedByA, kRounds);
    EXPECT_EQ(loggedInForB, 0);
}

}  // namespace
