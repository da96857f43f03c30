// A device registry over the software token, for the tests of the registry,
// the devices and everything above them.
//
// Each test gets a fresh temporary plug-in folder holding a symlink
// "libzvpkcs11qor.so" to the software token, its own token configuration and
// state directory, a PIN cache of its own (an in-memory one unless the test
// installs another before makeRegistry(); a file cache takes the semaphore
// name locks_->semaphore()), locks of its own (OwnLocks.h) and the module's
// test controls.
//
//   class MyTest : public pkitest::SoftTokenTest {};
//   TEST_F(MyTest, Something) {
//       std::vector<unsigned long> ids = registry().enumerateDevices();  // {0, 2}
//       Pkcs11DeviceBase* device = registry().device(0, false);
//       device->login(pkitest::kUserPin);
//       removeToken_(0);                     // zvst_remove_token
//   }
//
// Override config() for another token layout, or set makeRegistryAtStart()
// to false to build the registry yourself (makeRegistry(), registry_).
#ifndef PKI_TESTS_SOFT_TOKEN_FIXTURE_H
#define PKI_TESTS_SOFT_TOKEN_FIXTURE_H

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <openssl/err.h>

#include "pki/Crypto.h"
#include "pki/Exception.h"
#include "pki/Libp11Wrapper.h"
#include "pki/PinCache.h"
#include "pki/Pkcs11DeviceBase.h"
#include "zv_softtoken_control.h"

#include "OwnLocks.h"

namespace pkitest {

constexpr const char* kUserPin = "12345678";
constexpr const char* kSoPin = "87654321";

// The software token's default serial number of slot n.
inline std::string serialOfSlot(unsigned n) { return "000000005A56000" + std::to_string(n); }

// A device's stored PIN as text, "" when it stores none.
inline std::string storedPin(const Pkcs11DeviceBase* device)
{
    std::shared_ptr<SecretText> pin = device->getPin();
    return pin ? std::string(pin->view()) : std::string();
}

// A PIN cache in memory that counts its calls and can be made to fail.
class MemoryPinCache : public PinCacheBase {
public:
    using PinCacheBase::change;
    using PinCacheBase::load;
    using PinCacheBase::remove;
    using PinCacheBase::save;
    void save(const std::string& serial, const std::string& pin, WaitBudget&) override
    {
        ++calls;
        failIfAsked();
        pins[serial] = pin;
    }
    boost::optional<std::string> load(const std::string& serial, WaitBudget&) override
    {
        ++calls;
        failIfAsked();
        auto found = pins.find(serial);
        if (found == pins.end())
            return boost::none;
        return found->second;
    }
    bool remove(const std::string& serial, WaitBudget&) override
    {
        ++calls;
        failIfAsked();
        return pins.erase(serial) != 0;
    }
    bool change(const std::string& serial, const PinChange& change, WaitBudget&) override
    {
        ++calls;
        failIfAsked();
        boost::optional<std::string> entry;
        auto found = pins.find(serial);
        if (found == pins.end() || !change.alters(found->second))
            return false;
        entry = found->second;
        change.applyTo(entry);
        if (entry)
            found->second = *entry;
        else
            pins.erase(found);
        return true;
    }

    std::map<std::string, std::string> pins;
    int calls = 0;
    bool fail = false;  // every operation throws, as an unreadable file does

private:
    void failIfAsked()
    {
        if (fail)
            BOOST_THROW_EXCEPTION(InternalErrorException());
    }
};

class SoftTokenTest : public ::testing::Test {
protected:
    // Three slots; slot 1 starts without a token.
    virtual std::string config() const { return "slots = 3\n[slot 1]\npresent = no\n"; }
    virtual bool makeRegistryAtStart() const { return true; }

    void SetUp() override
    {
        ERR_clear_error();
        char pattern[] = "/tmp/pki-softtoken-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        folder_ = dir_ + "/plugin";
        std::filesystem::create_directory(folder_);
        std::filesystem::create_directory(dir_ + "/state");
        std::filesystem::create_symlink(ZV_SOFTTOKEN_MODULE, modulePath());
        const std::string conf = dir_ + "/token.conf";
        std::ofstream(conf) << config();
        setenv("ZV_SOFTTOKEN_CONFIG", conf.c_str(), 1);
        setenv("ZV_SOFTTOKEN_DIR", (dir_ + "/state").c_str(), 1);
        ASSERT_NO_THROW(locks_.emplace(dir_));
        pinCache_ = &memoryCache_;
        if (makeRegistryAtStart()) {
            ASSERT_NO_FATAL_FAILURE(makeRegistry());
        }
    }

    void TearDown() override
    {
        if (reset_ != nullptr)
            reset_();
        registry_.reset();
        if (module_ != nullptr)
            dlclose(module_);
        module_ = nullptr;
        unsetenv("ZV_SOFTTOKEN_CONFIG");
        unsetenv("ZV_SOFTTOKEN_DIR");
        locks_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        ERR_clear_error();
    }

    // Builds the registry over the folder (the facade given, or the
    // process's) and reaches the module's test controls.
    void makeRegistry(const Libp11Wrapper* libp11 = nullptr)
    {
        registry_.reset();
        registry_ = std::make_unique<Crypto>(libp11 != nullptr ? libp11 : Libp11Wrapper::instance(),
                                             pinCache_, folder_);
        if (module_ != nullptr)
            return;
        module_ = dlopen(modulePath().c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(module_, nullptr) << dlerror();
        resolve(insertToken_, "zvst_insert_token");
        resolve(removeToken_, "zvst_remove_token");
        resolve(failNext_, "zvst_fail_next");
        resolve(reset_, "zvst_reset");
        reset_();
    }

    template <typename F>
    void resolve(F& function, const char* name)
    {
        function = reinterpret_cast<F>(dlsym(module_, name));
        ASSERT_NE(function, nullptr) << name;
    }

    Crypto& registry() { return *registry_; }
    std::string modulePath() const { return folder_ + "/" + Crypto::kModuleName; }

    // The code of the family exception that `call` throws, 0 if none.
    static int codeOf(const std::function<void()>& call)
    {
        try {
            call();
        } catch (const Exception& e) {
            return e.errorCode();
        }
        return 0;
    }

    std::string dir_;
    std::string folder_;
    std::optional<OwnLocks> locks_;
    MemoryPinCache memoryCache_;
    PinCacheBase* pinCache_ = nullptr;
    std::unique_ptr<Crypto> registry_;
    void* module_ = nullptr;

    CK_RV (*insertToken_)(CK_SLOT_ID) = nullptr;
    CK_RV (*removeToken_)(CK_SLOT_ID) = nullptr;
    CK_RV (*failNext_)(const char*, CK_RV, unsigned) = nullptr;
    void (*reset_)(void) = nullptr;
};

}  // namespace pkitest

#endif
