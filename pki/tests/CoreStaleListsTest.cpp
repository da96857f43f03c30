// Browser processes that share one token, each with lists of its keys and
// certificates read when it first needed them.  Every call on keys and
// certificates answers what a new process, one that just read the token,
// would answer: after other processes deleted, made, relabelled or stored
// objects, and when two processes write the same object at once, where
// exactly one of them succeeds and the token keeps one copy.  A write that
// another process's changes since would make clash is refused with the code
// that a process with fresh lists answers, and a write that another process
// overtakes between its check and itself takes back what it made; what the
// other process did stays whole.  Each other process is a child (fork) with
// a registry of its own.
#include "OtherProcessFixture.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pki/PrivateKeyBase.h"

using namespace coretest;

namespace {

class CoreStaleListsTest : public OtherProcessTest {};

// A call of this process after the change: its answer (answerOf) must be
// the one expected and, where fresh is set, what a new process answers.
struct Step {
    const char *call;
    std::function<std::string()> run;
    std::function<std::string()> expected;
    bool fresh;
};

// Another process gives an id to a pair after this one read its list of
// keys: this process's pair with that id is refused (21), and the other's
// pair stays the one key with the id, usable from every process.
TEST_F(CoreStaleListsTest, KeyIdGivenByAnotherProcessIsRefused)
{
    const Bytes id = {0xaa, 0xbb, 0xcc, 0x09};
    const std::string keyId = "aa:bb:cc:09";
    const std::string mine = generate(2, 512, std::string("B"));
    ASSERT_FALSE(listed(keyId));
    OtherProcess other(startOther([&] { generateWithId(id); }));
    ASSERT_EQ(other.result(), 0);
    const std::vector<CK_OBJECT_HANDLE> theirs = pkitest::OwnSession(module_).keys(CKO_PUBLIC_KEY, id);
    ASSERT_EQ(theirs.size(), 1u);
    const Bytes value = pkitest::OwnSession(module_).attribute(theirs[0], CKA_VALUE);

    EXPECT_EQ(codeOf([&] { generateWithId(id); }), 21);
    {
        pkitest::OwnSession own(module_);
        EXPECT_EQ(own.keyPairs().at(id), std::make_pair(1, 1));
        EXPECT_EQ(own.keys(CKO_PUBLIC_KEY, id), theirs);
        EXPECT_EQ(own.attribute(theirs[0], CKA_VALUE), value);
    }
    restartLoggedIn();
    expectRequestVerifies(keyId);
    EXPECT_EQ((a().getKeyInfo<PrivateKeyBase::KEY_INFO_ALGORITHM, Pkcs11DeviceBase::PublicKeyAlgorithm>(
                  device0(), keyId)),
              Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256);
    a().deleteKeyPair(device0(), keyId);
    EXPECT_EQ(pkitest::OwnSession(module_).keyPairs().count(id), 0u);
    expectRequestVerifies(mine);
}

// Another process stores a certificate after this one read its list of
// certificates: storing it here too is refused (6) and the token keeps one
// copy, which a deletion then removes whole.
TEST_F(CoreStaleListsTest, CertificateStoredByAnotherProcessIsRefused)
{
    const std::string key = generate(2, 512, std::string("A"));
    // Rows: the certificate and the category it is imported with.
    const struct {
        const char *what;
        std::string pem;
        unsigned long category;
    } rows[] = {
        {"user", certificateFor(key, "Key holder"), 1},
        {"unspecified, of the key", certificateFor(key, "Key holder again"), 0},
        {"somebody else's", certificateFor("", "Somebody else"), 3},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        a().enumerateCertificates(device0(), 1);
        OtherProcess other(startOther([&] { a().importCertificate(device0(), row.pem, row.category); }));
        ASSERT_EQ(other.result(), 0);
        const auto before = certificatesOnToken();

        EXPECT_EQ(codeOf([&] { a().importCertificate(device0(), row.pem, row.category); }), 6);
        EXPECT_EQ(certificatesOnToken(), before);
        EXPECT_EQ(copiesOf(row.pem), 1u);

        restartLoggedIn();
        a().deleteCertificate(device0(), handleOf(row.pem));
        EXPECT_EQ(copiesOf(row.pem), 0u);
        EXPECT_EQ(a().importCertificate(device0(), row.pem, row.category), handleOf(row.pem));
        EXPECT_EQ(copiesOf(row.pem), 1u);
    }
    EXPECT_EQ(userCertificatesWithoutKey(), 0);
}

// Another process deletes a key that this one listed, used or not: this
// process answers its certificate's import as a process with fresh lists
// does: as a user certificate "key not found" (20), unspecified stored as
// somebody else's.  No user certificate without its key reaches the token.
TEST_F(CoreStaleListsTest, CertificateOfAKeyDeletedByAnotherProcessFindsNoKey)
{
    // Rows: whether this process used the key before the deletion.
    const struct {
        const char *what;
        bool used;
    } rows[] = {{"used", true}, {"listed only", false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string key = generate(2, 512, std::string("A"));
        const std::string pem = certificateFor(key, std::string("Holder, ") + row.what);
        restartLoggedIn();
        ASSERT_TRUE(listed(key));
        if (row.used)
            a().getPublicKeyValue(device0(), key, FlagsMap());
        OtherProcess other(startOther([&] { a().deleteKeyPair(device0(), key); }));
        ASSERT_EQ(other.result(), 0);

        EXPECT_EQ(codeOf([&] { a().importCertificate(device0(), pem, 1); }), 20);
        EXPECT_EQ(copiesOf(pem), 0u);
        const std::string handle = a().importCertificate(device0(), pem, 0);
        EXPECT_EQ(a().enumerateCertificates(device0(), 1), std::vector<std::string>());
        EXPECT_EQ(a().enumerateCertificates(device0(), 3), std::vector<std::string>{handle});
        EXPECT_EQ(codeOf([&] { a().getKeyByCertificate(device0(), handle); }), 20);
        EXPECT_EQ(userCertificatesWithoutKey(), 0);

        a().deleteCertificate(device0(), handle);
        restartLoggedIn();
        EXPECT_EQ(codeOf([&] { a().importCertificate(device0(), pem, 1); }), 20);
    }
}

// A generation overtaken between its check of the id and its write: another
// process makes a pair with the id meanwhile.  The overtaken one, resumed,
// takes its own pair back and answers 21; the other's pair stays whole.
TEST_F(CoreStaleListsTest, GenerationOvertakenAfterItsCheckTakesItsPairBack)
{
    const Bytes id = {0xaa, 0xbb, 0xcc, 0x0a};
    const std::string keyId = "aa:bb:cc:0a";
    OtherProcess other(startOther([&] { generateWithId(id); }, "C_GenerateKeyPair"));
    ASSERT_TRUE(other.stopped());
    ASSERT_EQ(generateWithId(id), keyId);
    const std::vector<CK_OBJECT_HANDLE> privateKeys = pkitest::OwnSession(module_).keys(CKO_PRIVATE_KEY, id);
    const std::vector<CK_OBJECT_HANDLE> publicKeys = pkitest::OwnSession(module_).keys(CKO_PUBLIC_KEY, id);

    EXPECT_EQ(other.result(true), 21);
    {
        pkitest::OwnSession own(module_);
        EXPECT_EQ(own.keyPairs().at(id), std::make_pair(1, 1));
        EXPECT_EQ(own.keys(CKO_PRIVATE_KEY, id), privateKeys);
        EXPECT_EQ(own.keys(CKO_PUBLIC_KEY, id), publicKeys);
    }
    expectRequestVerifies(keyId);
    restartLoggedIn();
    expectRequestVerifies(keyId);
}

// A certificate import overtaken between its check and its write: another
// process stores the same certificate meanwhile.  The overtaken one,
// resumed, takes its copy back and answers 6; the other's copy stays.
TEST_F(CoreStaleListsTest, CertificateImportOvertakenAfterItsCheckTakesItsCopyBack)
{
    const std::string key = generate(2, 512, std::string("A"));
    const std::string pem = certificateFor(key, "Key holder");
    OtherProcess other(startOther([&] { a().importCertificate(device0(), pem, 1); }, "C_CreateObject"));
    ASSERT_TRUE(other.stopped());
    const std::string handle = a().importCertificate(device0(), pem, 1);
    const auto mine = certificatesOnToken();
    ASSERT_EQ(mine.size(), 1u);

    EXPECT_EQ(other.result(true), 6);
    EXPECT_EQ(certificatesOnToken(), mine);
    EXPECT_EQ(a().getKeyByCertificate(device0(), handle), key);
    restartLoggedIn();
    EXPECT_EQ(a().enumerateCertificates(device0(), 1), std::vector<std::string>{handle});
    EXPECT_EQ(a().getKeyByCertificate(device0(), handle), key);
}

// Another process (or a foreign program) changes the token after this
// process read its lists, and used the key and its certificate where a row
// says so.  This process's next calls answer what a new process answers at
// that moment.  Rows: the change and this process's calls after it, the
// first of them the call in question (an earlier call could read the token
// anew for it).
TEST_F(CoreStaleListsTest, CallsAfterAnotherProcessChangedTheTokenAnswerAsANewProcess)
{
    Scene scene;
    const auto is = [](const std::string &answer) { return [answer] { return answer; }; };
    const auto code = [&](int value) { return is("code " + std::to_string(value)); };
    const std::string done = "done";

    // What the other process does.
    const auto makePairWithCertificate = [&] {
        const std::string key = generateWithId({0x5d, scene.id[1]});
        a().importCertificate(device0(), certificateFor(key, "Newcomer"), 1);
    };
    const auto deleteCertificateAndKey = [&] {
        a().deleteCertificate(device0(), scene.handle);
        a().deleteKeyPair(device0(), scene.key);
    };
    const auto deleteKey = [&] { a().deleteKeyPair(device0(), scene.key); };
    const auto deletePublicKey = [&] {  // as a foreign program (pkcs11-tool) may
        pkitest::OwnSession own(module_);
        const std::vector<CK_OBJECT_HANDLE> keys = own.keys(CKO_PUBLIC_KEY, scene.id);
        if (keys.size() != 1 || own.destroy(keys[0]) != CKR_OK)
            throw std::runtime_error("no public key deleted");
    };
    const auto makePairAnew = [&] {
        a().deleteKeyPair(device0(), scene.key);
        generateWithId(scene.id);
    };
    const auto relabel = [&] { a().setKeyLabel(device0(), scene.key, "relabelled elsewhere"); };
    const auto storeSecond = [&] { a().importCertificate(device0(), scene.second, 1); };

    // This process's calls.
    const Step keys{"enumerateKeys", [&] { return joined(a().enumerateKeys(device0(), "")); },
                    [&] { return keysOnToken(); }, true};
    const Step certificates{"enumerateCertificates", [&] { return joined(a().enumerateCertificates(device0(), 1)); },
                            [&] { return userCertificatesOnToken(); }, true};
    const Step importAgain{"importCertificate of the certificate again",
                           [&] { return a().importCertificate(device0(), scene.pem, 0); }, [&] { return scene.handle; },
                           false};
    const Step generateAgain{"generateKeyPair with the id again", [&] { return generateWithId(scene.id); },
                             [&] { return scene.key; }, false};
    const Step keyByCertificate{"getKeyByCertificate",
                                [&] { return a().getKeyByCertificate(device0(), scene.handle); }, code(20), true};
    const Step sign{"sign with the certificate",
                    [&] {
                        a().sign(device0(), scene.handle, {}, "data", "", boost::none, PalisorCore::DATA_FORMAT_PLAIN,
                                 FlagsMap());
                        return std::string("signed");
                    },
                    code(20), true};
    const Step deletePair{"deleteKeyPair",
                          [&] {
                              a().deleteKeyPair(device0(), scene.key);
                              return done;
                          },
                          is(done), false};
    const Step keyObjectsLeft{"key objects with the id left on the token",
                              [&] {
                                  const auto pairs = pkitest::OwnSession(module_).keyPairs();
                                  const auto pair = pairs.find(scene.id);
                                  return pair == pairs.end() ? std::string("none")
                                                             : std::to_string(pair->second.first) + " private, "
                                                                   + std::to_string(pair->second.second) + " public";
                              },
                              is("none"), false};
    const Step setLabel{"setKeyLabel",
                        [&] {
                            a().setKeyLabel(device0(), scene.key, "relabelled here");
                            return done;
                        },
                        is(done), false};
    const auto label = [&](const std::string &expected) {
        return Step{"getKeyLabel", [&] { return a().getKeyLabel(device0(), scene.key); }, is(expected), true};
    };
    const Step rawSign{"rawSign",
                       [&] {
                           const Bytes hash(32, 0x5a);
                           const Bytes signature =
                               fromHex(a().rawSign(device0(), scene.key, toHex(hash.begin(), hash.end()), boost::none,
                                                   FlagsMap()));
                           const Bytes der = fromHex(freshAnswer([&] {
                               const Bytes value = a().getPublicKeyValueInDer(device0(), scene.key);
                               return toHex(value.begin(), value.end());
                           }));
                           return verifies(der, signature, hash) ? std::string("signed with the key on the token")
                                                                 : std::string("signed with another key");
                       },
                       is("signed with the key on the token"), false};
    const Step publicKeyValue{"getPublicKeyValue",
                              [&] { return a().getPublicKeyValue(device0(), scene.key, FlagsMap()); },
                              [&] {
                                  pkitest::OwnSession own(module_);
                                  const std::vector<CK_OBJECT_HANDLE> keys = own.keys(CKO_PUBLIC_KEY, scene.id);
                                  const Bytes value = keys.size() == 1 ? own.attribute(keys[0], CKA_VALUE) : Bytes();
                                  return toHex(value.begin(), value.end());
                              },
                              true};
    const Step importSecond{"importCertificate of the certificate stored meanwhile",
                            [&] { return a().importCertificate(device0(), scene.second, 1); }, code(6), false};
    const Step getSecond{"getCertificate of it",
                         [&] { return handleOf(a().getCertificate(device0(), handleOf(scene.second))); },
                         [&] { return handleOf(scene.second); }, true};
    const Step deleteSecond{"deleteCertificate of it",
                            [&] {
                                a().deleteCertificate(device0(), handleOf(scene.second));
                                return done;
                            },
                            is(done), false};
    const Step secondCopies{"copies of it on the token", [&] { return std::to_string(copiesOf(scene.second)); },
                            is("0"), false};

    const char *const made = "another process made a pair and stored its certificate";
    const char *const deleted = "another process deleted the certificate and the key";
    const char *const usedKeyDeleted = "another process deleted the used key, its certificate stays";
    const char *const listedKeyDeleted = "another process deleted the listed key, its certificate stays";
    const char *const madeAnew = "another process deleted the used pair and made one with its id";
    const struct {
        const char *change;
        bool used;
        std::function<void()> other;
        std::vector<Step> steps;
    } rows[] = {
        {made, false, makePairWithCertificate, {keys}},
        {made, false, makePairWithCertificate, {certificates}},
        {deleted, false, deleteCertificateAndKey, {keys}},
        {deleted, false, deleteCertificateAndKey, {certificates}},
        {deleted, false, deleteCertificateAndKey, {importAgain}},
        {deleted, false, deleteCertificateAndKey, {generateAgain}},
        {usedKeyDeleted, true, deleteKey, {keyByCertificate}},
        {usedKeyDeleted, true, deleteKey, {sign}},
        {listedKeyDeleted, false, deleteKey, {keyByCertificate}},
        {listedKeyDeleted, false, deleteKey, {sign}},
        {"a foreign program deleted the public key alone", false, deletePublicKey, {deletePair, keyObjectsLeft}},
        {madeAnew, true, makePairAnew, {setLabel, label("relabelled here")}},
        {madeAnew, true, makePairAnew, {rawSign}},
        {madeAnew, true, makePairAnew, {publicKeyValue}},
        {"another process relabelled the used key", true, relabel, {label("relabelled elsewhere")}},
        {"another process stored the certificate that this one stores next", false, storeSecond,
         {importSecond, certificates, getSecond, deleteSecond, secondCopies}},
    };
    unsigned char n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE("row " + std::to_string(n + 1) + ": " + row.change);
        scene = makeScene(++n, row.used);
        OtherProcess other(startOther(row.other));
        ASSERT_EQ(other.result(), 0);
        for (const Step &step : row.steps) {
            SCOPED_TRACE(step.call);
            const std::string answer = answerOf(step.run);
            EXPECT_EQ(answer, step.expected());
            if (step.fresh) {
                EXPECT_EQ(answer, freshAnswer(step.run)) << "what a new process answers";
            }
        }
    }
}

// A foreign program writes a key that this system cannot use: a GOST R
// 34.10-2012 256-bit pair whose hash parameters name the 512-bit hash.  A
// process that had read its lists, and one that reads them afresh, both
// list what they did before and leave the key out; the key and certificate
// they use answer as before.
TEST_F(CoreStaleListsTest, KeyTheSystemCannotUseIsSetAside)
{
    const std::string key = generate(2, 512, std::string("A"));
    const std::string handle = a().importCertificate(device0(), certificateFor(key, "Key holder"), 1);
    a().enumerateKeys(device0(), "");
    a().enumerateCertificates(device0(), 1);
    {
        // 1.2.643.7.1.2.1.1.1, 1.2.643.7.1.1.2.3
        Bytes paramset = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01};
        Bytes hash = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};
        pkitest::OwnSession own(module_);
        for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
            CK_KEY_TYPE type = 0x30;  // CKK_GOSTR3410
            CK_BBOOL yes = CK_TRUE;
            Bytes id = {0x0d, 0xd0};
            Bytes value(cls == CKO_PUBLIC_KEY ? 64 : 32, 0x11);
            CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
            ASSERT_EQ(own.create({{CKA_CLASS, &cls, sizeof(cls)},
                                  {CKA_KEY_TYPE, &type, sizeof(type)},
                                  {CKA_TOKEN, &yes, sizeof(yes)},
                                  {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())},
                                  {CKA_VALUE, value.data(), static_cast<CK_ULONG>(value.size())},
                                  {CKA_GOSTR3410_PARAMS, paramset.data(), static_cast<CK_ULONG>(paramset.size())},
                                  {CKA_GOSTR3411_PARAMS, hash.data(), static_cast<CK_ULONG>(hash.size())}},
                                 &object),
                      CKR_OK);
        }
    }
    const std::function<std::string()> calls[] = {
        [&] { return joined(a().enumerateCertificates(device0(), 1)); },
        [&] { return joined(a().enumerateKeys(device0(), "")); },
        [&] { return a().getKeyByCertificate(device0(), handle); },
    };
    const std::string expected[] = {"[" + handle + "]", "[" + key + "]", key};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answerOf(calls[i]), expected[i]);
        EXPECT_EQ(freshAnswer(calls[i]), expected[i]);
    }
}

// The token's state file is deleted while this process uses the token (the
// software token's way of starting again), and another process makes a
// pair on the token started anew.  This process's session ended with the
// old token: its next calls open a new one, log in again with the PIN that
// logs the new token in, and answer as a new process does: the old key is
// not found, whatever the new objects' handles, and the new key is listed.
TEST_F(CoreStaleListsTest, TokenStateStartedAgainIsANewToken)
{
    const std::string old = generate(2, 512, std::string("A"));
    const Bytes hash(32, 0x2b);
    const std::string hashHex = toHex(hash.begin(), hash.end());
    a().rawSign(device0(), old, hashHex, boost::none, FlagsMap());
    a().getPublicKeyValue(device0(), old, FlagsMap());
    size_t removed = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir_ + "/state"))
        if (entry.path().extension() == ".state")
            removed += std::filesystem::remove(entry.path());
    ASSERT_EQ(removed, 1u);
    OtherProcess other(startOther([&] { generate(2, 512, std::string("A")); }));
    ASSERT_EQ(other.result(), 0);

    const auto keys = [&] { return joined(a().enumerateKeys(device0(), "")); };
    const std::function<std::string()> calls[] = {
        [&] { return a().rawSign(device0(), old, hashHex, boost::none, FlagsMap()); },
        [&] { return a().getPublicKeyValue(device0(), old, FlagsMap()); },
        keys,
    };
    for (const auto &call : calls) {
        const std::string answer = answerOf(call);
        EXPECT_EQ(answer, freshAnswer(call));
        EXPECT_NE(answer, "code 1");
    }
    EXPECT_EQ(answerOf([&] { return a().rawSign(device0(), old, hashHex, boost::none, FlagsMap()); }), "code 20");
    EXPECT_NE(answerOf(keys), "[]");
    EXPECT_EQ(answerOf(keys).find(old), std::string::npos);
}

// Two processes write the same object at once: they import the same
// certificate, or make a pair with the same id.  Each stops before its
// write, before its count of the copies after it and before a take-back
// (zvst_stop_at_calls), and the rows let them go on in different orders.
// Whatever the order, one of them succeeds and the other is refused (6,
// 21), the token keeps one copy (one pair), both list it afterwards, and
// what was on the token before stays as it was.  Which one wins is not
// fixed.
TEST_F(CoreStaleListsTest, RacingWritersLeaveOneCopyAndOneWinner)
{
    // On the token before the races: a key pair with its certificate, and
    // the key whose certificates are raced.
    const std::string bystander = generate(2, 512, std::string("B"));
    a().importCertificate(device0(), certificateFor(bystander, "Bystander"), 1);
    const std::string holder = generate(2, 512, std::string("A"));

    // What is raced: the call, the answer of its winner, whether a process
    // lists what it made, the token objects it makes, and a check that what
    // stays works.
    struct Raced {
        std::function<std::string()> call;
        std::string answer;
        std::function<bool()> listed;
        std::vector<std::string> objects;
        std::function<void()> works;
    };
    const struct {
        const char *what;
        const char *stops;
        int refusal;
        std::function<Raced(unsigned char)> make;
    } writes[] = {
        {"certificate import", "C_CreateObject,C_FindObjectsInit,C_DestroyObject", 6,
         [&](unsigned char n) {
             const std::string pem = certificateFor(holder, "Raced " + std::to_string(n));
             const std::string handle = handleOf(pem);
             return Raced{[this, pem] { return a().importCertificate(device0(), pem, 1); }, handle,
                          [this, handle] {
                              const std::vector<std::string> listed = a().enumerateCertificates(device0(), 1);
                              return std::find(listed.begin(), listed.end(), handle) != listed.end();
                          },
                          {"certificate " + handle},
                          [this, handle, &holder] {
                              EXPECT_EQ(answerOf([&] { return a().getKeyByCertificate(device0(), handle); }), holder);
                          }};
         }},
        {"key-pair generation", "C_GenerateKeyPair,C_FindObjectsInit,C_DestroyObject", 21,
         [&](unsigned char n) {
             const Bytes id = {0x7a, n};
             const std::string keyId = toHex(id.begin(), id.end());
             return Raced{[this, id] { return generateWithId(id); }, keyId, [this, keyId] { return listed(keyId); },
                          {"private key " + keyId, "public key " + keyId},
                          [this, keyId] { expectRequestVerifies(keyId); }};
         }},
    };
    // Rows: the order in which the racers go on.  Both start stopped before
    // their write; a lower-case letter lets racer a or b go on to its next
    // stop (or its end), an upper-case one to its end; then both go at once.
    const struct {
        const char *what;
        const char *order;
    } orders[] = {
        {"both write, both count, then both go", "abab"},
        {"a ends before b writes", "A"},
        {"b ends before a writes", "B"},
        {"b writes, then a writes and counts", "bA"},
        {"a writes, b writes, then a counts", "abA"},
    };
    unsigned char n = 0;
    for (const auto &write : writes) {
        for (const auto &order : orders) {
            SCOPED_TRACE(std::string(write.what) + ": " + order.what);
            const Raced raced = write.make(++n);
            const auto before = tokenObjects();
            std::unique_ptr<OtherProcess> racers[2];
            for (auto &racer : racers) {
                racer = startReporting(
                    [&] {
                        // Its lists, read before its call.
                        a().enumerateKeys(device0(), "");
                        a().enumerateCertificates(device0(), 1);
                        const std::string answer = answerOf(raced.call);
                        return answer + (raced.listed() ? ", lists it" : ", does not list it");
                    },
                    write.stops);
                ASSERT_TRUE(racer->stopped()) << "not stopped before its write: " << racer->report();
            }
            for (const char *step = order.order; *step != '\0'; ++step) {
                OtherProcess &racer = *racers[*step == 'a' || *step == 'A' ? 0 : 1];
                const bool toItsEnd = *step == 'A' || *step == 'B';
                racer.resume();
                while (racer.stopped() && toItsEnd)
                    racer.resume();
            }
            for (auto &racer : racers)
                racer->resume();
            std::vector<std::string> reports = {racers[0]->report(), racers[1]->report()};
            ASSERT_FALSE(racers[0]->heldUp() || racers[1]->heldUp()) << "a racer waited for the other, stopped";
            std::vector<std::string> expected = {raced.answer + ", lists it",
                                                 "code " + std::to_string(write.refusal) + ", lists it"};
            std::sort(reports.begin(), reports.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(reports, expected);

            auto after = tokenObjects();
            for (const std::string &object : raced.objects) {
                EXPECT_EQ(after[object].size(), 1u) << object;
                after.erase(object);
            }
            EXPECT_EQ(after, before) << "what was on the token before";
            restartLoggedIn();
            if (raced.listed())
                raced.works();
            else
                ADD_FAILURE() << "a new process does not list it";
        }
    }
}

}  // namespace
