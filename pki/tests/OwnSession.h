// A session of the test's own on the software token, beside the registry's:
// it shows what the token holds whatever the caches above it believe, and
// changes the token as another program would.  It sees private objects
// while the process is logged in.
//
//   pkitest::OwnSession own(module_);
//   auto pairs = own.keyPairs();          // id -> {private keys, public keys}
//   auto certificates = own.certificates(); // handle -> DER
//   own.destroy(own.keys(CKO_PRIVATE_KEY, id).at(0));
#ifndef PKI_TESTS_OWN_SESSION_H
#define PKI_TESTS_OWN_SESSION_H

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <map>
#include <utility>
#include <vector>

#include "zv_pkcs11.h"

namespace pkitest {

class OwnSession {
public:
    typedef std::vector<unsigned char> Bytes;

    explicit OwnSession(void* module, CK_SLOT_ID slot = 0)
    {
        CK_C_GetFunctionList get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
        if (get == nullptr || get(&f_) != CKR_OK) {
            ADD_FAILURE() << "no function list";
            return;
        }
        EXPECT_EQ(f_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_),
                  CKR_OK);
    }
    ~OwnSession()
    {
        if (f_ != nullptr && session_ != CK_INVALID_HANDLE)
            f_->C_CloseSession(session_);
    }
    OwnSession(const OwnSession&) = delete;
    OwnSession& operator=(const OwnSession&) = delete;

    // The key objects of a class with the id.
    std::vector<CK_OBJECT_HANDLE> keys(CK_OBJECT_CLASS cls, const Bytes& id)
    {
        std::vector<CK_OBJECT_HANDLE> out;
        for (CK_OBJECT_HANDLE h : objects(cls))
            if (idOf(h) == id)
                out.push_back(h);
        return out;
    }

    // Every id that a key object carries: the number of private and of
    // public keys with it.
    std::map<Bytes, std::pair<int, int>> keyPairs()
    {
        std::map<Bytes, std::pair<int, int>> out;
        for (CK_OBJECT_HANDLE h : objects(CKO_PRIVATE_KEY))
            out[idOf(h)].first++;
        for (CK_OBJECT_HANDLE h : objects(CKO_PUBLIC_KEY))
            out[idOf(h)].second++;
        return out;
    }

    // The certificate objects: handle -> DER value.
    std::map<CK_OBJECT_HANDLE, Bytes> certificates()
    {
        std::map<CK_OBJECT_HANDLE, Bytes> out;
        for (CK_OBJECT_HANDLE h : objects(CKO_CERTIFICATE))
            out[h] = attribute(h, CKA_VALUE);
        return out;
    }

    // An attribute's value; empty when the object has none.
    Bytes attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE a = {type, nullptr, 0};
        if (f_->C_GetAttributeValue(session_, object, &a, 1) != CKR_OK)
            return Bytes();
        Bytes value(a.ulValueLen);
        a.pValue = value.data();
        EXPECT_EQ(f_->C_GetAttributeValue(session_, object, &a, 1), CKR_OK);
        return value;
    }

    CK_RV destroy(CK_OBJECT_HANDLE object) { return f_->C_DestroyObject(session_, object); }

    CK_RV create(std::vector<CK_ATTRIBUTE> attributes, CK_OBJECT_HANDLE* object)
    {
        return f_->C_CreateObject(session_, attributes.data(), static_cast<CK_ULONG>(attributes.size()), object);
    }

    CK_RV setAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, Bytes value)
    {
        CK_ATTRIBUTE a = {type, value.data(), static_cast<CK_ULONG>(value.size())};
        return f_->C_SetAttributeValue(session_, object, &a, 1);
    }

    // A one-call signature of the data with the key.
    CK_RV sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, Bytes data)
    {
        CK_MECHANISM mech = {mechanism, nullptr, 0};
        CK_RV rv = f_->C_SignInit(session_, &mech, key);
        if (rv != CKR_OK)
            return rv;
        unsigned char signature[256];
        CK_ULONG length = sizeof(signature);
        return f_->C_Sign(session_, data.data(), static_cast<CK_ULONG>(data.size()), signature, &length);
    }

private:
    std::vector<CK_OBJECT_HANDLE> objects(CK_OBJECT_CLASS cls)
    {
        std::vector<CK_OBJECT_HANDLE> out;
        CK_ATTRIBUTE byClass = {CKA_CLASS, &cls, sizeof(cls)};
        EXPECT_EQ(f_->C_FindObjectsInit(session_, &byClass, 1), CKR_OK);
        CK_OBJECT_HANDLE h;
        CK_ULONG n = 0;
        while (f_->C_FindObjects(session_, &h, 1, &n) == CKR_OK && n == 1)
            out.push_back(h);
        EXPECT_EQ(f_->C_FindObjectsFinal(session_), CKR_OK);
        return out;
    }

    Bytes idOf(CK_OBJECT_HANDLE object) { return attribute(object, CKA_ID); }

    CK_FUNCTION_LIST_PTR f_ = nullptr;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
};

}  // namespace pkitest

#endif
