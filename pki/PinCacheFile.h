// The text of the PIN cache file: Boost's XML archive of the format version
// and the map of masked PINs.  Reading takes any bytes at all; every buffer
// that holds the text or a PIN is wiped before its memory is given back.
#ifndef PKI_PIN_CACHE_FILE_H
#define PKI_PIN_CACHE_FILE_H

#include "pki/Secret.h"

#include <boost/noncopyable.hpp>

#include <cstddef>
#include <map>
#include <string>

// Token serial number -> PIN.
using PinMap = std::map<std::string, std::string>;

namespace pinCacheFile {

// Wipes every value of a map (PINs, masked or not) when it goes out of scope.
class WipeValues : private boost::noncopyable {
public:
    explicit WipeValues(PinMap& pins) : m_pins(pins) {}
    ~WipeValues();

private:
    PinMap& m_pins;
};

// A growing text whose buffers are all wiped: the old one whenever it grows,
// the last one on destruction.
class Text : private boost::noncopyable {
public:
    Text() = default;
    ~Text() { wipe(m_text); }

    // Room for n characters in all, so that appending up to n moves nothing.
    void reserve(std::size_t n);
    void append(const char* data, std::size_t n);
    // Sets the size; new characters are zero.
    void resize(std::size_t n);

    char* data() { return &m_text[0]; }
    const char* data() const { return m_text.data(); }
    std::size_t size() const { return m_text.size(); }

private:
    std::string m_text;
};

enum class Reading {
    pins,         // a whole file of this format version
    malformed,    // anything else: cut short, damaged or not this format
    otherVersion, // a file of another format version ("kVersion")
};

// Reads the text of a cache file.  The entries go into pins (which must be
// empty) as stored, masked, and only when the result is Reading::pins.
// Accepted is exactly what compose() writes, with any white space between
// the elements, attributes in any order and anything after the end of the
// root element; an entry whose serial number repeats an earlier one is
// dropped.  Never reads outside [text, text + size), never throws but
// std::bad_alloc.
Reading parse(const char* text, std::size_t size, PinMap& pins);

// The text for pins (masked values), appended to out: a Boost XML archive
// (flags 0) of "kVersion" and "pins".  Its length is counted before it is
// written, so out makes room once and the text is never moved.  Throws
// Boost's archive exception when the archive cannot be written.
void compose(const PinMap& pins, Text& out);

} // namespace pinCacheFile

#endif // PKI_PIN_CACHE_FILE_H
