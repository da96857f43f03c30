// The model that the randomised check of remembered PINs holds the plug-in
// to: what the person did (which PIN they typed, saved or changed, in which
// page of which browser process; what other programs did to the token), and
// what the rule of remembered PINs (pki/RememberedPin.h) makes of it, call by
// call.  A browser process's reply says which C_Login calls a command made
// and what the token answered; the model walks the call as the rule does,
// takes those answers in order wherever the rule presents a PIN, and names
// the answer the page must get.  The token's failed tries, the PIN cache's
// entry and every page's login follow from that alone: nothing is read back
// from the plug-in, and the cache and the token are only compared with it.
//
// Each process's device holds its PIN in a box that the login marks of the
// pages which logged in with it share (RememberedPin's shared PIN): a change
// in the box reaches every mark holding it, a wiped box ends them, and a mark
// holding another PIN than the device's has lost its login (superseded).
#ifndef PKI_TESTS_REMEMBERED_PINS_MODEL_H
#define PKI_TESTS_REMEMBERED_PINS_MODEL_H

#include <cstdio>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "RememberedPinsBrowsers.h"

namespace coretest {

// How often the run reached the states the rule is about.
struct PinsCoverage {
    long checks = 0, checksWithCache = 0;
    long heldInLogin = 0, heldStarts = 0;
    long automaticOk = 0, automaticRefused = 0, automaticHeldBack = 0, otherRefusals = 0;
    long savesOk = 0, savesRefused = 0;
    long cachedAnswers = 0, cachedTrue = 0;
    long answers101 = 0, carriedLogins = 0;
    long keptThroughChangeElsewhere = 0, keptLoginsFromCache = 0;
    long formatsOverSavedPin = 0, supersededMarks = 0;
    long lastTryInsideWindow = 0;

    std::string text() const;
};

// A change of the cache's entry that depends on what it holds (PinChange).
struct EntryChange {
    enum class Kind { RemoveIfHolds, ReplaceIfHolds, RemoveUnlessHolds } kind;
    std::string pin, newPin;

    bool alters(const std::string &held) const { return (kind == Kind::RemoveUnlessHolds) != (held == pin); }
    void applyTo(boost::optional<std::string> &entry) const
    {
        if (!entry || !alters(*entry))
            return;
        if (kind == Kind::ReplaceIfHolds)
            entry = newPin;
        else
            entry.reset();
    }
};

// One browser process as the rule sees it.
struct ProcessModel {
    struct Box {
        std::string value;
        bool wiped = false;
    };
    std::vector<int> marks{-1};  // per page: the box its login mark holds, -1 none
    std::vector<Box> boxes;
    int device = -1;           // the box of the device's PIN, -1 none
    bool kept = false;         // the PIN cache keeps the device logged in
    bool view = false;         // the device believes the token is logged in
    bool hasSession = false;   // the token library opened a session (at its first login)
    bool sessionGone = false;  // a format elsewhere ended that session, not renewed since
    bool endedWhileHeld = false;  // ... while the process was held (its login finds out)
    // Changes the process owes the cache, which it could not write.
    std::vector<EntryChange> owed;
    // A command held inside its first C_Login (the process holds the login
    // lock), and what that login read before it: the cache, the flags.
    std::string held;
    boost::optional<std::string> cacheAtHold;
    bool flagsAllowedAtHold = false;
    unsigned long personWrongAtHold = 0;
};

class PinsModel {
public:
    // Counts what it sees into coverage.
    PinsModel(int tries, size_t processes, PinsCoverage &coverage)
        : coverage(coverage), m_tries(static_cast<unsigned long>(tries)), m_processes(processes)
    {
    }

    // ---- what the world holds

    std::string tokenPin;                  // "" while the token has no user PIN
    unsigned long personWrong = 0;         // failed tries since the last successful login: the person's
    unsigned long automaticWrong = 0;      // and the automatic logins'
    boost::optional<std::string> cache;    // the PIN cache's entry for the token
    bool cacheWritable = true;             // whether a process can write the cache now
    PinsCoverage &coverage;
    std::vector<std::string> failures;

    ProcessModel &process(size_t b) { return m_processes[b]; }
    size_t processes() const { return m_processes.size(); }
    bool flagsAllow() const { return !tokenPin.empty() && personWrong + automaticWrong == 0; }
    // Whether a process other than b holds the login lock (held inside a
    // C_Login).
    bool lockHeldBesides(size_t b) const
    {
        for (size_t i = 0; i < m_processes.size(); ++i)
            if (i != b && !m_processes[i].held.empty())
                return true;
        return false;
    }
    // A page of process b whose next call logs the token in on its own (it
    // relies on a login, and the token is logged out or its session ended),
    // or processes() when there is none.
    size_t pageThatLogsIn(size_t b) const
    {
        const ProcessModel &p = m_processes[b];
        if (p.view && !p.sessionGone)
            return processes();
        for (size_t page = 0; page < p.marks.size(); ++page)
            if (p.kept || marked(b, page))
                return page;
        return processes();
    }
    // Whether process b owes the cache changes it could not write.
    bool owes(size_t b) const { return !m_processes[b].owed.empty(); }
    bool marked(size_t b, size_t page) const
    {
        const ProcessModel &p = m_processes[b];
        return p.marks[page] >= 0 && live(p, p.marks[page]);
    }
    std::string markValue(size_t b, size_t page) const
    {
        return marked(b, page) ? m_processes[b].boxes[m_processes[b].marks[page]].value : "";
    }

    // ---- events outside the browser processes

    // A new process b, or the old one gone: nothing of it is left.
    void processGone(size_t b) { m_processes[b] = ProcessModel(); }
    void pageOpened(size_t b) { m_processes[b].marks.push_back(-1); }
    void pageClosed(size_t b, size_t page) { m_processes[b].marks.erase(m_processes[b].marks.begin() + page); }
    // Another program's login as the user (the person's own try).
    void otherProgramLogin(CK_RV rv) { personTry(rv); }
    // Another program initialised the token anew with the user PIN (none:
    // "").  Every process's session ends.
    void initialisedElsewhere(const std::string &pin)
    {
        tokenStarted(pin);
        sessionsEnd(m_processes.size());
    }

    // ---- a browser process's commands

    // Process b's start (making its devices), answered or released.
    void started(size_t b, const Reply &reply, bool wasHeld);

    // Process b was held inside the first C_Login of `command`: its
    // automatic login read the flags and the cache just now, and holds the
    // token's login lock until it is let go.
    void heldInLogin(size_t b, const std::string &command);

    // Page `page` of process b answered call `op x y` (released from a hold
    // when wasHeld).
    void called(size_t b, size_t page, const std::string &op, const std::string &x, const std::string &y,
                const Reply &reply, bool wasHeld);

    // Process b took its token out and put it back, and updated its
    // devices (released from a hold when wasHeld).
    void replugged(size_t b, const Reply &reply, bool wasHeld);

    // After every step: the cache and the token's tries as the model has
    // them.
    void check(const boost::optional<std::string> &actualCache, unsigned long triesLeft);

private:
    static bool isTyped(const std::string &op)
    {
        return op == "login" || op == "change" || op == "unblock" || op == "initpin" || op == "format";
    }
    static bool live(const ProcessModel &p, int box)
    {
        return box >= 0 && !p.boxes[box].wiped && !p.boxes[box].value.empty();
    }
    static int newBox(ProcessModel &p, const std::string &value)
    {
        p.boxes.push_back({value, false});
        return static_cast<int>(p.boxes.size()) - 1;
    }

    void fail(const std::string &what) { failures.push_back(what); }
    std::string triesText() const
    {
        return std::to_string(personWrong) + " of the person's and " + std::to_string(automaticWrong) +
               " automatic failed tries";
    }

    void released(size_t b)
    {
        ProcessModel &p = m_processes[b];
        p.held.clear();
        p.cacheAtHold.reset();
        p.sessionGone = p.sessionGone || p.endedWhileHeld;
        p.endedWhileHeld = false;
    }

    // The token was formatted or initialised: the sessions of every process
    // but `except` end.
    void sessionsEnd(size_t except)
    {
        for (size_t i = 0; i < m_processes.size(); ++i) {
            ProcessModel &p = m_processes[i];
            if (i == except)
                continue;
            // A process held inside its C_Login has a session for it.
            if (!p.held.empty())
                p.endedWhileHeld = true;
            else if (p.hasSession)
                p.sessionGone = true;
        }
    }

    // The token took a user PIN anew (a format, an initialisation): its
    // counter is full.
    void tokenStarted(const std::string &pin)
    {
        tokenPin = pin;
        personWrong = automaticWrong = 0;
    }

    // A try that the person made, through the plug-in or another program.
    void personTry(CK_RV rv)
    {
        if (rv == CKR_OK)  // not CKR_USER_ALREADY_LOGGED_IN: no PIN was looked at
            personWrong = automaticWrong = 0;
        else if (rv == CKR_PIN_INCORRECT)
            ++personWrong;
    }

    // ---- the device's PIN (RememberedPin)

    static void forget(ProcessModel &p)
    {
        if (p.device >= 0) {
            p.boxes[p.device].wiped = true;
            p.boxes[p.device].value.clear();
        }
        p.device = -1;
        p.kept = false;
    }
    static void forgetIfUnused(ProcessModel &p)
    {
        if (p.kept || p.device < 0)
            return;
        for (int mark : p.marks)
            if (mark == p.device)
                return;
        forget(p);
    }
    // The token took pin from a person's login.
    void tookByHand(ProcessModel &p, const std::string &pin)
    {
        if (p.device >= 0 && p.boxes[p.device].value != pin)
            p.device = newBox(p, pin);
        else if (p.device >= 0)
            p.boxes[p.device].value = pin;
        else
            p.device = newBox(p, pin);
        const boost::optional<std::string> entry = entryFor(p);
        p.kept = entry && *entry == pin;
    }
    void changedByHand(ProcessModel &p, const std::string &oldPin, const std::string &newPin)
    {
        if (p.device >= 0 && p.boxes[p.device].value == oldPin)
            p.boxes[p.device].value = newPin;
        else
            p.device = newBox(p, newPin);
        switch (changeCache(p, {EntryChange::Kind::ReplaceIfHolds, oldPin, newPin})) {
        case Made::Altered: p.kept = true; break;
        case Made::Unaltered: p.kept = false; break;
        case Made::Owed: break;  // seen through it, the cache holds newPin where it held oldPin
        }
    }
    // One read of the cache by a device: a device it kept stays kept while
    // it holds any PIN for the token.
    bool readCache(ProcessModel &p)
    {
        const bool held = static_cast<bool>(entryFor(p));
        if (p.kept)
            p.kept = held;
        return held;
    }
    bool superseded(const ProcessModel &p, int mark) const
    {
        return live(p, mark) && live(p, p.device) && p.boxes[mark].value != p.boxes[p.device].value;
    }

    // ---- the cache as one process reads and changes it (PendingPinChanges)

    // Makes what p owes, oldest first, as far as the cache can be written
    // (a change that alters nothing writes nothing).
    void makeOwed(ProcessModel &p)
    {
        while (!p.owed.empty()) {
            const EntryChange &change = p.owed.front();
            if (cache && change.alters(*cache)) {
                if (!cacheWritable)
                    return;
                change.applyTo(cache);
            }
            p.owed.erase(p.owed.begin());
        }
    }
    // One read of the entry by p: seen through what it owes.
    boost::optional<std::string> entryFor(ProcessModel &p)
    {
        makeOwed(p);
        boost::optional<std::string> entry = cache;
        for (const EntryChange &change : p.owed)
            change.applyTo(entry);
        return entry;
    }
    enum class Made { Altered, Unaltered, Owed };
    Made changeCache(ProcessModel &p, const EntryChange &change)
    {
        makeOwed(p);
        if (!p.owed.empty()) {
            p.owed.push_back(change);
            return Made::Owed;
        }
        if (!cache || !change.alters(*cache))
            return Made::Unaltered;
        if (!cacheWritable) {
            p.owed.push_back(change);
            return Made::Owed;
        }
        change.applyTo(cache);
        return Made::Altered;
    }

    // ---- one command, walked as the rule makes it (RememberedPinsModel.cpp)
    class Walk;

    unsigned long m_tries;
    std::vector<ProcessModel> m_processes;
};

}  // namespace coretest

#endif
