// Two PalisorCore instances (two pages) on one device registry over the
// software token module, with a fresh module configuration, token store and
// PIN cache per test, and the module's call record.
#ifndef PKI_TESTS_CORE_FIXTURE_H
#define PKI_TESTS_CORE_FIXTURE_H

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>

#include "pki/Crypto.h"
#include "pki/Exception.h"
#include "pki/Libp11Wrapper.h"
#include "pki/PalisorCore.h"
#include "pki/PinCache.h"
#include "zv_softtoken_control.h"

namespace coretest {

typedef std::vector<unsigned char> Bytes;

constexpr const char *kUserPin = "12345678";
constexpr const char *kSoPin = "87654321";

// The code of the Exception that f throws: 0 when it returns, 1 for any
// other exception (what a page receives for it).
template <typename F>
int codeOf(F &&f)
{
    try {
        f();
    } catch (const Exception &e) {
        return e.errorCode();
    } catch (...) {
        return 1;
    }
    return 0;
}

// The PIN cache of one test, kept in memory: it outlives the registries a
// test makes, as the cache file outlives a browser process.
class MemoryPinCache : public PinCacheBase {
public:
    void save(const std::string &serial, const std::string &pin) override { pins[serial] = pin; }
    boost::optional<std::string> load(const std::string &serial) override
    {
        auto it = pins.find(serial);
        if (it == pins.end())
            return boost::none;
        return it->second;
    }
    bool remove(const std::string &serial) override { return pins.erase(serial) != 0; }

    std::map<std::string, std::string> pins;
};

class CoreTest : public ::testing::Test {
protected:
    // The module's configuration for this test.
    virtual std::string config() const { return "slots = 1\n"; }
    // The token-library facade the registry uses.
    virtual const Libp11Wrapper *facade() { return Libp11Wrapper::instance(); }

    void SetUp() override
    {
        ERR_clear_error();
        char tmpl[] = "/tmp/pki-core-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::filesystem::create_symlink(SOFTTOKEN_MODULE, dir_ + "/libzvpkcs11qor.so");
        std::filesystem::create_directory(dir_ + "/state");
        writeConfig(config());
        setenv("ZV_SOFTTOKEN_DIR", (dir_ + "/state").c_str(), 1);
        pinCache_.reset(new MemoryPinCache);
        crypto_.reset(new Crypto(facade(), pinCache_.get(), dir_));
        module_ = dlopen(SOFTTOKEN_MODULE, RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(module_, nullptr);
        resolve(callCount_, "zvst_call_count");
        resolve(getCall_, "zvst_get_call");
        resolve(clearCalls_, "zvst_clear_calls");
        resolve(reset_, "zvst_reset");
        resolve(failNext_, "zvst_fail_next");
        resolve(keypad_, "zvst_set_keypad_pin");
        a_.reset(new PalisorCore(crypto_.get()));
        b_.reset(new PalisorCore(crypto_.get()));
        devices_ = a_->enumerateDevices();
        ASSERT_FALSE(devices_.empty());
    }

    void TearDown() override
    {
        a_.reset();
        b_.reset();
        if (reset_ != nullptr)
            reset_();
        if (module_ != nullptr)
            dlclose(module_);
        // Before a facade that the test made goes.
        crypto_.reset();
        pinCache_.reset();
        unsetenv("ZV_SOFTTOKEN_CONFIG");
        unsetenv("ZV_SOFTTOKEN_DIR");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        ERR_clear_error();
    }

    // A fresh registry on the same module and PIN cache (what a new browser
    // process finds), through the given facade or the process's one.
    void restartRegistry(const Libp11Wrapper *p11 = nullptr)
    {
        a_.reset();
        b_.reset();
        crypto_.reset();
        crypto_.reset(new Crypto(p11 != nullptr ? p11 : facade(), pinCache_.get(), dir_));
        a_.reset(new PalisorCore(crypto_.get()));
        b_.reset(new PalisorCore(crypto_.get()));
        ASSERT_EQ(a().enumerateDevices(), devices_);
    }

    void writeConfig(const std::string &text)
    {
        const std::string path = dir_ + "/token.conf";
        std::ofstream(path) << text;
        setenv("ZV_SOFTTOKEN_CONFIG", path.c_str(), 1);
    }

    template <typename F>
    void resolve(F &fn, const char *name)
    {
        fn = reinterpret_cast<F>(dlsym(module_, name));
        ASSERT_NE(fn, nullptr) << name;
    }

    // The recorded calls of one function (all calls without a name).
    std::vector<zvst_call> calls(const char *function = nullptr)
    {
        std::vector<zvst_call> out;
        const CK_ULONG n = callCount_();
        for (CK_ULONG i = 0; i < n; i++) {
            zvst_call c;
            if (getCall_(i, &c) == CKR_OK && (function == nullptr || std::strcmp(c.function, function) == 0))
                out.push_back(c);
        }
        return out;
    }
    size_t countCalls(const char *function) { return calls(function).size(); }
    // Calls whose name starts with a prefix, e.g. "C_Digest".
    size_t countCallsStartingWith(const char *prefix)
    {
        size_t n = 0;
        for (const zvst_call &c : calls())
            n += std::strncmp(c.function, prefix, std::strlen(prefix)) == 0;
        return n;
    }

    PalisorCore &a() { return *a_; }
    PalisorCore &b() { return *b_; }
    unsigned long device0() const { return devices_.front(); }

    bool loggedIn(PalisorCore &core, unsigned long id = 0)
    {
        return core.getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_IS_LOGGED_IN, bool>(id);
    }
    Pkcs11DeviceBase::Pins pins(PalisorCore &core, unsigned long id = 0)
    {
        return core.getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_PINS_INFO, Pkcs11DeviceBase::Pins>(id);
    }

    // A key pair generated on device 0 through instance a (logged in).
    std::string generate(int algorithm, int size, const boost::optional<std::string> &paramset,
                         const FlagsMap &flags = FlagsMap(), const std::string &marker = "")
    {
        return a().generateKeyPair(device0(), paramset, marker, Bytes(),
                                   static_cast<Pkcs11DeviceBase::PublicKeyAlgorithm>(algorithm), size, flags);
    }

    std::string dir_;
    std::unique_ptr<MemoryPinCache> pinCache_;
    std::unique_ptr<Crypto> crypto_;
    std::unique_ptr<PalisorCore> a_, b_;
    std::vector<unsigned long> devices_;
    void *module_ = nullptr;

    CK_ULONG (*callCount_)(void) = nullptr;
    CK_RV (*getCall_)(CK_ULONG, zvst_call *) = nullptr;
    void (*clearCalls_)(void) = nullptr;
    void (*reset_)(void) = nullptr;
    CK_RV (*failNext_)(const char *, CK_RV, unsigned) = nullptr;
    CK_RV (*keypad_)(const char *) = nullptr;
};

}  // namespace coretest

#endif
