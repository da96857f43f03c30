// Two PalisorCore instances (two pages) on one device registry over the
// software token module, with the module's call record.
#ifndef PKI_TESTS_CORE_FIXTURE_H
#define PKI_TESTS_CORE_FIXTURE_H

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/thread/lock_guard.hpp>

#include "SoftTokenFixture.h"
#include "pki/PalisorCore.h"
#include "pki/PrivateKeyBase.h"

namespace coretest {

using pkitest::kSoPin;
using pkitest::kUserPin;

typedef std::vector<unsigned char> Bytes;

class CoreTest : public pkitest::SoftTokenTest {
protected:
    // One token, in slot 0.
    std::string config() const override { return "slots = 1\n"; }

    void SetUp() override
    {
        pkitest::SoftTokenTest::SetUp();
        if (HasFatalFailure())
            return;
        resolve(callCount_, "zvst_call_count");
        resolve(getCall_, "zvst_get_call");
        resolve(clearCalls_, "zvst_clear_calls");
        resolve(keypad_, "zvst_set_keypad_pin");
        makeCores();
    }

    void TearDown() override
    {
        a_.reset();
        b_.reset();
        pkitest::SoftTokenTest::TearDown();
    }

    // A fresh registry on the same module and PIN cache (what a new browser
    // process finds), through the given facade or the process's one.
    void restartRegistry(const Libp11Wrapper *p11 = nullptr)
    {
        a_.reset();
        b_.reset();
        makeRegistry(p11);
        makeCores();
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
    // Calls whose name starts with a prefix, e.g. "C_Sign".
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

    // Runs f on a key of device 0 under the registry lock, as a core
    // operation would.
    template <typename F>
    auto withKey(const std::string &keyId, F f)
    {
        boost::lock_guard<boost::mutex> lock(registry());
        boost::shared_ptr<PrivateKeyBase> key = registry().device(device0(), true)->key(keyId);
        return f(key.get());
    }

    std::unique_ptr<PalisorCore> a_, b_;
    std::vector<unsigned long> devices_;

    CK_ULONG (*callCount_)(void) = nullptr;
    CK_RV (*getCall_)(CK_ULONG, zvst_call *) = nullptr;
    void (*clearCalls_)(void) = nullptr;
    CK_RV (*keypad_)(const char *) = nullptr;

private:
    void makeCores()
    {
        a_.reset(new PalisorCore(registry_.get()));
        b_.reset(new PalisorCore(registry_.get()));
        const std::vector<unsigned long> devices = a().enumerateDevices();
        ASSERT_FALSE(devices.empty());
        if (!devices_.empty()) {
            ASSERT_EQ(devices, devices_);
        }
        devices_ = devices;
    }
};

// The same with instance a logged in to device 0.
class LoggedInCoreTest : public CoreTest {
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        if (!HasFatalFailure())
            a().login(device0(), kUserPin);
    }
};

}  // namespace coretest

#endif
