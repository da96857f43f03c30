// Browser processes for the randomised check of remembered PINs: each is a
// child that holds pages (plug-in instances) on one registry and serves the
// test's commands, a line each.  With every answer it tells what the test
// cannot see from outside: the results of the C_Login calls the command
// made, in order, and whether the process was logged in to the token before
// and after it (read through a session of its own, outside the command).
// A command can be held inside its first C_Login (the software token's stop
// control), as can the making of the devices when the process starts.
#ifndef PKI_TESTS_REMEMBERED_PINS_BROWSERS_H
#define PKI_TESTS_REMEMBERED_PINS_BROWSERS_H

#include "RememberedPinsFixture.h"

#include <poll.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace coretest {

// What one command of a browser process did.
struct Reply {
    std::string answer;          // as a page sees it ("ok", "1", "code 8", ...)
    std::vector<CK_RV> logins;   // its C_Login calls' results, in order
    int loggedInBefore = -1;     // the process's login to the token (1, 0; -1 not read)
    int loggedInAfter = -1;

    // "held" (stopped inside the module call it was held at), "dead" or
    // "no answer" instead of an answer.
    bool held() const { return answer == "held"; }
    bool lost() const { return answer == "dead" || answer == "no answer"; }
    bool presentedNothing() const { return logins.empty(); }

    // The line a browser process writes: answer, logins and login state,
    // separated by tabs.
    std::string line() const
    {
        std::ostringstream out;
        out << answer << '\t';
        for (size_t i = 0; i < logins.size(); ++i)
            out << (i > 0 ? "," : "") << std::hex << logins[i];
        out << '\t' << loggedInBefore << '\t' << loggedInAfter;
        return out.str();
    }
    static Reply parse(const std::string &line)
    {
        Reply reply;
        std::istringstream in(line);
        std::string logins, before, after;
        std::getline(in, reply.answer, '\t');
        std::getline(in, logins, '\t');
        std::getline(in, before, '\t');
        std::getline(in, after, '\t');
        std::istringstream each(logins);
        std::string rv;
        while (std::getline(each, rv, ','))
            if (!rv.empty())
                reply.logins.push_back(static_cast<CK_RV>(std::stoul(rv, nullptr, 16)));
        reply.loggedInBefore = before.empty() ? -1 : std::stoi(before);
        reply.loggedInAfter = after.empty() ? -1 : std::stoi(after);
        return reply;
    }
    // A status line of the test's own ("held", "dead", ...).
    static Reply status(const std::string &text)
    {
        Reply reply;
        reply.answer = text;
        return reply;
    }
};

// The test's end of a browser process.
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

    // The reply to the last command (or to the start), or "held" when the
    // process stopped inside a module call first.
    Reply reply()
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < until) {
            const size_t end = m_buffer.find('\n');
            if (end != std::string::npos) {
                const std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return Reply::parse(line);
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
                return Reply::status("held");
            if (done == m_pid) {
                m_pid = -1;
                return Reply::status("dead");
            }
        }
        return Reply::status("no answer");
    }

    void resume() { kill(m_pid, SIGCONT); }

private:
    pid_t m_pid;
    int m_commands, m_answers;
    std::string m_buffer;
};

// Browser processes on the token of RememberedPinsThreeTriesTest and its PIN
// cache file.  Commands:
//   page                     a new page
//   close P                  page P goes
//   replug STOP              the token taken out and put back (this
//                            process's view), and the devices updated
//   call P OP X Y STOP       page P's call OP with arguments X, Y ("-" for
//                            none), held at the module call STOP ("-": not
//                            held); OP is one of login, logout, save,
//                            remove, change, unblock, initpin, format, keys,
//                            in (IS_LOGGED_IN), cached (IS_PIN_CACHED),
//                            label, enum (enumerateDevices)
class RememberedPinsBrowsersTest : public RememberedPinsThreeTriesTest {
protected:
    // Starts a browser process; with `hold` its start is held at that
    // module call (making its devices may log in with the cached PIN).
    // The reply is the start's, or "held".
    std::unique_ptr<Browser> startBrowser(Reply &start, const char *hold = nullptr)
    {
        int commands[2] = {-1, -1}, answers[2] = {-1, -1};
        EXPECT_EQ(pipe(commands), 0);
        EXPECT_EQ(pipe(answers), 0);
        const pid_t pid = pkitest::spawn([&] {
            // A group of its own, whose parent (the test) is outside it: the
            // kernel continues a stopped member of a group left without
            // one (SIGHUP, SIGCONT), as when the shell that started a long
            // run in the background exits, which would end a hold early.
            setpgid(0, 0);
            close(commands[1]);
            close(answers[0]);
            return serve(commands[0], answers[1], hold);
        });
        close(commands[0]);
        close(answers[1]);
        std::unique_ptr<Browser> browser = std::make_unique<Browser>(pid, commands[1], answers[0]);
        start = browser->reply();
        return browser;
    }

private:
    // The command loop of a browser process (in the child).
    int serve(int commands, int answers, const char *hold)
    {
        FILE *in = fdopen(commands, "r");
        std::vector<std::unique_ptr<PalisorCore>> pages;
        Reply start;
        start.answer = "ready";
        start.logins = observed([&] {
            restartRegistry();
            pages.push_back(std::make_unique<PalisorCore>(&registry()));
            return std::string();
        }, hold, start);
        if (!pkitest::writeAll(answers, start.line() + "\n"))
            return 1;
        char line[512];
        while (in != nullptr && std::fgets(line, sizeof line, in) != nullptr) {
            std::istringstream words(line);
            std::string verb, op, x, y, stop;
            size_t page = 0;
            words >> verb;
            Reply reply;
            reply.answer = "ok";
            if (verb == "page") {
                pages.push_back(std::make_unique<PalisorCore>(&registry()));
            } else if (verb == "close") {
                words >> page;
                if (page < pages.size())
                    pages.erase(pages.begin() + static_cast<long>(page));
            } else if (verb == "replug") {
                words >> stop;
                reply.logins = observed([&] {
                    removeToken_(0);
                    insertToken_(0);
                    return answerOf([&] {
                        pages.front()->updateDevices();
                        return std::string("ok");
                    });
                }, stop == "-" || stop.empty() ? nullptr : stop.c_str(), reply);
            } else if (verb == "call") {
                words >> page >> op >> x >> y >> stop;
                if (page >= pages.size()) {
                    reply.answer = "no page";
                } else {
                    reply.logins = observed([&] { return call(*pages[page], op, x, y); },
                                            stop == "-" ? nullptr : stop.c_str(), reply);
                }
            } else if (verb == "quit") {
                break;
            }
            if (!pkitest::writeAll(answers, reply.line() + "\n"))
                return 1;
        }
        pages.clear();
        return 0;
    }

    // Runs body (held at `hold`, if given) with the call record cleared
    // before it: its answer goes to reply, with the login state around it;
    // the results of its C_Login calls are returned.
    template <typename Body>
    std::vector<CK_RV> observed(const Body &body, const char *hold, Reply &reply)
    {
        reply.loggedInBefore = loggedInHere();
        clearCalls_();
        if (hold != nullptr && stopAtCalls_(hold) != CKR_OK) {
            reply.answer = "stop refused";
            return {};
        }
        const std::string answer = body();
        stopAtCalls_("");
        if (!answer.empty())
            reply.answer = answer;
        std::vector<CK_RV> logins;
        for (const zvst_call &c : calls("C_Login"))
            logins.push_back(c.rv);
        reply.loggedInAfter = loggedInHere();
        return logins;
    }

    // Whether this process is logged in to the token as its user, through a
    // session of its own (the module keeps one login per process and token).
    int loggedInHere()
    {
        CK_C_GetFunctionList get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module_, "C_GetFunctionList"));
        CK_FUNCTION_LIST_PTR f = nullptr;
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        if (get == nullptr || get(&f) != CKR_OK ||
            f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
            return 0;
        CK_SESSION_INFO info;
        const bool user = f->C_GetSessionInfo(session, &info) == CKR_OK &&
                          (info.state == CKS_RW_USER_FUNCTIONS || info.state == CKS_RO_USER_FUNCTIONS);
        f->C_CloseSession(session);
        return user ? 1 : 0;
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
};

}  // namespace coretest

#endif
