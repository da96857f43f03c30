// A randomised check of the whole rule of remembered PINs across processes.
// Three browser processes with pages (plug-in instances), and other
// programs' module calls, share one software token of three tries and one
// PIN cache; they take random steps from what a person and other programs
// do: log in and save the PIN, log in with a wrong one, log out, remove the
// PIN, change and unblock it, format the token with the same or a new PIN,
// initialise it elsewhere (without a user PIN, too), take it out and put it
// back, make the devices again, open pages and processes, and make any
// call.  The steps lean towards the states the rule is about: a save right
// after a login, pages of several processes relying on the saved PIN, PIN
// changes and formats elsewhere while a PIN is saved, re-enumerations in
// processes that are logged in, a cache that cannot be written for a
// while (the processes owe it their changes), and automatic logins held
// inside their C_Login (the software token's stop control) while other
// processes call, sometimes longer than a call may wait for the login lock.
//
// Every command's answer, and the token's answer to each of its C_Login
// calls, is held to a model of what the person did (RememberedPinsModel.h),
// and after every step so are the token's failed tries and the PIN cache:
// - an automatic login presents a PIN only while no try failed since the
//   last successful login and the token has a user PIN, one process at a
//   time; so automatic logins spend one try at most between successful
//   logins, and never the last one (unless the person's own wrong tries,
//   which take no login lock, fell between its reading of the flags and its
//   C_Login: those are counted);
// - a person's own calls present nothing first and never answer 8;
// - the cache holds the PIN the page logged in with and saved (or its
//   successor through a change the person made with the plug-in) and
//   nothing else, and still holds it unless the token refused it;
// - a wait for the login lock that runs out answers 101 and ends nothing; a
//   device kept by the cache stays logged in when another process changes
//   the PIN and presents the cache's PIN when it logs in again; a process
//   logged in that makes its devices again stays logged in without a login;
//   the plug-in's own format leaves no other PIN saved;
// - every page's login, and each answer, is what the rule makes of it.
//
// The short run here takes fixed seeds.  A longer one, e.g.:
//     ZV_REMEMBERED_PINS_SEEDS=1-50 ZV_REMEMBERED_PINS_STEPS=100
//         build/asan/pki/tests/pki_tests --gtest_filter='RememberedPinsRandom*'
// (one command line).  The run ends with the counts of the states it
// reached.  A failure names its seed and step and prints the steps up to
// it, and the line that replays it (the seed and the number of steps).
#include "RememberedPinsModel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace coretest;

namespace {

const int kTries = 3;
const size_t kProcesses = 3;
const size_t kMostPages = 3;
// The user PINs the person gives the token, and one never given.
const std::vector<std::string> kPins = {kUserPin, "22223333", "44445555"};
const char kWrongPin[] = "99990000";

class RememberedPinsRandom : public RememberedPinsBrowsersTest {
protected:
    void TearDown() override
    {
        m_browsers.clear();
        RememberedPinsBrowsersTest::TearDown();
    }

    // ---- commands ------------------------------------------------------------

    // A command of a browser process: a page's call, or (op "start",
    // "replug") the process's start or its token put back.
    struct Command {
        size_t page = 0;
        std::string op, x, y;
    };

    // Browser b's step (b == kProcesses: another program's, or the test's).
    void log(size_t b, const std::string &what)
    {
        m_log.push_back((b < kProcesses ? "browser " + std::to_string(b) : std::string("elsewhere")) + ": " + what);
    }

    bool held(size_t b) const { return !model().process(b).held.empty(); }
    PinsModel &model() const { return *m_model; }
    size_t pages(size_t b) const { return model().process(b).marks.size(); }

    // Browser b's reply to command c: held inside its C_Login (until
    // release), or answered, which the model then follows.
    void follow(size_t b, const Command &c, const Reply &reply, bool wasHeld = false)
    {
        if (reply.held()) {
            m_held[b] = c;
            const bool ofProcess = c.op == "start" || c.op == "replug";
            model().heldInLogin(b, (ofProcess ? "the " + c.op : "page " + std::to_string(c.page) + "'s " + c.op) +
                                       " in browser " + std::to_string(b));
            return;
        }
        log(b, "  -> " + reply.line());
        ASSERT_FALSE(reply.lost()) << reply.answer;
        if (c.op == "start")
            model().started(b, reply, wasHeld);
        else if (c.op == "replug")
            model().replugged(b, reply, wasHeld);
        else
            model().called(b, c.page, c.op, c.x, c.y, reply, wasHeld);
    }

    // A new browser process b (the old one killed), its start held inside
    // its first C_Login if asked and it makes one.
    void start(size_t b, bool hold)
    {
        log(b, std::string("a new browser process") + (hold ? " (held at C_Login)" : ""));
        m_browsers[b].reset();
        model().processGone(b);
        Reply reply;
        m_browsers[b] = startBrowser(reply, hold ? "C_Login" : nullptr);
        if (reply.held())
            ++model().coverage.heldStarts;
        follow(b, Command{0, "start", "", ""}, reply);
    }

    // Page `page` of browser b calls op (held at C_Login if asked).
    void call(size_t b, size_t page, const std::string &op, const std::string &x = "-", const std::string &y = "-",
              bool hold = false)
    {
        const std::string command = "call " + std::to_string(page) + " " + op + " " + x + " " + y;
        log(b, command + (hold ? " (held at C_Login)" : ""));
        m_browsers[b]->send(command + (hold ? " C_Login" : " -"));
        follow(b, Command{page, op, x, y}, m_browsers[b]->reply());
    }

    // The token taken out of browser b's view and put back.
    void replug(size_t b, bool hold)
    {
        log(b, std::string("replug") + (hold ? " (held at C_Login)" : ""));
        m_browsers[b]->send(hold ? "replug C_Login" : "replug -");
        follow(b, Command{0, "replug", "", ""}, m_browsers[b]->reply());
    }

    // Lets the held process go; its page then says whether it is logged in.
    void release(size_t b)
    {
        log(b, "resumed");
        m_browsers[b]->resume();
        const Reply reply = m_browsers[b]->reply();
        ASSERT_FALSE(reply.held());
        const Command was = m_held[b];
        follow(b, was, reply, true);
        if (was.page < pages(b))
            call(b, was.page, "in");
    }

    void openPage(size_t b)
    {
        log(b, "page");
        m_browsers[b]->send("page");
        ASSERT_EQ(m_browsers[b]->reply().answer, "ok");
        model().pageOpened(b);
    }

    void closePage(size_t b, size_t page)
    {
        log(b, "close " + std::to_string(page));
        m_browsers[b]->send("close " + std::to_string(page));
        ASSERT_EQ(m_browsers[b]->reply().answer, "ok");
        model().pageClosed(b, page);
    }

    // The cache's folder takes no new file for a while (a folder stands at
    // the name of the file a save writes first), so that no process can
    // write the cache but each can read it; or it takes one again.
    void cacheWritable(bool writable)
    {
        const std::string blocker = folder_ + "/pcache.tmp";
        log(kProcesses, writable ? "the cache can be written again" : "the cache cannot be written");
        if (writable)
            rmdir(blocker.c_str());
        else
            ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
        model().cacheWritable = writable;
    }

    // ---- other programs ------------------------------------------------------

    void otherProgramLogsIn(const std::string &pin)
    {
        log(kProcesses, "another program logs in with " + pin);
        model().otherProgramLogin(RememberedPinsTest::otherProgramLogsIn(pin));
    }

    void otherProgramInitialises(const std::string &pin)
    {
        if (pin.empty()) {
            log(kProcesses, "another program initialises the token without a user PIN");
            initialiseWithoutUserPin("No user PIN");
        } else {
            log(kProcesses, "another program initialises the token with " + pin);
            initialiseByTool(pin);
        }
        model().initialisedElsewhere(pin);
    }

    // ---- choosing ------------------------------------------------------------

    template <typename T>
    static const T &pick(std::mt19937 &random, const std::vector<T> &from)
    {
        return from[random() % from.size()];
    }
    static bool chance(std::mt19937 &random, unsigned percent) { return random() % 100 < percent; }

    std::string right() const { return model().tokenPin.empty() ? kPins[0] : model().tokenPin; }
    std::string otherPin(std::mt19937 &random) const
    {
        std::string pin;
        do
            pin = pick(random, kPins);
        while (pin == model().tokenPin);
        return pin;
    }
    // A PIN a person may type for the token: mostly the right one, or one
    // the token had before.
    std::string typedPin(std::mt19937 &random) const
    {
        if (chance(random, 80) || model().tokenPin.empty())
            return right();
        return chance(random, 50) ? std::string(kWrongPin) : pick(random, kPins);
    }

    std::vector<size_t> freeBrowsers() const
    {
        std::vector<size_t> out;
        for (size_t b = 0; b < kProcesses; ++b)
            if (!held(b))
                out.push_back(b);
        return out;
    }
    size_t anyHeld() const
    {
        for (size_t b = 0; b < kProcesses; ++b)
            if (held(b))
                return b;
        return kProcesses;
    }

    // A page of b with a login of its own, or with none (kMostPages when
    // there is no such page).
    size_t pageWith(std::mt19937 &random, size_t b, bool loggedIn) const
    {
        std::vector<size_t> found;
        for (size_t page = 0; page < pages(b); ++page)
            if (model().marked(b, page) == loggedIn)
                found.push_back(page);
        return found.empty() ? kMostPages : pick(random, found);
    }

    // ---- steps ---------------------------------------------------------------

    // Any call of a page: a person's own, or one that may log in on its own.
    void randomCall(std::mt19937 &random, size_t b, size_t page)
    {
        static const std::vector<std::string> kCalls = {"keys", "in", "cached", "label", "enum", "remove",
                                                        "unblock", "initpin"};
        switch (random() % 10) {
        case 0:
        case 1: return call(b, page, "login", typedPin(random));
        case 2: return call(b, page, "save");
        case 3:
            call(b, page, "logout");
            return call(b, page, "in");
        case 4: return call(b, page, "change", typedPin(random), otherPin(random));
        default: {
            const std::string op = pick(random, kCalls);
            if (op == "unblock")
                return call(b, page, op, kSoPin);
            if (op == "initpin")
                return call(b, page, op, kSoPin, otherPin(random));
            return call(b, page, op);
        }
        }
    }

    // A call that needs the token logged in, of a page that relies on a
    // login (its own, or the cache's), held inside C_Login if asked: an
    // automatic login, where the token is logged out.
    void relyingCall(std::mt19937 &random, size_t b, bool hold)
    {
        static const std::vector<std::string> kCalls = {"keys", "in", "cached", "label", "save", "logout"};
        const size_t marked = pageWith(random, b, true);
        // (A process that owes the cache changes makes them before its
        // login: it is not held, so that the model sees them made.)
        call(b, marked < kMostPages ? marked : random() % pages(b), pick(random, kCalls), "-", "-",
             hold && !model().owes(b));
    }

    // Whether a page of b relies on a login (its own, or the cache's).
    bool relies(size_t b) const
    {
        for (size_t page = 0; page < pages(b); ++page)
            if (model().marked(b, page))
                return true;
        return model().process(b).kept;
    }
    // A process that relies on a login, or kProcesses.
    size_t relyingProcess(std::mt19937 &random, size_t besides) const
    {
        std::vector<size_t> found;
        for (size_t b : freeBrowsers())
            if (b != besides && relies(b))
                found.push_back(b);
        return found.empty() ? kProcesses : pick(random, found);
    }

    // Another browser process, or another program, ends every session on
    // the token: a format with the same PIN or a new one, or an
    // initialisation.  Pages that relied on a login log in again on their
    // own at their next call.
    void sessionsEndElsewhere(std::mt19937 &random, size_t b)
    {
        const std::string pin = chance(random, 60) ? right() : otherPin(random);
        const unsigned roll = random() % 100;
        if (roll < 65)
            call(b, random() % pages(b), "format", kSoPin, pin);
        else if (roll < 90)
            otherProgramInitialises(pin);
        else
            otherProgramInitialises("");
    }

    // A page without a login of its own in a process where another page
    // has one: its call logs the token out (unless the cache keeps it), and
    // its login supersedes the other page's where the PIN differs.
    void secondPage(std::mt19937 &random, size_t b)
    {
        size_t other = pageWith(random, b, false);
        if (other == kMostPages && pages(b) < kMostPages) {
            openPage(b);
            other = pages(b) - 1;
        }
        if (other == kMostPages)
            return;
        if (chance(random, 50))
            return call(b, other, "login", typedPin(random));
        call(b, other, "in");
        relyingCall(random, b, true);
    }

    // The person types wrong PINs into another program until the token
    // locks.
    void personLocksToken()
    {
        for (int i = 0; i < kTries && !model().tokenPin.empty(); ++i)
            otherProgramLogsIn(kWrongPin);
    }

    // Every page of a process asks whether it is logged in, one whether its
    // PIN is cached first.
    void sweep(size_t b, size_t page)
    {
        call(b, page, "cached");
        for (size_t i = 0; i < pages(b); ++i)
            call(b, i, "in");
    }

    // While one process is held inside its automatic login (holding the
    // login lock): mostly what needs no lock (letting it go, a person's own
    // calls, formats and other programs); sometimes a call of a page that
    // relies on a login, which waits for the lock longer than it may.
    void stepWhileHeld(std::mt19937 &random, size_t holder, const std::vector<size_t> &free, size_t b, size_t page,
                       unsigned roll)
    {
        if (roll < 40)
            return release(holder);
        if (roll < 50)
            return call(b, page, "login", typedPin(random));
        if (roll < 58)
            return personLocksToken();
        if (roll < 63)
            return call(b, page, "change", right(), otherPin(random));
        if (roll < 73)
            return sessionsEndElsewhere(random, b);
        if (roll < 93) {
            // A page whose call must log in on its own: it waits for the
            // lock longer than a call may (101).
            for (size_t other : free) {
                const size_t at = model().pageThatLogsIn(other);
                if (at < pages(other))
                    return call(other, at, chance(random, 50) ? "keys" : "in");
            }
            const size_t relying = relyingProcess(random, holder);
            if (relying < kProcesses)
                return relyingCall(random, relying, false);
        }
        randomCall(random, b, page);
    }

    // A page logged in with the PIN that another process then changes and
    // saves anew: when its token is logged out, its own PIN (no longer the
    // token's) is presented and refused, and the new one stays saved.
    void staleLogin(std::mt19937 &random, size_t a, size_t b)
    {
        const size_t page = random() % pages(a);
        if (!model().marked(a, page))
            call(a, page, "login", right());
        if (!model().marked(a, page))
            return;
        const size_t at = random() % pages(b);
        call(b, at, "change", right(), otherPin(random));
        call(b, at, "save");
        secondPage(random, a);
        if (!held(a))
            call(a, page, "keys");
    }

    // A process that the cache keeps changes the PIN while the cache cannot
    // be written (it owes the cache the change); when its session ends, it
    // logs in again with the new PIN, as it sees the cache through what it
    // owes.
    void changeWhileUnwritable(std::mt19937 &random, size_t other)
    {
        size_t kept = kProcesses;
        for (size_t b : freeBrowsers())
            if (b != other && model().process(b).kept)
                kept = b;
        if (kept == kProcesses || model().tokenPin.empty())
            return;
        if (model().cacheWritable)
            cacheWritable(false);
        const std::string pin = otherPin(random);
        call(kept, random() % pages(kept), "change", right(), pin);
        if (chance(random, 50))
            call(other, random() % pages(other), "format", kSoPin, pin);
        else
            otherProgramInitialises(pin);
        call(kept, random() % pages(kept), "in");
    }

    // A process with no login logs in on a page, and mostly saves the PIN.
    void logInSomewhere(std::mt19937 &random)
    {
        std::vector<size_t> idle;
        for (size_t b : freeBrowsers())
            if (!relies(b))
                idle.push_back(b);
        const size_t b = idle.empty() ? pick(random, freeBrowsers()) : pick(random, idle);
        const size_t page = random() % pages(b);
        call(b, page, "login", typedPin(random));
        if (model().marked(b, page) && chance(random, 65))
            call(b, page, "save");
    }

    // One random step.
    void step(std::mt19937 &random)
    {
        // Now and then the cache cannot be written for a few steps: the
        // processes owe it the changes their calls make meanwhile.
        if (model().cacheWritable ? chance(random, 4) : chance(random, 25))
            cacheWritable(!model().cacheWritable);
        const std::vector<size_t> free = freeBrowsers();
        const size_t b = pick(random, free);
        const size_t page = random() % pages(b);
        const unsigned roll = random() % 100;
        const size_t holder = anyHeld();
        if (holder < kProcesses)
            return stepWhileHeld(random, holder, free, b, page, roll);
        if (roll < 18)
            return logInSomewhere(random);
        if (roll < 27)
            return randomCall(random, b, page);
        if (roll < 35)
            return secondPage(random, b);
        if (roll < 45) {
            // Sessions end elsewhere; a page relying on a login logs in
            // again, held inside its C_Login, and now and then a page of
            // another process relying on one calls meanwhile.
            sessionsEndElsewhere(random, b);
            const size_t relying = relyingProcess(random, kProcesses);
            if (relying < kProcesses)
                relyingCall(random, relying, true);
            const size_t another = relyingProcess(random, relying);
            if (held(relying) && another < kProcesses && chance(random, 20))
                relyingCall(random, another, false);
            return;
        }
        if (roll < 52) {
            // The PIN changed in one process, and sometimes saved anew in
            // another; the others read the cache and say whether they are
            // logged in.
            call(b, page, "change", typedPin(random), otherPin(random));
            const size_t saver = pick(random, free);
            if (saver != b && chance(random, 40)) {
                const size_t at = random() % pages(saver);
                call(saver, at, "login", right());
                call(saver, at, "save");
            }
            for (size_t other : free)
                if (other != b)
                    sweep(other, random() % pages(other));
            return;
        }
        if (roll < 59) {
            const size_t a = pick(random, free);
            if (a != b && chance(random, 60))
                staleLogin(random, a, b);
            else
                changeWhileUnwritable(random, b);
            return;
        }
        if (roll < 62) {
            // The PIN removed in one process; a page of another logs out.
            call(b, page, "remove");
            const size_t relying = relyingProcess(random, b);
            if (relying < kProcesses) {
                const size_t marked = pageWith(random, relying, true);
                const size_t at = marked < kMostPages ? marked : random() % pages(relying);
                call(relying, at, "logout");
                call(relying, at, "in");
            }
            return;
        }
        if (roll < 69)
            return start(b, model().cache.has_value() && chance(random, 70));
        if (roll < 75) {
            // The devices made again in a process, mostly one logged in.
            size_t logged = b;
            for (size_t i : free)
                if (model().process(i).view)
                    logged = i;
            return call(logged, random() % pages(logged), "enum");
        }
        if (roll < 78)
            return replug(b, model().cache.has_value() && !model().owes(b) && chance(random, 50));
        if (roll < 82) {
            switch (random() % 3) {
            case 0: return otherProgramLogsIn(chance(random, 50) ? std::string(kWrongPin) : right());
            case 1: return otherProgramInitialises("");
            default: return personLocksToken();
            }
        }
        if (roll < 85)
            return call(b, page, "unblock", kSoPin);
        if (roll < 90 && pages(b) < kMostPages)
            return openPage(b);
        if (roll < 92 && pages(b) > 1)
            return closePage(b, page);
        sweep(b, page);
    }

    // ---- a run -------------------------------------------------------------

    void failIfModelFailed(unsigned seed, int stepNo)
    {
        if (model().failures.empty() && !HasFailure())
            return;
        std::string what, trail;
        for (const std::string &failure : model().failures)
            what += "  " + failure + "\n";
        for (const std::string &line : m_log)
            trail += line + "\n";
        FAIL() << "seed " << seed << ", step " << stepNo << ":\n"
               << what << "the steps:\n"
               << trail << "replay: ZV_REMEMBERED_PINS_SEEDS=" << seed
               << " ZV_REMEMBERED_PINS_STEPS=" << stepNo + 1;
    }

    // Runs a seed; the steps so far are printed with the first failure.
    void runSeed(unsigned seed, int steps)
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        m_browsers.clear();
        m_browsers.resize(kProcesses);
        m_held.assign(kProcesses, Command());
        m_log.clear();
        m_model = std::make_unique<PinsModel>(kTries, kProcesses, m_coverage);
        rmdir((folder_ + "/pcache.tmp").c_str());
        initialiseByTool(kUserPin);
        cache_->remove(serial());
        model().tokenPin = kUserPin;
        for (size_t b = 0; b < kProcesses; ++b) {
            ASSERT_NO_FATAL_FAILURE(start(b, false));
        }
        for (int i = 0; i < steps; ++i) {
            m_log.push_back("-- step " + std::to_string(i));
            ASSERT_NO_FATAL_FAILURE(step(random));
            model().check(cache_->load(serial()), userPinTriesLeft());
            ASSERT_NO_FATAL_FAILURE(failIfModelFailed(seed, i));
        }
        for (size_t b = 0; b < kProcesses; ++b)
            if (held(b)) {
                ASSERT_NO_FATAL_FAILURE(release(b));
            }
        if (!model().cacheWritable)
            cacheWritable(true);
        model().check(cache_->load(serial()), userPinTriesLeft());
        ASSERT_NO_FATAL_FAILURE(failIfModelFailed(seed, steps));
        ++m_seedsRun;
        m_stepsRun += steps;
    }

    std::vector<std::unique_ptr<Browser>> m_browsers;
    std::vector<Command> m_held;
    PinsCoverage m_coverage;  // of all seeds run
    std::unique_ptr<PinsModel> m_model;
    std::vector<std::string> m_log;
    int m_seedsRun = 0;
    long m_stepsRun = 0;
};

// Seeds "A-B" or "N" from the environment, or the fixed ones: two whose
// first 60 steps between them reach the states that every part of the rule
// needs to show a departure (picked from seeds 1-30 for that).
std::vector<unsigned> seeds()
{
    const char *text = std::getenv("ZV_REMEMBERED_PINS_SEEDS");
    if (text == nullptr || *text == '\0')
        return {3, 13};
    unsigned first = 0, last = 0;
    const int n = std::sscanf(text, "%u-%u", &first, &last);
    std::vector<unsigned> out;
    for (unsigned s = first; s <= (n == 2 ? last : first); ++s)
        out.push_back(s);
    return out;
}

int stepsPerSeed()
{
    const char *text = std::getenv("ZV_REMEMBERED_PINS_STEPS");
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 60;
}

TEST_F(RememberedPinsRandom, TheRuleHoldsForRandomStepsOfProcessesAndPrograms)
{
    for (const unsigned seed : seeds()) {
        runSeed(seed, stepsPerSeed());
        if (HasFatalFailure())
            return;
    }
    std::printf("remembered PINs: %d seeds, %ld steps; %s\n", m_seedsRun, m_stepsRun, m_coverage.text().c_str());
}

}  // namespace
