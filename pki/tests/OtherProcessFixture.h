// Browser processes that share one token with this one: other processes
// (children, each with a registry of its own) that run a page's calls, stop
// at chosen token calls and report their answers, and the token's objects
// as a program outside the plug-in sees them.
#ifndef PKI_TESTS_OTHER_PROCESS_FIXTURE_H
#define PKI_TESTS_OTHER_PROCESS_FIXTURE_H

#include "ChildProcess.h"
#include "CryptoTestData.h"
#include "KeyPairFixture.h"
#include "OwnSession.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "pki/Hex.h"
#include "pki/OpensslPtr.h"

namespace coretest {

using pkitest::OtherProcess;


// A call's answer as a page sees it: its result, or "code N" for a failure
// of the family.
inline std::string answerOf(const std::function<std::string()> &call)
{
    try {
        return call();
    } catch (const Exception &e) {
        return "code " + std::to_string(e.errorCode());
    }
}

inline std::string joined(const std::vector<std::string> &items)
{
    std::string out;
    for (const std::string &item : items)
        out += (out.empty() ? "" : " ") + item;
    return "[" + out + "]";
}

// A certificate's handle: the SHA-1 digest of its DER encoding in the
// colon-hex form.
inline std::string handleOfDer(const Bytes &der)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr), 1);
    return toHex(digest, digest + length);
}

inline std::string handleOf(const std::string &pem)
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

// A certificate object's category (0 when it has none).
inline CK_ULONG categoryOf(pkitest::OwnSession &own, CK_OBJECT_HANDLE certificate)
{
    const Bytes category = own.attribute(certificate, CKA_CERTIFICATE_CATEGORY);
    CK_ULONG value = 0;
    if (category.size() == sizeof(value))
        std::memcpy(&value, category.data(), sizeof(value));
    return value;
}

// Whether the signature of the hash verifies with the public key (DER).
inline bool verifies(const Bytes &der, const Bytes &signature, const Bytes &hash)
{
    const unsigned char *p = der.data();
    Openssl::EvpPkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    Openssl::EvpPkeyCtxPtr ctx(key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr);
    const bool good = ctx && EVP_PKEY_verify_init(ctx.get()) > 0
                      && EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), hash.data(), hash.size()) == 1;
    ERR_clear_error();
    return good;
}

class OtherProcessTest : public KeyPairTest {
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

    // The same for a page whose answer the test reads (OtherProcess::report),
    // logged in with the PIN given.
    std::unique_ptr<OtherProcess> startReporting(const std::function<std::string()> &page,
                                                 const char *stops = nullptr, const std::string &pin = kUserPin)
    {
        return pkitest::spawnReporting([&] {
            restartRegistry();
            if (HasFatalFailure())
                return std::string("no registry");
            a().login(device0(), pin);
            if (stops != nullptr && stopAtCalls_(stops) != CKR_OK)
                return std::string("stop not armed");
            return page();
        });
    }

    // A page of a new browser process, before any login of its own, whose
    // answer the test reads; its record of token calls starts empty.  With
    // stops the process stops (as startOther) before those token calls
    // from its start on, so also before those that making its devices
    // makes (a PIN in the PIN cache logs them in).
    std::unique_ptr<OtherProcess> startNewPage(const std::function<std::string()> &page, const char *stops = nullptr)
    {
        return pkitest::spawnReporting([&] {
            clearCalls_();
            if (stops != nullptr && stopAtCalls_(stops) != CKR_OK)
                return std::string("stop not armed");
            restartRegistry();
            if (HasFatalFailure())
                return std::string("no registry");
            return page();
        });
    }

    // What a new browser process answers to the call at this moment, logged
    // in.
    std::string freshAnswer(const std::function<std::string()> &call)
    {
        return startReporting([&] { return answerOf(call); })->report();
    }

    // What a page of a new browser process answers at its start, before any
    // login of its own (a PIN in the PIN cache logs it in, as always).
    std::string newPageAnswer(const std::function<std::string()> &call)
    {
        return pkitest::spawnReporting([&] {
            restartRegistry();
            return answerOf(call);
        })->report();
    }

    // Another program, not a browser, initialises the token anew under the
    // label and gives it the user PIN (as pkcs11-tool's --init-token and
    // --init-pin do).  The token's sessions end with it.
    void initialiseByTool(const std::string &newPin, const std::string &label = "Formatted")
    {
        const pid_t pid = pkitest::spawn([&] {
            CK_C_GetFunctionList get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module_, "C_GetFunctionList"));
            CK_FUNCTION_LIST_PTR f = nullptr;
            if (get == nullptr || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK)
                return 1;
            CK_UTF8CHAR padded[32];
            std::memset(padded, ' ', sizeof(padded));
            std::memcpy(padded, label.data(), std::min(label.size(), sizeof(padded)));
            CK_UTF8CHAR_PTR so = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(kSoPin));
            CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
            CK_RV rv = f->C_InitToken(0, so, 8, padded);
            if (rv == CKR_OK)
                rv = f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
            if (rv == CKR_OK)
                rv = f->C_Login(session, CKU_SO, so, 8);
            if (rv == CKR_OK)
                rv = f->C_InitPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(newPin.data())),
                                  static_cast<CK_ULONG>(newPin.size()));
            f->C_Finalize(nullptr);
            return rv == CKR_OK ? 0 : 2;
        });
        ASSERT_EQ(pkitest::waitExit(pid, 60000), 0);
    }

    // The user PIN's tries left, as the token counts them (its extended
    // information), without a login or a session of this process.
    unsigned long userPinTriesLeft()
    {
        zv_get_function_list_ext_fn get =
            reinterpret_cast<zv_get_function_list_ext_fn>(dlsym(module_, "C_EX_GetFunctionListExtended"));
        pkcs11_ext_function_list_ptr list = nullptr;
        pkcs11_ext_token_info info;
        std::memset(&info, 0, sizeof(info));
        info.word[ZV_EXT_INFO_SIZE] = ZV_EXT_TOKEN_INFO_SIZE;
        EXPECT_TRUE(get != nullptr && get(&list) == CKR_OK && list->getTokenInfoExt(0, &info) == CKR_OK);
        return info.word[ZV_EXT_INFO_RETRIES_LEFT];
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

}  // namespace coretest

#endif
