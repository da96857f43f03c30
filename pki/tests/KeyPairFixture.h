// A logged-in page on the software token that makes key pairs with chosen
// ids and checks them by a certificate request, for the tests of what other
// processes and faults leave of the token's keys.
#ifndef PKI_TESTS_KEY_PAIR_FIXTURE_H
#define PKI_TESTS_KEY_PAIR_FIXTURE_H

#include <algorithm>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "CoreFixture.h"
#include "pki/OpensslPtr.h"

namespace coretest {

class KeyPairTest : public LoggedInCoreTest {
protected:
    // A GOST R 34.10-2012 256-bit pair with the given id, through instance a.
    std::string generateWithId(const Bytes &id)
    {
        return a().generateKeyPair(device0(), std::string("A"), "", id,
                                   Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512, FlagsMap());
    }

    bool listed(const std::string &keyId)
    {
        const std::vector<std::string> keys = a().enumerateKeys(device0(), "");
        return std::find(keys.begin(), keys.end(), keyId) != keys.end();
    }

    // A certificate request made with the key verifies with the public key
    // it carries, which is the key's own public key value.
    void expectRequestVerifies(const std::string &keyId)
    {
        const std::string pem = a().createPkcs10(device0(), keyId, {{{"rdn", "CN"}, {"value", "Key holder"}}}, {},
                                                 boost::none, Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256, {}, {});
        Openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        Openssl::X509ReqPtr request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
        ASSERT_TRUE(request);
        EVP_PKEY *carried = X509_REQ_get0_pubkey(request.get());
        EXPECT_EQ(X509_REQ_verify(request.get(), carried), 1);
        ERR_clear_error();
        unsigned char *der = nullptr;
        const int length = i2d_PUBKEY(carried, &der);
        ASSERT_GT(length, 0);
        Openssl::MemoryPtr owner(der);
        EXPECT_EQ(a().getPublicKeyValueInDer(device0(), keyId), Bytes(der, der + length));
    }
};

}  // namespace coretest

#endif
