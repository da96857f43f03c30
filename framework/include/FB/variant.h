// FB::variant: a script value as the framework passes it between the page and
// the plug-in.
#pragma once

#include "FB/exceptions.h"
#include "FB/fwd.h"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace FB {

// The script's undefined (an empty variant) and null.
struct FBVoid {
    bool operator==(const FBVoid&) const { return true; }
};
struct FBNull {
    bool operator==(const FBNull&) const { return true; }
};

// Conversions made by convert_cast<T>() ("-" = bad_variant_cast):
//
//   held value      bool            integer types          double       std::string      VariantList  VariantMap     JSObjectPtr
//   empty / null    false           -                      -            -                -            -              empty pointer
//   bool            itself          0 or 1                 0 or 1       "true"/"false"   -            -              -
//   integer         != 0            if in range            value        decimal          -            -              -
//   double          != 0, not NaN   if integral, in range  itself       shortest form    -            -              -
//   string          "true"/"1",     numeric text, as       numeric      itself           -            -              -
//                   "false"/"0"/""  a number               text
//   VariantList     -               -                      -            -                itself       -              -
//   VariantMap      -               -                      -            -                -            itself         -
//   script object   -               -                      -            -                if an array  its members    itself
//   JSAPI object    -               -                      -            -                -            -              -
//
// Numeric text: optional blanks around an optional sign and a decimal number
// (integer, fraction or exponent form), nothing else.  A script array becomes
// the list of its elements, a script object (a function too) the map of its
// own enumerable members; both are read on the page's main thread, marshalled
// there when the conversion runs on another thread.  A std::vector<T> is the
// VariantList conversion followed by T's conversion of every element.  JSAPI
// objects (the plug-in's own) convert only to JSAPIPtr, a weak pointer to them
// only while the object lives.
//
// Texts may be secrets (a PIN): a variant overwrites its text when it dies,
// is reset or takes another value (wipe below), also what a move left behind.
class variant {
public:
    enum class Kind { Empty, Null, Bool, Int, UInt, Double, String, List, Map, Object, Api, WeakApi };

    variant() = default;
    variant(FBVoid) {}
    variant(FBNull) : m_value(FBNull()) {}
    variant(bool b) : m_value(b) {}
    variant(const char* s) : m_value(std::string(s ? s : "")) {}
    // A text of `size` bytes, made in place (NUL bytes included).
    variant(const char* s, std::size_t size) : m_value(std::in_place_type<std::string>, s, size) {}
    variant(const std::string& s) : m_value(s) {}
    variant(std::string&& s) : m_value(std::move(s)) {}
    variant(const VariantList& l) : m_value(l) {}
    variant(VariantList&& l) : m_value(std::move(l)) {}
    variant(const VariantMap& m) : m_value(m) {}
    variant(VariantMap&& m) : m_value(std::move(m)) {}
    variant(const JSObjectPtr& o);
    variant(const JSAPIPtr& a);
    variant(const JSAPIWeakPtr& a);

    // Any other arithmetic or enumeration value: enumerations are stored as
    // their integer value, so the page sees a number.
    template <class T, class = std::enable_if_t<(std::is_arithmetic_v<T> || std::is_enum_v<T>) &&
                                               !std::is_same_v<T, bool>>>
    variant(T v) { assignNumber(v); }

    // Script objects, and the plug-in's objects derived from JSAPI held
    // strongly or weakly.
    template <class T, class = std::enable_if_t<std::is_base_of_v<JSAPI, T> && !std::is_same_v<T, JSAPI> &&
                                               !std::is_same_v<T, JSObject>>>
    variant(const boost::shared_ptr<T>& p)
    {
        if constexpr (std::is_base_of_v<JSObject, T>)
            *this = variant(JSObjectPtr(p));
        else
            *this = variant(JSAPIPtr(p));
    }
    template <class T, class = std::enable_if_t<std::is_base_of_v<JSAPI, T> && !std::is_same_v<T, JSAPI>>>
    variant(const boost::weak_ptr<T>& p) : variant(JSAPIWeakPtr(p)) {}

    variant(const variant& other) = default;
    variant(variant&& other) = default;
    variant& operator=(const variant& other);
    variant& operator=(variant&& other) noexcept;
    ~variant() { wipeText(); }

    Kind kind() const { return static_cast<Kind>(m_value.index()); }
    bool empty() const { return kind() == Kind::Empty; }
    bool is_null() const { return kind() == Kind::Null; }
    void reset()
    {
        wipeText();
        m_value = FBVoid();
    }
    // Overwrites the held text, if any (lists and maps: their elements'),
    // and empties it.
    void wipe() noexcept;

    // Whether the held value is exactly of type T (no conversion): for the
    // numeric kinds T must be the stored type (int64_t, uint64_t or double).
    template <class T> bool is_of_type() const;

    // The held value converted to T by the table above; bad_variant_cast when
    // the table has no conversion.
    template <class T> T convert_cast() const;

    // The held value without conversion; bad_variant_cast when it is not a T.
    template <class T> const T& cast() const;

    // The framework's name of the held kind, used in argument errors.
    std::string get_type_name() const;

    bool operator==(const variant& other) const;
    bool operator!=(const variant& other) const { return !(*this == other); }

    // Storage types of the numeric kinds.
    using Int = std::int64_t;
    using UInt = std::uint64_t;

private:
    void wipeText() noexcept;

    template <class T> void assignNumber(T v)
    {
        if constexpr (std::is_enum_v<T>) {
            assignNumber(static_cast<std::underlying_type_t<T>>(v));
        } else if constexpr (std::is_floating_point_v<T>) {
            m_value = static_cast<double>(v);
        } else if constexpr (std::is_signed_v<T>) {
            m_value = static_cast<Int>(v);
        } else {
            m_value = static_cast<UInt>(v);
        }
    }

    std::variant<FBVoid, FBNull, bool, Int, UInt, double, std::string, VariantList, VariantMap,
                 JSObjectPtr, JSAPIPtr, JSAPIWeakPtr>
        m_value;
};

// Overwrites the whole buffer of a text (all of its capacity, so also what a
// move left in it) in a way the compiler keeps, and empties it.  The
// framework wipes the copies of a call's arguments this way once the call is
// done; a plug-in can do the same for copies it keeps.
void wipe(std::string& text) noexcept;
inline void wipe(variant& value) noexcept { value.wipe(); }
template <class T> void wipe(boost::optional<T>& value) noexcept
{
    if (value)
        wipe(*value);
}
// Other values hold no text of their own (numbers, objects; the elements of
// lists and maps are variants, which wipe themselves).
template <class T> void wipe(T&) noexcept {}

// Values kept for a call (its arguments) whose texts are wiped when the
// holder dies; each copy wipes its own.
template <class... T> struct WipedValues {
    std::tuple<T...> values;

    WipedValues() = default;
    template <class... A, class = std::enable_if_t<sizeof...(A) == sizeof...(T) && sizeof...(T) != 0>>
    explicit WipedValues(const A&... args) : values(args...) {}
    WipedValues(const WipedValues&) = default;
    WipedValues(WipedValues&&) = default;
    WipedValues& operator=(const WipedValues&) = delete;
    ~WipedValues()
    {
        std::apply([](auto&... value) { (wipe(value), ...); }, values);
    }
};

namespace detail {
// Conversions of one kind; each throws bad_variant_cast when it has none.
bool toBool(const variant& v);
std::int64_t toInt64(const variant& v, std::int64_t min, std::int64_t max);
std::uint64_t toUInt64(const variant& v, std::uint64_t max);
double toDouble(const variant& v);
std::string toString(const variant& v);
VariantList toList(const variant& v);
VariantMap toMap(const variant& v);
JSObjectPtr toObject(const variant& v);
JSAPIPtr toApi(const variant& v);

template <class T> struct is_std_vector : std::false_type {};
template <class T, class A> struct is_std_vector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

// The framework's names of the parameter types in argument errors.
template <class T> struct type_name;
#define FB_TYPE_NAME(T, text) \
    template <> struct type_name<T> { static std::string value() { return text; } }
FB_TYPE_NAME(bool, "bool");
FB_TYPE_NAME(short, "short");
FB_TYPE_NAME(unsigned short, "unsigned short");
FB_TYPE_NAME(int, "int");
FB_TYPE_NAME(unsigned int, "unsigned int");
FB_TYPE_NAME(long, "long");
FB_TYPE_NAME(unsigned long, "unsigned long");
FB_TYPE_NAME(long long, "long long");
FB_TYPE_NAME(unsigned long long, "unsigned long long");
FB_TYPE_NAME(float, "float");
FB_TYPE_NAME(double, "double");
FB_TYPE_NAME(std::string, "std::string");
FB_TYPE_NAME(VariantList, "FB::VariantList");
FB_TYPE_NAME(VariantMap, "FB::VariantMap");
FB_TYPE_NAME(JSObjectPtr, "FB::JSObjectPtr");
FB_TYPE_NAME(JSAPIPtr, "FB::JSAPIPtr");
FB_TYPE_NAME(variant, "FB::variant");
FB_TYPE_NAME(std::vector<std::string>, "std::vector<std::string>");
#undef FB_TYPE_NAME

template <class T> T variant::convert_cast() const
{
    using namespace detail;
    if constexpr (std::is_same_v<T, variant>) {
        return *this;
    } else if constexpr (std::is_same_v<T, bool>) {
        return toBool(*this);
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<T>(convert_cast<std::underlying_type_t<T>>());
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return static_cast<T>(toInt64(*this, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(toUInt64(*this, std::numeric_limits<T>::max()));
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(toDouble(*this));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return toString(*this);
    } else if constexpr (std::is_same_v<T, VariantList>) {
        return toList(*this);
    } else if constexpr (std::is_same_v<T, VariantMap>) {
        return toMap(*this);
    } else if constexpr (std::is_same_v<T, JSObjectPtr>) {
        return toObject(*this);
    } else if constexpr (std::is_same_v<T, JSAPIPtr>) {
        return toApi(*this);
    } else if constexpr (is_std_vector<T>::value) {
        T out;
        for (const variant& element : toList(*this))
            out.push_back(element.convert_cast<typename T::value_type>());
        return out;
    } else {
        // a pointer to a class derived from JSAPI
        static_assert(std::is_base_of_v<JSAPI, typename T::element_type>, "no conversion to this type");
        auto p = boost::dynamic_pointer_cast<typename T::element_type>(toApi(*this));
        if (!p)
            throw bad_variant_cast();
        return p;
    }
}

template <class T> bool variant::is_of_type() const
{
    if constexpr (std::is_same_v<T, FBVoid>)
        return empty();
    else
        return std::holds_alternative<T>(m_value);
}

template <class T> const T& variant::cast() const
{
    if (const T* p = std::get_if<T>(&m_value))
        return *p;
    throw bad_variant_cast();
}

// A script value for a plug-in value: texts, numbers, booleans, lists, maps,
// script objects and JSAPI objects as they are; a vector of values as a list.
template <class T> variant make_variant(const T& value)
{
    if constexpr (detail::is_std_vector<T>::value && !std::is_same_v<T, VariantList>) {
        VariantList list;
        list.reserve(value.size());
        for (const auto& element : value)
            list.push_back(make_variant(element));
        return variant(std::move(list));
    } else {
        return variant(value);
    }
}

}  // namespace FB
