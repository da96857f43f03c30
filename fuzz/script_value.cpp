// Fuzz target: the framework's script-value conversions (FB::variant's
// convert_cast).  The first byte picks the kind of value a page hands over
// (text, number, boolean, list); the rest is the value.  Every conversion
// either gives a value or throws bad_variant_cast, and a number written as
// text reads back as the same number.
#include "FB/variant.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

template <class T> bool convert(const FB::variant& v, T& out)
{
    try {
        out = v.convert_cast<T>();
        return true;
    } catch (const FB::bad_variant_cast&) {
        return false;
    }
}

template <class T> T take(const uint8_t* data, size_t size)
{
    T v{};
    std::memcpy(&v, data, size < sizeof v ? size : sizeof v);
    return v;
}

void require(bool ok)
{
    if (!ok)
        std::abort();
}

// Every conversion of v, and the number/text round trips.
void convertAll(const FB::variant& v)
{
    bool b;
    int i;
    unsigned u;
    short sh;
    unsigned char uc;
    long long ll;
    unsigned long long ull;
    float f;
    double d;
    std::string s;
    FB::VariantList list;
    FB::VariantMap map;
    FB::JSObjectPtr obj;
    std::vector<std::string> texts;
    std::vector<int> ints;

    convert(v, b);
    convert(v, i);
    convert(v, u);
    convert(v, sh);
    convert(v, uc);
    convert(v, f);
    convert(v, list);
    convert(v, map);
    convert(v, obj);
    convert(v, texts);
    convert(v, ints);
    (void)v.get_type_name();
    // a value equals itself, but for NaN, which equals nothing (as in scripts)
    const bool nan = v.kind() == FB::variant::Kind::Double && std::isnan(v.cast<double>());
    require((v == v) != nan);

    // numbers written as text read back as the same number
    const bool number = v.kind() == FB::variant::Kind::Int || v.kind() == FB::variant::Kind::UInt ||
                        v.kind() == FB::variant::Kind::Double;
    const bool hasText = convert(v, s) && number;
    if (convert(v, ll) && hasText) {
        long long back;
        require(convert(FB::variant(s), back) && back == ll);
    }
    if (convert(v, ull) && hasText) {
        unsigned long long back;
        require(convert(FB::variant(s), back) && back == ull);
    }
    if (convert(v, d) && hasText && std::isfinite(d)) {
        double back;
        require(convert(FB::variant(s), back) && back == d);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t* rest = data + 1;
    const size_t restSize = size - 1;
    switch (data[0] % 6) {
    case 0:
        convertAll(FB::variant(std::string(reinterpret_cast<const char*>(rest), restSize)));
        break;
    case 1:
        convertAll(FB::variant(take<double>(rest, restSize)));
        break;
    case 2:
        convertAll(FB::variant(take<int64_t>(rest, restSize)));
        break;
    case 3:
        convertAll(FB::variant(take<uint64_t>(rest, restSize)));
        break;
    case 4:
        convertAll(FB::variant(restSize > 0 && (rest[0] & 1) != 0));
        break;
    case 5: {
        // a list of texts separated by NUL, and the same as a map
        FB::VariantList list;
        FB::VariantMap map;
        const char* p = reinterpret_cast<const char*>(rest);
        const char* end = p + restSize;
        while (p < end) {
            const char* nul = static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
            const char* stop = nul ? nul : end;
            list.emplace_back(std::string(p, stop));
            map[std::to_string(list.size())] = list.back();
            p = stop + 1;
        }
        convertAll(FB::variant(list));
        convertAll(FB::variant(map));
        // each element on its own too, for the first few (every conversion
        // that fails throws, which is slow)
        for (std::size_t i = 0; i < list.size() && i < 16; ++i)
            convertAll(list[i]);
        break;
    }
    }
    return 0;
}
