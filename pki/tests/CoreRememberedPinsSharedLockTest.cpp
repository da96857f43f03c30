// Automatic logins of several processes at one moment.  Each process reads
// the token's flags and presents its remembered PIN in one step under the
// token's login lock, which all of the user's plug-in processes share: a
// process held inside that step (stopped at its C_Login) keeps the others
// out until the token has answered it, and they then see its failed try.
// So the remembered PINs of all processes spend one try in all, however
// their calls are timed, and never lock the token.
#include "RememberedPinsFixture.h"

#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace coretest;

namespace {

// A browser process whose page logged in with the factory PIN and waits;
// once let go, its next call lists the keys, and the process stops before
// every C_Login it makes from then on.
struct WaitingPage {
    pid_t pid = -1;
    int report = -1;
    bool ended = false;
    std::string answer;
};

class SharedLoginLockTest : public RememberedPinsThreeTriesTest {
protected:
    void TearDown() override
    {
        for (WaitingPage &page : pages_) {
            if (!page.ended)
                pkitest::killAndReap(page.pid);
            if (page.report >= 0)
                close(page.report);
        }
        RememberedPinsThreeTriesTest::TearDown();
    }

    // Starts a page that says it is ready through ready_ and waits for a
    // byte on gate_.
    void startPage()
    {
        int fds[2] = {-1, -1};
        ASSERT_EQ(pipe(fds), 0);
        WaitingPage page;
        page.pid = pkitest::spawn([&] {
            close(fds[0]);
            restartRegistry();
            a().login(device0(), kUserPin);
            if (stopAtCalls_("C_Login") != CKR_OK)
                return 101;
            ready_.signal();
            if (!gate_.wait())
                return 102;
            return pkitest::writeAll(fds[1], listKeys(a())) ? 0 : 103;
        });
        close(fds[1]);
        page.report = fds[0];
        pages_.push_back(page);
        ASSERT_TRUE(ready_.waitFor(120000)) << "page " << pages_.size() << " did not start";
    }

    // The pages that stop (at a C_Login) within ms, each noted once, or
    // (untilFirst) those that stopped when the first did; a page that ends
    // is reaped and its answer read.
    std::vector<size_t> stopsWithin(int ms, bool untilFirst = false)
    {
        std::vector<size_t> stopped;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            for (size_t i = 0; i < pages_.size(); ++i) {
                WaitingPage &page = pages_[i];
                if (page.ended)
                    continue;
                int status = 0;
                if (waitpid(page.pid, &status, WNOHANG | WUNTRACED) != page.pid)
                    continue;
                if (WIFSTOPPED(status)) {
                    stopped.push_back(i);
                } else {
                    page.ended = true;
                    page.answer = pkitest::readAll(page.report);
                    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                        page.answer += " (ended abnormally)";
                }
            }
            if (untilFirst && !stopped.empty())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < until);
        return stopped;
    }

    bool allEnded() const
    {
        for (const WaitingPage &page : pages_)
            if (!page.ended)
                return false;
        return true;
    }

    std::vector<WaitingPage> pages_;
    pkitest::Pipe ready_, gate_;
};

// Pages of 3 and of 10 processes logged in with the factory PIN; another
// program gives the token a new PIN, which ends their logins; then all of
// them make their next call at once.  While the first to reach its C_Login
// is held there, no other process reaches one; once it is let go (refused:
// one try), each of the others answers 8 without presenting its PIN.
TEST_F(SharedLoginLockTest, ProcessesLoggingInAtOneMomentSpendOneTry)
{
    for (const size_t processes : {3u, 10u}) {
        SCOPED_TRACE(std::to_string(processes) + " processes");
        initialiseByTool(kUserPin);
        for (WaitingPage &page : pages_)
            close(page.report);
        pages_.clear();
        for (size_t i = 0; i < processes; ++i)
            ASSERT_NO_FATAL_FAILURE(startPage());
        initialiseByTool("44332211");
        ASSERT_EQ(userPinTriesLeft(), 3u);

        for (size_t i = 0; i < processes; ++i)
            gate_.signal();
        const std::vector<size_t> first = stopsWithin(120000, true);
        ASSERT_FALSE(first.empty()) << "no page presented its PIN";
        EXPECT_EQ(first.size(), 1u) << "pages presented their PINs at one moment";
        // Held at its C_Login, the first keeps the others out of theirs.
        EXPECT_TRUE(stopsWithin(2000).empty()) << "another page presented its PIN while the first was held";

        // Let every stopped page go on, until all have answered.
        size_t presented = first.size();
        std::vector<size_t> held = first;
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!allEnded()) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "pages did not answer";
            for (const size_t i : held)
                kill(pages_[i].pid, SIGCONT);
            held = stopsWithin(100);
            presented += held.size();
        }
        EXPECT_EQ(presented, 1u);
        for (const WaitingPage &page : pages_)
            EXPECT_EQ(page.answer, "code 8");
        EXPECT_EQ(userPinTriesLeft(), 2u);
        EXPECT_EQ(newPageLogsIn("44332211"), "logged in");
        EXPECT_EQ(userPinTriesLeft(), 3u);
    }
}

}  // namespace
