// The token of zv_calls_bench: a device registry over the software token in a
// temporary folder, with the plug-in's PIN cache file there, one PalisorCore
// logged in to its device (and one that is not), and what the rows work on
// (key pairs, a user certificate, a CA certificate), made once.  A second
// token, in the next slot, has its PIN saved in the cache, so that every
// enumeration of the devices logs it in with the cached PIN.  The module's
// call record tells how many module calls and searches a call made.
#ifndef ZV_CALLS_TOKEN_H
#define ZV_CALLS_TOKEN_H

#include <memory>
#include <string>
#include <vector>

#include "pki/Crypto.h"
#include "pki/PalisorCore.h"
#include "pki/PinCache.h"
#include "pki/tests/OwnLocks.h"
#include "zv_softtoken_control.h"

namespace callsbench {

// A folder made with mkdtemp and removed with everything in it when the
// owner goes.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder &) = delete;
    TemporaryFolder &operator=(const TemporaryFolder &) = delete;

    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

// The software token's record of calls, reached through the loaded module.
class CallRecord {
public:
    struct Tally {
        unsigned long calls;
        unsigned long searches;  // C_FindObjectsInit
    };

    // The module as loaded by the registry (not loaded: std::runtime_error).
    explicit CallRecord(const std::string &modulePath);
    ~CallRecord();
    CallRecord(const CallRecord &) = delete;
    CallRecord &operator=(const CallRecord &) = delete;

    void clear() const { m_clear(); }
    // The calls since clear(); std::runtime_error when the record has
    // dropped some of them.
    Tally tally() const;

private:
    void *m_module = nullptr;
    CK_ULONG (*m_count)(void) = nullptr;
    CK_RV (*m_get)(CK_ULONG, zvst_call *) = nullptr;
    void (*m_clear)(void) = nullptr;
};

class CallsToken {
public:
    static constexpr const char *kUserPin = "12345678";
    static constexpr int kKeyPairs = 4;

    // Sets everything up; throws the family's Exception or
    // std::runtime_error, leaving nothing behind.
    CallsToken();
    ~CallsToken();
    CallsToken(const CallsToken &) = delete;
    CallsToken &operator=(const CallsToken &) = delete;

    PalisorCore &core() { return *m_core; }
    // The token whose PIN is saved.
    unsigned long savedDevice() const { return m_savedDevice; }
    // A second page on the same registry that has not logged in: its calls
    // log the token out, so that core()'s next call logs it in again.
    PalisorCore &otherPage() { return *m_otherPage; }
    unsigned long device() const { return m_device; }
    const CallRecord &record() const { return *m_record; }

    // GOST R 34.10-2012-256 key pairs (colon hex ids); the first has the
    // stored user certificate.
    const std::vector<std::string> &keys() const { return m_keys; }
    const std::string &userCertificate() const { return m_userHandle; }
    const std::string &caCertificate() const { return m_caHandle; }
    // A user certificate (PEM) of the second key, not stored.
    const std::string &spareCertificate() const { return m_spareCertificate; }

    // A key pair of the kind above, as a page makes one.
    std::string generateKeyPair();

private:
    TemporaryFolder m_folder;
    // The PIN cache's semaphore and the automatic logins' locks, of this run
    // alone.
    pkitest::OwnLocks m_locks{m_folder.path()};
    std::unique_ptr<PinCache> m_pinCache;
    std::unique_ptr<Crypto> m_registry;
    std::unique_ptr<PalisorCore> m_core;
    std::unique_ptr<PalisorCore> m_otherPage;
    std::unique_ptr<CallRecord> m_record;
    unsigned long m_device = 0;
    unsigned long m_savedDevice = 0;
    std::vector<std::string> m_keys;
    std::string m_userHandle;
    std::string m_caHandle;
    std::string m_spareCertificate;
};

}  // namespace callsbench

#endif
