// Fuzz target: the text forms that carry bytes across the page boundary.
// The input is both a text that a page hands over and a byte string.
//
// - fromHex accepts exactly the well-formed colon-hex texts (pairs of
//   hexadecimal digits joined by ":"), and toHex writes them back in lower
//   case; fromHex(toHex(b)) is b for any bytes.
// - A certificate handle is accepted exactly when it is colon hex of 20 bytes.
// - Base64 text that decodes gives bytes whose Base64, in lines of 64 or on
//   one line, decodes to them again; so do the input's own bytes.
#include <cctype>
#include <cstdint>
#include <string>

#include "pki/Base64.h"
#include "pki/Certificate.h"
#include "pki/Exception.h"
#include "pki/Hex.h"
#include "pki_fuzz.h"

using pkifuzz::Bytes;
using pkifuzz::attempt;
using pkifuzz::require;

namespace {

// The colon-hex form, checked character by character.
bool wellFormedHex(const std::string& text)
{
    if (text.empty())
        return true;
    if ((text.size() + 1) % 3 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i++) {
        const bool separator = i % 3 == 2;
        if (separator ? text[i] != ':' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void hexForms(const std::string& text)
{
    Bytes bytes;
    const bool decoded = attempt([&] { bytes = fromHex(text); });
    require(decoded == wellFormedHex(text), "fromHex accepts exactly colon hex");
    if (decoded) {
        require(bytes.size() == (text.size() + 1) / 3, "one byte per pair");
        require(toHex(bytes.begin(), bytes.end()) == lower(text), "toHex writes the pairs back");
    }
    bool handle = attempt([&] { Certificate::parseHandle(text); });
    require(handle == (decoded && bytes.size() == 20), "a handle is colon hex of 20 bytes");

    // Any bytes: the input's own.
    const Bytes raw(text.begin(), text.end());
    const std::string hex = toHex(raw.begin(), raw.end());
    require(hex.size() == (raw.empty() ? 0 : 3 * raw.size() - 1), "3n-1 characters");
    require(fromHex(hex) == raw, "fromHex(toHex(b)) is b");
}

void base64Forms(const std::string& text)
{
    Bytes bytes;
    if (attempt([&] { bytes = Base64::decode(text); })) {
        const std::string decoded(bytes.begin(), bytes.end());
        for (bool lines : {true, false})
            require(Base64::decode(pkifuzz::base64(decoded, lines)) == bytes, "decoded bytes encode back");
    }
    for (bool lines : {true, false})
        require(Base64::decode(pkifuzz::base64(text, lines)) == Bytes(text.begin(), text.end()),
                "any bytes encode and decode back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    hexForms(text);
    base64Forms(text);
    return 0;
}
