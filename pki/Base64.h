// Base64 decoding of text that arrives from pages.
#ifndef PKI_BASE64_H
#define PKI_BASE64_H

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

class Base64 {
public:
    // Removes every line feed, then decodes the rest as one Base64 line
    // through OpenSSL's Base64 filter.  A read error, or a non-empty text
    // that decodes to nothing, throws Base64DecodeException.
    template <typename Container = std::vector<unsigned char>>
    static Container decode(std::string text)
    {
        if constexpr (std::is_same_v<Container, std::vector<unsigned char>>) {
            return decodeBytes(std::move(text));
        } else {
            const std::vector<unsigned char> bytes = decodeBytes(std::move(text));
            return Container(bytes.begin(), bytes.end());
        }
    }

private:
    static std::vector<unsigned char> decodeBytes(std::string text);
};

#endif // PKI_BASE64_H
