/*
 * Tests how FB::JSAPIAuto exposes C++ members to script. Api registers methods, properties and an
 * attribute, and each test drives them through Invoke, GetProperty and SetProperty. The helper
 * call turns every outcome, whether a result or a script_error, into one string, so a table of
 * cases can compare one line per call. FakeObject values act as script functions and objects, and
 * their onRead hook lets a test see when the framework reads them.
 */
#include "FakeObjects.h"

#include "FB/JSAPIAuto.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using FB::variant;
using FB::VariantList;
using fbtest::FakeObject;

// Members with the parameter shapes the plug-in's script methods use.
class Api : public FB::JSAPIAuto {
public:
    // Every member is registered here, before any call. BuiltInMembers shows that a name no one
    // registered makes Invoke and GetProperty throw invalid_member.
    Api()
    {
        registerMethod("label", FB::make_method(this, &Api::label));
        registerMethod("sign", FB::make_method(this, &Api::sign));
        registerMethod("pins", FB::make_method(this, &Api::pins));
        registerMethod("generic", FB::make_method(this, &Api::generic));
        registerMethod("maps", FB::make_method(this, &Api::maps));
        registerMethod("names", FB::make_method(this, &Api::names));
        registerMethod("nothing", FB::make_method(this, &Api::nothing));
        registerProperty("version", FB::make_property(this, &Api::version));
        // "level" gets both a getter and a setter, so it is writable. "version" gets only a
        // getter, and PropertiesAndAttributes expects a write to it to leave the value unchanged.
        registerProperty("level", FB::make_property(this, &Api::level, &Api::setLevel));
        // The third argument makes setAttribute throw script_error for CONSTANT. SetProperty still
        // replaces the value, as PropertiesAndAttributes shows.
        registerAttribute("CONSTANT", 4, true);
    }

    // The optional parameters let arguments 2 and 3 be left out. In the cases table, a missing,
    // undefined or null argument leaves the optional empty, so {7} and {7, null, null} both give
    // "7".
    std::string label(unsigned long id, const boost::optional<FB::JSObjectPtr>& ok,
                      const boost::optional<FB::JSObjectPtr>& err)
    {
        return std::to_string(id) + (ok ? "+ok" : "") + (err ? "+err" : "");
    }
    // All five parameters are required. The cases show a script object converting to its members
    // (size 1) and a function converting to an empty map (size 0).
    std::string sign(unsigned long id, const std::string& handle, const std::string& data, unsigned long format,
                     const FB::VariantMap& options)
    {
        return std::to_string(id) + handle + data + std::to_string(format) + std::to_string(options.size());
    }
    // Optional texts come before a required map. So with one argument, or none, the error names
    // argument 4, the first argument that can't be absent.
    std::string pins(unsigned long id, const boost::optional<std::string>& oldPin,
                     const boost::optional<std::string>& newPin, const FB::VariantMap& options)
    {
        return std::to_string(id) + ":" + oldPin.value_or("-") + ":" + newPin.value_or("-") + ":" +
               std::to_string(options.size());
    }
    // A plain variant parameter takes any value: an absent first argument arrives empty and is
    // named "undefined". A null second argument counts as absent and gives "none".
    std::string generic(const FB::variant& value, const boost::optional<FB::variant>& optional)
    {
        return value.get_type_name() + "/" + (optional ? optional->get_type_name() : "none");
    }
    std::string maps(const FB::VariantMap&, const FB::VariantMap&) { return "maps"; }
    std::vector<std::string> names() const { return {"a", "b"}; }
    void nothing() {}

    std::string version() const { return "4.0.5.0"; }
    long level() const { return m_level; }
    void setLevel(long level) { m_level = level; }

private:
    long m_level = 1;
};

// A script_error raised by the argument checks becomes "error: " plus its message. Other
// exceptions, such as invalid_member, are not caught here and would end the test.
std::string call(FB::JSAPI& api, const std::string& method, const VariantList& args)
{
    try {
        return api.Invoke(method, args).convert_cast<std::string>();
    } catch (const FB::script_error& e) {
        return std::string("error: ") + e.what();
    }
}

// The framework's argument checks and conversions, one row per call.
TEST(MethodWrappers, ArgumentsAndMessages)
{
    auto api = boost::make_shared<Api>();
    // A null host is enough, since none of FakeObject's shown members use the host.
    auto fn = variant(FB::JSObjectPtr(boost::make_shared<FakeObject>(FB::BrowserHostPtr(), FB::JSObject::Kind::Function)));
    auto obj = variant(FB::JSObjectPtr(boost::make_shared<FakeObject>(FB::BrowserHostPtr(), FB::JSObject::Kind::Object,
                                                                      FB::VariantMap{{"k", 1}})));
    // FBNull is script null, which differs from the empty variant() used for undefined. The label
    // and pins cases accept both as an absent optional.
    const variant null{FB::FBNull()};
    struct Case {
        const char* method;
        VariantList args;
        const char* expected;
    } cases[] = {
        {"label", {7}, "7"},
        {"label", {7, null, null}, "7"},
        {"label", {7, variant(), fn}, "7+err"},
        {"label", {7, fn, fn}, "7+ok+err"},
        {"label", {"7"}, "7"},
        {"label", {7, fn, fn, fn}, "error: Too many arguments, expected 3."},
        {"label", {}, "error: Error: Argument 1 is not optional."},
        {"label", {"seven"}, "error: Invalid argument conversion from string to unsigned long at index 1"},
        {"label", {-1}, "error: Invalid argument conversion from integer to unsigned long at index 1"},
        {"label", {7, 5}, "error: Invalid argument conversion from integer to FB::JSObjectPtr at index 2"},
        // conversion runs from the last parameter to the first
        {"label", {"seven", fn, "x"}, "error: Invalid argument conversion from string to FB::JSObjectPtr at index 3"},
        {"sign", {1, "h", "d", 0, obj}, "1hd01"},
        {"sign", {1, "h", "d", 0, FB::VariantMap{}}, "1hd00"},
        {"sign", {1, "h", "d"}, "error: Error: Argument 5 is not optional."},
        {"sign", {1, "h", "d", 0, "options"}, "error: Invalid argument conversion from string to FB::VariantMap at index 5"},
        {"sign", {1, "h", "d", 0, fn}, "1hd00"},
        {"sign", {1, "h", "d", 0, obj, fn, fn}, "error: Too many arguments, expected 5."},
        {"pins", {3, null, null, FB::VariantMap{}}, "3:-:-:0"},
        {"pins", {3, "1234", variant(), FB::VariantMap{}}, "3:1234:-:0"},
        {"pins", {3}, "error: Error: Argument 4 is not optional."},
        {"pins", {}, "error: Error: Argument 4 is not optional."},
        {"generic", {}, "undefined/none"},
        {"generic", {null, null}, "null/none"},
        {"generic", {obj, 5}, "object/integer"},
        {"names", {1}, "error: Too many arguments, expected 0."},
    };
    for (const Case& c : cases) {
        // Several rows share a method and argument count, for example the four one-argument label
        // calls. The expected message in the failure output tells them apart.
        SCOPED_TRACE(std::string(c.method) + " #" + std::to_string(c.args.size()));
        EXPECT_EQ(call(*api, c.method, c.args), c.expected);
    }
}

// Arguments are converted from the last to the first: with two objects to
// read, the second is read first.
TEST(MethodWrappers, ConversionOrderIsLastToFirst)
{
    std::vector<int> order;
    auto first = boost::make_shared<FakeObject>(FB::BrowserHostPtr(), FB::JSObject::Kind::Object);
    auto second = boost::make_shared<FakeObject>(FB::BrowserHostPtr(), FB::JSObject::Kind::Object);
    // onRead runs inside toVariantMap, which the framework calls while converting each JSObjectPtr
    // into a VariantMap parameter. So order records the order of conversion.
    first->onRead = [&] { order.push_back(1); };
    second->onRead = [&] { order.push_back(2); };
    Api api;
    EXPECT_EQ(call(api, "maps", {FB::JSObjectPtr(first), FB::JSObjectPtr(second)}), "maps");
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

// A text argument holding NUL bytes reaches the member whole, plain or
// optional.
TEST(MethodWrappers, TextsWithNulArriveWhole)
{
    // The explicit lengths keep the NULs in the strings: oldPin is 9 bytes with a NUL at index 4,
    // and newPin is 5 bytes starting with a NUL. Splitting "\0" "5678" stops the octal escape from
    // swallowing the digits that follow.
    const std::string oldPin("1234\0junk", 9), newPin("\0" "5678", 5);
    Api api;
    // The expected text is built from std::string concatenation, so the bytes after each NUL are
    // compared too.
    EXPECT_EQ(call(api, "pins", {1, oldPin, newPin, FB::VariantMap()}), "1:" + oldPin + ":" + newPin + ":0");
    EXPECT_EQ(call(api, "sign", {1, oldPin, newPin, 0, FB::VariantMap()}), "1" + oldPin + newPin + "00");
}

TEST(MethodWrappers, ResultsBecomeScriptValues)
{
    Api api;
    // The returned vector arrives as a VariantList, and a void member gives an empty variant.
    EXPECT_EQ(api.Invoke("names", {}), variant(VariantList{"a", "b"}));
    EXPECT_TRUE(api.Invoke("nothing", {}).empty());
    EXPECT_EQ(api.Invoke("label", {2}), variant("2"));
}

TEST(JSAPIAuto, BuiltInMembers)
{
    // toString and "value" give the description passed here, and "valid" reads true.
    FB::JSAPIAuto api("<description>");
    EXPECT_EQ(api.Invoke("toString", {}), variant("<description>"));
    EXPECT_EQ(api.GetProperty("value"), variant("<description>"));
    EXPECT_EQ(api.GetProperty("valid"), variant(true));
    api.SetProperty("value", "changed");
    api.SetProperty("valid", false);
    EXPECT_EQ(api.GetProperty("value"), variant("<description>")) << "writes to built-ins change nothing";
    EXPECT_EQ(api.GetProperty("valid"), variant(true));
    EXPECT_TRUE(api.HasMethod("getAttribute"));
    EXPECT_TRUE(api.HasMethod("setAttribute"));
    EXPECT_THROW(api.Invoke("missing", {}), FB::invalid_member);
    EXPECT_THROW(api.GetProperty("missing"), FB::invalid_member);
}

TEST(JSAPIAuto, PropertiesAndAttributes)
{
    Api api;
    EXPECT_EQ(api.GetProperty("version"), variant("4.0.5.0"));
    api.SetProperty("version", "9");
    EXPECT_EQ(api.GetProperty("version"), variant("4.0.5.0")) << "read-only property";

    // The setter takes a long, so "12" is converted before the call. "high" can't be converted,
    // and the test expects bad_variant_cast to reach the caller rather than a script_error.
    api.SetProperty("level", "12");
    EXPECT_EQ(api.GetProperty("level"), variant(12L)) << "setter converts the value";
    EXPECT_THROW(api.SetProperty("level", "high"), FB::bad_variant_cast);

    // The attribute was registered with int 4, so it is compared with variant(4) and not 4L, since
    // equality compares kinds.
    EXPECT_EQ(api.GetProperty("CONSTANT"), variant(4));
    EXPECT_THROW(api.Invoke("setAttribute", {"CONSTANT", 5}), FB::script_error);
    api.SetProperty("CONSTANT", 5);  // dynamic attributes: a writable one replaces it
    EXPECT_EQ(api.GetProperty("CONSTANT"), variant(5));
    api.SetProperty("CONSTANT", 6);
    EXPECT_EQ(api.GetProperty("CONSTANT"), variant(6));

    // An unregistered name becomes a dynamic attribute that getAttribute can read and
    // RemoveProperty can delete.
    api.SetProperty("fresh", "x");
    EXPECT_TRUE(api.HasProperty("fresh"));
    EXPECT_EQ(api.Invoke("getAttribute", {"fresh"}), variant("x"));
    api.RemoveProperty("fresh");
    EXPECT_FALSE(api.HasProperty("fresh"));

    std::vector<std::string> names;
    api.getMemberNames(names);
    // Only presence is checked, so order and extra names don't matter. The list mixes methods,
    // built-ins, a property and the attribute.
    for (const char* expected : {"label", "toString", "version", "valid", "CONSTANT"})
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
}

}  // namespace
