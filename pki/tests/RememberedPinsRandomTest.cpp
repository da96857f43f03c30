// A randomised check of the whole rule of remembered PINs across processes.
// Browser processes with pages (plug-in instances), and other programs'
// module calls, share one software token of three tries and one PIN cache;
// they take random steps from what a person and other programs do: log in
// with the right PIN or a wrong one, log out, save and remove the PIN,
// change and unblock it, format the token elsewhere with the same or a new
// PIN, initialise it without a user PIN, take it out and put it back, open
// a page or a browser process, and make any call.  Some steps are held
// inside a module call (the software token's stop control), so that
// processes overlap.  After every step the token, the cache and the pages
// are checked against a small model of what the person knows:
// - automatic logins spent at most one try since the last successful login,
//   and never locked the token;
// - a call with the person's right PINs succeeds (or gets the answer of
//   the state, such as 93 to a login of a page that is logged in);
// - the cache holds only a PIN the person saved and the token has not
//   refused, and still holds a saved PIN that the token never refused;
// - no page stays logged in through a remembered PIN that is not the
//   token's, and IS_PIN_CACHED answers what the cache holds.
//
// The short run here takes fixed seeds.  A longer one, e.g.:
//     ZV_REMEMBERED_PINS_SEEDS=1-50 ZV_REMEMBERED_PINS_STEPS=400
//         build/asan/pki/tests/pki_tests --gtest_filter='RememberedPinsRandom*'
// (one command line).
// A failure names its seed and step and prints the steps up to it; the
// seed alone replays the run (ZV_REMEMBERED_PINS_SEEDS=N).
#include "RememberedPinsFixture.h"

#include <poll.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace coretest;

namespace {

const int kTries = 3;
// The user PINs the person gives the token, and one never given.
const std::vector<std::string> kPins = {kUserPin, "22223333", "44445555"};
const char kWrongPin[] = "99990000";

// A browser process: a child that serves the test's commands, a line each,
// with the pages (plug-in instances) it holds, and answers a line each.
class Browser {
public:
    Browser(pid_t pid, int commands, int answers) : m_pid(pid), m_commands(commands), m_answers(answers) {}
    ~Browser()
    {
        if (m_pid > 0)
            pkitest::killAndReap(m_pid);
        close(m_commands);
        close(m_answers);
    }
    Browser(const Browser &) = delete;
    Browser &operator=(const Browser &) = delete;

    void send(const std::string &command) { EXPECT_TRUE(pkitest::writeAll(m_commands, command + "\n")); }

    // The answer to the last command, or "held" when the process stopped
    // inside a module call first (or "dead").
    std::string answer()
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < until) {
            const size_t end = m_buffer.find('\n');
            if (end != std::string::npos) {
                const std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            pollfd readable{m_answers, POLLIN, 0};
            if (poll(&readable, 1, 10) == 1) {
                char chunk[512];
                const ssize_t n = read(m_answers, chunk, sizeof chunk);
                if (n > 0) {
                    m_buffer.append(chunk, static_cast<size_t>(n));
                    continue;
                }
            }
            int status = 0;
            const pid_t done = waitpid(m_pid, &status, WNOHANG | WUNTRACED);
            if (done == m_pid && WIFSTOPPED(status))
                return "held";
            if (done == m_pid) {
                m_pid = -1;
                return "dead";
            }
        }
        return "no answer";
    }

    void resume() { kill(m_pid, SIGCONT); }

private:
    pid_t m_pid;
    int m_commands, m_answers;
    std::string m_buffer;
};

// What the person knows of one page.
struct PageModel {
    std::string mark;  // the PIN the page logged in with, "" for none
};

// What the person knows of one browser process.
struct BrowserModel {
    std::unique_ptr<Browser> process;
    std::vector<PageModel> pages;
    // A command the process was held in, applied once it answers.
    std::string heldCall;
    // The token's PIN changed (C_SetPIN elsewhere) since this process's
    // login began, which the change did not end: its pages may still be
    // logged in with the PIN before.
    bool loginPredatesChange = false;
    // The PIN cache may keep this process's device logged in for every
    // page: it held the token's PIN since the process's sessions last ended.
    bool cacheMayKeep = false;
};

class RememberedPinsRandom : public RememberedPinsThreeTriesTest {
protected:
    void TearDown() override
    {
        m_browsers.clear();
        RememberedPinsThreeTriesTest::TearDown();
    }

    // ---- browser processes -------------------------------------------------

    // The command loop of a browser process (in the child).
    int serve(int commands, int answers)
    {
        FILE *in = fdopen(commands, "r");
        restartRegistry();
        std::vector<std::unique_ptr<PalisorCore>> pages;
        pages.push_back(std::make_unique<PalisorCore>(&registry()));
        // Its devices made (they may have logged in with the cached PIN):
        // the process is there.
        if (!pkitest::writeAll(answers, "ready\n"))
            return 1;
        char line[512];
        while (in != nullptr && std::fgets(line, sizeof line, in) != nullptr) {
            std::istringstream words(line);
            std::string verb, op, x, y;
            words >> verb;
            std::string reply = "ok";
            if (verb == "page") {
                pages.push_back(std::make_unique<PalisorCore>(&registry()));
            } else if (verb == "close") {
                size_t page = 0;
                words >> page;
                if (page < pages.size())
                    pages.erase(pages.begin() + static_cast<long>(page));
            } else if (verb == "stop") {
                words >> x;
                reply = stopAtCalls_(x == "-" ? "" : x.c_str()) == CKR_OK ? "ok" : "stop refused";
            } else if (verb == "replug") {
                removeToken_(0);
                insertToken_(0);
                reply = answerOf([&] {
                    pages.front()->updateDevices();
                    return std::string("ok");
                });
            } else if (verb == "call") {
                size_t page = 0;
                words >> page >> op >> x >> y;
                reply = page < pages.size() ? call(*pages[page], op, x, y) : "no page";
            } else if (verb == "quit") {
                break;
            }
            if (!pkitest::writeAll(answers, reply + "\n"))
                return 1;
        }
        pages.clear();
        return 0;
    }

    std::string call(PalisorCore &page, const std::string &op, const std::string &x, const std::string &y)
    {
        const unsigned long id = 0;
        const auto done = [](const std::function<void()> &f) {
            return answerOf([&] {
                f();
                return std::string("ok");
            });
        };
        if (op == "login")
            return done([&] { page.login(id, x); });
        if (op == "logout")
            return done([&] { page.logout(id); });
        if (op == "save")
            return done([&] { page.savePin(id); });
        if (op == "remove")
            return answerOf([&] { return std::to_string(page.removePin(id)); });
        if (op == "change")
            return done([&] { page.changePin(id, x, y); });
        if (op == "unblock")
            return done([&] { page.unblockUserPin(id, x); });
        if (op == "initpin")
            return done([&] { page.initPin(id, x, y); });
        if (op == "format")
            return done([&] { page.formatToken(id, {{"adminPin", x}, {"newUserPin", y}}); });
        if (op == "keys")
            return answerOf([&] { return joined(page.enumerateKeys(id, "")); });
        if (op == "in")
            return answerOf([&] {
                return std::to_string(page.getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_IS_LOGGED_IN, bool>(id));
            });
        if (op == "cached")
            return answerOf([&] { return std::to_string(pins(page, id).isPinCached); });
        if (op == "label")
            return answerOf([&] { return page.getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_LABEL, std::string>(id); });
        if (op == "enum")
            return answerOf([&] { return std::to_string(page.enumerateDevices().size()); });
        return "unknown call";
    }

    void startBrowser(BrowserModel &browser)
    {
        int commands[2] = {-1, -1}, answers[2] = {-1, -1};
        ASSERT_EQ(pipe(commands), 0);
        ASSERT_EQ(pipe(answers), 0);
        const pid_t pid = pkitest::spawn([&] {
            close(commands[1]);
            close(answers[0]);
            return serve(commands[0], answers[1]);
        });
        close(commands[0]);
        close(answers[1]);
        browser.process = std::make_unique<Browser>(pid, commands[1], answers[0]);
        ASSERT_EQ(browser.process->answer(), "ready");
        browser.pages.assign(1, PageModel());
        browser.heldCall.clear();
        browser.loginPredatesChange = false;
        browser.cacheMayKeep = !m_tokenPin.empty() && cachedPin() == m_tokenPin;
    }

    // ---- the model ---------------------------------------------------------

    bool locked() { return !m_tokenPin.empty() && userPinTriesLeft() == 0; }

    // The cache holds the token's PIN now: it may keep every device logged
    // in from here on.
    void noteCache()
    {
        if (!m_tokenPin.empty() && cachedPin() == m_tokenPin)
            for (BrowserModel &browser : m_browsers)
                browser.cacheMayKeep = true;
    }

    // The token got new PINs and counters, and every process's session on it
    // ended (a format, an initialisation).
    void tokenStartedAgain(const std::string &pin)
    {
        m_tokenPin = pin;
        m_personWrong = 0;
        for (BrowserModel &browser : m_browsers) {
            browser.loginPredatesChange = false;
            browser.cacheMayKeep = false;
        }
        if (!m_saved.empty() && m_saved != pin)
            m_savedMayBeRefused = true;
        noteCache();
    }

    // The token got a new user PIN in process `by` (the person changed it,
    // or the administrator set it); other processes' logins stay.
    void newUserPin(size_t by, const std::string &pin)
    {
        m_tokenPin = pin;
        m_personWrong = 0;
        for (size_t i = 0; i < m_browsers.size(); ++i)
            if (i != by)
                m_browsers[i].loginPredatesChange = true;
        if (!m_saved.empty() && m_saved != pin)
            m_savedMayBeRefused = true;
    }

    // Checks a person's call's answer and applies it to the model.
    void applyCall(size_t b, const std::string &command, const std::string &answer)
    {
        BrowserModel &browser = m_browsers[b];
        std::istringstream words(command);
        std::string verb, op, x, y;
        size_t p = 0;
        words >> verb >> p >> op >> x >> y;
        PageModel *model = p < browser.pages.size() ? &browser.pages[p] : nullptr;
        const auto fail = [&](const std::string &what) {
            ADD_FAILURE() << what << ": " << command << " in browser " << b << " answered " << answer;
        };
        if (answer == "code 8" || answer == "code 9") {
            if (op == "login" || op == "change" || op == "unblock" || op == "initpin" || op == "format")
                fail("a person's own call answered for a remembered PIN");
            if (model != nullptr)
                model->mark.clear();
            return;
        }
        if (op == "login") {
            if (answer == "ok") {
                if (x == kWrongPin)
                    fail("a wrong PIN logged in");
                if (model != nullptr)
                    model->mark = x;
                m_personWrong = 0;
            } else if (answer == "code 17") {
                if (x == m_tokenPin)
                    fail("the right PIN was refused");
                ++m_personWrong;
            } else if (answer == "code 93") {
            } else if (answer == "code 18") {
                if (!locked())
                    fail("a login to a token that is not locked was refused as locked");
            } else if (!m_tokenPin.empty()) {
                fail("unexpected answer to a login");
            }
        } else if (op == "change") {
            if (answer == "ok") {
                // The cache follows where it held the old PIN; the pages of
                // this process that logged in with it follow too, and so does
                // the page that made the change, where the person typed it.
                if (m_saved == x)
                    m_saved = y;
                newUserPin(b, y);
                for (PageModel &other : browser.pages)
                    if (other.mark == x)
                        other.mark = y;
                if (model != nullptr && !model->mark.empty())
                    model->mark = y;
                noteCache();
            } else if (answer == "code 17") {
                if (x == m_tokenPin)
                    fail("the right PIN was refused");
                ++m_personWrong;
            } else if (!(answer == "code 18" && locked()) && !(m_tokenPin.empty() && x != m_tokenPin)) {
                fail("unexpected answer to a change of the PIN");
            }
        } else if (op == "unblock") {
            if (answer == "ok")
                m_personWrong = 0;
            else if (answer != "code 93" && !m_tokenPin.empty())
                fail("unexpected answer to an unblock");
        } else if (op == "initpin") {
            if (answer == "ok")
                newUserPin(b, y);
            else if (answer != "code 93") {
                fail("unexpected answer to a change of the PIN by the administrator");
            }
        } else if (op == "format") {
            if (answer != "ok")
                fail("unexpected answer to a format");
            tokenStartedAgain(y);
            for (PageModel &other : browser.pages)
                other.mark.clear();
        } else if (op == "logout") {
            if (answer == "ok" && model != nullptr)
                model->mark.clear();
        } else if (op == "save") {
            if (answer == "ok") {
                m_saved = cachedPin();
                m_savedMayBeRefused = m_saved != m_tokenPin;
                if (m_saved.empty())
                    fail("a saved PIN is not in the cache");
                noteCache();
            }
        } else if (op == "remove") {
            if (answer == "1" && model != nullptr)
                model->mark.clear();
            if (answer == "1" || answer == "0") {
                m_saved.clear();
                m_savedMayBeRefused = false;
            }
        } else if (op == "cached") {
            if ((answer == "1" || answer == "0") && (answer == "1") != pinCached())
                fail("IS_PIN_CACHED is not what the cache holds");
        } else if (op == "in") {
            // A page whose own login is not with the token's PIN, in a
            // process whose sessions ended since the token got it, can be
            // logged in only through another page's login.
            if (answer == "1" && model != nullptr && !model->mark.empty() && model->mark != m_tokenPin &&
                !browser.loginPredatesChange && !browser.cacheMayKeep)
                fail("a page is logged in through a remembered PIN that is not the token's");
        }
    }

    // ---- the checks after every step ----------------------------------------

    void checkInvariants()
    {
        const std::string cached = cachedPin();
        if (!cached.empty() && cached != m_saved)
            ADD_FAILURE() << "the cache holds " << cached << ", which the person did not save (saved: '" << m_saved
                          << "')";
        if (!m_saved.empty() && !m_savedMayBeRefused && cached != m_saved)
            ADD_FAILURE() << "the saved PIN " << m_saved << " left the cache, though the token never refused it";
        if (m_tokenPin.empty())
            return;
        const unsigned long left = userPinTriesLeft();
        const unsigned long spent = kTries - std::min<unsigned long>(left, kTries);
        if (spent > m_personWrong + 1)
            ADD_FAILURE() << "automatic logins spent " << spent - m_personWrong << " tries since the last login";
        if (left == 0 && m_personWrong + 1 < static_cast<unsigned long>(kTries))
            ADD_FAILURE() << "automatic logins locked the token";
    }

    // ---- steps ---------------------------------------------------------------

    std::string otherPin(std::mt19937 &random)
    {
        std::string pin;
        do
            pin = kPins[random() % kPins.size()];
        while (pin == m_tokenPin);
        return pin;
    }

    // A random call of a page: a person's own call or any other.
    std::string randomCall(std::mt19937 &random, size_t page)
    {
        const std::string p = std::to_string(page);
        const std::string right = m_tokenPin.empty() ? kPins[0] : m_tokenPin;
        switch (random() % 14) {
        case 0:
        case 1: return "call " + p + " login " + right;
        case 2: return "call " + p + " login " + kWrongPin;
        case 3: return "call " + p + " logout";
        case 4: return "call " + p + " save";
        case 5: return "call " + p + " remove";
        case 6: return "call " + p + " change " + right + " " + otherPin(random);
        case 7: return "call " + p + " change " + kWrongPin + " " + otherPin(random);
        case 8: return "call " + p + " unblock " + kSoPin;
        case 9: return "call " + p + " initpin " + kSoPin + " " + otherPin(random);
        case 10: return "call " + p + " keys";
        case 11: return "call " + p + " cached";
        case 12: return "call " + p + " in";
        default: return "call " + p + " enum";
        }
    }

    // Sends a command to a browser (held inside the given module call, if
    // one is given and the command reaches it), and applies its answer.
    void run(size_t b, const std::string &command, const char *holdAt = nullptr)
    {
        BrowserModel &browser = m_browsers[b];
        if (holdAt != nullptr) {
            browser.process->send(std::string("stop ") + holdAt);
            ASSERT_EQ(browser.process->answer(), "ok");
        }
        log(b, command + (holdAt != nullptr ? std::string(" (held at ") + holdAt + ")" : ""));
        browser.process->send(command);
        const std::string answer = browser.process->answer();
        if (answer == "held") {
            browser.heldCall = command;
            return;
        }
        finish(b, command, answer);
        if (holdAt != nullptr) {
            browser.process->send("stop -");
            ASSERT_EQ(browser.process->answer(), "ok");
        }
    }

    void finish(size_t b, const std::string &command, const std::string &answer)
    {
        log(b, "  -> " + answer);
        ASSERT_NE(answer, "dead");
        ASSERT_NE(answer, "no answer");
        if (command.rfind("call ", 0) == 0)
            applyCall(b, command, answer);
        else if (command == "replug") {
            m_browsers[b].loginPredatesChange = false;
            m_browsers[b].cacheMayKeep = !m_tokenPin.empty() && cachedPin() == m_tokenPin;
        }
    }

    void release(size_t b)
    {
        BrowserModel &browser = m_browsers[b];
        log(b, "resumed");
        browser.process->resume();
        const std::string answer = browser.process->answer();
        ASSERT_NE(answer, "held");
        const std::string command = browser.heldCall;
        browser.heldCall.clear();
        finish(b, command, answer);
        browser.process->send("stop -");
        ASSERT_EQ(browser.process->answer(), "ok");
    }

    void log(size_t b, const std::string &what)
    {
        m_log.push_back("browser " + std::to_string(b) + ": " + what);
    }

    // One random step.
    void step(std::mt19937 &random)
    {
        std::vector<size_t> free, held;
        for (size_t i = 0; i < m_browsers.size(); ++i)
            (m_browsers[i].heldCall.empty() ? free : held).push_back(i);
        const unsigned roll = random() % 100;
        if (!held.empty() && (roll < 25 || free.empty())) {
            release(held[random() % held.size()]);
            return;
        }
        const size_t b = free[random() % free.size()];
        BrowserModel &browser = m_browsers[b];
        const size_t page = random() % browser.pages.size();
        if (roll < 55) {
            run(b, randomCall(random, page));
        } else if (roll < 65 && held.size() < 2) {
            // A call that may log the token in on its own, held inside a
            // module call: inside the automatic login (reading the flags,
            // presenting the PIN) or around it.  (A person's own call is not
            // held: where inside it the token takes its PINs is its own
            // business.)
            static const char *const kStops[] = {"C_Login", "C_GetTokenInfo", "C_OpenSession", "C_FindObjectsInit"};
            static const char *const kCalls[] = {"keys", "in", "cached", "label", "enum"};
            run(b, "call " + std::to_string(page) + " " + kCalls[random() % 5], kStops[random() % 4]);
        } else if (roll < 70) {
            // A format elsewhere: another browser's page, the same or a new PIN.
            const std::string pin = random() % 3 == 0 && !m_tokenPin.empty() ? m_tokenPin : otherPin(random);
            run(b, "call " + std::to_string(page) + " format " + kSoPin + " " + pin);
        } else if (roll < 76) {
            // Another program: a wrong or the right login, or an
            // initialisation with the same or a new user PIN, or none.
            switch (random() % 4) {
            case 0: {
                const std::string pin =
                    random() % 2 == 0 || m_tokenPin.empty() ? std::string(kWrongPin) : m_tokenPin;
                log(b, "another program logs in with " + pin);
                const CK_RV rv = otherProgramLogsIn(pin);
                if (rv == CKR_PIN_INCORRECT)
                    ++m_personWrong;
                else if (rv == CKR_OK)
                    m_personWrong = 0;
                break;
            }
            case 1:
            case 2: {
                const std::string pin = random() % 2 == 0 && !m_tokenPin.empty() ? m_tokenPin : otherPin(random);
                log(b, "another program initialises the token with " + pin);
                initialiseByTool(pin);
                tokenStartedAgain(pin);
                break;
            }
            default:
                log(b, "another program initialises the token without a user PIN");
                initialiseWithoutUserPin("No user PIN");
                tokenStartedAgain("");
                break;
            }
        } else if (roll < 80) {
            // The token taken out and put back: every browser sees it.
            for (size_t i : free)
                run(i, "replug");
        } else if (roll < 86 && browser.pages.size() < 3) {
            run(b, "page");
            browser.pages.emplace_back();
        } else if (roll < 89 && browser.pages.size() > 1) {
            run(b, "close " + std::to_string(page));
            browser.pages.erase(browser.pages.begin() + static_cast<long>(page));
        } else if (roll < 93) {
            log(b, "a new browser process");
            browser.process.reset();
            startBrowser(browser);
        } else {
            // Every page of a browser asks whether it is logged in, and one
            // whether its PIN is cached.
            for (size_t i = 0; i < browser.pages.size(); ++i)
                run(b, "call " + std::to_string(i) + " in");
            run(b, "call " + std::to_string(page) + " cached");
        }
    }

    // Runs a seed; the steps so far are printed with the first failure.
    void runSeed(unsigned seed, int steps)
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        initialiseByTool(kUserPin);
        cache_->remove(serial());
        m_tokenPin = kUserPin;
        m_personWrong = 0;
        m_saved.clear();
        m_savedMayBeRefused = false;
        m_log.clear();
        m_browsers.clear();
        m_browsers.resize(3);
        for (BrowserModel &browser : m_browsers)
            ASSERT_NO_FATAL_FAILURE(startBrowser(browser));
        for (int i = 0; i < steps; ++i) {
            m_log.push_back("-- step " + std::to_string(i));
            step(random);
            checkInvariants();
            if (HasFailure()) {
                std::string trail;
                for (const std::string &line : m_log)
                    trail += line + "\n";
                FAIL() << "seed " << seed << ", step " << i << "; the steps:\n" << trail;
            }
        }
        for (size_t b = 0; b < m_browsers.size(); ++b)
            if (!m_browsers[b].heldCall.empty())
                release(b);
        checkInvariants();
        ++m_seedsRun;
        m_stepsRun += steps;
    }

    std::vector<BrowserModel> m_browsers;
    std::string m_tokenPin;
    unsigned long m_personWrong = 0;
    std::string m_saved;
    bool m_savedMayBeRefused = false;
    std::vector<std::string> m_log;
    int m_seedsRun = 0;
    long m_stepsRun = 0;
};

// Seeds "A-B" or "N" from the environment, or the fixed ones.
std::vector<unsigned> seeds()
{
    const char *text = std::getenv("ZV_REMEMBERED_PINS_SEEDS");
    if (text == nullptr || *text == '\0')
        return {1, 2};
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
    std::printf("remembered PINs: %d seeds, %ld steps\n", m_seedsRun, m_stepsRun);
}

}  // namespace
