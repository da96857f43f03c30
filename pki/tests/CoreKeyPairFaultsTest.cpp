// Key pairs under faults: a page process killed in the middle of a
// deletion, a generation whose keys cannot be read back, and a public key
// whose private key is gone.  Whatever happens, the token holds no half of
// a pair that a later pair with the same id would be matched with.
#include "KeyPairFixture.h"
#include "OwnSession.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "pki/Hex.h"

using namespace coretest;

namespace {

class CoreKeyPairFaultsTest : public KeyPairTest {
protected:
    void SetUp() override
    {
        KeyPairTest::SetUp();
        if (!HasFatalFailure())
            resolve(stopAtWrite_, "zvst_stop_at_write");
    }

    // A pair with the id whose private key is then destroyed by another
    // program; the registry is made anew, as the next browser process finds
    // the token.  Returns the public key's value.
    std::string leaveLonePublicKey(const Bytes &id)
    {
        const std::string keyId = generateWithId(id);
        EXPECT_EQ(keyId, toHex(id.begin(), id.end()));
        const std::string value = a().getPublicKeyValue(device0(), keyId, FlagsMap());
        {
            pkitest::OwnSession own(module_);
            const std::vector<CK_OBJECT_HANDLE> privateKeys = own.keys(CKO_PRIVATE_KEY, id);
            EXPECT_EQ(privateKeys.size(), 1u);
            if (privateKeys.size() == 1) {
                EXPECT_EQ(own.destroy(privateKeys[0]), CKR_OK);
            }
        }
        restartRegistry();
        a().login(device0(), kUserPin);
        return value;
    }

    void (*stopAtWrite_)(unsigned) = nullptr;
};

// Page processes killed at every step of a deletion (each write of the
// token's store) leave the pair whole, or a private key that is listed and
// that the next deletion finishes; never a public key alone.  A new pair with
// the same id then makes a request that verifies with its own key.
TEST_F(CoreKeyPairFaultsTest, DeletionKilledAtEveryStepLeavesNoHalfForALaterPair)
{
    const Bytes id = {0xde, 0x1e, 0x7e};
    const std::string keyId = "de:1e:7e";
    const std::string other = generate(2, 512, std::string("B"));
    ASSERT_EQ(generateWithId(id), keyId);
    unsigned step = 1;
    for (;; ++step) {
        SCOPED_TRACE("killed at write " + std::to_string(step));
        const pid_t pid = fork();
        if (pid == 0) {
            // The module starts afresh in a child: a registry of its own.
            restartRegistry();
            if (HasFatalFailure())
                _exit(3);
            try {
                a().login(device0(), kUserPin);
                stopAtWrite_(step);
                a().deleteKeyPair(device0(), keyId);
            } catch (...) {
                _exit(2);
            }
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
        const bool stopped = WIFSTOPPED(status);
        if (stopped) {
            kill(pid, SIGKILL);
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            ASSERT_EQ(WEXITSTATUS(status), 0);
        }

        // What the next browser process finds.
        restartRegistry();
        a().login(device0(), kUserPin);
        {
            pkitest::OwnSession own(module_);
            const auto pairs = own.keyPairs();
            for (const auto &entry : pairs)
                EXPECT_LE(entry.second.second, entry.second.first) << "a public key without its private key";
            EXPECT_EQ(pairs.at(fromHex(other)), std::make_pair(1, 1));
            EXPECT_EQ(listed(keyId), pairs.count(id) != 0);
        }
        if (listed(keyId))
            a().deleteKeyPair(device0(), keyId);
        else
            EXPECT_EQ(codeOf([&] { a().deleteKeyPair(device0(), keyId); }), 20);
        EXPECT_EQ(pkitest::OwnSession(module_).keyPairs().count(id), 0u);

        ASSERT_EQ(generateWithId(id), keyId);
        expectRequestVerifies(keyId);
        if (!stopped)
            break;
    }
    // A deletion is two writes: the third run deleted the pair whole.
    EXPECT_EQ(step, 3u);
    expectRequestVerifies(other);
}

// A public key whose private key is gone (a deletion cut short by an older
// version, or another program) keeps its id: a new pair with that id would
// be matched with it.
TEST_F(CoreKeyPairFaultsTest, IdOfALonePublicKeyIsNotGivenToANewPair)
{
    const Bytes id = {0x10, 0x4e};
    leaveLonePublicKey(id);
    EXPECT_FALSE(listed("10:4e"));
    EXPECT_EQ(codeOf([&] { generateWithId(id); }), 21);
    EXPECT_EQ(pkitest::OwnSession(module_).keyPairs().at(id), std::make_pair(0, 1));
    const std::string fresh = generate(2, 512, std::string("A"));
    expectRequestVerifies(fresh);
}

// Deleting the id of a lone public key finishes the pair: the public key
// goes, and the id is free for a new pair that is matched with nothing old.
TEST_F(CoreKeyPairFaultsTest, DeletionOfALonePublicKeysIdFreesTheId)
{
    const Bytes id = {0x10, 0x4f};
    const std::string keyId = "10:4f";
    const std::string other = generate(2, 512, std::string("B"));
    const std::string stale = leaveLonePublicKey(id);
    ASSERT_FALSE(listed(keyId));

    a().deleteKeyPair(device0(), keyId);
    {
        pkitest::OwnSession own(module_);
        const auto pairs = own.keyPairs();
        EXPECT_EQ(pairs.count(id), 0u);
        EXPECT_EQ(pairs.at(fromHex(other)), std::make_pair(1, 1));
    }
    // Nothing with the id is left to delete; ids that are not ids are
    // refused before the token is asked.
    const struct {
        const char *keyId;
        int code;
    } answers[] = {{"10:4f", 20}, {"ab:cd", 20}, {"", 2}, {"zz", 2}, {"10:4", 2}};
    for (const auto &answer : answers) {
        SCOPED_TRACE(answer.keyId);
        EXPECT_EQ(codeOf([&] { a().deleteKeyPair(device0(), answer.keyId); }), answer.code);
    }
    EXPECT_EQ(pkitest::OwnSession(module_).keyPairs().at(fromHex(other)), std::make_pair(1, 1));

    ASSERT_EQ(generateWithId(id), keyId);
    expectRequestVerifies(keyId);
    EXPECT_NE(a().getPublicKeyValue(device0(), keyId, FlagsMap()), stale);
    expectRequestVerifies(other);

    // The next process finds the same.
    restartRegistry();
    a().login(device0(), kUserPin);
    expectRequestVerifies(keyId);
    EXPECT_EQ(pkitest::OwnSession(module_).keyPairs().at(id), std::make_pair(1, 1));
}

// A pair that the token made but that cannot be read back (a session or
// device error right after the generation) is not left behind: the call
// answers the token's code, and a retry with the same id makes the pair.
TEST_F(CoreKeyPairFaultsTest, GenerationThatCannotReadItsKeysBackLeavesNoPair)
{
    const Bytes id = {0x0b, 0xad};
    const std::string other = generate(2, 512, std::string("A"));
    // Rows: the failure of the reads after the generation, how many of them
    // fail (all: the token answers nothing any more), the page's code.
    const struct {
        CK_RV rv;
        unsigned times;
        int code;
    } rows[] = {
        {CKR_DEVICE_ERROR, 1, 26},
        {CKR_SESSION_HANDLE_INVALID, 1, 24},
        {CKR_DEVICE_ERROR, 1000, 26},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.rv);
        // The key cache is read: the next reads are those of the new keys.
        ASSERT_EQ(a().enumerateKeys(device0(), ""), std::vector<std::string>{other});
        clearCalls_();
        ASSERT_EQ(failNext_("C_GetAttributeValue", row.rv, row.times), CKR_OK);
        EXPECT_EQ(codeOf([&] { generateWithId(id); }), row.code);
        ASSERT_EQ(failNext_("C_GetAttributeValue", CKR_OK, 0), CKR_OK);
        EXPECT_EQ(countCalls("C_GenerateKeyPair"), 1u);

        EXPECT_EQ(pkitest::OwnSession(module_).keyPairs().count(id), 0u);
        EXPECT_EQ(a().enumerateKeys(device0(), ""), std::vector<std::string>{other});
        ASSERT_EQ(generateWithId(id), "0b:ad");
        expectRequestVerifies("0b:ad");
        a().deleteKeyPair(device0(), "0b:ad");
    }
}

}  // namespace
