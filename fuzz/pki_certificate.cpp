// Fuzz target: certificate text as a page hands it over (PEM, or Base64 of
// the DER encoding), read into a certificate, with every accessor the core
// uses: handle, text dump, subject and issuer, serial number, validity, key
// usage, extended key usage, policies and the signing tool; then the core's
// parseCertificateFromString, which builds what parseCertificate shows.
// Validity bounds that OpenSSL reads too must be the moments it reads.
//
// Input: one byte of category (0..4: 4 is refused before anything is read),
// one byte of text form (pki_fuzz.h: as text, or the bytes as DER in Base64
// lines, on one line, or in PEM armour), then the certificate.  A DER input
// must give the same answer in all three encodings: the same handle, or
// the same error code.
#include <cstdint>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "pki/Certificate.h"
#include "pki/Exception.h"
#include "pki_fuzz.h"

using pkifuzz::attempt;
using pkifuzz::require;

namespace {

// A validity bound that both the certificate and OpenSSL's own time reader
// read is the same moment.
void sameTime(const ASN1_TIME* time, const std::function<boost::posix_time::ptime()>& read)
{
    boost::posix_time::ptime ours;
    struct tm fields = {};
    if (!attempt([&] { ours = read(); }) || ASN1_TIME_to_tm(time, &fields) != 1)
        return;
    boost::posix_time::ptime theirs;
    try {
        theirs = boost::posix_time::ptime(
            boost::gregorian::date(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday),
            boost::posix_time::hours(fields.tm_hour) + boost::posix_time::minutes(fields.tm_min)
                + boost::posix_time::seconds(fields.tm_sec));
    } catch (const std::out_of_range&) {
        return;
    }
    require(ours == theirs, "a validity bound reads as OpenSSL reads it");
}

// Every accessor of the certificate; each may fail on its own.
void readAll(const boost::shared_ptr<Certificate>& certificate)
{
    const std::string handle = certificate->handle();
    require(handle.size() == 59, "a handle is 59 characters");
    require(Certificate::parseHandle(handle).size() == 20, "a handle reads back");
    attempt([&] { certificate->text(); });
    attempt([&] { certificate->subject(); });
    attempt([&] { certificate->issuer(); });
    attempt([&] {
        const std::string serial = certificate->serialNumber(true, ":");
        require(!serial.empty(), "a serial number has digits");
        certificate->serialNumber(false, "");
    });
    attempt([&] { PosixTimeToUTCString(certificate->validNotBefore()); });
    attempt([&] { PosixTimeToUTCString(certificate->validNotAfter()); });
    sameTime(X509_get0_notBefore(certificate->x509()), [&] { return certificate->validNotBefore(); });
    sameTime(X509_get0_notAfter(certificate->x509()), [&] { return certificate->validNotAfter(); });
    certificate->keyUsage();
    attempt([&] { certificate->extKeyUsage(); });
    attempt([&] { certificate->policies(); });
    attempt([&] { certificate->subjectSignTool(); });
    attempt([&] { EVP_PKEY_free(certificate->publicKey()); });
    X509_free(certificate->x509_dup());
}

// The answer for one text: the handle, or the error code.
std::string answer(const std::string& text, unsigned long category)
{
    pkifuzz::Token& token = pkifuzz::Token::instance();
    // As a core operation does: nothing queued earlier becomes this error.
    ERR_clear_error();
    boost::shared_ptr<Certificate> certificate;
    const int code = pkifuzz::codeOf([&] { certificate = boost::make_shared<Certificate>(text, category); });
    if (category > 3)
        require(code == ZV_PC_CERTIFICATE_CATEGORY_BAD, "a category above 3 is refused");
    if (code != 0)
        return "code " + std::to_string(code);
    readAll(certificate);
    // Under the registry's lock, as a page's call; the same text must read.
    CertFields fields;
    require(attempt([&] { fields = token.core().parseCertificate(certificate); })
                == attempt([&] { token.core().parseCertificateFromString(text); }),
            "parseCertificateFromString agrees with the certificate");
    return certificate->handle();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    pkifuzz::Input input(data, size);
    const unsigned long category = input.byte() % 5;
    const unsigned form = input.byte() % 4;
    const std::string field = input.rest();
    const std::string first = answer(pkifuzz::pageText(field, form, "CERTIFICATE"), category);
    if (form != pkifuzz::AS_TEXT) {
        for (unsigned other : {pkifuzz::BASE64_LINES, pkifuzz::BASE64_ONE_LINE, pkifuzz::PEM})
            if (other != form)
                require(answer(pkifuzz::pageText(field, other, "CERTIFICATE"), category) == first,
                        "every encoding of the DER gives the same answer");
    }
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    pkifuzz::Token::instance();
    return 0;
}
