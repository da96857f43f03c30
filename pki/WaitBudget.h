// How long one call of a page may wait, in all, for locks that other
// processes hold: the PIN cache's lock file, its semaphore and the wait
// before a take-over, and the lock of the automatic login.  Only the time
// spent waiting for them counts; the call's own work, the token's answers
// and the wait for the registry lock (the process's own pages) do not.  A
// process stopped or slow elsewhere therefore delays a call by this much at
// most, however many tokens and locks the call meets and however slow the
// token or the machine is.
//
// A budget belongs to one call.  The core makes one for each operation, or
// one for an operation made of several (generateKeyPair, authenticate), and
// the registry keeps it while the operation holds the registry lock
// (CryptoBase::waitBudget); whatever waits under that lock takes it from
// there.  Nothing else can reach it.
#ifndef PKI_WAIT_BUDGET_H
#define PKI_WAIT_BUDGET_H

class WaitBudget {
public:
    // What one call of a page may wait in all.
    static constexpr long kCallMs = 5000;

    explicit WaitBudget(long ms = kCallMs);

    // What a wait may take now: `ms`, and never more than is left (0 once
    // the budget is spent: a lock is then tried once without waiting).
    long allows(long ms) const;
    // Books a wait that took `ms`.
    void spend(long ms);
    long spentMs() const { return m_spentMs; }

    // Measures one wait from its start and books it when it ends.
    class Wait {
    public:
        explicit Wait(WaitBudget& budget);
        ~Wait();
        Wait(const Wait&) = delete;
        Wait& operator=(const Wait&) = delete;

    private:
        WaitBudget& m_budget;
        long long m_startNs;
    };

private:
    long m_ms;
    long m_spentMs;
};

#endif // PKI_WAIT_BUDGET_H
