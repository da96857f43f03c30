// How long one call of a page may wait, in all, for locks that other
// processes hold: the PIN cache's lock file and semaphore, and the lock of
// the automatic login.  A process stopped or slow elsewhere delays a call by
// this much at most, however many tokens and locks the call meets.
#ifndef PKI_WAIT_BUDGET_H
#define PKI_WAIT_BUDGET_H

#include <ctime>

// The budget of the operation running now (the registry lock lets one run
// at a time in a process).  The core starts one
// for every operation once it holds the registry lock, and one around an
// operation made of several, which starts with the first of them (a wait for
// the registry lock is no wait for another process); the inner ones then
// share what is left of it.  Outside an operation (a registry or a PIN cache
// used on its own) each wait has its whole time.
class WaitBudget {
public:
    // What one call of a page may wait in all.
    static constexpr long kCallMs = 5000;

    enum class Start { Now, WithFirstInner };

    explicit WaitBudget(long ms, Start start = Start::Now);
    ~WaitBudget();
    WaitBudget(const WaitBudget&) = delete;
    WaitBudget& operator=(const WaitBudget&) = delete;

    // What a wait may take now: what is left of this thread's budget in
    // milliseconds (0 once it is spent), and never more than `ms`; `ms`
    // itself when no budget runs.
    static long left(long ms);

private:
    void startNow();

    long m_ms;
    bool m_started;
    timespec m_deadline;
    WaitBudget* m_outer;
};

#endif // PKI_WAIT_BUDGET_H
