// Wrappers that let a C++ member serve as a script method or property: the
// page's argument list is checked and converted to the member's parameter
// types, and the result converted to a script value.
#pragma once

#include "FB/exceptions.h"
#include "FB/variant.h"

#include <boost/function.hpp>
#include <boost/optional.hpp>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace FB {

typedef boost::function<variant(const VariantList&)> CallMethodFunctor;
typedef boost::function<variant()> GetPropFunctor;
typedef boost::function<void(const variant&)> SetPropFunctor;

struct PropertyFunctors {
    GetPropFunctor get;
    SetPropFunctor set;
};

// value converted to T for the parameter at `position` (counted from 1);
// a value that does not convert fails with invalid_arguments
// "Invalid argument conversion from X to Y at index N".
template <class T> T convertArgument(const variant& value, std::size_t position)
{
    try {
        return value.convert_cast<T>();
    } catch (const bad_variant_cast&) {
        throw invalid_arguments("Invalid argument conversion from " + value.get_type_name() + " to " +
                                type_name<T>::value() + " at index " + std::to_string(position));
    }
}

namespace detail {

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<boost::optional<T>> : std::true_type {};

// Argument `index` (from 0) of the page's list for a parameter of type T:
// - boost::optional<U>: missing, null or undefined give none, anything else
//   is converted to U;
// - FB::variant: missing gives an empty value, anything else as it is;
// - any other type: missing fails with "Error: Argument N is not optional.",
//   anything else is converted.
template <class T> T methodArgument(const VariantList& in, std::size_t index)
{
    const std::size_t position = index + 1;
    if constexpr (is_optional<T>::value) {
        if (index >= in.size() || in[index].empty() || in[index].is_null())
            return T();
        return T(convertArgument<typename T::value_type>(in[index], position));
    } else if constexpr (std::is_same_v<T, variant>) {
        return index < in.size() ? in[index] : variant();
    } else {
        if (index >= in.size())
            throw invalid_arguments("Error: Argument " + std::to_string(position) + " is not optional.");
        return convertArgument<T>(in[index], position);
    }
}

template <class R> struct ToVariant {
    template <class F> static variant call(F&& f) { return make_variant(f()); }
};
template <> struct ToVariant<void> {
    template <class F> static variant call(F&& f)
    {
        f();
        return variant();
    }
};

// Argument `index` into its place in the argument list; what the move left
// in the converted value is wiped.
template <class T> void readArgument(T& place, const VariantList& in, std::size_t index)
{
    T value = methodArgument<T>(in, index);
    place = std::move(value);
    wipe(value);
}

// Checks the count, converts the arguments from the last to the first (so the
// error names the highest-numbered bad one), then calls.
template <class R, class... A, class Call, std::size_t... I>
variant callWithArguments(const VariantList& in, Call&& call, std::index_sequence<I...>)
{
    constexpr std::size_t count = sizeof...(A);
    if (in.size() > count)
        throw invalid_arguments("Too many arguments, expected " + std::to_string(count) + ".");
    // The converted arguments; their texts (PINs among them) are wiped when
    // the call is done, however it ends.
    WipedValues<std::decay_t<A>...> args;
    (void)std::initializer_list<int>{
        (readArgument(std::get<count - 1 - I>(args.values), in, count - 1 - I), 0)...};
    return ToVariant<R>::call([&]() -> R { return call(std::get<I>(args.values)...); });
}

namespace properties {
// The setter of a read-only property: writes are accepted and change nothing.
inline void dummySetter(const variant&) {}
}  // namespace properties

}  // namespace detail

// A script method calling obj->method.
template <class C, class R, class... A> CallMethodFunctor make_method(C* obj, R (C::*method)(A...))
{
    return [obj, method](const VariantList& in) {
        return detail::callWithArguments<R, A...>(
            in, [obj, method](const std::decay_t<A>&... a) -> R { return (obj->*method)(a...); },
            std::index_sequence_for<A...>());
    };
}

template <class C, class R, class... A> CallMethodFunctor make_method(C* obj, R (C::*method)(A...) const)
{
    return [obj, method](const VariantList& in) {
        return detail::callWithArguments<R, A...>(
            in, [obj, method](const std::decay_t<A>&... a) -> R { return (obj->*method)(a...); },
            std::index_sequence_for<A...>());
    };
}

// A read-only property (writes do nothing) read through obj->getter.
template <class C, class R> PropertyFunctors make_property(C* obj, R (C::*getter)())
{
    return {[obj, getter] { return make_variant((obj->*getter)()); }, &detail::properties::dummySetter};
}
template <class C, class R> PropertyFunctors make_property(C* obj, R (C::*getter)() const)
{
    return {[obj, getter] { return make_variant((obj->*getter)()); }, &detail::properties::dummySetter};
}

// A read-write property; a written value is converted to the setter's type.
template <class C, class R, class G, class T>
PropertyFunctors make_property(C* obj, R (G::*getter)() const, void (C::*setter)(T))
{
    return {[obj, getter] { return make_variant((obj->*getter)()); },
            [obj, setter](const variant& v) { (obj->*setter)(v.convert_cast<std::decay_t<T>>()); }};
}
template <class C, class R, class G, class T>
PropertyFunctors make_property(C* obj, R (G::*getter)(), void (C::*setter)(T))
{
    return {[obj, getter] { return make_variant((obj->*getter)()); },
            [obj, setter](const variant& v) { (obj->*setter)(v.convert_cast<std::decay_t<T>>()); }};
}

}  // namespace FB
