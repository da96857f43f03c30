/*
 * Reads HTML text in one forward scan into an HtmlPage: object elements with their attributes and
 * nested param name/value pairs, and script blocks with their src, inline text and starting line.
 * Reader keeps one cursor, m_pos, which read() moves from one '<' to the next. readTag parses a
 * single tag and leaves the cursor past its '>'. A script body is skipped whole up to its closing
 * tag, so any '<' inside it is never read as markup. Attribute names are lower-cased, and values
 * pass through decodeEntities, which turns numeric and six named references into UTF-8.
 */
#include "HtmlPage.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>

namespace pagehost {

namespace {

std::string lower(std::string s)
{
    // The lambda takes unsigned char so that bytes above 0x7F never reach tolower as negative
    // values.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

void appendUtf8(std::string& out, unsigned long cp)
{
    // NUL, values beyond U+10FFFF and the surrogate range each become U+FFFD.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = 0xFFFD;
    // For example, U+00E9 takes the two-byte branch: 0xC0|(0xE9>>6) is 0xC3 and 0x80|(0xE9&0x3F)
    // is 0xA9.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string decodeEntities(const std::string& s)
{
    static const std::pair<const char*, const char*> named[] = {
        {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xC2\xA0"}};
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        // a reference is at most ten characters up to its ';'
        const auto stop = s.begin() + static_cast<std::ptrdiff_t>(std::min(s.size(), i + 11));
        const auto found = std::find(s.begin() + static_cast<std::ptrdiff_t>(i), stop, ';');
        const std::size_t semi = found == stop ? std::string::npos : static_cast<std::size_t>(found - s.begin());
        // An '&' with no ';' in the window is copied as a plain character, and scanning resumes at
        // the next byte.
        if (semi == std::string::npos) {
            out += s[i];
            continue;
        }
        const std::string name = s.substr(i + 1, semi - i - 1);
        bool done = false;
        // "&#;" has a one-character name, so it falls to the named lookup and fails there. For
        // example, "&#x41;" gives the hex digits "41", which is 65, 'A'.
        if (name.size() > 1 && name[0] == '#') {
            const bool hex = name[1] == 'x' || name[1] == 'X';
            const std::string digits = name.substr(hex ? 2 : 1);
            char* end = nullptr;
            const unsigned long cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
            // Every digit must be consumed: "&#12a;" stops strtoul at 'a', so the reference stays
            // as text, and so does "&#x;" with no digits.
            if (!digits.empty() && end && *end == '\0') {
                appendUtf8(out, cp);
                done = true;
            }
        } else {
            for (const auto& n : named)
                if (name == n.first) {
                    out += n.second;
                    done = true;
                }
        }
        // On success i jumps to the ';' and the loop's ++i passes it; on failure only the '&' is
        // copied and the name follows as ordinary text.
        if (done)
            i = semi;
        else
            out += s[i];
    }
    return out;
}

class Reader {
public:
    explicit Reader(const std::string& text) : m_text(text) {}

    HtmlPage read()
    {
        HtmlPage page;
        // A later <object> takes over as the open one, and any </object> closes it; a <param> read
        // while none is open is ignored.
        std::size_t openObject = SIZE_MAX;  // index of the <object> being read
        while (m_pos < m_text.size()) {
            const std::size_t lt = m_text.find('<', m_pos);
            if (lt == std::string::npos)
                break;
            m_pos = lt;
            // A comment that is never closed swallows the rest of the page.
            if (m_text.compare(m_pos, 4, "<!--") == 0) {
                const std::size_t end = m_text.find("-->", m_pos + 4);
                m_pos = end == std::string::npos ? m_text.size() : end + 3;
                continue;
            }
            std::string name;
            std::vector<std::pair<std::string, std::string>> attributes;
            bool closing = false;
            // readTag moves m_pos forward by at least one even when it returns false, so the scan
            // always progresses.
            if (!readTag(name, attributes, closing))
                continue;
            if (closing) {
                if (name == "object")
                    openObject = SIZE_MAX;
                continue;
            }
            if (name == "object") {
                page.objects.push_back(ObjectElement{attributes, {}});
                openObject = page.objects.size() - 1;
            } else if (name == "param" && openObject != SIZE_MAX) {
                std::string pname, pvalue;
                for (const auto& a : attributes) {
                    if (a.first == "name")
                        pname = a.second;
                    else if (a.first == "value")
                        pvalue = a.second;
                }
                // A param without a name is dropped; one without a value is kept with an empty
                // value.
                if (!pname.empty())
                    page.objects[openObject].params.emplace_back(pname, pvalue);
            } else if (name == "script") {
                ScriptBlock block;
                for (const auto& a : attributes)
                    if (a.first == "src")
                        block.src = a.second;
                // m_pos is just past the script tag's '>' here, so the line is where the body
                // begins.
                block.line = lineAt(m_pos);
                // Returns the page's end when the script is never closed. Otherwise m_pos lands on
                // "</script", which the next pass reads as a closing tag and ignores.
                const std::size_t end = findCloseScript();
                block.source = m_text.substr(m_pos, end - m_pos);
                if (!block.src.empty())
                    block.source.clear();
                m_pos = end;
                page.scripts.push_back(block);
            }
        }
        return page;
    }

private:
    // The line of pos; positions asked for only grow, so the page is
    // counted through once.
    int lineAt(std::size_t pos)
    {
        // Counts only the newlines between the last position asked for and pos. For example, from
        // m_linePos 0 with two '\n' before pos, it returns 3.
        m_line += static_cast<int>(std::count(m_text.begin() + static_cast<std::ptrdiff_t>(m_linePos),
                                              m_text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
        m_linePos = pos;
        return m_line;
    }

    // The next "</script" from m_pos in any letter case, or the page's end.
    std::size_t findCloseScript() const
    {
        static const char close[] = "</script";
        const std::size_t n = sizeof close - 1;
        for (std::size_t at = m_text.find('<', m_pos); at != std::string::npos; at = m_text.find('<', at + 1)) {
            // Fewer than eight characters left cannot hold "</script"; the tolower comparison lets
            // "</SCRIPT" match too.
            if (m_text.size() - at < n)
                break;
            std::size_t k = 0;
            while (k < n && std::tolower(static_cast<unsigned char>(m_text[at + k])) == close[k])
                ++k;
            if (k == n)
                return at;
        }
        return m_text.size();
    }

    // Reads "<name attr=value ...>" at m_pos; false when it is no tag.
    bool readTag(std::string& name, std::vector<std::pair<std::string, std::string>>& attributes, bool& closing)
    {
        std::size_t p = m_pos + 1;
        closing = p < m_text.size() && m_text[p] == '/';
        if (closing)
            ++p;
        const std::size_t nameStart = p;
        while (p < m_text.size() && (std::isalnum(static_cast<unsigned char>(m_text[p])) || m_text[p] == '-'))
            ++p;
        if (p == nameStart) {
            m_pos += 1;  // a lone '<', or markup such as <!DOCTYPE>
            // "<!" or "<?" markup is skipped up to its '>'; any other nameless '<' skips only
            // itself.
            if (nameStart < m_text.size() && (m_text[nameStart] == '!' || m_text[nameStart] == '?')) {
                const std::size_t gt = m_text.find('>', m_pos);
                m_pos = gt == std::string::npos ? m_text.size() : gt + 1;
            }
            return false;
        }
        name = lower(m_text.substr(nameStart, p - nameStart));
        while (p < m_text.size() && m_text[p] != '>') {
            // Spaces and '/' separate attributes, so "<param name=a />" gives the same attributes
            // as "<param name=a>".
            if (isSpace(m_text[p]) || m_text[p] == '/') {
                ++p;
                continue;
            }
            const std::size_t attrStart = p;
            while (p < m_text.size() && !isSpace(m_text[p]) && m_text[p] != '=' && m_text[p] != '>' &&
                   m_text[p] != '/')
                ++p;
            std::string attrName = lower(m_text.substr(attrStart, p - attrStart));
            while (p < m_text.size() && isSpace(m_text[p]))
                ++p;
            std::string value;
            if (p < m_text.size() && m_text[p] == '=') {
                ++p;
                while (p < m_text.size() && isSpace(m_text[p]))
                    ++p;
                // A quoted value may hold spaces and '>'; a quote that is never closed takes the
                // rest of the page.
                if (p < m_text.size() && (m_text[p] == '"' || m_text[p] == '\'')) {
                    const char quote = m_text[p++];
                    const std::size_t end = m_text.find(quote, p);
                    const std::size_t stop = end == std::string::npos ? m_text.size() : end;
                    value = m_text.substr(p, stop - p);
                    p = stop == m_text.size() ? stop : stop + 1;
                } else {
                    // An unquoted value runs to whitespace or '>', so "value=a/>" gives "a/".
                    const std::size_t valueStart = p;
                    while (p < m_text.size() && !isSpace(m_text[p]) && m_text[p] != '>')
                        ++p;
                    value = m_text.substr(valueStart, p - valueStart);
                }
            }
            // A stray "=x" gives an empty name, and its value is discarded; duplicate attributes
            // are all kept.
            if (!attrName.empty())
                attributes.emplace_back(attrName, decodeEntities(value));
        }
        // Moves past the '>', or stays at the page's end when the tag is never closed.
        m_pos = p < m_text.size() ? p + 1 : p;
        return true;
    }

    // Only a reference: the text must outlive the Reader, which parseHtml ensures by using it
    // within one call.
    const std::string& m_text;
    std::size_t m_pos = 0;
    std::size_t m_linePos = 0;  // lines are counted up to here
    int m_line = 1;
};

}  // namespace

// The first attribute with the name wins; a missing attribute and an empty one both give "".
std::string ObjectElement::attribute(const std::string& name) const
{
    for (const auto& a : attributes)
        if (a.first == name)
            return a.second;
    return std::string();
}

HtmlPage parseHtml(const std::string& text) { return Reader(text).read(); }

}  // namespace pagehost
