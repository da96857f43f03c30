// Hex text <-> bytes for the known-answer tests.
#ifndef GOST_TESTS_HEX_BYTES_H
#define GOST_TESTS_HEX_BYTES_H

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes fromHex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Standards that print a vector as one big-endian number: the byte string
// is the number's bytes in reverse.
inline Bytes fromHexReversed(const std::string &hex)
{
    Bytes b = fromHex(hex);
    return Bytes(b.rbegin(), b.rend());
}

inline std::string toHex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string toHex(const Bytes &b)
{
    return toHex(b.data(), b.size());
}

// Deterministic filler for property tests.
inline Bytes patternBytes(size_t n, uint32_t seed)
{
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<uint8_t>(x >> 7);
    }
    return b;
}

#endif
