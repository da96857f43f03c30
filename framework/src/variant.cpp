/*
 * Implements the variant value type's assignment, wiping, naming and equality, together with the
 * detail conversions to bool, integers, double, string, list, map, page object and JSAPI.
 * Assignment and wipe zero any held text before it is replaced. The integer conversions share
 * integerOf, which reduces any numeric kind or numeric text to a sign and a 64-bit magnitude
 * before the range checks. A conversion that cannot be made throws bad_variant_cast through fail.
 */
#include "FB/variant.h"

#include "FB/JSAPI.h"
#include "FB/JSObject.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace FB {

// A null pointer is stored as Null, so these constructors never give an Object or Api kind with a
// null pointer.
variant::variant(const JSObjectPtr& o)
{
    if (o)
        m_value = o;
    else
        m_value = FBNull();
}

variant::variant(const JSAPIPtr& a)
{
    if (a)
        m_value = a;
    else
        m_value = FBNull();
}

// A weak reference is stored even if already expired; toApi and toNpsValue check it later.
variant::variant(const JSAPIWeakPtr& a) : m_value(a) {}

variant& variant::operator=(const variant& other)
{
    // The self check stops a self-assignment from wiping the text it is about to copy.
    if (this != &other) {
        wipeText();
        m_value = other.m_value;
    }
    return *this;
}

variant& variant::operator=(variant&& other) noexcept
{
    if (this != &other) {
        wipeText();
        m_value = std::move(other.m_value);
    }
    return *this;
}

// Only a directly held string is wiped; wipe extends this into lists and maps.
void variant::wipeText() noexcept
{
    if (std::string* text = std::get_if<std::string>(&m_value))
        FB::wipe(*text);
}

// Recurses through nested lists and maps, so every string inside is zeroed.
void variant::wipe() noexcept
{
    wipeText();
    if (VariantList* list = std::get_if<VariantList>(&m_value))
        for (variant& element : *list)
            element.wipe();
    if (VariantMap* map = std::get_if<VariantMap>(&m_value))
        for (auto& member : *map)
            member.second.wipe();
}

void wipe(std::string& text) noexcept
{
    // Within the capacity the string keeps its buffer: nothing is moved or
    // freed before it is overwritten.
    text.resize(text.capacity());
    // Zeroes the whole buffer, including bytes past the old size that remain from earlier, longer
    // contents.
    explicit_bzero(&text[0], text.size());
    text.clear();
}

std::string variant::get_type_name() const
{
    switch (kind()) {
    case Kind::Empty: return "undefined";
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int: return "integer";
    case Kind::UInt: return "unsigned integer";
    case Kind::Double: return "double";
    case Kind::String: return "string";
    case Kind::List: return "FB::VariantList";
    case Kind::Map: return "FB::VariantMap";
    case Kind::Object:
        // Page objects report their own kind, so an array reads as "array" rather than "object".
        switch (cast<JSObjectPtr>()->kind()) {
        case JSObject::Kind::Array: return "array";
        case JSObject::Kind::Function: return "function";
        case JSObject::Kind::Object: break;
        }
        return "object";
    case Kind::Api:
    case Kind::WeakApi: return "FB::JSAPI";
    }
    return "unknown";
}

bool variant::operator==(const variant& other) const
{
    if (kind() != other.kind())
        return false;
    switch (kind()) {
    case Kind::Empty:
    case Kind::Null: return true;
    case Kind::Bool: return cast<bool>() == other.cast<bool>();
    case Kind::Int: return cast<Int>() == other.cast<Int>();
    case Kind::UInt: return cast<UInt>() == other.cast<UInt>();
    case Kind::Double: return cast<double>() == other.cast<double>();
    case Kind::String: return cast<std::string>() == other.cast<std::string>();
    case Kind::List: return cast<VariantList>() == other.cast<VariantList>();
    case Kind::Map: return cast<VariantMap>() == other.cast<VariantMap>();
    // Objects and APIs compare by pointer identity, not by contents.
    case Kind::Object: return cast<JSObjectPtr>() == other.cast<JSObjectPtr>();
    case Kind::Api: return cast<JSAPIPtr>() == other.cast<JSAPIPtr>();
    case Kind::WeakApi: {
        const auto& a = cast<JSAPIWeakPtr>();
        const auto& b = other.cast<JSAPIWeakPtr>();
        // Weak references are equal when they share an owner, which still holds after both have
        // expired.
        return !a.owner_before(b) && !b.owner_before(a);
    }
    }
    return false;
}

namespace detail {
namespace {

std::string trimmed(const std::string& s)
{
    // Strips characters that isspace accepts from both ends; text made only of spaces becomes
    // empty.
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

// Numeric text as a double; false when the text is not a finite number.
bool parseDouble(const std::string& text, double& out)
{
    const std::string t = trimmed(text);
    if (t.empty())
        return false;
    // Plain decimal forms only: no hexadecimal, infinity or NaN spellings.
    for (char c : t)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.' && c != 'e' &&
            c != 'E')
            return false;
    // Text beyond the largest double reads as infinity and is refused; text
    // below the smallest normal number reads as its subnormal value or zero
    // (strtod's ERANGE there is no failure), as a script reads it.
    char* end = nullptr;
    out = std::strtod(t.c_str(), &end);
    // The whole text must be consumed: "1e" stops after "1" and "1..2" after "1.", so both are
    // refused.
    return end == t.c_str() + t.size() && std::isfinite(out);
}

// Integer text exactly (beyond the 53 bits a double keeps).
bool parseInteger(const std::string& text, bool& negative, std::uint64_t& magnitude)
{
    // Accepts an optional sign followed by decimal digits only, so "+", "" and "1.0" fail. The
    // check before each step refuses anything past UINT64_MAX: for 18446744073709551616 the
    // magnitude before the last digit exceeds (UINT64_MAX - 6) / 10.
    const std::string t = trimmed(text);
    std::size_t i = 0;
    negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-'))
        negative = t[i++] == '-';
    if (i == t.size())
        return false;
    magnitude = 0;
    for (; i < t.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(t[i])))
            return false;
        const unsigned d = static_cast<unsigned>(t[i] - '0');
        if (magnitude > (UINT64_MAX - d) / 10)
            return false;
        magnitude = magnitude * 10 + d;
    }
    return true;
}

[[noreturn]] void fail() { throw bad_variant_cast(); }

// The held number as a sign and magnitude; for doubles only integral values.
void integerOf(const variant& v, bool& negative, std::uint64_t& magnitude)
{
    switch (v.kind()) {
    case variant::Kind::Bool:
        negative = false;
        magnitude = v.cast<bool>() ? 1 : 0;
        return;
    case variant::Kind::Int: {
        const std::int64_t i = v.cast<std::int64_t>();
        negative = i < 0;
        // Subtracting from 0 in unsigned arithmetic avoids negating INT64_MIN; INT64_MIN gives
        // magnitude 2^63.
        magnitude = negative ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
        return;
    }
    case variant::Kind::UInt:
        negative = false;
        magnitude = v.cast<std::uint64_t>();
        return;
    case variant::Kind::Double: {
        const double d = v.cast<double>();
        // 2^64 is exactly representable; anything at or beyond it is out of range.
        if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 18446744073709551616.0)
            fail();
        // -0.0 is not below zero, so it counts as non-negative.
        negative = d < 0;
        magnitude = static_cast<std::uint64_t>(std::fabs(d));
        return;
    }
    case variant::Kind::String:
        // Exact integer text is tried first so values beyond 2^53 keep every digit. Other numeric
        // text goes through a double: "1e3" gives 1000, "1.5" fails as non-integral, and text past
        // 2^64 fails the range check.
        if (parseInteger(v.cast<std::string>(), negative, magnitude))
            return;
        {
            double d;
            if (!parseDouble(v.cast<std::string>(), d))
                fail();
            integerOf(variant(d), negative, magnitude);
        }
        return;
    default:
        fail();
    }
}

}  // namespace

bool toBool(const variant& v)
{
    switch (v.kind()) {
    case variant::Kind::Empty:
    case variant::Kind::Null: return false;
    case variant::Kind::Bool: return v.cast<bool>();
    case variant::Kind::Int: return v.cast<std::int64_t>() != 0;
    case variant::Kind::UInt: return v.cast<std::uint64_t>() != 0;
    case variant::Kind::Double: {
        const double d = v.cast<double>();
        // NaN is false, as in script.
        return d != 0 && !std::isnan(d);
    }
    case variant::Kind::String: {
        // Only these spellings, after trimming, are accepted; "yes" or "2" throw, and blank text
        // counts as false.
        const std::string t = trimmed(v.cast<std::string>());
        if (t == "true" || t == "1")
            return true;
        if (t == "false" || t == "0" || t.empty())
            return false;
        fail();
    }
    default: fail();
    }
}

std::int64_t toInt64(const variant& v, std::int64_t min, std::int64_t max)
{
    bool negative;
    std::uint64_t magnitude;
    integerOf(v, negative, magnitude);
    if (negative) {
        // -(min + 1) + 1 is |min| computed without overflow: 2^63 for INT64_MIN, 128 for -128.
        if (magnitude > static_cast<std::uint64_t>(-(min + 1)) + 1)
            fail();
        // Subtracting before negating keeps magnitude 2^63 in range: -(2^63 - 1) - 1 is INT64_MIN.
        return magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
    }
    if (magnitude > static_cast<std::uint64_t>(max))
        fail();
    return static_cast<std::int64_t>(magnitude);
}

std::uint64_t toUInt64(const variant& v, std::uint64_t max)
{
    bool negative;
    std::uint64_t magnitude;
    integerOf(v, negative, magnitude);
    // Negative zero, as from "-0", passes as 0.
    if ((negative && magnitude != 0) || magnitude > max)
        fail();
    return magnitude;
}

double toDouble(const variant& v)
{
    switch (v.kind()) {
    case variant::Kind::Bool: return v.cast<bool>() ? 1 : 0;
    case variant::Kind::Int: return static_cast<double>(v.cast<std::int64_t>());
    case variant::Kind::UInt: return static_cast<double>(v.cast<std::uint64_t>());
    case variant::Kind::Double: return v.cast<double>();
    case variant::Kind::String: {
        double d;
        if (parseDouble(v.cast<std::string>(), d))
            return d;
        fail();
    }
    default: fail();
    }
}

std::string toString(const variant& v)
{
    switch (v.kind()) {
    case variant::Kind::Bool: return v.cast<bool>() ? "true" : "false";
    case variant::Kind::Int: return std::to_string(v.cast<std::int64_t>());
    case variant::Kind::UInt: return std::to_string(v.cast<std::uint64_t>());
    case variant::Kind::Double: {
        const double d = v.cast<double>();
        if (std::isnan(d))
            return "NaN";
        if (std::isinf(d))
            return d < 0 ? "-Infinity" : "Infinity";
        char buf[40];
        // Integral values below 1e21 print without exponent or decimals, e.g. 3.0 gives "3".
        if (d == std::trunc(d) && std::fabs(d) < 1e21) {
            std::snprintf(buf, sizeof buf, "%.0f", d);
            return buf;
        }
        // the shortest text that reads back as the same number
        for (int precision = 15; precision <= 17; ++precision) {
            std::snprintf(buf, sizeof buf, "%.*g", precision, d);
            // 17 significant digits always read back as the same double, so the loop ends on a
            // matching text; 0.1 stops at 15 as "0.1".
            if (std::strtod(buf, nullptr) == d)
                break;
        }
        return buf;
    }
    case variant::Kind::String: return v.cast<std::string>();
    default: fail();
    }
}

VariantList toList(const variant& v)
{
    if (v.kind() == variant::Kind::List)
        return v.cast<VariantList>();
    if (v.kind() == variant::Kind::Object) {
        const JSObjectPtr& o = v.cast<JSObjectPtr>();
        // Only page objects of array kind convert; any other object throws.
        if (o->kind() == JSObject::Kind::Array)
            return o->toVariantList();
    }
    fail();
}

VariantMap toMap(const variant& v)
{
    if (v.kind() == variant::Kind::Map)
        return v.cast<VariantMap>();
    // Any page object converts through its members, arrays included.
    if (v.kind() == variant::Kind::Object)
        return v.cast<JSObjectPtr>()->toVariantMap();
    fail();
}

JSObjectPtr toObject(const variant& v)
{
    switch (v.kind()) {
    case variant::Kind::Empty:
    // Empty and Null give an empty pointer instead of failing.
    case variant::Kind::Null: return JSObjectPtr();
    case variant::Kind::Object: return v.cast<JSObjectPtr>();
    default: fail();
    }
}

JSAPIPtr toApi(const variant& v)
{
    if (v.kind() == variant::Kind::Api)
        return v.cast<JSAPIPtr>();
    if (v.kind() == variant::Kind::WeakApi)
        if (JSAPIPtr p = v.cast<JSAPIWeakPtr>().lock())
            return p;
    fail();
}

}  // namespace detail
}  // namespace FB
