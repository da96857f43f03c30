// Fuzz target: a page's CMS opened with cmsDecrypt by the token's keys of
// every kind: GOST R 34.10-2001, GOST R 34.10-2012 with 256-bit and 512-bit
// keys (key transport unwrapped on the token through the engine) and RSA.
//
// Input: one byte naming the key (its two low bits the kind; 4 and up name a
// key id the token does not hold, or none), one byte of text form (pki_fuzz.h:
// as text, or DER written as Base64 or PEM), then the CMS.  A CMS that
// decrypts gives the same content when it is read a second time.
#include <cstdint>
#include <string>

#include "pki/Exception.h"
#include "pki_fuzz.h"

using pkifuzz::attempt;
using pkifuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    pkifuzz::Token& token = pkifuzz::Token::instance();
    pkifuzz::Input input(data, size);
    const unsigned selector = input.byte();
    const unsigned form = input.byte();
    const std::string cms = pkifuzz::pageText(input.rest(), form, "CMS");

    std::string keyId = token.object(selector).keyId;
    if (selector >= 8)
        keyId = "";
    else if (selector >= 4)
        keyId.back() ^= 1;
    std::string content;
    if (attempt([&] { content = token.core().cmsDecrypt(token.device(), keyId, cms); }))
        require(token.core().cmsDecrypt(token.device(), keyId, cms) == content, "decrypting again gives the same");
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    pkifuzz::Token::instance();
    return 0;
}
