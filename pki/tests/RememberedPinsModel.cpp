// The model of RememberedPinsModel.h: how each command of a browser process
// goes, as the rule of remembered PINs makes it.
#include "RememberedPinsModel.h"

#include <algorithm>
#include <cstdio>

namespace coretest {

// ---- coverage ----------------------------------------------------------------

std::string PinsCoverage::text() const
{
    // Formats every counter into one line in a fixed 1024-byte buffer; snprintf cuts longer text
    // short rather than overrunning, so a very long report loses its tail.
    char out[1024];
    std::snprintf(out, sizeof out,
                  "checks %ld (cache not empty at %ld); stops inside C_Login %ld (at a process's start %ld); "
                  "automatic logins: taken %ld, refused %ld, held back by the flags %ld, refused otherwise %ld; "
                  "saves %ld (refused %ld); IS_PIN_CACHED true %ld of %ld; answers 101 %ld; logins carried "
                  "over a re-enumeration %ld; cache-kept logins from the cache %ld, kept through a PIN change "
                  "elsewhere %ld; formats over a saved PIN %ld; superseded marks ended %ld; automatic tries "
                  "that took the last try after the person's tries in their window %ld",
                  checks, checksWithCache, heldInLogin, heldStarts, automaticOk, automaticRefused,
                  automaticHeldBack, otherRefusals, savesOk, savesRefused, cachedTrue, cachedAnswers, answers101,
                  carriedLogins, keptLoginsFromCache, keptThroughChangeElsewhere, formatsOverSavedPin,
                  supersededMarks, lastTryInsideWindow);
    // The char array converts implicitly to the returned std::string, up to its terminating zero.
    return out;
}

// ---- one command ---------------------------------------------------------------

class PinsModel::Walk {
public:
    // A Walk lives for one command of process b: p is that process's model inside m, and reply is
    // only read; typed marks a person's own call, which never presents a remembered PIN, and
    // wasHeld marks a command held inside C_Login.
    Walk(PinsModel &m, size_t b, size_t page, const Reply &reply, bool typed, bool wasHeld)
        : m(m), b(b), page(page), p(m.m_processes[b]), reply(reply), typed(typed), wasHeld(wasHeld)
    {
    }

    // Makes the device anew, with the box handed over from the one
    // before (-1: none): it logs in with the cache's PIN if it can.
    void make(int handedOver)
    {
        // The handed-over box becomes the device's; view starts logged out, and kept is cleared
        // below when the cache has no entry to present.
        p.device = handedOver;
        p.kept = true;
        p.view = false;
        // For the first presentation of a held start this is the cache as it was at the hold,
        // otherwise the cache as the model holds it now.
        const boost::optional<std::string> entry = cacheNow();
        if (!entry) {
            p.kept = false;
            return;
        }
        // Ok logs the device in; CantLock and Nothing leave the keeping as it is, so a later
        // lookup presents again; every other outcome forgets the process's device state.
        switch (present(*entry, true)) {
        case Presented::Ok:
            p.view = true;
            break;
        case Presented::CantLock:
        case Presented::Nothing:
            break;  // kept: the next lookup tries again
        default:
            forget(p);
            break;
        }
    }

    // A page's call.
    void call(const std::string &op, const std::string &x, const std::string &y)
    {
        // enumerateDevices makes no session call on the device, so it takes no part in the retry
        // loop.
        if (op == "enum") {
            enumerate();
            return;
        }
        // The call catches up with an ended session once (withDevice).
        for (int attempt = 0; attempt < 2 && !done; ++attempt) {
            if (lookup() && !retry)
                work(op, x, y);
            if (!retry)
                break;
            if (attempt == 1)
                stopped = true;  // the second ending is answered as it is
            renew();
        }
        // expected is "" for a call that answers with any success, such as label.
        finish(expected);
    }

    // Compares the reply with the answer the rule gives ("" any success,
    // not a code) and what was left of its C_Login calls.
    void finish(const std::string &answer)
    {
        // Counted before the stopped check, so answers of unchecked calls count too.
        if (reply.answer == "code 101")
            ++m.coverage.answers101;
        // Stopped walks have no answer the rule can give, so neither the answer nor leftover
        // logins are checked.
        if (stopped)
            return;
        // next counts the C_Login results the model used; any left over were presentations the
        // rule does not make.
        if (next < reply.logins.size()) {
            m.fail("a PIN was presented where the rule presents none" +
                   (whyNone.empty() ? std::string() : ": " + whyNone) + " (" +
                   std::to_string(reply.logins.size() - next) + " C_Login calls more than the rule makes; " +
                   context() + ")");
            return;
        }
        // rfind with position 0 tests only for the "code " prefix, so "1", "ok" and labels all
        // count as success.
        const bool success = reply.answer.rfind("code ", 0) != 0;
        if (answer.empty() ? !success : reply.answer != answer)
            m.fail("the page answered " + reply.answer + " where the rule answers " +
                   (answer.empty() ? std::string("success") : answer) + " (" + context() + ")");
    }

private:
    enum class Presented { Ok, CantLock, HeldBack, Refused, RefusedOther, Failed, Nothing };

    // Describes the process, page, login mark, keeping, token PIN and cache for failure messages.
    std::string context() const
    {
        std::string text = "process " + std::to_string(b) + ", page " + std::to_string(page) + ": ";
        text += m.marked(b, page) ? "logged in with " + m.markValue(b, page) : "no login of its own";
        text += p.kept ? ", kept by the cache" : "";
        text += ", token PIN " + (m.tokenPin.empty() ? std::string("none") : m.tokenPin);
        text += ", cache " + (m.cache ? *m.cache : std::string("empty"));
        return text;
    }

    void mismatch(const std::string &what)
    {
        m.fail(what + " (" + context() + ")");
        // Setting both ends the walk: the loop in call stops and finish checks nothing more.
        stopped = done = true;
    }

    // Only the first presentation of a held command uses the state heldInLogin saved; later ones
    // see the model as it is now.
    bool firstPresentation() const { return wasHeld && presentations == 0; }
    boost::optional<std::string> cacheNow() { return firstPresentation() ? p.cacheAtHold : m.entryFor(p); }

    // The next C_Login of the reply, or none left.
    bool take(CK_RV &rv)
    {
        // Results are taken strictly in order, one per modelled C_Login.
        if (next >= reply.logins.size())
            return false;
        rv = reply.logins[next++];
        return true;
    }

    // An automatic login presents pin under the login lock (RememberedPin::present).
    Presented present(const std::string &pin, bool fromCache)
    {
        // The first presentation of a held call read the flags (and took
        // the lock) when it was held.
        const bool first = firstPresentation();
        ++presentations;
        // The held first presentation already holds the lock, so only later presentations can find
        // another process inside its automatic login.
        if (!first && m.lockHeldBesides(b)) {
            whyNone = "another process is inside its automatic login (it holds the login lock)";
            return Presented::CantLock;
        }
        // Flags and the person's wrong count are read as they were at the hold for the first
        // presentation, since the process read them then.
        const bool allowed = first ? p.flagsAllowedAtHold : m.flagsAllow();
        const unsigned long personWrongBefore = first ? p.personWrongAtHold : m.personWrong;
        if (!allowed) {
            ++m.coverage.automaticHeldBack;
            p.kept = false;
            whyNone = m.tokenPin.empty() ? "the token has no user PIN" : "a try failed since the last successful login";
            return Presented::HeldBack;
        }
        CK_RV rv = CKR_OK;
        if (!take(rv)) {
            mismatch("an automatic login presented nothing where the flags allow it and " +
                     std::string(fromCache ? "the cache holds " : "the device holds ") + pin);
            return Presented::Nothing;
        }
        // A format that ended this process's sessions while it was held shows up at this
        // presentation as a session gone.
        if (first && p.endedWhileHeld) {
            p.sessionGone = true;
            p.endedWhileHeld = false;
        }
        p.hasSession = true;
        // On an ended session the only answers the token can give are the session errors.
        if (p.sessionGone && rv != CKR_SESSION_HANDLE_INVALID && rv != CKR_SESSION_CLOSED) {
            mismatch("an automatic login on a session that a format ended was answered " + hex(rv));
            return Presented::Nothing;
        }
        switch (rv) {
        case CKR_OK:
        case CKR_USER_ALREADY_LOGGED_IN:
            // CKR_USER_ALREADY_LOGGED_IN is taken without checking the PIN, as the token did not
            // weigh it.
            if (rv == CKR_OK && pin != m.tokenPin) {
                mismatch("the token took an automatic login where the rule presents " + pin +
                         ", which is not its PIN (another PIN was presented)");
                return Presented::Nothing;
            }
            ++m.coverage.automaticOk;
            // A successful login resets both failed-try counters.
            if (rv == CKR_OK)
                m.personWrong = m.automaticWrong = 0;
            if (fromCache) {
                // The device's box is reused when it already holds this PIN; otherwise a new box
                // holds it.
                if (p.device < 0 || p.boxes[p.device].value != pin)
                    p.device = newBox(p, pin);
                p.kept = true;
                ++m.coverage.keptLoginsFromCache;
            }
            return Presented::Ok;
        case CKR_PIN_INCORRECT:
            // The token cannot refuse its own PIN, so some other PIN must have been presented.
            if (pin == m.tokenPin) {
                mismatch("the token refused an automatic login where the rule presents its PIN " + pin +
                         " (another PIN was presented)");
                return Presented::Nothing;
            }
            ++m.coverage.automaticRefused;
            ++m.automaticWrong;
            // The rule allows automatic logins one wrong try between successful logins.
            if (m.automaticWrong > 1)
                m.fail("automatic logins spent " + std::to_string(m.automaticWrong) +
                       " tries between two successful logins");
            // Example with 3 tries: the person had 1 wrong try at the hold, made another after,
            // and the automatic try makes 3; the person's rise from 1 to 2 means the flags were
            // read before it, so this is coverage, not a fault.
            if (m.personWrong + m.automaticWrong >= m.m_tries) {
                if (m.personWrong > personWrongBefore)
                    ++m.coverage.lastTryInsideWindow;  // the person's tries came after its flags
                else
                    m.fail("an automatic login took the token's last try");
            }
            p.kept = false;
            // The cache entry goes only if it still holds the refused PIN.
            m.changeCache(p, {EntryChange::Kind::RemoveIfHolds, pin, ""});
            return Presented::Refused;
        case CKR_PIN_LOCKED:
        case CKR_USER_PIN_NOT_INITIALIZED:
        case CKR_PIN_EXPIRED:
        case CKR_PIN_INVALID:
        case CKR_PIN_LEN_RANGE:
            ++m.coverage.otherRefusals;
            p.kept = false;
            // Kept so updateState can answer code 18 for a locked PIN and leave other refusals
            // unchecked.
            refusal = rv;
            return Presented::RefusedOther;
        // The session ended under the login; updateState turns Failed into a retry.
        case CKR_SESSION_HANDLE_INVALID:
        case CKR_SESSION_CLOSED:
            p.kept = false;
            return Presented::Failed;
        default:
            mismatch("an automatic login was answered " + hex(rv));
            return Presented::Nothing;
        }
    }

    // RememberedPin::logIn: the cache's PIN while the cache keeps the
    // device, else the device's own for a page with a login mark.
    Presented logIn(bool markedPage)
    {
        // A device kept by the cache presents the cache's PIN; a cache found empty ends the
        // keeping and falls back to the device's own PIN.
        if (p.kept) {
            const boost::optional<std::string> entry = cacheNow();
            if (entry)
                return present(*entry, true);
            p.kept = false;
        }
        // Only a page with its own login mark, on a device box still live, presents the device's
        // PIN.
        if (!markedPage || !live(p, p.device)) {
            whyNone = "the device has no PIN to present for the page";
            return Presented::Nothing;
        }
        return present(p.boxes[p.device].value, false);
    }

    // deviceById and the login rule's first part; false when the call
    // has answered (expected holds the answer).
    bool lookup()
    {
        // Cleared on each attempt so the second attempt starts afresh.
        retry = false;
        int &mark = p.marks[page];
        // A mark whose box is no longer live was forgotten and counts as no login.
        if (mark >= 0 && !live(p, mark))
            mark = -1;  // forgotten
        if (!updateState(mark >= 0))
            return false;
        if (retry)
            return true;
        // A mark superseded by a newer login is dropped: an automatic call answers code 8, a
        // person's call goes on as if the page had no login.
        if (mark >= 0 && m.superseded(p, mark)) {
            ++m.coverage.supersededMarks;
            mark = -1;
            if (!typed) {
                expected = "code 8";
                return false;
            }
            updateState(false);
        }
        return true;
    }

    // Pkcs11Device::updateState; false when the call answered.
    bool updateState(bool loggedIn)
    {
        // A person's own call reads the cache again where it relies on
        // it.
        if (typed && p.kept)
            m.readCache(p);
        // The reason recorded for presenting nothing follows this order: typed call, token logged
        // in, page relying on nothing.
        if (typed)
            whyNone = "a person's own call presents no remembered PIN";
        else if (p.view)
            whyNone = "the token is logged in";
        else if (!(loggedIn || p.kept))
            whyNone = "the page relies on no login (its own or the cache's)";
        if (p.view) {
            // Logged in but no longer relied on by the page or the cache: the device logs out,
            // which fails on an ended session and so retries instead.
            if (!loggedIn && !p.kept) {
                if (p.sessionGone) {
                    retry = true;  // the logout fails on the ended session
                    return true;
                }
                p.view = false;
                forgetIfUnused(p);
                if (!typed)
                    whyNone = "the page relies on no login (its own or the cache's)";
            }
            return true;
        }
        // Person's calls and pages relying on no login present nothing and go on to the call
        // itself.
        if (typed || !(loggedIn || p.kept))
            return true;
        // Outcomes map to answers: CantLock 101, held back or refused 8 with the mark dropped, a
        // locked PIN 18, other refusals unchecked, an ended session a retry.
        const Presented presented = logIn(loggedIn);
        switch (presented) {
        case Presented::Ok:
            p.view = true;
            return true;
        case Presented::Nothing:
            // Nothing goes on unless a mismatch has ended the walk.
            return !done;
        case Presented::CantLock:
            expected = "code 101";
            return false;
        case Presented::HeldBack:
        case Presented::Refused:
            p.marks[page] = -1;
            expected = "code 8";
            return false;
        case Presented::RefusedOther:
            p.marks[page] = -1;
            expected = refusal == CKR_PIN_LOCKED ? "code 18" : "";
            if (expected.empty())
                stopped = true;  // some code of the token's
            return false;
        case Presented::Failed:
            retry = true;
            return true;
        }
        return true;
    }

    // The catch-up after an ended session: a new session, not logged in.
    void renew()
    {
        p.hasSession = true;
        p.view = false;
        p.sessionGone = false;
        retry = false;
    }

    // The device's login as the call's check of it finds it; false when
    // it found an ended session (the call catches up and runs again).
    bool sessionHolds()
    {
        // A logged-in view on an ended session is found by the call's check and retried.
        if (p.view && p.sessionGone) {
            retry = true;
            return false;
        }
        return true;
    }

    // A person's own login with the token's answer.
    bool personLogin(const std::string &pin, CK_RV &rv)
    {
        // Every person's login must reach one C_Login of the reply.
        if (!take(rv)) {
            mismatch("a person's login reached no C_Login");
            return false;
        }
        p.hasSession = true;
        // Session errors are not tries at the PIN, so they retry rather than count.
        if (rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED) {
            retry = true;
            return false;
        }
        // The token's answer is recorded against the person's tries before the checks.
        m.personTry(rv);
        if (rv == CKR_PIN_INCORRECT && pin == m.tokenPin)
            mismatch("the token refused the right PIN " + pin);
        if (rv == CKR_OK && pin != m.tokenPin)
            mismatch("the token took the wrong PIN " + pin);
        // Already logged in counts as success, like CKR_OK.
        return rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN;
    }

    // The answer to the token's refusal of a person's PIN.
    void expectRefusal(CK_RV rv)
    {
        // A retry or an ended walk sets no answer.
        if (retry || done)
            return;
        // Wrong PIN answers code 17, a locked one code 18; any other answer is left unchecked.
        if (rv == CKR_PIN_INCORRECT)
            expected = "code 17";
        else if (rv == CKR_PIN_LOCKED)
            expected = "code 18";
        else
            stopped = true;  // whatever the token says to a PIN it has not got
    }

    void work(const std::string &op, const std::string &x, const std::string &y)
    {
        int &mark = p.marks[page];
        // Listing keys and saving need the device logged in, else code 19.
        if (op == "keys" || op == "save") {
            if (!p.view) {
                expected = "code 19";
                if (op == "save")
                    ++m.coverage.savesRefused;
                return;
            }
            if (!sessionHolds())
                return;
            if (op == "save") {
                // A cache that cannot be written refuses the save with code 90.
                if (!m.cacheWritable) {
                    expected = "code 90";
                    return;
                }
                // The oracle: the PIN the page logged in with, or the
                // device's where the page relies on another's login.
                m.cache = mark >= 0 ? p.boxes[mark].value : live(p, p.device) ? p.boxes[p.device].value : "";
                // The save clears what was owed to the cache and keeps the device by it.
                p.owed.clear();
                p.kept = true;
                ++m.coverage.savesOk;
                expected = "ok";
            }
        } else if (op == "in") {
            if (p.view && !sessionHolds())
                return;
            // An ended session was already caught by sessionHolds above.
            expected = p.view ? "1" : "0";
        } else if (op == "cached") {
            // readCache's result is the expected answer and also counts for coverage.
            const bool held = m.readCache(p);
            ++m.coverage.cachedAnswers;
            if (held)
                ++m.coverage.cachedTrue;
            expected = held ? "1" : "0";
        } else if (op == "label") {
            // The label has no fixed value here, so any success is accepted.
            expected = "";
        } else if (op == "remove") {
            // An unwritable cache refuses only when there is an entry to remove.
            if (m.cache && !m.cacheWritable) {
                expected = "code 90";
                return;
            }
            // The answer is 1 when an entry was removed, 0 when the cache was empty.
            expected = m.cache ? "1" : "0";
            m.cache.reset();
            p.owed.clear();
            p.kept = false;
            // Only a removed entry drops the page's mark and the device if nothing else uses it.
            if (expected == "1") {
                mark = -1;
                forgetIfUnused(p);
            }
        } else if (op == "logout") {
            if (!p.view) {
                expected = "code 19";
                return;
            }
            if (!sessionHolds())
                return;
            // Logging out drops the page's mark; the device may stay logged in if the cache keeps
            // it.
            mark = -1;
            m.readCache(p);
            forgetIfUnused(p);
            expected = "ok";
        } else if (op == "login" || op == "unblock" || op == "initpin") {
            // A logged-in device answers 93; on an ended session sessionHolds sets retry instead.
            if (p.view) {
                if (sessionHolds()) {
                    expected = "code 93";
                    whyNone = "the token is logged in for the page (the call answers 93)";
                }
                return;
            }
            if (op == "login") {
                p.view = false;
                CK_RV rv = CKR_OK;
                if (personLogin(x, rv)) {
                    p.view = true;
                    m.tookByHand(p, x);
                    // The page's mark now points at the device box that holds the person's PIN.
                    mark = p.device;
                    expected = "ok";
                } else {
                    expectRefusal(rv);
                }
                return;
            }
            // unblock and initpin log in as the administrator first.
            CK_RV rv = CKR_OK;  // the administrator's login
            if (!take(rv)) {
                mismatch("the administrator's login reached no C_Login");
                return;
            }
            p.hasSession = true;
            if (rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED) {
                retry = true;
                return;
            }
            // Any refusal of the administrator, or an unblock on a token without a user PIN,
            // leaves the answer unchecked.
            if (rv != CKR_OK || (m.tokenPin.empty() && op == "unblock")) {
                stopped = true;  // whatever the token says to a PIN it has not got
                return;
            }
            // Unblocking keeps the token's PIN; initpin sets it to y; both reset the try counts.
            if (op == "unblock") {
                m.personWrong = m.automaticWrong = 0;
            } else {
                m.tokenPin = y;
                m.personWrong = m.automaticWrong = 0;
            }
            expected = "ok";
        } else if (op == "change") {
            // Changing the PIN logs out first, which fails on an ended session.
            if (p.view && p.sessionGone) {
                retry = true;  // the token library's logout before the login fails
                return;
            }
            p.view = false;
            CK_RV rv = CKR_OK;
            if (!personLogin(x, rv)) {
                expectRefusal(rv);
                return;
            }
            p.view = true;
            // changedByHand updates the device; a page with a mark follows it to the new box.
            m.changedByHand(p, x, y);
            if (mark >= 0)
                mark = p.device;
            m.tokenPin = y;
            m.personWrong = m.automaticWrong = 0;
            // Counts other processes kept by a cache that already holds the new PIN.
            for (size_t i = 0; i < m.m_processes.size(); ++i)
                if (i != b && m.m_processes[i].kept && m.cache && *m.cache == y)
                    ++m.coverage.keptThroughChangeElsewhere;
            expected = "ok";
        } else if (op == "format") {
            // The format's own logins are the administrator's.
            next = reply.logins.size();
            // Counts formats over a saved PIN other than the new user PIN.
            if (m.cache && *m.cache != y)
                ++m.coverage.formatsOverSavedPin;
            p.view = false;
            forget(p);
            // The cache entry stays only if it holds the format's new user PIN.
            m.changeCache(p, {EntryChange::Kind::RemoveUnlessHolds, y, ""});
            for (int &each : p.marks)
                each = -1;
            m.tokenStarted(y);
            // The format ends the other processes' sessions; this process's own are closed just
            // below.
            m.sessionsEnd(b);
            p.sessionGone = p.hasSession = false;  // the format closed them
            expected = "ok";
        } else {
            // An unknown op has no rule, so its answer is not checked.
            stopped = true;
        }
    }

    // enumerateDevices: a device logged in hands its login, PIN and
    // keeping to the new one; another is made anew with its PIN.
    void enumerate()
    {
        // A logged-in device hands its login over; a process logged in before must still be after,
        // and with no C_Login it counts as carried.
        if (p.view) {
            whyNone = "the device made again takes the login over";
            if (reply.loggedInBefore == 1 && reply.loggedInAfter != 1)
                m.fail("a process logged in lost its login when it made its devices again (" + context() + ")");
            else if (reply.loggedInBefore == 1 && reply.logins.empty())
                ++m.coverage.carriedLogins;
        } else {
            // The old records and their sessions are released; the new device starts from the old
            // box when that is still live.
            p.sessionGone = p.hasSession = false;  // released with the old records
            make(live(p, p.device) ? p.device : -1);
        }
        // The browser answers the count of devices, and the single slot makes it 1.
        finish("1");
    }

    static std::string hex(CK_RV rv)
    {
        char text[16];
        // Hex with a 0x prefix, matching how the token's codes are written in messages.
        std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(rv));
        return text;
    }

    PinsModel &m;
    size_t b, page;
    ProcessModel &p;
    const Reply &reply;
    bool typed, wasHeld;
    // Index of the next unused C_Login result in reply.logins.
    size_t next = 0;
    // Presentations so far; only the first one of a held command uses the hold's state.
    int presentations = 0;
    bool retry = false, done = false, stopped = false;
    CK_RV refusal = CKR_OK;
    // "" means any success; set by the step that decides the answer.
    std::string expected;
    std::string whyNone;  // why the rule presents nothing where it does not
};

// ---- the model's events ---------------------------------------------------------

void PinsModel::started(size_t b, const Reply &reply, bool wasHeld)
{
    // A process start is page 0's automatic lookup, answered "ready"; a held start is released
    // after the walk.
    Walk walk(*this, b, 0, reply, false, wasHeld);
    walk.make(-1);
    walk.finish("ready");
    if (wasHeld)
        released(b);
}

// Held inside C_Login: checks the lock and the flags, and saves the cache and flags for the held
// command's first presentation.
void PinsModel::heldInLogin(size_t b, const std::string &command)
{
    ProcessModel &p = m_processes[b];
    ++coverage.heldInLogin;
    // Holding here means this process took the login lock, so no other process may hold it too.
    if (lockHeldBesides(b))
        fail("two processes are inside automatic logins at once (the login lock was not held): " + command);
    if (tokenPin.empty())
        fail("an automatic login presents a PIN to a token without a user PIN: " + command);
    else if (!flagsAllow())
        fail("an automatic login presents a PIN after a failed try (" + triesText() + "): " + command);
    p.held = command;
    p.cacheAtHold = cache;
    p.flagsAllowedAtHold = flagsAllow();
    p.personWrongAtHold = personWrong;
}

void PinsModel::called(size_t b, size_t page, const std::string &op, const std::string &x, const std::string &y,
                       const Reply &reply, bool wasHeld)
{
    // isTyped picks the person's own calls, which present no remembered PIN.
    Walk walk(*this, b, page, reply, isTyped(op), wasHeld);
    walk.call(op, x, y);
    if (wasHeld)
        released(b);
}

void PinsModel::replugged(size_t b, const Reply &reply, bool wasHeld)
{
    ProcessModel &p = m_processes[b];
    // The replug forgets the old device and its sessions before making it anew, answered "ok".
    forget(p);
    p.view = false;
    p.sessionGone = p.hasSession = false;
    Walk walk(*this, b, 0, reply, false, wasHeld);
    walk.make(-1);
    walk.finish("ok");
    if (wasHeld)
        released(b);
}

void PinsModel::check(const boost::optional<std::string> &actualCache, unsigned long triesLeft)
{
    ++coverage.checks;
    if (actualCache)
        ++coverage.checksWithCache;
    // A cache that departs from the model is reported, then adopted so later checks compare from
    // there.
    if (actualCache != cache) {
        if (!cache)
            fail("the cache holds " + *actualCache + ", which no page saved (the person's saves and changes "
                 "leave none)");
        else if (!actualCache)
            fail("the saved PIN " + *cache + " left the cache, though the token never refused it" +
                 (*cache == tokenPin ? " (it is the token's PIN)" : ""));
        else
            fail("the cache holds " + *actualCache + ", but the person saved " + *cache);
        cache = actualCache;  // one report per departure
    }
    // A token without a user PIN has no try count to compare.
    if (tokenPin.empty())
        return;
    // Tries spent follow from tries left: 3 tries with 1 left is 2 spent; more left than m_tries
    // clamps to 0 spent.
    const unsigned long spent = m_tries - std::min(triesLeft, m_tries);
    if (spent != personWrong + automaticWrong) {
        fail("the token counts " + std::to_string(spent) + " failed tries since the last successful login; "
             "the person made " + std::to_string(personWrong) + " and automatic logins " +
             std::to_string(automaticWrong));
        // Resynchronised so that one departure is reported once.
        automaticWrong = spent > personWrong ? spent - personWrong : 0;
        // Example: spent 3 with the person at 1 gives automatic 2, person 1; spent 1 with the
        // person at 2 gives automatic 0, person 1.
        personWrong = spent - automaticWrong;
    }
}

}  // namespace coretest
