// Another application changes the token while a page of this system is
// inside one of its calls: it deletes the key or certificate the call has
// just found, makes a new pair under the key's id, deletes the public half
// of a pair, formats the token or deletes the very certificate copy that a
// racing import is about to keep.  A call answers what it would answer had
// it run wholly before or wholly after the change; where it finds an object
// gone, it answers as a new process does after the change.  The page in
// question runs in another process (a child with a registry of its own)
// that stops where a row asks (zvst_stop_at_calls) while the test changes
// the token.
#include "OtherProcessFixture.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pki/PrivateKeyBase.h"

using namespace coretest;

namespace {

const char kGone[] = "code 20";

bool isCode(const std::string &answer) { return answer.rfind("code ", 0) == 0; }

class CoreChangedInsideCallsTest : public OtherProcessTest {
protected:
    // A pair with the id, labelled "before", its user certificate on the
    // token, and a message encrypted for that certificate.
    struct Pair {
        Bytes id;
        std::string key, pem, handle, cms;
    };

    Pair makePair(unsigned char n)
    {
        Pair p;
        p.id = {0x6c, n};
        p.key = generateWithId(p.id);
        a().setKeyLabel(device0(), p.key, "before");
        p.pem = certificateFor(p.key, "Holder " + std::to_string(n));
        p.handle = a().importCertificate(device0(), p.pem, 1);
        p.cms = a().cmsEncrypt(device0(), "", {p.pem}, "the secret", boost::none, FlagsMap());
        return p;
    }

    // The public key (DER) of the key that holds the id on the token now, as
    // a new process reads it; empty when no key does.
    Bytes keyDerOnToken(const std::string &keyId)
    {
        const std::string answer = freshAnswer([&] {
            const Bytes der = a().getPublicKeyValueInDer(device0(), keyId);
            return toHex(der.begin(), der.end());
        });
        return isCode(answer) ? Bytes() : fromHex(answer);
    }

    // The label of the private key with the id on the token ("none").
    std::string labelOnToken(const Bytes &id)
    {
        pkitest::OwnSession own(module_);
        const std::vector<CK_OBJECT_HANDLE> keys = own.keys(CKO_PRIVATE_KEY, id);
        if (keys.size() != 1)
            return "none";
        const Bytes label = own.attribute(keys[0], CKA_LABEL);
        return std::string(label.begin(), std::find(label.begin(), label.end(), 0));
    }

    // Another page that reads its lists (and, where asked, uses the key),
    // then runs the call and stops at the end of the call's first search,
    // the one that brings its lists up to date; it reports the call's
    // answer (answerOf) once resumed.
    std::unique_ptr<OtherProcess> startStoppedInside(const std::function<void()> &before,
                                                     const std::function<std::string()> &call)
    {
        return startReporting([&] {
            a().enumerateKeys(device0(), "");
            a().enumerateCertificates(device0(), 1);
            before();
            if (stopAtCalls_("C_FindObjectsFinal") != CKR_OK)
                return std::string("stop not armed");
            return answerOf(call);
        });
    }
};

// A key deleted, or deleted and made anew under its id, while a call on it
// (by key id or by its certificate's handle) is between the search that
// brought its lists up to date and its use of the key.  The call reads the
// lists again and acts on the key that holds the id now, or answers that
// there is none (20); it never answers a value the key never had, or a
// generic failure (1) or a handle failure (112) for a key that is simply
// gone.  Rows: the call, what it answers when the key is deleted, whether
// the token works through the key's OpenSSL object (the page then also
// used the key before the call, so that the object exists already), and
// how an answer is judged (answers that differ at every call, such as signatures, are
// judged against the key that holds the id now).
TEST_F(CoreChangedInsideCallsTest, KeyDeletedOrMadeAnewInsideACall)
{
    const std::string peer = generate(2, 512, std::string("A"));
    const std::string peerValue = a().getPublicKeyValue(device0(), peer, FlagsMap());
    const Bytes hash(32, 0x3c);
    const std::string hashHex = toHex(hash.begin(), hash.end());
    Pair pair;
    const std::string done = "done";
    const auto same = [](const std::string &answer) { return answer; };
    const auto signature = [&](const std::string &answer) {
        if (isCode(answer))
            return answer;
        return verifies(keyDerOnToken(pair.key), fromHex(answer), hash) ? std::string("signed by the id's key")
                                                                        : std::string("signed by another key");
    };
    const auto request = [&](const std::string &answer) {
        if (isCode(answer))
            return answer;
        Openssl::BioPtr bio(BIO_new_mem_buf(answer.data(), static_cast<int>(answer.size())));
        Openssl::X509ReqPtr parsed(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
        EVP_PKEY *carried = parsed ? X509_REQ_get0_pubkey(parsed.get()) : nullptr;
        unsigned char *der = nullptr;
        const int length = carried != nullptr ? i2d_PUBKEY(carried, &der) : 0;
        Openssl::MemoryPtr owner(der);
        const bool good = length > 0 && X509_REQ_verify(parsed.get(), carried) == 1
                          && Bytes(der, der + length) == keyDerOnToken(pair.key);
        ERR_clear_error();
        return std::string(good ? "request of the id's key" : "request of another key");
    };
    const auto labelled = [&](const std::string &answer) {
        return answer == done ? answer + ", the id's key labelled " + labelOnToken(pair.id) : answer;
    };

    const struct {
        const char *call;
        std::function<std::string()> run;
        std::string whenDeleted;
        bool usesKeyObject;  // the call has the token work through the key's OpenSSL object
        std::function<std::string(const std::string &)> judge;
        bool fromListsAlone = false;  // answers from the lists and objects read before
    } calls[] = {
        {"getKeyLabel", [&] { return a().getKeyLabel(device0(), pair.key); }, kGone, false, same},
        {"setKeyLabel",
         [&] {
             a().setKeyLabel(device0(), pair.key, "set inside");
             return done;
         },
         kGone, false, labelled},
        {"getKeyInfo, algorithm",
         [&] {
             return std::to_string(
                 a().getKeyInfo<PrivateKeyBase::KEY_INFO_ALGORITHM, Pkcs11DeviceBase::PublicKeyAlgorithm>(
                     device0(), pair.key));
         },
         kGone, false, same},
        {"getKeyInfo, confirmation",
         [&] {
             return std::to_string(
                 a().getKeyInfo<PrivateKeyBase::KEY_INFO_NEED_CONFIRM, bool>(device0(), pair.key));
         },
         kGone, false, same},
        {"getPublicKeyValue", [&] { return a().getPublicKeyValue(device0(), pair.key, FlagsMap()); }, kGone, true,
         same},
        {"rawSign", [&] { return a().rawSign(device0(), pair.key, hashHex, boost::none, FlagsMap()); }, kGone, true,
         signature},
        {"createPkcs10",
         [&] {
             return a().createPkcs10(device0(), pair.key, {{{"rdn", "CN"}, {"value", "Holder"}}}, {}, boost::none,
                                     Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256, {}, {});
         },
         kGone, true, request},
        {"derive", [&] { return a().derive(device0(), pair.key, peerValue, "01:02:03:04:05:06:07:08"); }, kGone, true,
         same},
        {"cmsDecrypt", [&] { return a().cmsDecrypt(device0(), pair.key, pair.cms); }, kGone, true, same},
        {"getKeyByCertificate", [&] { return a().getKeyByCertificate(device0(), pair.handle); }, kGone, false, same,
         true},
        {"sign with the certificate",
         [&] {
             a().sign(device0(), pair.handle, {}, "data", "", boost::none, PalisorCore::DATA_FORMAT_PLAIN,
                      FlagsMap());
             return std::string("signed");
         },
         kGone, true, same},
        {"authenticate",
         [&] {
             a().authenticate(device0(), pair.handle, "challenge");
             return std::string("signed");
         },
         kGone, true, same},
    };
    const auto deletePair = [&] { a().deleteKeyPair(device0(), pair.key); };
    const auto makeAnew = [&] {
        a().deleteKeyPair(device0(), pair.key);
        ASSERT_EQ(generateWithId(pair.id), pair.key);
        a().setKeyLabel(device0(), pair.key, "made anew");
    };
    const struct {
        const char *what;
        bool used;  // the page used the key before the call
        std::function<void()> change;
    } changes[] = {
        {"the listed pair deleted", false, deletePair},
        {"the used pair deleted", true, deletePair},
        {"the used pair deleted and made anew under its id", true, makeAnew},
    };

    unsigned char n = 0;
    for (const auto &change : changes)
        for (const auto &call : calls) {
            // A page that used the key differs only where the call uses the
            // key's OpenSSL object.
            if (&change == &changes[1] && !call.usesKeyObject)
                continue;
            SCOPED_TRACE(std::string(call.call) + ", " + change.what);
            pair = makePair(++n);
            std::unique_ptr<OtherProcess> page = startStoppedInside(
                [&] {
                    if (change.used)
                        a().getPublicKeyValueInDer(device0(), pair.key);
                },
                call.run);
            ASSERT_TRUE(page->stopped()) << page->report();
            change.change();
            page->resume();
            const std::string answer = page->report();

            EXPECT_NE(answer, "code 1");
            EXPECT_NE(answer, "code 112");
            const bool madeAnew = &change == &changes[2];
            if (!madeAnew) {
                EXPECT_EQ(answer, call.whenDeleted);
            }
            if (madeAnew && call.fromListsAlone) {
                // Nothing after the search asks the token: the answer is the
                // one from before the change.
                EXPECT_EQ(answer, pair.key);
            } else {
                EXPECT_EQ(call.judge(answer), call.judge(freshAnswer(call.run))) << "what a new process answers";
            }
            a().deleteCertificate(device0(), pair.handle);
            if (listed(pair.key))
                a().deleteKeyPair(device0(), pair.key);
        }
}

// The key of a certificate is the key whose public key is the
// certificate's, for getKeyByCertificate as for sign and import: a key that
// only carries the certificate's id is not it, and a key whose public key
// it is answers whatever id the certificate object carries.  Rows: what
// another program does to the key or the certificate object after this
// page listed them, and the key getKeyByCertificate then names.
TEST_F(CoreChangedInsideCallsTest, KeyOfACertificateHasItsPublicKey)
{
    Pair pair;
    const std::string other = generate(2, 512, std::string("A"));
    const auto setCertificateId = [&](const Bytes &id) {
        pkitest::OwnSession own(module_);
        for (const auto &entry : own.certificates())
            if (handleOfDer(entry.second) == pair.handle) {
                ASSERT_EQ(own.setAttribute(entry.first, CKA_ID, id), CKR_OK);
            }
    };
    const struct {
        const char *change;
        std::function<void()> run;
        bool keyStays;
    } rows[] = {
        {"another process made the pair anew under its id",
         [&] {
             OtherProcess process(startOther([&] {
                 a().deleteKeyPair(device0(), pair.key);
                 generateWithId(pair.id);
             }));
             ASSERT_EQ(process.result(), 0);
         },
         false},
        {"a foreign program gave the certificate object another id", [&] { setCertificateId({0x01, 0x02}); }, true},
        {"a foreign program gave the certificate object another key's id",
         [&] { setCertificateId(fromHex(other)); }, true},
    };
    unsigned char n = 0x40;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.change);
        pair = makePair(++n);
        ASSERT_EQ(a().getKeyByCertificate(device0(), pair.handle), pair.key);
        row.run();
        const auto keyByCertificate = [&] { return a().getKeyByCertificate(device0(), pair.handle); };
        const auto sign = [&] {
            a().sign(device0(), pair.handle, {}, "data", "", boost::none, PalisorCore::DATA_FORMAT_PLAIN,
                     FlagsMap());
            return std::string("signed");
        };
        EXPECT_EQ(answerOf(keyByCertificate), row.keyStays ? pair.key : kGone);
        EXPECT_EQ(answerOf(keyByCertificate), freshAnswer(keyByCertificate));
        EXPECT_EQ(answerOf(sign), row.keyStays ? "signed" : kGone);
        a().deleteCertificate(device0(), pair.handle);
        a().deleteKeyPair(device0(), pair.key);
    }
}

// A private key whose public key is gone (deleted by a foreign program, or
// by a deletion cut short or under way elsewhere) is no certificate's key:
// imports look past it and answer as if it were not there, in this process
// and in a new one, and calls that need its public key answer that the key
// is not found, with a message that names the failure.  A key deleted while
// an import looks for the certificate's key is likewise passed by.
TEST_F(CoreChangedInsideCallsTest, KeyWithoutItsPublicKeyIsNoCertificatesKey)
{
    const Bytes mineId = {0x7e, 0x01}, halfId = {0x7e, 0x02};
    const std::string mine = generateWithId(mineId);
    // Made later, so listed (and asked) before the other.
    const std::string half = generateWithId(halfId);
    const std::string minePem = certificateFor(mine, "Mine");
    const std::string halfPem = certificateFor(half, "Half");
    const std::string foreignPem = certificateFor("", "Somebody else");
    a().enumerateKeys(device0(), "");
    {
        pkitest::OwnSession own(module_);
        const std::vector<CK_OBJECT_HANDLE> keys = own.keys(CKO_PUBLIC_KEY, halfId);
        ASSERT_EQ(keys.size(), 1u);
        ASSERT_EQ(own.destroy(keys[0]), CKR_OK);
    }
    // Rows: the certificate, its category, the answer, and the category it
    // is stored under.
    const struct {
        const char *what;
        const std::string &pem;
        unsigned long category;
        bool stored;
        unsigned long storedAs;
    } rows[] = {
        {"the other key's, as a user certificate", minePem, 1, true, 1},
        {"the other key's, unspecified", minePem, 0, true, 1},
        {"somebody else's, unspecified", foreignPem, 0, true, 3},
        {"somebody else's, as a user certificate", foreignPem, 1, false, 0},
        {"the half pair's, as a user certificate", halfPem, 1, false, 0},
        {"the half pair's, unspecified", halfPem, 0, true, 3},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const auto import = [&] { return a().importCertificate(device0(), row.pem, row.category); };
        const std::string fresh = freshAnswer(import);
        if (!isCode(fresh))
            a().deleteCertificate(device0(), fresh);
        const std::string answer = answerOf(import);
        EXPECT_EQ(answer, fresh);
        EXPECT_EQ(answer, row.stored ? handleOf(row.pem) : kGone);
        if (row.stored) {
            EXPECT_EQ(a().enumerateCertificates(device0(), row.storedAs), std::vector<std::string>{answer});
            a().deleteCertificate(device0(), answer);
        }
    }
    // Calls that need the half pair's public key.
    const Bytes hash(32, 0x01);
    const std::function<void()> needPublicKey[] = {
        [&] { a().getPublicKeyValue(device0(), half, FlagsMap()); },
        [&] { a().getPublicKeyValueInDer(device0(), half); },
        [&] { a().rawSign(device0(), half, toHex(hash.begin(), hash.end()), boost::none, FlagsMap()); },
    };
    for (const auto &call : needPublicKey) {
        try {
            call();
            ADD_FAILURE() << "no failure";
        } catch (const Exception &e) {
            EXPECT_EQ(e.errorCode(), 20);
            EXPECT_EQ(std::string(e.what()).find("reason(0)"), std::string::npos) << e.what();
        }
    }

    // A key deleted by another process after this page's lists were brought
    // up to date, before its import asks the key for its public key.
    a().deleteKeyPair(device0(), half);
    const struct {
        const char *what;
        bool ofTheDeletedKey;
    } imports[] = {
        {"the other key's certificate", false},
        {"the deleted key's certificate", true},
    };
    for (const auto &row : imports) {
        SCOPED_TRACE(row.what);
        const std::string gone = generateWithId(halfId);
        const std::string pem = row.ofTheDeletedKey ? certificateFor(gone, "Gone") : minePem;
        std::unique_ptr<OtherProcess> page =
            startStoppedInside([] {}, [&] { return a().importCertificate(device0(), pem, 1); });
        ASSERT_TRUE(page->stopped()) << page->report();
        a().deleteKeyPair(device0(), gone);
        page->resume();
        const std::string answer = page->report();
        EXPECT_EQ(answer, row.ofTheDeletedKey ? std::string(kGone) : handleOf(minePem));
        if (!isCode(answer))
            a().deleteCertificate(device0(), answer);
    }
}

// A deletion removes the certificate object it was given.  Another page's
// import of the same certificate has written its copy and not yet looked
// for earlier copies when this page deletes the certificate it stored
// first: the delete removes this page's copy, and the other import, finding
// no earlier copy, keeps its own and succeeds.  Had the other import looked
// first, it takes its copy back (6) and the delete leaves none.  Either
// way the delete that succeeded leaves the certificate gone unless an
// import succeeded after it, and then exactly one copy stays.
TEST_F(CoreChangedInsideCallsTest, DeletionRemovesTheCopyItWasGiven)
{
    const std::string key = generate(2, 512, std::string("A"));
    const struct {
        const char *order;
        bool importLooksFirst;
        size_t copiesLeft;
    } rows[] = {
        {"the delete comes before the other import looks", false, 1},
        {"the other import looks before the delete", true, 0},
    };
    unsigned char n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.order);
        const std::string pem = certificateFor(key, "Raced " + std::to_string(++n));
        const std::string handle = handleOf(pem);
        // Stopped before its write, then before its look for earlier copies.
        std::unique_ptr<OtherProcess> importer = startReporting(
            [&] { return answerOf([&] { return a().importCertificate(device0(), pem, 1); }); },
            "C_CreateObject,C_FindObjectsInit");
        ASSERT_TRUE(importer->stopped()) << importer->report();
        ASSERT_EQ(a().importCertificate(device0(), pem, 1), handle);
        importer->resume();
        ASSERT_TRUE(importer->stopped()) << importer->report();
        ASSERT_EQ(copiesOf(pem), 2u);
        const auto deleteIt = [&] {
            a().deleteCertificate(device0(), handle);
            return std::string("deleted");
        };
        if (row.importLooksFirst) {
            importer->resume();
            EXPECT_EQ(importer->report(), "code 6");
            EXPECT_EQ(answerOf(deleteIt), "deleted");
        } else {
            EXPECT_EQ(answerOf(deleteIt), "deleted");
            importer->resume();
            EXPECT_EQ(importer->report(), handle);
        }
        EXPECT_EQ(copiesOf(pem), row.copiesLeft);
        const std::vector<std::string> expected =
            row.copiesLeft == 1 ? std::vector<std::string>{handle} : std::vector<std::string>();
        EXPECT_EQ(a().enumerateCertificates(device0(), 1), expected);
        if (row.copiesLeft == 1)
            a().deleteCertificate(device0(), handle);
    }
}

// Another program formats the token (another browser process, or a tool
// that initialises the token and its user PIN), which ends this process's
// session and login.  A page's next call opens a session again and answers
// as a new process does; a page that had logged in first learns, by the
// PIN-changed code (8), that its PIN no longer logs the token in, and then
// logs in with the new PIN.  A login with the new PIN as that page's first
// call goes to the token at once: its PINs are the person's.  Rows: who
// formats, and which page makes the first call after it, with which call.
TEST_F(CoreChangedInsideCallsTest, FormatElsewhereEndsTheLoginAndPagesGoOn)
{
    const unsigned long id = device0();
    const auto byBrowser = [&](const std::string &newPin) {
        const pid_t pid = pkitest::spawn([&] {
            restartRegistry();
            a().formatToken(id, {{"adminPin", pkitest::kSoPin}, {"newUserPin", newPin}, {"label", "Formatted"}});
            return 0;
        });
        ASSERT_EQ(pkitest::waitExit(pid, 60000), 0);
    };
    const auto byTool = [&](const std::string &newPin) { initialiseByTool(newPin); };
    std::string newPin;
    const auto code = [](int value) { return "code " + std::to_string(value); };
    // The calls of a page.
    typedef std::function<std::string(PalisorCore &)> Call;
    const Call loggedIn = [&](PalisorCore &page) {
        return std::to_string(page.getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_IS_LOGGED_IN, bool>(id));
    };
    const Call certificates = [&](PalisorCore &page) { return joined(page.enumerateCertificates(id, 1)); };
    const Call keys = [&](PalisorCore &page) { return joined(page.enumerateKeys(id, "")); };
    const Call login = [&](PalisorCore &page) {
        page.login(id, newPin);
        return std::string("logged in");
    };
    const auto answer = [](const Call &call, PalisorCore &page) { return answerOf([&] { return call(page); }); };
    const auto label = [&] { return a().getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_LABEL, std::string>(id); };
    const struct {
        const char *what;
        std::function<void(const std::string &)> format;
        bool firstByLoggedInPage;
        Call first;
        std::string firstAnswer;
    } rows[] = {
        {"a browser formats; the logged-in page lists certificates", byBrowser, true, certificates, code(8)},
        {"a browser formats; the logged-in page lists keys", byBrowser, true, keys, code(8)},
        {"a browser formats; the logged-in page asks whether it is logged in", byBrowser, true, loggedIn, code(8)},
        {"a browser formats; the logged-in page logs in with the new PIN", byBrowser, true, login, "logged in"},
        {"a browser formats; the other page lists certificates", byBrowser, false, certificates, "[]"},
        {"a tool formats; the logged-in page lists keys", byTool, true, keys, code(8)},
        {"a tool formats; the other page lists certificates", byTool, false, certificates, "[]"},
    };
    std::string pin = pkitest::kUserPin;
    int round = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        newPin = "5566778" + std::to_string(round++);
        restartRegistry();
        // a logged in and read its lists; b never logged in.
        a().login(id, pin);
        generate(2, 512, std::string("A"));
        a().enumerateCertificates(id, 1);
        b().enumerateCertificates(id, 1);
        row.format(newPin);
        pin = newPin;

        EXPECT_EQ(answer(row.first, row.firstByLoggedInPage ? a() : b()), row.firstAnswer);
        if (!row.firstByLoggedInPage) {
            EXPECT_EQ(answer(certificates, a()), code(8));
        }
        // Then both answer as a new process does, a logged out by then
        // unless it logged in with the new PIN.
        const bool loggedInAgain = row.firstAnswer == "logged in";
        for (PalisorCore *page : {&a(), &b()}) {
            const bool in = loggedInAgain && page == &a();
            EXPECT_EQ(answer(certificates, *page), "[]");
            EXPECT_EQ(answer(loggedIn, *page), in ? "1" : "0");
            EXPECT_EQ(answer(keys, *page), in ? "[]" : code(19));
        }
        EXPECT_EQ(answerOf(label), newPageAnswer(label));
        EXPECT_EQ(answer(login, a()), loggedInAgain ? code(93) : "logged in");
        EXPECT_EQ(answer(keys, a()), "[]");
    }
}

// A token taken out of its slot (and perhaps put back) is not a format
// elsewhere: its device went and came, and the page learns it from the
// enumeration of devices.  Until then the calls fail as they always did
// (the lost session, then the invalid token); the enumeration makes the
// device anew and the page logs in to it.  Rows: whether the token is put
// back before the calls.
TEST_F(CoreChangedInsideCallsTest, TokenTakenOutIsLeftToTheEnumeration)
{
    const unsigned long id = device0();
    for (const bool putBack : {false, true}) {
        SCOPED_TRACE(putBack ? "taken out and put back" : "taken out");
        restartRegistry();
        a().login(id, pkitest::kUserPin);
        const std::string key = generate(2, 512, std::string("A"));
        a().enumerateCertificates(id, 1);
        ASSERT_EQ(removeToken_(0), CKR_OK);
        if (putBack) {
            ASSERT_EQ(insertToken_(0), CKR_OK);
        }
        const auto keys = [&] { return joined(a().enumerateKeys(id, "")); };
        EXPECT_EQ(answerOf(keys), "code 9");
        EXPECT_EQ(answerOf(keys), "code 24");
        EXPECT_EQ(answerOf([&] { return joined(b().enumerateCertificates(id, 1)); }), "code 24");
        EXPECT_FALSE((b().getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_IS_LOGGED_IN, bool>(id)));

        if (!putBack) {
            ASSERT_EQ(insertToken_(0), CKR_OK);
        }
        EXPECT_EQ(b().updateDevices()["connected"], std::vector<unsigned long>{id});
        a().login(id, pkitest::kUserPin);
        EXPECT_EQ(answerOf(keys), "[" + key + "]");
        a().deleteKeyPair(id, key);
    }
}

}  // namespace
