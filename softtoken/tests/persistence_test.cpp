// The token's state across processes: a second program (softtoken_peer)
// loads the module with the same store directory.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "softtoken_fixture.h"

namespace zvst_test {
namespace {

struct PeerResult {
    int status;
    std::string out;
};

// The peer's command line (through the emulator when tests run under one).
std::string peerCommand(const std::string &args)
{
    return ZV_SOFTTOKEN_PEER_RUNNER " '" ZV_SOFTTOKEN_PEER "' " + args;
}

PeerResult peer(const std::string &args)
{
    PeerResult r{-1, {}};
    FILE *p = popen(peerCommand(args).c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[512];
    while (fgets(buf, sizeof(buf), p) != nullptr)
        r.out += buf;
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

class Persistence : public SoftToken {
protected:
    // The labels of the data objects, in the order of their making.
    std::vector<std::string> dataLabels(CK_SESSION_HANDLE s)
    {
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_ATTRIBUTE data = {CKA_CLASS, &dataClass, sizeof(dataClass)};
        std::vector<std::string> out;
        for (CK_OBJECT_HANDLE h : find(s, &data, 1)) {
            std::vector<CK_BYTE> v = attr(s, h, CKA_LABEL);
            out.emplace_back(v.begin(), v.end());
        }
        return out;
    }

    std::string stateFile()
    {
        for (const auto &e : std::filesystem::directory_iterator(store_->dir() + "/store"))
            if (e.path().extension() == ".state")
                return e.path().string();
        return {};
    }
};

TEST_F(Persistence, KeyMadeHereSignsInAnotherProcess)
{
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    CK_OBJECT_HANDLE pub, priv;
    generateRsa(s, 512, &pub, &priv, 0, 0, "shared");

    PeerResult r = peer("sign shared 0102030405");
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<CK_BYTE> sig;
    for (size_t i = 0; i + 1 < r.out.size() && r.out[i] != '\n'; i += 2)
        sig.push_back((CK_BYTE)std::stoul(r.out.substr(i, 2), nullptr, 16));
    ASSERT_EQ(sig.size(), 64u);

    std::vector<CK_BYTE> n = attr(s, pub, CKA_MODULUS), e = attr(s, pub, CKA_PUBLIC_EXPONENT);
    RSA *rsa = RSA_new();
    RSA_set0_key(rsa, BN_bin2bn(n.data(), (int)n.size(), nullptr),
                 BN_bin2bn(e.data(), (int)e.size(), nullptr), nullptr);
    unsigned char rec[64];
    int len = RSA_public_decrypt(64, sig.data(), rec, rsa, RSA_PKCS1_PADDING);
    RSA_free(rsa);
    ASSERT_EQ(len, 5);
    EXPECT_EQ(std::vector<CK_BYTE>(rec, rec + 5), (std::vector<CK_BYTE>{1, 2, 3, 4, 5}));
}

TEST_F(Persistence, ChangesOfOtherProcessesAreSeenAndNothingIsLost)
{
    CK_SESSION_HANDLE s = open();
    createData(s, "mine");
    // Four writers at once, while this process keeps its session open.
    std::vector<FILE *> running;
    for (int i = 0; i < 4; i++)
        running.push_back(popen(peerCommand("create w" + std::to_string(i) + " 15").c_str(), "r"));
    for (FILE *p : running) {
        ASSERT_NE(p, nullptr);
        int st = pclose(p);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    EXPECT_EQ(find(s, nullptr, 0).size(), 61u);
    CK_ATTRIBUTE one = {CKA_LABEL, (void *)"w3-14", 5};
    EXPECT_EQ(find(s, &one, 1).size(), 1u);

    // The store file is private to its owner and holds no PIN in clear.
    std::string path = stateFile();
    ASSERT_FALSE(path.empty());
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(kUserPin), std::string::npos);
    EXPECT_EQ(bytes.find(kSoPin), std::string::npos);
}

TEST_F(Persistence, PinCounterAndFormatReachOtherProcesses)
{
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(peer("wrong-pin").status, 0);
    EXPECT_TRUE(tokenInfo().flags & CKF_USER_PIN_COUNT_LOW);
    ASSERT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);

    // Another process re-initialises the token: this process's session and
    // login are gone, and the new PIN is the one that works.
    ASSERT_EQ(peer("format").status, 0);
    CK_SESSION_INFO si;
    EXPECT_EQ(m.f->C_GetSessionInfo(s, &si), CKR_SESSION_HANDLE_INVALID);
    s = open();
    EXPECT_EQ(login(s, CKU_USER, "33334444"), CKR_OK);
    EXPECT_EQ(std::string((char *)tokenInfo().label, 4), "peer");
}

// The id of a process that has ended.
pid_t deadPid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int st;
    waitpid(pid, &st, 0);
    return pid;
}

// Temporary state files of writers killed before their rename hold whole
// states, key values included: the token removes those of dead writers and
// leaves a living writer's file alone.
TEST_F(Persistence, TemporariesOfDeadWritersAreRemoved)
{
    CK_SESSION_HANDLE s = open();
    createData(s, "kept");
    const std::string state = stateFile();
    ASSERT_FALSE(state.empty());
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    pid_t living = fork();
    if (living == 0) { // a writer that is still at work
        char c;
        close(gate[1]);
        (void)!read(gate[0], &c, 1);
        _exit(0);
    }
    close(gate[0]);
    auto temp = [&](const std::string &suffix) {
        std::string path = state + ".tmp" + suffix;
        std::ofstream(path, std::ios::binary) << "ZVST a whole state with key values";
        return path;
    };
    const std::string dead = temp(std::to_string(deadPid())),
                      mine = temp(std::to_string(getpid())),
                      alive = temp(std::to_string(living)), other = temp("12x");

    // The first use of the token in a process sweeps them away.
    ASSERT_EQ(m.f->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
    tokenInfo();
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_FALSE(std::filesystem::exists(mine));
    EXPECT_TRUE(std::filesystem::exists(alive));
    EXPECT_TRUE(std::filesystem::exists(other));

    // So does every write of the state.
    const std::string late = temp(std::to_string(deadPid()));
    s = open();
    createData(s, "more");
    EXPECT_FALSE(std::filesystem::exists(late));
    EXPECT_TRUE(std::filesystem::exists(alive));
    EXPECT_EQ(find(s, nullptr, 0).size(), 2u);

    close(gate[1]);
    int st;
    waitpid(living, &st, 0);
}

class KeyPairs : public Persistence {
protected:
    // Labels of the public and of the private keys, sorted; the token is
    // read afresh from its store first.
    std::pair<std::vector<std::string>, std::vector<std::string>> keysAfterReload()
    {
        EXPECT_EQ(m.f->C_Finalize(nullptr), CKR_OK);
        EXPECT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
        CK_SESSION_HANDLE s = open();
        EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
        return {labels(s, CKO_PUBLIC_KEY), labels(s, CKO_PRIVATE_KEY)};
    }
    std::vector<std::string> labels(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls)
    {
        CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof(cls)};
        std::vector<std::string> out;
        for (CK_OBJECT_HANDLE h : find(s, &t, 1)) {
            std::vector<CK_BYTE> v = attr(s, h, CKA_LABEL);
            out.emplace_back(v.begin(), v.end());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> temporaries()
    {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(store_->dir() + "/store"))
            if (e.path().filename().string().find(".tmp") != std::string::npos)
                out.push_back(e.path().filename().string());
        return out;
    }
};

// A pair whose store write fails is not made at all: no key of it stays,
// in this process or in the store, whichever of the keys are token objects.
TEST_F(KeyPairs, FailedStoreWriteLeavesNoKey)
{
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 512;
    const struct {
        CK_BBOOL pubToken, privToken;
    } cases[] = {{CK_TRUE, CK_TRUE}, {CK_FALSE, CK_TRUE}, {CK_TRUE, CK_FALSE}, {CK_FALSE, CK_FALSE}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.pubToken) + "/" + std::to_string(c.privToken));
        CK_BBOOL pubToken = c.pubToken, privToken = c.privToken, yes = CK_TRUE;
        CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &pubToken, 1}, {CKA_MODULUS_BITS, &bits, sizeof(bits)}};
        CK_ATTRIBUTE kt[] = {{CKA_TOKEN, &privToken, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}};
        CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE, priv = CK_INVALID_HANDLE;
        ASSERT_EQ(m.fail_next("storeWrite", CKR_DEVICE_ERROR, 1), CKR_OK);
        EXPECT_EQ(m.f->C_GenerateKeyPair(s, &mech, pt, 2, kt, 3, &pub, &priv), CKR_GENERAL_ERROR);
        EXPECT_TRUE(find(s, nullptr, 0).empty());
        // The next pair is whole and takes the handles the failed one did not.
        ASSERT_EQ(m.f->C_GenerateKeyPair(s, &mech, pt, 2, kt, 3, &pub, &priv), CKR_OK);
        EXPECT_EQ(find(s, nullptr, 0), (std::vector<CK_OBJECT_HANDLE>{pub, priv}));
        EXPECT_EQ(priv, pub + 1);
        EXPECT_EQ(m.f->C_DestroyObject(s, pub), CKR_OK);
        EXPECT_EQ(m.f->C_DestroyObject(s, priv), CKR_OK);
    }
    auto keys = keysAfterReload();
    EXPECT_TRUE(keys.first.empty());
    EXPECT_TRUE(keys.second.empty());
}

// The store file may not grow enough for the pair (a file-size limit): the
// call fails and, read back, the token has neither key of it.
TEST_F(KeyPairs, PairBeyondAFileSizeLimitLeavesNoKey)
{
    open();
    const std::string state = stateFile();
    ASSERT_FALSE(state.empty());
    auto before = std::filesystem::file_size(state);
    ASSERT_EQ(peer("keypairs first 1").status, 0);
    auto after = std::filesystem::file_size(state);
    // Room for a little more than half a pair: the public key alone fits.
    auto limit = after + (after - before) / 2;
    PeerResult r = peer("keypair-limit " + std::to_string(limit));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out, "0\n");
    auto keys = keysAfterReload();
    EXPECT_EQ(keys.first, std::vector<std::string>{"first-0"});
    EXPECT_EQ(keys.second, std::vector<std::string>{"first-0"});
    EXPECT_TRUE(temporaries().empty());
}

// Processes killed (SIGKILL) at any moment of a key-generation loop leave
// whole pairs only, and no temporary state file once the token is used again.
// The processes are children of this one that initialise the module afresh.
TEST_F(KeyPairs, KilledGenerationLeavesWholePairsOnly)
{
    open();
    std::mt19937 random(std::random_device{}());
    const auto start = std::chrono::steady_clock::now();
    int kills = 0;
    while (kills < 5 || std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
        int made[2];
        ASSERT_EQ(pipe(made), 0);
        pid_t pid = fork();
        if (pid == 0) { // one byte on the pipe per pair made, until killed
            close(made[0]);
            CK_SESSION_HANDLE s;
            // GOST keys are made quickly: the store writes take most of the time
            CK_MECHANISM mech = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
            CK_BYTE cryptoProA[] = {0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
            CK_BBOOL yes = CK_TRUE, no = CK_FALSE; // public private keys: no login
            if (m.f->C_Initialize(nullptr) != CKR_OK ||
                m.f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                   &s) != CKR_OK)
                _exit(1);
            for (int i = 0;; i++) {
                std::string label = "k" + std::to_string(kills) + "-" + std::to_string(i);
                CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &yes, 1},
                                     {CKA_GOSTR3410_PARAMS, cryptoProA, sizeof(cryptoProA)},
                                     {CKA_LABEL, &label[0], ulen(label.c_str())}};
                CK_ATTRIBUTE kt[] = {{CKA_TOKEN, &yes, 1},
                                     {CKA_PRIVATE, &no, 1},
                                     {CKA_SIGN, &yes, 1},
                                     {CKA_LABEL, &label[0], ulen(label.c_str())}};
                CK_OBJECT_HANDLE pub, priv;
                if (m.f->C_GenerateKeyPair(s, &mech, pt, 3, kt, 4, &pub, &priv) != CKR_OK ||
                    write(made[1], "+", 1) != 1)
                    _exit(1);
            }
        }
        close(made[1]);
        ASSERT_GT(pid, 0);
        // Two pairs give the loop's period; the kill lands anywhere in the
        // next two periods.
        char c;
        bool ran = read(made[0], &c, 1) == 1;
        auto first = std::chrono::steady_clock::now();
        ran = ran && read(made[0], &c, 1) == 1;
        auto period = std::chrono::steady_clock::now() - first;
        if (ran)
            std::this_thread::sleep_for(std::chrono::nanoseconds(
                random() % (2 * std::chrono::duration_cast<std::chrono::nanoseconds>(period)
                                    .count() + 1)));
        kill(pid, SIGKILL);
        int st;
        waitpid(pid, &st, 0);
        close(made[0]);
        ASSERT_TRUE(ran) << "the generating process failed: " << st;
        kills++;
    }
    auto keys = keysAfterReload();
    EXPECT_EQ(keys.first, keys.second);
    EXPECT_GE(keys.second.size(), 2u * kills);
    EXPECT_TRUE(temporaries().empty());
}

// A process stopped at the n-th write of the state and killed there leaves
// the store as the writes before it made it; a process that makes fewer
// writes runs to its end.  Tests of the layers above kill their children at
// every step of a multi-write operation this way.
TEST_F(Persistence, ProcessKilledAtAChosenWriteKeepsTheWritesBeforeIt)
{
    CK_SESSION_HANDLE s = open();
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_ATTRIBUTE data = {CKA_CLASS, &dataClass, sizeof(dataClass)};
    for (unsigned n = 1; n <= 4; n++) {
        SCOPED_TRACE(n);
        const std::string prefix = "w" + std::to_string(n) + "-";
        pid_t pid = fork();
        if (pid == 0) { // three writes: one data object each
            CK_SESSION_HANDLE c;
            CK_BBOOL yes = CK_TRUE;
            if (m.f->C_Initialize(nullptr) != CKR_OK ||
                m.f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                   &c) != CKR_OK)
                _exit(1);
            m.stop_at_write(n);
            for (int i = 1; i <= 3; i++) {
                std::string label = prefix + std::to_string(i);
                CK_OBJECT_HANDLE h;
                CK_ATTRIBUTE t[] = {data,
                                    {CKA_TOKEN, &yes, 1},
                                    {CKA_LABEL, &label[0], ulen(label.c_str())}};
                if (m.f->C_CreateObject(c, t, 3, &h) != CKR_OK)
                    _exit(2);
            }
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        int st;
        ASSERT_EQ(waitpid(pid, &st, WUNTRACED), pid);
        const bool stopped = WIFSTOPPED(st);
        if (stopped) {
            kill(pid, SIGKILL);
            ASSERT_EQ(waitpid(pid, &st, 0), pid);
        }
        EXPECT_EQ(stopped, n <= 3);
        EXPECT_EQ(!stopped && WIFEXITED(st) ? WEXITSTATUS(st) : 0, 0);

        std::vector<std::string> made, expected;
        for (CK_OBJECT_HANDLE h : find(s, &data, 1)) {
            std::vector<CK_BYTE> v = attr(s, h, CKA_LABEL);
            std::string label(v.begin(), v.end());
            if (label.compare(0, prefix.size(), prefix) == 0)
                made.push_back(label);
        }
        std::sort(made.begin(), made.end());
        for (unsigned i = 1; i < n && i <= 3; i++)
            expected.push_back(prefix + std::to_string(i));
        EXPECT_EQ(made, expected);
    }
}

// A process stopped at a chosen call holds no lock there: another process
// writes the token meanwhile, and the stopped one, resumed, makes that call
// and the rest on the token as it then is.  Tests of the layers above stop a
// process between a check and its write this way.
TEST_F(Persistence, ProcessStoppedAtAChosenCallLetsOthersWriteAndGoesOnWhenResumed)
{
    CK_SESSION_HANDLE s = open();
    EXPECT_EQ(m.stop_at_call(std::string(32, 'C').c_str(), 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m.stop_at_call(nullptr, 1), CKR_ARGUMENTS_BAD);
    pid_t pid = fork();
    if (pid == 0) { // three data objects; stops before the second
        CK_SESSION_HANDLE c;
        if (m.f->C_Initialize(nullptr) != CKR_OK ||
            m.f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                               &c) != CKR_OK ||
            m.stop_at_call("C_CreateObject", 2) != CKR_OK)
            _exit(1);
        for (const char *label : {"child 1", "child 2", "child 3"})
            if (createData(c, label) == CK_INVALID_HANDLE)
                _exit(2);
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    int st;
    ASSERT_EQ(waitpid(pid, &st, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(st));
    createData(s, "meanwhile");
    EXPECT_EQ(dataLabels(s), (std::vector<std::string>{"child 1", "meanwhile"}));
    kill(pid, SIGCONT);
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(dataLabels(s),
              (std::vector<std::string>{"child 1", "meanwhile", "child 2", "child 3"}));
}

// Stops armed as a sequence come one after the other: before the next call
// of the first name, then before the next call of the second name made after
// the process was resumed, and so on; none holds a lock, and each call goes
// on with the token as the others left it.  The stops are armed before the
// child's own C_Initialize and outlive it; a refused list leaves them as
// they were.  Tests of the layers above stop racing writers this way before
// their write, their count of copies and their take-back.
TEST_F(Persistence, ProcessStopsAtASequenceOfCallsInTurn)
{
    CK_SESSION_HANDLE s = open();
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_ATTRIBUTE data = {CKA_CLASS, &dataClass, sizeof(dataClass)};
    auto labelled = [&](const char *label) {
        CK_ATTRIBUTE t[] = {data, {CKA_LABEL, const_cast<char *>(label), ulen(label)}};
        std::vector<CK_OBJECT_HANDLE> found = find(s, t, 2);
        EXPECT_EQ(found.size(), 1u) << label;
        return found.empty() ? CK_INVALID_HANDLE : found[0];
    };
    pid_t pid = fork();
    if (pid == 0) { // ends with the number of data objects its search found
        CK_SESSION_HANDLE c;
        CK_OBJECT_HANDLE h[8];
        CK_ULONG n = 0;
        if (m.stop_at_calls("C_CreateObject,C_FindObjectsInit,C_DestroyObject") != CKR_OK ||
            m.stop_at_calls("C_Login,") != CKR_ARGUMENTS_BAD ||
            m.f->C_Initialize(nullptr) != CKR_OK ||
            m.f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                               &c) != CKR_OK)
            _exit(100);
        // A search before the first stop is not the second stop.
        if (m.f->C_FindObjectsInit(c, nullptr, 0) != CKR_OK || m.f->C_FindObjectsFinal(c) != CKR_OK)
            _exit(101);
        const CK_OBJECT_HANDLE first = createData(c, "child 1"); // stop 1
        createData(c, "child 2");
        if (m.f->C_FindObjectsInit(c, &data, 1) != CKR_OK || // stop 2
            m.f->C_FindObjects(c, h, 8, &n) != CKR_OK || m.f->C_FindObjectsFinal(c) != CKR_OK)
            _exit(102);
        if (m.f->C_DestroyObject(c, first) != CKR_OK) // stop 3
            _exit(103);
        // The sequence is over: nothing stops any more.
        if (m.f->C_DestroyObject(c, createData(c, "child 3")) != CKR_OK ||
            createData(c, "child 4") == CK_INVALID_HANDLE)
            _exit(104);
        _exit(static_cast<int>(n));
    }
    ASSERT_GT(pid, 0);
    int st;
    // Rows: what the token holds at each stop, and what this process does
    // there meanwhile.
    const struct {
        std::vector<std::string> there;
        std::function<void()> meanwhile;
    } stops[] = {
        {{}, [&] { createData(s, "meanwhile 1"); }},
        {{"meanwhile 1", "child 1", "child 2"}, [&] { createData(s, "meanwhile 2"); }},
        {{"meanwhile 1", "child 1", "child 2", "meanwhile 2"},
         [&] { EXPECT_EQ(m.f->C_DestroyObject(s, labelled("meanwhile 1")), CKR_OK); }},
    };
    for (const auto &stop : stops) {
        SCOPED_TRACE(stop.there.size());
        ASSERT_EQ(waitpid(pid, &st, WUNTRACED), pid);
        if (!WIFSTOPPED(st))
            kill(pid, SIGKILL);
        ASSERT_TRUE(WIFSTOPPED(st)) << st;
        EXPECT_EQ(dataLabels(s), stop.there);
        stop.meanwhile();
        kill(pid, SIGCONT);
    }
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    // Its search saw what this process made before the second stop.
    EXPECT_EQ(WEXITSTATUS(st), 4);
    EXPECT_EQ(dataLabels(s), (std::vector<std::string>{"child 2", "meanwhile 2", "child 4"}));
}

// Lists that are refused, and the ways the stops are disarmed: a child that
// arms stops at its next C_GetInfo, disarms them, and calls it ends without
// stopping.
TEST_F(Persistence, StopsAtASequenceRefuseBadListsAndAreDisarmed)
{
    const std::string longest(31, 'C'), tooLong(32, 'C');
    std::string tooMany = "C_GetInfo";
    for (int i = 1; i < ZVST_MAX_STOPS; i++)
        tooMany += ",C_GetInfo";
    EXPECT_EQ(m.stop_at_calls(tooMany.c_str()), CKR_OK);
    EXPECT_EQ(m.stop_at_calls((longest + "," + longest).c_str()), CKR_OK);
    const char *refused[] = {
        nullptr, ",", "C_Login,", ",C_Login", "C_Login,,C_Logout", "C_Login, C_Logout",
        "C_Login;C_Logout", "C_Login\n",
    };
    for (const char *list : refused)
        EXPECT_EQ(m.stop_at_calls(list), CKR_ARGUMENTS_BAD) << (list ? list : "NULL");
    EXPECT_EQ(m.stop_at_calls((tooMany + ",C_GetInfo").c_str()), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m.stop_at_calls(("C_Login," + tooLong).c_str()), CKR_ARGUMENTS_BAD);
    m.reset();

    // Rows: how the child disarms the stops it armed.
    const struct {
        const char *what;
        std::function<void()> disarm;
    } rows[] = {
        {"reset", [&] { m.reset(); }},
        {"empty list", [&] { EXPECT_EQ(m.stop_at_calls(""), CKR_OK); }},
        {"stop at a call, disarmed", [&] { EXPECT_EQ(m.stop_at_call("C_GetInfo", 0), CKR_OK); }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        pid_t pid = fork();
        if (pid == 0) {
            CK_INFO info;
            if (m.stop_at_calls("C_GetInfo,C_GetInfo") != CKR_OK)
                _exit(1);
            row.disarm();
            _exit(m.f->C_GetInfo(&info) == CKR_CRYPTOKI_NOT_INITIALIZED && !HasFailure() ? 0 : 2);
        }
        ASSERT_GT(pid, 0);
        int st;
        ASSERT_EQ(waitpid(pid, &st, WUNTRACED), pid);
        if (WIFSTOPPED(st)) {
            kill(pid, SIGKILL);
            ASSERT_EQ(waitpid(pid, &st, 0), pid);
            ADD_FAILURE() << "stopped";
            continue;
        }
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }
}

// A child made by fork() calls C_Initialize and works with the token on its
// own; until then the module answers it as not initialised, and the parent
// keeps its session and login.
TEST_F(Persistence, ForkedChildInitialisesAfresh)
{
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    createData(s, "parent's", true);
    pid_t pid = fork();
    if (pid == 0) { // the exit code tells the first step that failed
        CK_ULONG n = 0;
        CK_SESSION_HANDLE c;
        CK_SESSION_INFO si;
        if (m.f->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_CRYPTOKI_NOT_INITIALIZED)
            _exit(2);
        if (m.f->C_Initialize(nullptr) != CKR_OK)
            _exit(3);
        if (m.f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &c) !=
                CKR_OK ||
            m.f->C_GetSessionInfo(c, &si) != CKR_OK || si.state != CKS_RW_PUBLIC_SESSION)
            _exit(4);
        CK_OBJECT_HANDLE found[4];
        if (login(c, CKU_USER, kUserPin) != CKR_OK || m.f->C_FindObjectsInit(c, nullptr, 0) ||
            m.f->C_FindObjects(c, found, 4, &n) != CKR_OK || n != 1 ||
            m.f->C_FindObjectsFinal(c) != CKR_OK)
            _exit(5);
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_TOKEN, &yes, 1}};
        if (m.f->C_CreateObject(c, t, 2, found) != CKR_OK)
            _exit(6);
        _exit(m.f->C_Finalize(nullptr) == CKR_OK ? 0 : 7);
    }
    ASSERT_GT(pid, 0);
    int st;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    CK_SESSION_INFO si;
    ASSERT_EQ(m.f->C_GetSessionInfo(s, &si), CKR_OK);
    EXPECT_EQ(si.state, CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(find(s, nullptr, 0).size(), 2u);
}

TEST_F(Persistence, DamagedStoreIsADeviceError)
{
    CK_SESSION_HANDLE s = open();
    std::string path = stateFile();
    ASSERT_FALSE(path.empty());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "ZVST\x01\0\0\0garbage";
    CK_TOKEN_INFO ti;
    EXPECT_EQ(m.f->C_GetTokenInfo(0, &ti), CKR_DEVICE_ERROR);
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_DEVICE_ERROR);
}

// A change that would make the state larger than the token reads back is
// refused, and the token goes on with the state it had.
TEST_F(Persistence, StateBeyondTheSizeLimitIsRefused)
{
    CK_SESSION_HANDLE s = open();
    const std::vector<CK_BYTE> value(1024 * 1024, 0x5a);  // the largest attribute
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)},
                           {CKA_TOKEN, &yes, sizeof(yes)},
                           {CKA_VALUE, const_cast<CK_BYTE *>(value.data()),
                            static_cast<CK_ULONG>(value.size())}};
    // 16 MiB hold at most 15 such objects besides the rest of the state.
    std::vector<CK_OBJECT_HANDLE> made;
    CK_RV rv = CKR_OK;
    while (rv == CKR_OK && made.size() < 17) {
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        rv = m.f->C_CreateObject(s, tmpl, 3, &h);
        if (rv == CKR_OK)
            made.push_back(h);
    }
    ASSERT_EQ(rv, CKR_DEVICE_MEMORY);
    ASSERT_GE(made.size(), 14u);

    // The refused object is not there; everything else still works.
    EXPECT_EQ(find(s, nullptr, 0), made);
    EXPECT_EQ(m.f->C_DestroyObject(s, made.back()), CKR_OK);
    made.pop_back();
    EXPECT_EQ(m.f->C_CloseSession(s), CKR_OK);
    s = open();
    EXPECT_EQ(find(s, nullptr, 0), made);
    ASSERT_EQ(m.f->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
    s = open();
    EXPECT_EQ(find(s, nullptr, 0).size(), made.size());
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    EXPECT_EQ(m.f->C_CreateObject(s, tmpl, 3, &h), CKR_OK);
}

TEST_F(Persistence, DeletedStoreStartsTheTokenAfresh)
{
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    createData(s, "old");
    ASSERT_EQ(std::remove(stateFile().c_str()), 0);
    CK_SESSION_INFO si;
    EXPECT_EQ(m.f->C_GetSessionInfo(s, &si), CKR_SESSION_HANDLE_INVALID);
    s = open();
    ASSERT_EQ(m.f->C_GetSessionInfo(s, &si), CKR_OK);
    EXPECT_EQ(si.state, CKS_RW_PUBLIC_SESSION);
    EXPECT_TRUE(find(s, nullptr, 0).empty());
}

// What a process holds on a token whose state file another hand deletes, so
// that the token starts again: the new state is a new token to it, as after
// a re-initialisation.  Its session is gone with its login, a new session
// works with the configured PINs, and no object handle it held names any
// object of the new token (the token library keeps lists of keys by handle).
class Replaced : public Persistence {
protected:
    struct Held {
        CK_SESSION_HANDLE session;
        CK_OBJECT_HANDLE priv;
        std::vector<CK_OBJECT_HANDLE> objects;
    };

    // A logged-in session with a changed user PIN, a key pair, a token and
    // a session data object.
    Held holdOldToken()
    {
        Held h{open(), CK_INVALID_HANDLE, {}};
        CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE;
        EXPECT_EQ(login(h.session, CKU_USER, kUserPin), CKR_OK);
        EXPECT_EQ(m.f->C_SetPIN(h.session, pin(kUserPin), 8, pin("11112222"), 8), CKR_OK);
        generateRsa(h.session, 512, &pub, &h.priv, 0, 0, "old");
        h.objects = {pub, h.priv, createData(h.session, "old data"),
                     createData(h.session, "old session data", false, false)};
        return h;
    }

    // The old session answers as gone; a new one starts public, takes the
    // configured PINs, and sees the objects made since (labels sorted) under
    // handles the process never held, which name nothing old either.
    void expectNewToken(const Held &held, const std::vector<std::string> &made)
    {
        CK_SESSION_INFO si;
        EXPECT_EQ(m.f->C_GetSessionInfo(held.session, &si), CKR_SESSION_HANDLE_INVALID);
        CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
        EXPECT_EQ(m.f->C_SignInit(held.session, &mech, held.priv), CKR_SESSION_HANDLE_INVALID);
        CK_SESSION_HANDLE s = open();
        ASSERT_EQ(m.f->C_GetSessionInfo(s, &si), CKR_OK);
        EXPECT_EQ(si.state, CKS_RW_PUBLIC_SESSION);
        EXPECT_EQ(login(s, CKU_USER, "11112222"), CKR_PIN_INCORRECT);
        EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
        for (CK_OBJECT_HANDLE h : held.objects) {
            CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 0};
            EXPECT_EQ(m.f->C_GetAttributeValue(s, h, &label, 1), CKR_OBJECT_HANDLE_INVALID) << h;
        }
        EXPECT_EQ(m.f->C_SignInit(s, &mech, held.priv), CKR_KEY_HANDLE_INVALID);
        std::vector<std::string> labels;
        for (CK_OBJECT_HANDLE h : find(s, nullptr, 0)) {
            EXPECT_EQ(std::count(held.objects.begin(), held.objects.end(), h), 0) << h;
            std::vector<CK_BYTE> v = attr(s, h, CKA_LABEL);
            labels.emplace_back(v.begin(), v.end());
        }
        std::sort(labels.begin(), labels.end());
        EXPECT_EQ(labels, made);
        EXPECT_EQ(m.f->C_Logout(s), CKR_OK);
        EXPECT_EQ(login(s, CKU_SO, kSoPin), CKR_OK);
    }

    // Two other processes at once find the state missing: the store lock
    // lets one make the new token and the other use it.
    void peersStartAgain()
    {
        FILE *pair = popen(peerCommand("keypairs new 1").c_str(), "r");
        FILE *data = popen(peerCommand("create new 2").c_str(), "r");
        for (FILE *p : {pair, data}) {
            ASSERT_NE(p, nullptr);
            int st = pclose(p);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        }
    }
    // The labels of what they make, sorted.
    const std::vector<std::string> byPeers{"new-0", "new-0", "new-0", "new-1"};
};

TEST_F(Replaced, StateDeletedWhileAProcessHasSessions)
{
    // Rows: what this process did last on the old token, who starts the
    // token again once its state file is deleted, and the labels of what
    // they make.
    const struct {
        const char *who;
        std::function<void()> last, startAgain;
        std::vector<std::string> made;
    } rows[] = {
        {"another process", [] {}, [&] { peersStartAgain(); }, byPeers},
        {"another process, after a failed write here",
         [&] {
             CK_OBJECT_CLASS cls = CKO_DATA;
             CK_BBOOL yes = CK_TRUE;
             CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_TOKEN, &yes, 1}};
             CK_OBJECT_HANDLE h;
             ASSERT_EQ(m.fail_next("storeWrite", CKR_DEVICE_ERROR, 1), CKR_OK);
             // the state is unloaded; the session and login stay
             ASSERT_EQ(m.f->C_CreateObject(open(), t, 2, &h), CKR_GENERAL_ERROR);
         },
         [&] { peersStartAgain(); }, byPeers},
        {"this process",
         [] {},
         [&] {
             // It finds the file missing; the other processes then use its token.
             CK_SESSION_HANDLE s = open();
             CK_OBJECT_HANDLE pub, priv;
             ASSERT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
             generateRsa(s, 512, &pub, &priv, 0, 0, "new-0");
             createData(s, "new-0");
             EXPECT_EQ(m.f->C_CloseSession(s), CKR_OK);
             ASSERT_EQ(peer("create new 2").status, 0);
         },
         {"new-0", "new-0", "new-0", "new-0", "new-1"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.who);
        // every row on a store of its own
        ASSERT_EQ(m.f->C_Finalize(nullptr), CKR_OK);
        std::filesystem::remove_all(store_->dir() + "/store");
        ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);

        Held held = holdOldToken();
        row.last();
        ASSERT_EQ(std::remove(stateFile().c_str()), 0);
        row.startAgain();
        expectNewToken(held, row.made);
    }
}

// A state file as the token wrote it before new tokens had epochs of their
// own (epoch 1, and an empty lock file): the default PINs, the label "ZV Soft
// Token", the data object "kept-0" under handle 2 and the counter at 3.
const char kEarlierState[] =
    "5a565354010000000100000000000000010d0000005a5620536f667420546f6b"
    "656e01449cb1eaa7bb4b19fe33cc5c3bfa373ce015fadf7d64c4801fb3910347"
    "40b9e491f6b63a4b944c5689ae27007778e32a102700000a0000000000000001"
    "7452915f0f626cbf2da258ac1ffc624b5a7f3aa9cc01e3ee37cd23d5a5e8b5d6"
    "7cedcc06353cde2d9373d5a72a3e2858102700000a0000000000000003000000"
    "0000000001000000020000000000000007000000000000000000000001080000"
    "0000000000000000000100000000000000000100000001030000000000000000"
    "060000006b6570742d3002000000000000000001000000007001000000000000"
    "0001000000011000000000000000000000000011000000000000000000000000"
    "00000000";

TEST_F(Replaced, EarlierStateFileLoadsAndItsReplacementIsANewToken)
{
    const std::string base = store_->dir() + "/store/token-30303030303030303541353630303030";
    std::string earlier;
    for (size_t i = 0; kEarlierState[i] != '\0'; i += 2)
        earlier += static_cast<char>(std::stoul(std::string(kEarlierState + i, 2), nullptr, 16));
    std::ofstream(base + ".state", std::ios::binary) << earlier;
    std::ofstream(base + ".lock", std::ios::binary).flush();
    auto stateBytes = [&] {
        std::ifstream in(base + ".state", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };

    // It loads as it stands, and reading it leaves it so.
    CK_SESSION_HANDLE s = open();
    EXPECT_EQ(std::string((char *)tokenInfo().label, 14), "ZV Soft Token ");
    EXPECT_EQ(find(s, nullptr, 0), std::vector<CK_OBJECT_HANDLE>{2});
    EXPECT_EQ(attr(s, 2, CKA_LABEL), (std::vector<CK_BYTE>{'k', 'e', 'p', 't', '-', '0'}));
    ASSERT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(m.f->C_CloseSession(s), CKR_OK);
    EXPECT_EQ(stateBytes(), earlier);

    // Its counter goes on; another process reads the file written now and
    // writes it in turn, which ends no session here.
    Held held = holdOldToken();
    EXPECT_EQ(held.objects[0], 3u);
    ASSERT_EQ(peer("create later 1").status, 0);
    CK_ATTRIBUTE later = {CKA_LABEL, (void *)"later-0", 7};
    std::vector<CK_OBJECT_HANDLE> found = find(held.session, &later, 1);
    ASSERT_EQ(found.size(), 1u);
    held.objects.push_back(found[0]);
    held.objects.push_back(2);
    EXPECT_EQ(find(held.session, nullptr, 0).size(), 6u);

    ASSERT_EQ(std::remove(stateFile().c_str()), 0);
    peersStartAgain();
    expectNewToken(held, byPeers);
}

} // namespace
} // namespace zvst_test
