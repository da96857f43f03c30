/*
 * Tests FB::variant's conversions and its handling of text. convert<T> runs convert_cast<T>, and
 * show turns the result into text, or the message of a bad_variant_cast, so each table cell
 * compares one string. The matrix and range tables give, for every source value, the expected
 * outcome for each target type. The other tests cover the text form of doubles, NUL bytes in text,
 * wipe, and the exact-kind accessors. FakeObject supplies script objects, arrays and functions
 * whose conversions return its members or its elements.
 */
#include "FakeObjects.h"

#include "FB/JSAPIAuto.h"
#include "FB/variant.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using FB::variant;
using fbtest::FakeObject;

// A conversion's outcome as text: the value, or "bad cast".
template <class T> std::string show(const T& v)
{
    // if constexpr picks one branch per T at compile time, so std::to_string is only instantiated
    // for integers. bool needs its own branch because to_string would print 1 or 0. Floating
    // values go through the variant's own text form, so 2.5 shows as "2.5" rather than to_string's
    // "2.500000".
    if constexpr (std::is_same_v<T, bool>)
        return v ? "true" : "false";
    else if constexpr (std::is_same_v<T, std::string>)
        return "'" + v + "'";
    else if constexpr (std::is_same_v<T, FB::VariantList>)
        return "list" + std::to_string(v.size());
    else if constexpr (std::is_same_v<T, FB::VariantMap>)
        return "map" + std::to_string(v.size());
    else if constexpr (std::is_same_v<T, FB::JSObjectPtr>)
        return v ? "object" : "nullptr";
    else if constexpr (std::is_floating_point_v<T>)
        return variant(v).convert_cast<std::string>();
    else
        return std::to_string(v);
}

// KindsAndExactCasts checks that bad_variant_cast::what() is "bad cast", so BAD in the tables
// matches any failed conversion. Other exception types are not caught.
template <class T> std::string convert(const variant& v)
{
    try {
        return show(v.convert_cast<T>());
    } catch (const FB::bad_variant_cast& e) {
        return e.what();
    }
}

struct Row {
    const char* name;
    variant value;
    // bool, int, unsigned long, double, std::string, VariantList, VariantMap, JSObjectPtr
    const char* expected[8];
};

const char* const BAD = "bad cast";

// The conversion table of FB/variant.h, row by row.
TEST(VariantConversion, MatrixOfKindsAndTargets)
{
    // A null host is enough, because these conversions read only FakeObject's members and
    // elements.
    auto host = FB::BrowserHostPtr();
    auto object = boost::make_shared<FakeObject>(host, FB::JSObject::Kind::Object, FB::VariantMap{{"a", 1}});
    auto array = boost::make_shared<FakeObject>(host, FB::JSObject::Kind::Array, FB::VariantMap{},
                                                FB::VariantList{1, 2});
    auto function = boost::make_shared<FakeObject>(host, FB::JSObject::Kind::Function);
    auto api = boost::make_shared<FB::JSAPIAuto>();

    // Notable rows: among texts, bool takes only "1", "true", "false" and empty text, so "12"
    // fails. " 7 " converts to numbers, and "1.5e1" converts to the integer targets as 15, but
    // "0.5" does not. Double 2.5 fails the integer targets, and -3 fails unsigned long. A script
    // array gives both list2 and map0, its empty members. A plug-in object converts to none of
    // these targets.
    const Row rows[] = {
        {"empty", variant(), {"false", BAD, BAD, BAD, BAD, BAD, BAD, "nullptr"}},
        {"null", variant(FB::FBNull()), {"false", BAD, BAD, BAD, BAD, BAD, BAD, "nullptr"}},
        {"true", variant(true), {"true", "1", "1", "1", "'true'", BAD, BAD, BAD}},
        {"false", variant(false), {"false", "0", "0", "0", "'false'", BAD, BAD, BAD}},
        {"int 5", variant(5), {"true", "5", "5", "5", "'5'", BAD, BAD, BAD}},
        {"int 0", variant(0), {"false", "0", "0", "0", "'0'", BAD, BAD, BAD}},
        {"int -3", variant(-3), {"true", "-3", BAD, "-3", "'-3'", BAD, BAD, BAD}},
        {"double 2.5", variant(2.5), {"true", BAD, BAD, "2.5", "'2.5'", BAD, BAD, BAD}},
        {"double 3.0", variant(3.0), {"true", "3", "3", "3", "'3'", BAD, BAD, BAD}},
        {"double -0.1", variant(-0.1), {"true", BAD, BAD, "-0.1", "'-0.1'", BAD, BAD, BAD}},
        {"text 12", variant("12"), {BAD, "12", "12", "12", "'12'", BAD, BAD, BAD}},
        {"text ' 7 '", variant(" 7 "), {BAD, "7", "7", "7", "' 7 '", BAD, BAD, BAD}},
        {"text -4", variant("-4"), {BAD, "-4", BAD, "-4", "'-4'", BAD, BAD, BAD}},
        {"text 1.5e1", variant("1.5e1"), {BAD, "15", "15", "15", "'1.5e1'", BAD, BAD, BAD}},
        {"text 0.5", variant("0.5"), {BAD, BAD, BAD, "0.5", "'0.5'", BAD, BAD, BAD}},
        {"text 1", variant("1"), {"true", "1", "1", "1", "'1'", BAD, BAD, BAD}},
        {"text true", variant("true"), {"true", BAD, BAD, BAD, "'true'", BAD, BAD, BAD}},
        {"text false", variant("false"), {"false", BAD, BAD, BAD, "'false'", BAD, BAD, BAD}},
        {"empty text", variant(""), {"false", BAD, BAD, BAD, "''", BAD, BAD, BAD}},
        {"text abc", variant("abc"), {BAD, BAD, BAD, BAD, "'abc'", BAD, BAD, BAD}},
        {"text 0x10", variant("0x10"), {BAD, BAD, BAD, BAD, "'0x10'", BAD, BAD, BAD}},
        {"text inf", variant("inf"), {BAD, BAD, BAD, BAD, "'inf'", BAD, BAD, BAD}},
        {"text 12abc", variant("12abc"), {BAD, BAD, BAD, BAD, "'12abc'", BAD, BAD, BAD}},
        {"list", variant(FB::VariantList{1, 2, 3}), {BAD, BAD, BAD, BAD, BAD, "list3", BAD, BAD}},
        {"map", variant(FB::VariantMap{{"k", 1}}), {BAD, BAD, BAD, BAD, BAD, BAD, "map1", BAD}},
        {"script object", variant(FB::JSObjectPtr(object)), {BAD, BAD, BAD, BAD, BAD, BAD, "map1", "object"}},
        {"script array", variant(FB::JSObjectPtr(array)), {BAD, BAD, BAD, BAD, BAD, "list2", "map0", "object"}},
        {"script function", variant(FB::JSObjectPtr(function)), {BAD, BAD, BAD, BAD, BAD, BAD, "map0", "object"}},
        {"plug-in object", variant(FB::JSAPIPtr(api)), {BAD, BAD, BAD, BAD, BAD, BAD, BAD, BAD}},
    };
    // SCOPED_TRACE names the row, and the streamed label names the target, so a failure identifies
    // its cell.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(convert<bool>(row.value), row.expected[0]) << "bool";
        EXPECT_EQ(convert<int>(row.value), row.expected[1]) << "int";
        EXPECT_EQ(convert<unsigned long>(row.value), row.expected[2]) << "unsigned long";
        EXPECT_EQ(convert<double>(row.value), row.expected[3]) << "double";
        EXPECT_EQ(convert<std::string>(row.value), row.expected[4]) << "std::string";
        EXPECT_EQ(convert<FB::VariantList>(row.value), row.expected[5]) << "VariantList";
        EXPECT_EQ(convert<FB::VariantMap>(row.value), row.expected[6]) << "VariantMap";
        EXPECT_EQ(convert<FB::JSObjectPtr>(row.value), row.expected[7]) << "JSObjectPtr";
    }
}

// Integer targets take a value only when it fits them exactly.
TEST(VariantConversion, IntegerRanges)
{
    struct RangeRow {
        variant value;
        const char* i32;
        const char* u32;
        const char* i64;
        const char* u64;
    };
    // Edges probed: 2147483648 fits unsigned and 64-bit targets but not int32.
    // "18446744073709551616" is one past the uint64 maximum. 1e19 fits uint64 but 1e20 does not.
    // 1.8446744073709552e19 is the double equal to 2^64, so it fails uint64 too. -1.0 is integral
    // and fits the signed targets only. NaN and infinity fail every target.
    const RangeRow rows[] = {
        {variant(2147483647), "2147483647", "2147483647", "2147483647", "2147483647"},
        {variant(int64_t{2147483648}), BAD, "2147483648", "2147483648", "2147483648"},
        {variant(int64_t{-2147483648LL}), "-2147483648", BAD, "-2147483648", BAD},
        {variant(int64_t{4294967296}), BAD, BAD, "4294967296", "4294967296"},
        {variant(std::numeric_limits<uint64_t>::max()), BAD, BAD, BAD, "18446744073709551615"},
        {variant(std::numeric_limits<int64_t>::min()), BAD, BAD, "-9223372036854775808", BAD},
        {variant("18446744073709551615"), BAD, BAD, BAD, "18446744073709551615"},
        {variant("18446744073709551616"), BAD, BAD, BAD, BAD},
        {variant("-9223372036854775808"), BAD, BAD, "-9223372036854775808", BAD},
        {variant(1e19), BAD, BAD, BAD, "10000000000000000000"},
        {variant(1e20), BAD, BAD, BAD, BAD},
        {variant(1.8446744073709552e19), BAD, BAD, BAD, BAD},
        {variant(-1.0), "-1", BAD, "-1", BAD},
        {variant(std::numeric_limits<double>::quiet_NaN()), BAD, BAD, BAD, BAD},
        {variant(std::numeric_limits<double>::infinity()), BAD, BAD, BAD, BAD},
    };
    // The loop runs by index so the trace can name the failing row by number.
    for (std::size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(convert<int32_t>(rows[i].value), rows[i].i32);
        EXPECT_EQ(convert<uint32_t>(rows[i].value), rows[i].u32);
        EXPECT_EQ(convert<int64_t>(rows[i].value), rows[i].i64);
        EXPECT_EQ(convert<uint64_t>(rows[i].value), rows[i].u64);
    }
}

TEST(VariantConversion, TextOfDoublesIsTheShortestThatReadsBack)
{
    // Each expected text is the shortest decimal that reads back to the same double. 1/3 needs 16
    // digits, -2.0 loses its fraction, and 123456789012 stays plain while 1e21 is written with an
    // exponent.
    const std::pair<double, const char*> rows[] = {
        {0.1, "0.1"}, {1.0 / 3, "0.3333333333333333"}, {1e21, "1e+21"}, {-2.0, "-2"}, {123456789012.0, "123456789012"}};
    for (const auto& row : rows)
        EXPECT_EQ(variant(row.first).convert_cast<std::string>(), row.second);
}

// Subnormal numbers (Number.MIN_VALUE among them) written as text read back
// as themselves; text below the smallest number reads as zero, as in
// scripts; text beyond the largest is no number.
TEST(VariantConversion, TinyNumbersReadBackFromText)
{
    // 5e-324 is the smallest positive subnormal and -3.3e-321 a negative subnormal. The last two
    // straddle the boundary: 2.2250738585072009e-308 is the largest subnormal and
    // 2.2250738585072014e-308 the smallest normal. Each goes to text and back.
    for (double d : {5e-324, -3.3e-321, 2.2250738585072009e-308, 2.2250738585072014e-308}) {
        const std::string text = variant(d).convert_cast<std::string>();
        EXPECT_EQ(variant(text).convert_cast<double>(), d) << text;
    }
    EXPECT_EQ(variant("1e-400").convert_cast<double>(), 0.0);
    EXPECT_THROW(variant("1e400").convert_cast<double>(), FB::bad_variant_cast);
}

TEST(VariantConversion, EnumerationsAreStoredAsIntegers)
{
    enum class Code { Seventeen = 17 };
    const variant v(Code::Seventeen);
    // The enum is held as the Int kind, and convert_cast turns 17 back into the enum.
    EXPECT_TRUE(v.is_of_type<variant::Int>());
    EXPECT_EQ(v.convert_cast<int>(), 17);
    EXPECT_EQ(v.convert_cast<Code>(), Code::Seventeen);
}

TEST(VariantConversion, VectorsConvertElementByElement)
{
    // Each element goes through its own text conversion: 2 gives "2" and true gives "true". A map
    // element has no text form, so the whole cast throws.
    const variant list(FB::VariantList{"a", 2, true});
    EXPECT_EQ(list.convert_cast<std::vector<std::string>>(), (std::vector<std::string>{"a", "2", "true"}));
    EXPECT_THROW(variant(FB::VariantList{"a", FB::VariantMap{}}).convert_cast<std::vector<std::string>>(),
                 FB::bad_variant_cast);
    const variant made = FB::make_variant(std::vector<std::string>{"x", "y"});
    EXPECT_EQ(made, variant(FB::VariantList{"x", "y"}));
    // An empty vector becomes an empty list, not an empty or null variant.
    EXPECT_EQ(FB::make_variant(std::vector<std::string>{}), variant(FB::VariantList{}));
}

TEST(VariantConversion, WeakPluginObjectConvertsOnlyWhileAlive)
{
    auto api = boost::make_shared<FB::JSAPIAuto>();
    // The variant holds only a weak reference. While api still owns the object, it converts to a
    // shared pointer of the base type or of JSAPIAuto. After reset drops the last owner, the
    // conversion throws.
    const variant weak{boost::weak_ptr<FB::JSAPIAuto>(api)};
    EXPECT_EQ(weak.convert_cast<FB::JSAPIPtr>(), api);
    EXPECT_EQ(weak.convert_cast<boost::shared_ptr<FB::JSAPIAuto>>(), api);
    api.reset();
    EXPECT_THROW(weak.convert_cast<FB::JSAPIPtr>(), FB::bad_variant_cast);
}

// A page's text may hold NUL bytes; it stays whole in a value, in copies and
// in the conversions to text.
TEST(VariantText, NulBytesStayInTheText)
{
    // The text is 13 bytes with a NUL at index 8. Passing the length explicitly keeps the bytes
    // after the NUL.
    const std::string text("12345678\0junk", 13);
    const variant made(text.data(), text.size());
    EXPECT_EQ(made.cast<std::string>(), text);
    EXPECT_EQ(made.convert_cast<std::string>(), text);
    // Assigning to an existing variant, rather than constructing one, exercises operator= as well.
    variant copy;
    copy = made;
    EXPECT_EQ(copy, variant(text));
    EXPECT_EQ(variant(FB::VariantList{made}).convert_cast<std::vector<std::string>>(),
              std::vector<std::string>{text});
}

// Texts may be secrets: wipe() empties every text a value holds, also in
// lists and maps, and leaves the other values alone.
TEST(VariantText, WipeEmptiesEveryText)
{
    // The list nests a map inside it, so wipe has to reach texts inside nested containers while
    // leaving 7 and true unchanged.
    variant value(FB::VariantList{"12345678", 7, FB::VariantMap{{"adminPin", "87654321"}, {"n", true}}});
    value.wipe();
    const FB::VariantList& list = value.cast<FB::VariantList>();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], variant(""));
    EXPECT_EQ(list[1], variant(7));
    const FB::VariantMap& map = list[2].cast<FB::VariantMap>();
    EXPECT_EQ(map.at("adminPin"), variant(""));
    EXPECT_EQ(map.at("n"), variant(true));
}

// The whole buffer of a text is overwritten, also the bytes a move left in a
// short text's own buffer and the tail of a longer text that was cut.
TEST(VariantText, WipeOverwritesTheWholeBufferOfAText)
{
    std::string shortText = "12345678";
    std::string taker = std::move(shortText);
    // resize(3) keeps the capacity, so the old tail stays in the buffer past the new size.
    std::string cut = "a PIN longer than any short-string buffer";
    cut.resize(3);
    // Each buffer's address and capacity are recorded before wipe. Checking that data() is
    // unchanged means no reallocation happened, so reading up to the old capacity stays within
    // memory the string still owns. ASSERT stops at the first nonzero byte.
    for (std::string* text : {&shortText, &taker, &cut}) {
        const char* buffer = text->data();
        const std::size_t capacity = text->capacity();
        FB::wipe(*text);
        EXPECT_TRUE(text->empty());
        ASSERT_EQ(text->data(), buffer);
        for (std::size_t i = 0; i < capacity; ++i)
            ASSERT_EQ(buffer[i], '\0') << i;
    }
}

TEST(VariantConversion, KindsAndExactCasts)
{
    // A default variant is empty, while FBNull and an empty object pointer are null. is_of_type
    // and cast check the exact kind without converting, so "1" is not Int and cast<std::string> on
    // an int throws. Equality compares kinds, so 1 differs from 1.0.
    EXPECT_TRUE(variant().empty());
    EXPECT_TRUE(variant(FB::FBNull()).is_null());
    EXPECT_TRUE(variant(FB::JSObjectPtr()).is_null()) << "an empty object pointer is null";
    EXPECT_TRUE(variant("x").is_of_type<std::string>());
    EXPECT_FALSE(variant("1").is_of_type<variant::Int>());
    EXPECT_THROW(variant(1).cast<std::string>(), FB::bad_variant_cast);
    EXPECT_STREQ(FB::bad_variant_cast().what(), "bad cast");
    EXPECT_EQ(variant(1u).kind(), variant::Kind::UInt);
    EXPECT_NE(variant(1), variant(1.0)) << "equality compares kinds";
}

}  // namespace
