// Test fixture for the software token module: loads the module by path once
// per process and gives every test its own store directory and config file.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zv_pkcs11.h"
#include "zv_softtoken_control.h"

namespace zvst_test {

// Each test starts from an empty store, so these PINs are valid at the start of every test.
constexpr const char *kUserPin = "12345678"; // the module's default PINs
constexpr const char *kSoPin = "87654321";

// The module's entry points, looked up with dlsym as other components do.
struct Module {
    void *handle = nullptr;
    // f stays null if loading failed, and SetUp's assertion then reports dlerror.
    CK_FUNCTION_LIST_PTR f = nullptr;
    pkcs11_ext_function_list_ptr ext = nullptr;
    // decltype gives each pointer the exact type of the prototype in the control header, so a call
    // with wrong arguments fails to compile.
    decltype(&zvst_insert_token) insert_token = nullptr;
    decltype(&zvst_remove_token) remove_token = nullptr;
    decltype(&zvst_fail_next) fail_next = nullptr;
    decltype(&zvst_call_count) call_count = nullptr;
    decltype(&zvst_get_call) get_call = nullptr;
    decltype(&zvst_clear_calls) clear_calls = nullptr;
    decltype(&zvst_set_keypad_pin) set_keypad_pin = nullptr;
    decltype(&zvst_set_confirmation) set_confirmation = nullptr;
    decltype(&zvst_stop_at_write) stop_at_write = nullptr;
    decltype(&zvst_stop_at_call) stop_at_call = nullptr;
    decltype(&zvst_stop_at_calls) stop_at_calls = nullptr;
    decltype(&zvst_reset) reset = nullptr;

    // The function-local static is built once per process on the first call. Every fixture
    // instance shares it, and C++ makes that first initialisation thread-safe.
    static Module &get()
    {
        static Module m = load();
        return m;
    }

private:
    template <typename T> static void sym(void *h, const char *name, T &out)
    {
        // dlsym returns null for a missing symbol, which leaves that member null.
        out = reinterpret_cast<T>(dlsym(h, name));
    }
    static Module load()
    {
        Module m;
        // RTLD_NOW resolves all symbols at load time, and RTLD_LOCAL keeps the module's symbols
        // out of the global namespace.
        m.handle = dlopen(ZV_SOFTTOKEN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (m.handle == nullptr)
            return m;
        CK_C_GetFunctionList gfl;
        zv_get_function_list_ext_fn gext;
        sym(m.handle, "C_GetFunctionList", gfl);
        sym(m.handle, "C_EX_GetFunctionListExtended", gext);
        // The return codes of both list getters are ignored. If they do not fill in their pointer,
        // it stays null, and SetUp catches that.
        if (gfl != nullptr)
            gfl(&m.f);
        if (gext != nullptr)
            gext(&m.ext);
        sym(m.handle, "zvst_insert_token", m.insert_token);
        sym(m.handle, "zvst_remove_token", m.remove_token);
        sym(m.handle, "zvst_fail_next", m.fail_next);
        sym(m.handle, "zvst_call_count", m.call_count);
        sym(m.handle, "zvst_get_call", m.get_call);
        sym(m.handle, "zvst_clear_calls", m.clear_calls);
        sym(m.handle, "zvst_set_keypad_pin", m.set_keypad_pin);
        sym(m.handle, "zvst_set_confirmation", m.set_confirmation);
        sym(m.handle, "zvst_stop_at_write", m.stop_at_write);
        sym(m.handle, "zvst_stop_at_call", m.stop_at_call);
        sym(m.handle, "zvst_stop_at_calls", m.stop_at_calls);
        sym(m.handle, "zvst_reset", m.reset);
        return m;
    }
};

// strlen needs a non-null, NUL-terminated string, so login() checks for null before calling this.
inline CK_ULONG ulen(const char *s) { return static_cast<CK_ULONG>(strlen(s)); }
inline CK_UTF8CHAR_PTR pin(const char *s)
{
    // Only const is cast away, to match the non-const pointer type of the PKCS#11 API.
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(s));
}

// A fresh store directory and (optionally) a config file per test.
class TempStore {
public:
    explicit TempStore(const char *config)
    {
        // mkdtemp replaces the XXXXXX with a unique name and creates the directory. If it fails,
        // dir_ is empty and the store path becomes "/store".
        char tmpl[] = "/tmp/zvst-test-XXXXXX";
        const char *d = mkdtemp(tmpl);
        dir_ = d != nullptr ? d : "";
        // The store path is passed through the environment, so SetUp builds TempStore before it
        // calls C_Initialize.
        setenv("ZV_SOFTTOKEN_DIR", (dir_ + "/store").c_str(), 1);
        if (config != nullptr) {
            // The temporary ofstream is flushed and closed at the end of this statement, so the
            // file is complete before its path is exported.
            std::ofstream(dir_ + "/softtoken.conf") << config;
            setenv("ZV_SOFTTOKEN_CONFIG", (dir_ + "/softtoken.conf").c_str(), 1);
        } else {
            // Unsetting the variable keeps an earlier test's config from carrying over.
            unsetenv("ZV_SOFTTOKEN_CONFIG");
        }
    }
    ~TempStore()
    {
        // The error_code overload keeps the destructor from throwing, and any removal error is
        // ignored.
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
};

class SoftToken : public ::testing::Test {
protected:
    // The configuration file of the test's variant; nullptr for none.
    virtual const char *config() const { return nullptr; }

    // The order is: check the module loaded, create a fresh store, reset the test hooks, then
    // initialise. A failed ASSERT here skips the test body.
    void SetUp() override
    {
        ASSERT_NE(m.f, nullptr) << dlerror();
        ASSERT_NE(m.ext, nullptr);
        store_ = std::make_unique<TempStore>(config());
        m.reset();
        ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
    }
    // The return of C_Finalize is ignored. The store directory is removed last, after the module
    // is finalised and reset.
    void TearDown() override
    {
        if (m.f != nullptr)
            m.f->C_Finalize(nullptr);
        if (m.reset != nullptr)
            m.reset();
        store_.reset();
    }

    // EXPECT rather than ASSERT means a failed open returns CK_INVALID_HANDLE and the test goes
    // on.
    CK_SESSION_HANDLE open(CK_SLOT_ID slot = 0, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION)
    {
        CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
        EXPECT_EQ(m.f->C_OpenSession(slot, flags, nullptr, nullptr, &s), CKR_OK);
        return s;
    }
    CK_RV login(CK_SESSION_HANDLE s, CK_USER_TYPE who, const char *p)
    {
        // A null p sends a NULL pointer with length 0, which the LoginRefusals rows use.
        return m.f->C_Login(s, who, p ? pin(p) : nullptr, p ? ulen(p) : 0);
    }
    CK_TOKEN_INFO tokenInfo(CK_SLOT_ID slot = 0)
    {
        CK_TOKEN_INFO ti;
        // The structure is zeroed so a failed call returns zeros rather than stack contents.
        memset(&ti, 0, sizeof(ti));
        EXPECT_EQ(m.f->C_GetTokenInfo(slot, &ti), CKR_OK);
        return ti;
    }
    // Handles are fetched in batches of 3 until a batch comes back short. For 7 objects that means
    // 3, 3, 1; for 6 it means 3, 3, 0.
    std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE s, CK_ATTRIBUTE *tmpl, CK_ULONG n)
    {
        std::vector<CK_OBJECT_HANDLE> out;
        CK_OBJECT_HANDLE h[3];
        CK_ULONG got = 0;
        EXPECT_EQ(m.f->C_FindObjectsInit(s, tmpl, n), CKR_OK);
        do {
            EXPECT_EQ(m.f->C_FindObjects(s, h, 3, &got), CKR_OK);
            out.insert(out.end(), h, h + got);
        } while (got == 3);
        EXPECT_EQ(m.f->C_FindObjectsFinal(s), CKR_OK);
        return out;
    }
    // A data object with the given label; token object unless told otherwise.
    CK_OBJECT_HANDLE createData(CK_SESSION_HANDLE s, const char *label, bool priv = false,
                                bool token = true)
    {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL p = priv ? CK_TRUE : CK_FALSE, t = token ? CK_TRUE : CK_FALSE;
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)},
                               {CKA_TOKEN, &t, sizeof(t)},
                               {CKA_PRIVATE, &p, sizeof(p)},
                               {CKA_LABEL, const_cast<char *>(label), ulen(label)}};
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        // The count of 4 must match the template above.
        EXPECT_EQ(m.f->C_CreateObject(s, tmpl, 4, &h), CKR_OK);
        return h;
    }
    // An RSA pair made on the token with the vendor attributes given.
    void generateRsa(CK_SESSION_HANDLE s, CK_ULONG bits, CK_OBJECT_HANDLE *pub,
                     CK_OBJECT_HANDLE *priv, CK_BYTE confirm = 0, CK_BYTE journal = 0,
                     const char *label = "rsa")
    {
        // pt holds four public-key attributes and kt seven private-key attributes. Each vendor
        // attribute is a single byte.
        CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &yes, 1},
                             {CKA_MODULUS_BITS, &bits, sizeof(bits)},
                             {CKA_LABEL, const_cast<char *>(label), ulen(label)},
                             {KEY_ATTR_JOURNAL, &journal, 1}};
        CK_ATTRIBUTE kt[] = {{CKA_TOKEN, &yes, 1},
                             {CKA_PRIVATE, &yes, 1},
                             {CKA_SIGN, &yes, 1},
                             {CKA_DECRYPT, &yes, 1},
                             {CKA_LABEL, const_cast<char *>(label), ulen(label)},
                             {KEY_ATTR_NEED_CONFIRM, &confirm, 1},
                             {KEY_ATTR_JOURNAL, &journal, 1}};
        // An ASSERT inside a void helper returns only from the helper, so the caller's pub and
        // priv may be left unset.
        ASSERT_EQ(m.f->C_GenerateKeyPair(s, &mech, pt, 4, kt, 7, pub, priv), CKR_OK);
    }
    std::vector<CK_BYTE> attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t)
    {
        // The first call, with pValue null, gets the length. The second fills a buffer of exactly
        // that size.
        CK_ATTRIBUTE a = {t, nullptr, 0};
        EXPECT_EQ(m.f->C_GetAttributeValue(s, o, &a, 1), CKR_OK);
        std::vector<CK_BYTE> v(a.ulValueLen);
        a.pValue = v.data();
        EXPECT_EQ(m.f->C_GetAttributeValue(s, o, &a, 1), CKR_OK);
        return v;
    }
    // Names of the calls recorded since the last clear.
    std::vector<std::string> calls()
    {
        std::vector<std::string> out;
        // Entries that get_call cannot return are skipped, so the list may be shorter than
        // call_count.
        for (CK_ULONG i = 0; i < m.call_count(); i++) {
            zvst_call c;
            if (m.get_call(i, &c) == CKR_OK)
                out.push_back(c.function);
        }
        return out;
    }

    // Each fixture binds to the one process-wide module when it is constructed.
    Module &m = Module::get();
    // unique_ptr lets TearDown delete the store only after the module is finalised.
    std::unique_ptr<TempStore> store_;
};

} // namespace zvst_test
