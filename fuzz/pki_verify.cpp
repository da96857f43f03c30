// Fuzz target: what a page hands to verify (a CMS, detached data, extra
// certificates, CA certificates and CRLs, and the options), and a page's CMS
// co-signed with sign by a key of the token.
//
// Input:
//   byte 0  options of verify, two bits each for "base64", "useHardwareHash"
//           and "verifyCertificate" (absent, false, true); the top two bits
//           choose verify (0), co-signing (1) or both (2, 3)
//   byte 1  the number of extra certificates, CA certificates and CRLs (two
//           bits each); the top two bits the text form of the CMS
//           (pki_fuzz.h: as text, or DER written as Base64 or PEM)
//   byte 2  the signing key's kind (two bits), the data format of sign (two
//           bits: plain, Base64, hash, and 3, which is refused), and the text
//           form of the certificates, CAs and CRLs (two bits)
//   byte 3  sign's options, two bits each for "detached",
//           "addUserCertificate", "addSignTime", "useHardwareHash"
//   fields  the CMS, the data, then the certificates, CAs and CRLs
//
// A co-signature that succeeds has one signer more than the page's CMS.
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/cms.h>

#include "pki/Base64.h"
#include "pki/Cms.h"
#include "pki/Exception.h"
#include "pki/OpensslPtr.h"
#include "pki_fuzz.h"

using pkifuzz::attempt;
using pkifuzz::require;

namespace {

// Two bits: the key absent, false or true (3 counts as true).
void flag(FlagsMap& flags, const char* key, unsigned bits)
{
    if (bits % 4 != 0)
        flags[key] = bits % 4 != 1;
}

std::vector<std::string> texts(pkifuzz::Input& input, unsigned count, unsigned form, const char* label)
{
    std::vector<std::string> out;
    for (unsigned i = 0; i < count; i++)
        out.push_back(pkifuzz::pageText(input.field(), form, label));
    return out;
}

// The number of signers of a CMS in Base64 lines, -1 when it does not read.
int signers(const std::string& base64)
{
    int count = -1;
    attempt([&] {
        Openssl::CmsPtr cms = Cms::fromBase64(base64);
        STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
        count = infos ? sk_CMS_SignerInfo_num(infos) : -1;
    });
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    pkifuzz::Token& token = pkifuzz::Token::instance();
    pkifuzz::Input input(data, size);
    const unsigned verifyByte = input.byte();
    const unsigned layout = input.byte();
    const unsigned signByte = input.byte();
    const unsigned signOptions = input.byte();
    const unsigned mode = verifyByte >> 6;
    const unsigned textForm = (signByte >> 4) & 3;

    const std::string cms = pkifuzz::pageText(input.field(), layout >> 6, "CMS");
    const std::string content = input.field();
    const std::vector<std::string> certificates = texts(input, layout & 3, textForm, "CERTIFICATE");
    const std::vector<std::string> cas = texts(input, (layout >> 2) & 3, textForm, "CERTIFICATE");
    const std::vector<std::string> crls = texts(input, (layout >> 4) & 3, textForm, "X509 CRL");

    if (mode != 1) {
        FlagsMap options;
        flag(options, "base64", verifyByte);
        flag(options, "useHardwareHash", verifyByte >> 2);
        flag(options, "verifyCertificate", verifyByte >> 4);
        attempt([&] { token.core().verify(token.device(), cms, content, certificates, cas, crls, options); });
    }
    if (mode != 0) {
        const pkifuzz::TokenObject& signer = token.object(signByte & 3);
        const bool rsa = (signByte & 3) == pkifuzz::RSA;
        const auto format = static_cast<PalisorCore::DataFormat>((signByte >> 2) & 3);
        FlagsMap options;
        flag(options, "detached", signOptions);
        flag(options, "addUserCertificate", signOptions >> 2);
        flag(options, "addSignTime", signOptions >> 4);
        flag(options, "useHardwareHash", signOptions >> 6);
        boost::optional<Pkcs11DeviceBase::HashType> hash;
        if (rsa)
            hash = Pkcs11DeviceBase::HASH_TYPE_SHA256;
        std::string cosigned;
        if (attempt([&] {
                cosigned = token.core().sign(token.device(), signer.handle, certificates, content, cms, hash,
                                             format, options);
            })) {
            const int before = signers(cms);
            require(before < 0 || signers(cosigned) == before + 1, "co-signing adds one signer");
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    pkifuzz::Token::instance();
    return 0;
}
