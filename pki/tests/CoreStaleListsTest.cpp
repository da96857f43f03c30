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
#include "ChildProcess.h"
#include "CryptoTestData.h"
#include "KeyPairFixture.h"
#include "OwnSession.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "pki/Hex.h"
#include "pki/OpensslPtr.h"
#include "pki/PrivateKeyBase.h"

using namespace coretest;
using pkitest::OtherProcess;

namespace {

// A call's answer as a page sees it: its result, or "code N" for a failure
// of the family.
std::string answerOf(const std::function<std::string()> &call)
{
    try {
        return call();
    } catch (const Exception &e) {
        return "code " + std::to_string(e.errorCode());
    }
}

std::string joined(const std::vector<std::string> &items)
{
    std::string out;
    for (const std::string &item : items)
        out += (out.empty() ? "" : " ") + item;
    return "[" + out + "]";
}

// A certificate's handle: the SHA-1 digest of its DER encoding in the
// colon-hex form.
std::string handleOfDer(const Bytes &der)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr), 1);
    return toHex(digest, digest + length);
}

std::string handleOf(const std::string &pem)
{
    Openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Openssl::X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    EXPECT_TRUE(certificate);
    unsigned char *der = nullptr;
    const int length = certificate ? i2d_X509(certificate.get(), &der) : 0;
    Openssl::MemoryPtr owner(der);
    return handleOfDer(Bytes(der, der + (length > 0 ? length : 0)));
}

// A key pair with its user certificate on the token, which this process
// lists (and uses) before another process changes the token.
struct Scene {
    Bytes id;
    std::string key;
    std::string pem, handle;
    std::string second;  // another certificate of the key, not on the token
};

// A call of this process after the change: its answer (answerOf) must be
// the one expected and, where fresh is set, what a new process answers.
struct Step {
    const char *call;
    std::function<std::string()> run;
    std::function<std::string()> expected;
    bool fresh;
};

// A certificate object's category (0 when it has none).
CK_ULONG categoryOf(pkitest::OwnSession &own, CK_OBJECT_HANDLE certificate)
{
    const Bytes category = own.attribute(certificate, CKA_CERTIFICATE_CATEGORY);
    CK_ULONG value = 0;
    if (category.size() == sizeof(value))
        std::memcpy(&value, category.data(), sizeof(value));
    return value;
}

// Whether the signature of the hash verifies with the public key (DER).
bool verifies(const Bytes &der, const Bytes &signature, const Bytes &hash)
{
    const unsigned char *p = der.data();
    Openssl::EvpPkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    Openssl::EvpPkeyCtxPtr ctx(key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr);
    const bool good = ctx && EVP_PKEY_verify_init(ctx.get()) > 0
                      && EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), hash.data(), hash.size()) == 1;
    ERR_clear_error();
    return good;
}

class CoreStaleListsTest : public KeyPairTest {
protected:
    void SetUp() override
    {
        KeyPairTest::SetUp();
        if (!HasFatalFailure())
            resolve(stopAtCalls_, "zvst_stop_at_calls");
    }

    // Starts another browser process, logged in, that runs the page's calls
    // and ends with their code (0: all succeeded).  With stops it stops
    // (SIGSTOP) before its calls of those token functions in turn, the first
    // at its next call (zvst_stop_at_calls, e.g. "C_CreateObject").
    pid_t startOther(const std::function<void()> &page, const char *stops = nullptr)
    {
        return spawnOther([&] { return codeOf(page); }, stops);
    }

    // The same for a page whose answer the test reads (OtherProcess::report).
    std::unique_ptr<OtherProcess> startReporting(const std::function<std::string()> &page,
                                                 const char *stops = nullptr)
    {
        int fds[2] = {-1, -1};
        EXPECT_EQ(pipe(fds), 0);
        const pid_t pid = spawnOther(
            [&] {
                close(fds[0]);
                return pkitest::writeAll(fds[1], page()) ? 0 : 102;
            },
            stops);
        close(fds[1]);
        return std::make_unique<OtherProcess>(pid, fds[0]);
    }

    // What a new browser process answers to the call at this moment.
    std::string freshAnswer(const std::function<std::string()> &call)
    {
        return startReporting([&] { return answerOf(call); })->report();
    }

    // What a new browser process finds: fresh lists, logged in.
    void restartLoggedIn()
    {
        restartRegistry();
        a().login(device0(), kUserPin);
    }

    // A certificate for the public key of a token key (using the key), or of
    // a software key when keyId is empty.
    std::string certificateFor(const std::string &keyId, const std::string &name)
    {
        const pkitest::Ca &ca = pkitest::caFor(pkitest::kRsa);
        if (keyId.empty())
            return pkitest::pemOf(pkitest::issue(ca, pkitest::sharedKey(pkitest::kRsa), 0x51, name).get());
        return withKey(keyId, [&](PrivateKeyBase *key) {
            return pkitest::pemOf(pkitest::issue(ca, key->getEvpPkey(), 0x51, name).get());
        });
    }

    // The certificate objects on the token: object handle -> the
    // certificate's handle.
    std::map<CK_OBJECT_HANDLE, std::string> certificatesOnToken()
    {
        std::map<CK_OBJECT_HANDLE, std::string> out;
        for (const auto &entry : pkitest::OwnSession(module_).certificates())
            out[entry.first] = handleOfDer(entry.second);
        return out;
    }

    size_t copiesOf(const std::string &pem)
    {
        const std::string handle = handleOf(pem);
        size_t copies = 0;
        for (const auto &entry : certificatesOnToken())
            copies += entry.second == handle;
        return copies;
    }

    // User certificates (category 1) on the token whose id no private key
    // carries.
    int userCertificatesWithoutKey()
    {
        pkitest::OwnSession own(module_);
        const auto pairs = own.keyPairs();
        int count = 0;
        for (const auto &entry : own.certificates()) {
            const auto pair = pairs.find(own.attribute(entry.first, CKA_ID));
            count += categoryOf(own, entry.first) == 1 && (pair == pairs.end() || pair->second.first == 0);
        }
        return count;
    }

    // A key pair with its certificate on the token, as this process reads it
    // anew: listed, and used where asked.
    Scene makeScene(unsigned char n, bool used)
    {
        Scene s;
        s.id = {0x5c, n};
        s.key = generateWithId(s.id);
        const std::string name = "Holder " + std::to_string(n);
        s.pem = certificateFor(s.key, name);
        s.handle = a().importCertificate(device0(), s.pem, 1);
        s.second = certificateFor(s.key, name + ", second");
        restartLoggedIn();
        a().enumerateKeys(device0(), "");
        a().enumerateCertificates(device0(), 1);
        if (used) {
            a().getKeyLabel(device0(), s.key);
            EXPECT_EQ(a().getKeyByCertificate(device0(), s.handle), s.key);
            a().sign(device0(), s.handle, {}, "data", "", boost::none, PalisorCore::DATA_FORMAT_PLAIN, FlagsMap());
            a().getPublicKeyValue(device0(), s.key, FlagsMap());
        }
        return s;
    }

    // Every object on the token, by what it is ("certificate <handle>",
    // "private key <id>", "public key <id>"): its object handles.
    std::map<std::string, std::vector<CK_OBJECT_HANDLE>> tokenObjects()
    {
        std::map<std::string, std::vector<CK_OBJECT_HANDLE>> out;
        for (const auto &entry : certificatesOnToken())
            out["certificate " + entry.second].push_back(entry.first);
        pkitest::OwnSession own(module_);
        for (const auto &pair : own.keyPairs()) {
            const std::string id = toHex(pair.first.begin(), pair.first.end());
            for (CK_OBJECT_HANDLE h : own.keys(CKO_PRIVATE_KEY, pair.first))
                out["private key " + id].push_back(h);
            for (CK_OBJECT_HANDLE h : own.keys(CKO_PUBLIC_KEY, pair.first))
                out["public key " + id].push_back(h);
        }
        return out;
    }

    // What the token holds as a page lists it: the ids of the private keys,
    // and the handles of the user certificates, as enumerateKeys and
    // enumerateCertificates(.., 1) give them.
    std::string keysOnToken()
    {
        std::set<std::string> ids;
        for (const auto &pair : pkitest::OwnSession(module_).keyPairs())
            if (pair.second.first > 0)
                ids.insert(toHex(pair.first.begin(), pair.first.end()));
        return joined(std::vector<std::string>(ids.begin(), ids.end()));
    }
    std::string userCertificatesOnToken()
    {
        pkitest::OwnSession own(module_);
        std::set<std::string> handles;
        for (const auto &entry : own.certificates())
            if (categoryOf(own, entry.first) == 1)
                handles.insert(handleOfDer(entry.second));
        return joined(std::vector<std::string>(handles.begin(), handles.end()));
    }

    CK_RV (*stopAtCalls_)(const char *) = nullptr;

private:
    // Runs body in another browser process: a child with a registry of its
    // own, logged in, with the stops armed; it ends with body's result.
    pid_t spawnOther(const std::function<int()> &body, const char *stops)
    {
        return pkitest::spawn([&] {
            restartRegistry();
            if (HasFatalFailure())
                return 100;
            a().login(device0(), kUserPin);
            if (stops != nullptr && stopAtCalls_(stops) != CKR_OK)
                return 101;
            return body();
        });
    }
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
