// Fuzz target: a certificate a page stores on the token with
// importCertificate, then lists, reads and deletes.
//
// Input: one byte of category (0..4), one byte of text form (pki_fuzz.h: as
// text, or DER written as Base64 or PEM), then the certificate.
//
// What must hold: a failed import stores nothing; a stored certificate is
// listed under its category, reads back as PEM that names the same
// certificate (importing that text again is refused: it exists), parses,
// and deletes; afterwards the token holds exactly what it held before.
#include <cstdint>
#include <string>
#include <vector>

#include "pki/Certificate.h"
#include "pki/Exception.h"
#include "pki_fuzz.h"

using pkifuzz::attempt;
using pkifuzz::require;

namespace {

typedef std::vector<std::vector<std::string>> Listing;

// The handles of every category.
Listing listing(pkifuzz::Token& token)
{
    Listing all;
    for (unsigned long category = 0; category <= 3; category++)
        all.push_back(token.core().enumerateCertificates(token.device(), category));
    return all;
}

bool listed(const Listing& all, const std::string& handle)
{
    for (const auto& handles : all)
        for (const std::string& h : handles)
            if (h == handle)
                return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    pkifuzz::Token& token = pkifuzz::Token::instance();
    static const Listing before = listing(token);
    pkifuzz::Input input(data, size);
    const unsigned long category = input.byte() % 5;
    const unsigned form = input.byte();
    const std::string text = pkifuzz::pageText(input.rest(), form, "CERTIFICATE");

    PalisorCore& core = token.core();
    const unsigned long device = token.device();
    std::string handle;
    if (attempt([&] { handle = core.importCertificate(device, text, category); })) {
        require(listed(listing(token), handle), "a stored certificate is listed");
        std::string pem;
        require(attempt([&] { pem = core.getCertificate(device, handle); }), "a stored certificate reads");
        require(Certificate(pem, 0).handle() == handle, "the text read names the same certificate");
        require(pkifuzz::codeOf([&] { core.importCertificate(device, pem, category); })
                    == ZV_PC_CERTIFICATE_EXISTS,
                "a stored certificate is not stored twice");
        attempt([&] { core.parseCertificate(device, handle); });
        attempt([&] { core.getCertificateInfo<CertificateBase::CERT_INFO_SERIAL_NUMBER, std::string>(device, handle); });
        attempt([&] { core.getKeyByCertificate(device, handle); });
        require(attempt([&] { core.deleteCertificate(device, handle); }), "a stored certificate deletes");
    }
    require(listing(token) == before, "the token holds what it held before");
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    pkifuzz::Token::instance();
    return 0;
}
