// The colon-hex text form of byte strings: lower-case pairs joined by ":",
// e.g. 00:ab:10.  Either case is accepted on input.
#ifndef PKI_HEX_H
#define PKI_HEX_H

#include "pki/Exception.h"

#include <string>
#include <vector>

namespace detail {

// The value of one hexadecimal digit, or -1.
int hexDigitValue(char c) noexcept;

} // namespace detail

// Bytes [first, last) as colon-hex; empty for an empty range.
template <typename Iterator>
std::string toHex(Iterator first, Iterator last)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (Iterator it = first; it != last; ++it) {
        const unsigned value = static_cast<unsigned char>(*it);
        if (!text.empty())
            text += ':';
        text += kDigits[value >> 4];
        text += kDigits[value & 0x0f];
    }
    return text;
}

// The bytes of a colon-hex text.  Each pair is exactly two hexadecimal
// digits; anything else throws BadParamsException ("Cant decode hex string").
template <typename Container = std::vector<unsigned char>>
Container fromHex(const std::string& text)
{
    const std::string::size_type length = text.size();
    if (length == 0)
        return Container();
    if ((length + 1) % 3 != 0)
        BOOST_THROW_EXCEPTION(BadParamsException("Cant decode hex string"));
    const std::string::size_type count = (length + 1) / 3;
    Container bytes(count);
    for (std::string::size_type i = 0; i < count; ++i) {
        const std::string::size_type p = 3 * i;
        const int high = detail::hexDigitValue(text[p]);
        const int low = detail::hexDigitValue(text[p + 1]);
        if (high < 0 || low < 0)
            BOOST_THROW_EXCEPTION(BadParamsException("Cant decode hex string"));
        if (i + 1 < count && text[p + 2] != ':')
            BOOST_THROW_EXCEPTION(BadParamsException("Cant decode hex string"));
        bytes[i] = static_cast<typename Container::value_type>(high * 16 + low);
    }
    return bytes;
}

#endif // PKI_HEX_H
