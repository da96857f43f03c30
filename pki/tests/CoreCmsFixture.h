// The fixture of the core's CMS and request tests: a logged-in token, keys
// made on it, requests for them and certificates that the checked-in CAs
// issue for the requests, imported onto the token.
#ifndef PKI_TESTS_CORE_CMS_FIXTURE_H
#define PKI_TESTS_CORE_CMS_FIXTURE_H

#include <gtest/gtest.h>

#include <openssl/cms.h>

#include "pki/Base64.h"
#include "pki/Cms.h"
#include "CoreFixture.h"
#include "CryptoTestData.h"

using coretest::CoreTest;

namespace coretest {

// A token key kind: the core's algorithm number and signature size, the
// hash type of its requests, the CA kind.
struct TokenKind {
    const char *name;
    int algorithm;
    int size;
    boost::optional<std::string> paramset;
    Pkcs11DeviceBase::HashType hash;
    const pkitest::KeyKind &ca;
};

const TokenKind kToken2001{"2001", 1, 512, std::string("A"), Pkcs11DeviceBase::HASH_TYPE_GOST3411_94,
                           pkitest::kGost2001};
const TokenKind kToken256{"2012-256", 2, 512, std::string("A"),
                          Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256, pkitest::kGost2012_256};
const TokenKind kToken512{"2012-512", 4, 1024, std::string("A"),
                          Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_512, pkitest::kGost2012_512};
const TokenKind kTokenRsa{"RSA", 8, 1024, boost::none, Pkcs11DeviceBase::HASH_TYPE_SHA256,
                          pkitest::kRsa};

const std::string kData = "Data signed on the token\n";

} // namespace coretest

using namespace coretest;

class CoreCmsTest : public CoreTest {
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        if (!HasFatalFailure())
            a().login(device0(), coretest::kUserPin);
    }

    struct TokenSigner {
        std::string keyId;
        std::string handle;
        std::string certificate; // PEM
    };

    // A token key, its request, the CA's certificate for it, imported.
    TokenSigner makeSigner(const TokenKind &kind, long serial = 0x10, long fromDays = -1,
                           long toDays = 3650)
    {
        TokenSigner signer;
        signer.keyId = generate(kind.algorithm, kind.size, kind.paramset);
        const std::string pem =
            a().createPkcs10(device0(), signer.keyId, {{{"rdn", "CN"}, {"value", kind.name}}},
                             ExtensionsMap(), boost::none, kind.hash, CustomExtensionsMap(),
                             CustomAttributesMap());
        Openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        Openssl::X509ReqPtr request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
        EXPECT_TRUE(request);
        EXPECT_EQ(X509_REQ_verify(request.get(), X509_REQ_get0_pubkey(request.get())), 1);
        Openssl::X509Ptr certificate =
            pkitest::issue(pkitest::caFor(kind.ca), X509_REQ_get0_pubkey(request.get()), serial,
                           kind.name, fromDays, toDays);
        signer.certificate = pkitest::pemOf(certificate.get());
        signer.handle = a().importCertificate(device0(), signer.certificate, 1);
        return signer;
    }

    static std::string caOf(const TokenKind &kind)
    {
        return pkitest::pemOf(pkitest::caFor(kind.ca).certificate.get());
    }

    bool verifyWithCa(const TokenKind &kind, const std::string &cms, const std::string &data = "",
                      const FlagsMap &options = FlagsMap(), const std::vector<std::string> &crls = {})
    {
        return b().verify(device0(), cms, data, {}, {caOf(kind)}, crls, options);
    }
};


#endif // PKI_TESTS_CORE_CMS_FIXTURE_H
