#include "pki/PinCacheFile.h"

#include "pki/PinCacheSettings.h"
#include "pki/Util.h"

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/string.hpp>


#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <ostream>
#include <streambuf>

namespace pinCacheFile {

WipeValues::~WipeValues()
{
    for (auto& entry : m_pins)
        wipe(entry.second);
}

void Text::reserve(std::size_t n)
{
    if (n <= m_text.capacity())
        return;
    std::string bigger;
    bigger.reserve(std::max(n, 2 * m_text.capacity()));
    bigger.append(m_text);
    wipe(m_text);
    m_text.swap(bigger);
}

void Text::append(const char* data, std::size_t n)
{
    reserve(m_text.size() + n);
    m_text.append(data, n);
}

void Text::resize(std::size_t n)
{
    reserve(n);
    m_text.resize(n);
}

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A single forward pass over the text; every step checks what is left.
class Scanner {
public:
    Scanner(const char* begin, const char* end) : m_at(begin), m_end(end) {}

    bool atEnd() const { return m_at == m_end; }

    bool skipSpace()
    {
        const char* start = m_at;
        while (m_at != m_end && isSpace(*m_at))
            ++m_at;
        return m_at != start;
    }

    bool lookingAt(const char* literal) const
    {
        const std::size_t n = std::strlen(literal);
        return static_cast<std::size_t>(m_end - m_at) >= n && std::memcmp(m_at, literal, n) == 0;
    }

    bool take(const char* literal)
    {
        if (!lookingAt(literal))
            return false;
        m_at += std::strlen(literal);
        return true;
    }

    // The characters up to the first stop character, which must come.
    bool takeUntil(char stop1, char stop2, const char** begin, const char** end)
    {
        const char* p = m_at;
        while (p != m_end && *p != stop1 && *p != stop2)
            ++p;
        if (p == m_end)
            return false;
        *begin = m_at;
        *end = m_at = p;
        return true;
    }

    // An XML name: a letter, '_' or ':', then also digits, '.' and '-'.
    bool takeName(const char** begin, const char** end)
    {
        const char* p = m_at;
        if (p == m_end || !(isLetter(*p) || *p == '_' || *p == ':'))
            return false;
        while (p != m_end && (isLetter(*p) || isDigit(*p) || *p == '_' || *p == ':' || *p == '.' ||
                              *p == '-'))
            ++p;
        *begin = m_at;
        *end = m_at = p;
        return true;
    }

    // 1 to maxDigits decimal digits (at most 19, which always fit).
    bool takeNumber(std::size_t maxDigits, std::uint64_t& value)
    {
        value = 0;
        std::size_t digits = 0;
        for (; m_at != m_end && isDigit(*m_at); ++m_at) {
            if (++digits > maxDigits)
                return false;
            value = value * 10 + static_cast<unsigned>(*m_at - '0');
        }
        return digits > 0;
    }

private:
    const char* m_at;
    const char* m_end;
};

bool sameName(const char* begin, const char* end, const char* name)
{
    const std::size_t n = std::strlen(name);
    return static_cast<std::size_t>(end - begin) == n && std::memcmp(begin, name, n) == 0;
}

// What the root element must carry: signature="serialization::archive" and
// the archive version (a number) of the Boost release that wrote it.
struct RootAttributes {
    bool signature = false;
    bool version = false;
};

// <name attribute="value" ...> after optional white space.  Attributes are
// looked at only for the root.
bool startTag(Scanner& in, const char* name, RootAttributes* root = nullptr)
{
    in.skipSpace();
    const char* begin;
    const char* end;
    if (!in.take("<") || !in.takeName(&begin, &end) || !sameName(begin, end, name))
        return false;
    for (;;) {
        const bool spaced = in.skipSpace();
        if (in.take(">"))
            return true;
        const char* valueBegin;
        const char* valueEnd;
        if (!spaced || !in.takeName(&begin, &end))
            return false;
        in.skipSpace();
        if (!in.take("="))
            return false;
        in.skipSpace();
        if (!in.take("\"") || !in.takeUntil('"', '<', &valueBegin, &valueEnd) || !in.take("\""))
            return false;
        if (root == nullptr)
            continue;
        if (sameName(begin, end, "signature")) {
            root->signature = sameName(valueBegin, valueEnd, "serialization::archive");
        } else if (sameName(begin, end, "version")) {
            Scanner number(valueBegin, valueEnd);
            std::uint64_t archiveVersion = 0;
            root->version = number.takeNumber(9, archiveVersion) && number.atEnd();
        }
    }
}

// </name> after optional white space.
bool endTag(Scanner& in, const char* name)
{
    in.skipSpace();
    const char* begin;
    const char* end;
    if (!in.take("</") || !in.takeName(&begin, &end) || !sameName(begin, end, name))
        return false;
    in.skipSpace();
    return in.take(">");
}

// <name>digits</name>
bool numberElement(Scanner& in, const char* name, std::uint64_t& value)
{
    if (!startTag(in, name))
        return false;
    in.skipSpace();
    return in.takeNumber(19, value) && endTag(in, name);
}

// The characters up to the next '<' with the writer's five escapes decoded,
// into out (empty): it is given room for all of them first, so its bytes
// never move.
bool characters(Scanner& in, std::string& out)
{
    static const struct {
        const char* escape;
        char character;
    } escapes[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    const char* begin;
    const char* end;
    if (!in.takeUntil('<', '<', &begin, &end))
        return false;
    out.reserve(static_cast<std::size_t>(end - begin));
    for (const char* p = begin; p != end;) {
        if (*p != '&') {
            out.push_back(*p++);
            continue;
        }
        const Scanner rest(p, end);
        const auto known = std::find_if(std::begin(escapes), std::end(escapes),
                                        [&](const auto& e) { return rest.lookingAt(e.escape); });
        if (known == std::end(escapes))
            return false;
        out.push_back(known->character);
        p += std::strlen(known->escape);
    }
    return true;
}

// <item><first>serial</first><second>masked PIN</second></item>, added to
// pins unless the serial number is there already.
bool item(Scanner& in, PinMap& pins)
{
    std::string serial;
    std::string value;
    const qz::scopeGuard::detail::ScopeExit wipeValue([&] { wipe(value); });
    if (!startTag(in, "item") || !startTag(in, "first") || !characters(in, serial) ||
        !endTag(in, "first") || !startTag(in, "second") || !characters(in, value) ||
        !endTag(in, "second") || !endTag(in, "item"))
        return false;
    pins.try_emplace(std::move(serial), std::move(value));
    return true;
}

// An output stream's characters, appended to a Text.
class TextBuffer : public std::streambuf {
public:
    explicit TextBuffer(Text& text) : m_text(text) {}

protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char character = traits_type::to_char_type(c);
        m_text.append(&character, 1);
        return c;
    }

    std::streamsize xsputn(const char* data, std::streamsize n) override
    {
        m_text.append(data, static_cast<std::size_t>(n));
        return n;
    }

private:
    Text& m_text;
};

// An output stream's characters, counted and not kept.
class CountBuffer : public std::streambuf {
public:
    std::size_t count() const { return m_count; }

protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        ++m_count;
        return c;
    }

    std::streamsize xsputn(const char*, std::streamsize n) override
    {
        m_count += static_cast<std::size_t>(n);
        return n;
    }

private:
    std::size_t m_count = 0;
};

// The archive of pins, written to buffer.
void writeArchive(const PinMap& pins, std::streambuf& buffer)
{
    std::ostream stream(&buffer);
    {
        boost::archive::xml_oarchive archive(stream, 0);
        const int version = pinCacheSettings::kVersion;
        archive << boost::serialization::make_nvp("kVersion", version);
        archive << boost::serialization::make_nvp("pins", pins);
    } // the archive's destructor writes the root's end tag
    if (!stream)
        throw boost::archive::archive_exception(
            boost::archive::archive_exception::output_stream_error);
}

} // namespace

Reading parse(const char* text, std::size_t size, PinMap& pins)
{
    Scanner in(text, text + size);
    const char* begin;
    const char* end;

    // <?xml ... ?> <!DOCTYPE boost_serialization>
    in.skipSpace();
    if (!in.take("<?xml") || !in.takeUntil('?', '>', &begin, &end) || !in.take("?>"))
        return Reading::malformed;
    in.skipSpace();
    if (!in.take("<!DOCTYPE") || !in.skipSpace() || !in.take("boost_serialization"))
        return Reading::malformed;
    in.skipSpace();
    if (!in.take(">"))
        return Reading::malformed;

    // <boost_serialization signature="serialization::archive" version="N">
    RootAttributes root;
    // As Boost's reader, any archive version: the elements below have been
    // the same in every release that wrote them.
    if (!startTag(in, "boost_serialization", &root) || !root.signature || !root.version)
        return Reading::malformed;

    // <kVersion>1</kVersion>: any other number is a file of another format,
    // whatever follows it.
    if (!startTag(in, "kVersion"))
        return Reading::malformed;
    in.skipSpace();
    const bool negative = in.take("-");
    if (!negative)
        in.take("+");
    std::uint64_t version = 0;
    if (!in.takeNumber(9, version) || !endTag(in, "kVersion"))
        return Reading::malformed;
    if (negative || version != static_cast<std::uint64_t>(pinCacheSettings::kVersion))
        return Reading::otherVersion;

    // <pins ...><count>N</count><item_version>V</item_version> N items </pins>
    std::uint64_t count = 0;
    std::uint64_t itemVersion = 0;
    if (!startTag(in, "pins") || !numberElement(in, "count", count) ||
        !numberElement(in, "item_version", itemVersion))
        return Reading::malformed;
    PinMap stored;
    const WipeValues wipeStored(stored);
    std::uint64_t items = 0;
    for (;;) {
        in.skipSpace();
        if (in.lookingAt("</"))
            break;
        if (!item(in, stored))
            return Reading::malformed;
        ++items;
    }
    if (items != count || !endTag(in, "pins") || !endTag(in, "boost_serialization"))
        return Reading::malformed;
    pins.swap(stored);
    return Reading::pins;
}

void compose(const PinMap& pins, Text& out)
{
    // Counted first, then written into room for all of it: a text that grew
    // would be moved to a bigger buffer, and the copy (memcpy) leaves its
    // bytes, masked PINs among them, in vector registers, which the dynamic
    // loader or a signal later saves on the stack, beyond any wipe.
    CountBuffer counter;
    writeArchive(pins, counter);
    out.reserve(out.size() + counter.count());
    TextBuffer buffer(out);
    writeArchive(pins, buffer);
}

} // namespace pinCacheFile
