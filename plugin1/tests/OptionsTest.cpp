// How the page's options become the core's arguments, and the input refused
// before any token is touched.
#include "PalisorImpl.h"

#include "pki/Exception.h"

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <climits>

namespace palisor {
namespace {

typedef Pkcs11DeviceBase D;

TEST(KeyPairOptions, AlgorithmSizeAndParameterSet)
{
    // Each row gives the options, the paramset argument, then the expected algorithm, size and
    // paramset actually used.
    const struct {
        FB::VariantMap options;
        boost::optional<std::string> paramset;
        D::PublicKeyAlgorithm algorithm;
        int size;
        boost::optional<std::string> usedParamset;
    } cases[] = {
        {{}, boost::none, D::PUBLIC_KEY_ALGORITHM_GOST3410_2001, 512, std::string("A")},
        {{{"publicKeyAlgorithm", 2}}, boost::none, D::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512, std::string("A")},
        {{{"publicKeyAlgorithm", 4}}, boost::none, D::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, 1024, std::string("A")},
        {{{"publicKeyAlgorithm", 8}}, boost::none, D::PUBLIC_KEY_ALGORITHM_RSA, 2048, boost::none},
        {{{"publicKeyAlgorithm", 8}, {"paramset", "B"}}, boost::none, D::PUBLIC_KEY_ALGORITHM_RSA, 2048, boost::none},
        {{{"paramset", "XA"}}, boost::none, D::PUBLIC_KEY_ALGORITHM_GOST3410_2001, 512, std::string("XA")},
        {{{"paramset", "XA"}}, std::string("B"), D::PUBLIC_KEY_ALGORITHM_GOST3410_2001, 512, std::string("B")},
        {{{"publicKeyAlgorithm", 8}, {"signatureSize", 1024}}, std::string("x"), D::PUBLIC_KEY_ALGORITHM_RSA, 1024,
         std::string("x")},
    };
    for (const auto& c : cases) {
        const KeyPairRequest r = keyPairRequest(c.paramset, c.options);
        EXPECT_EQ(r.algorithm, c.algorithm);
        EXPECT_EQ(r.signatureSize, c.size);
        EXPECT_EQ(r.paramset, c.usedParamset);
    }
}

TEST(KeyPairOptions, IdAndFlags)
{
    // "keyType" 1 becomes "journal" true, and "other" is ignored.
    const KeyPairRequest r = keyPairRequest(
        boost::none, {{"id", "0a:ff"}, {"keyType", 1}, {"needPin", true}, {"needConfirm", false}, {"other", 5}});
    EXPECT_EQ(r.keyId, (std::vector<unsigned char>{0x0a, 0xff}));
    EXPECT_EQ(r.flags, (FlagsMap{{"journal", true}, {"needPin", true}, {"needConfirm", false}}));
    EXPECT_TRUE(keyPairRequest(boost::none, {{"id", ""}}).keyId.empty());
    // A "keyType" of 0 still adds "journal", set to false, because the key was given.
    EXPECT_EQ(keyPairRequest(boost::none, {{"keyType", 0}}).flags, (FlagsMap{{"journal", false}}));
    EXPECT_TRUE(keyPairRequest(boost::none, {}).flags.empty());
}

TEST(KeyPairOptions, RefusedValues)
{
    // Each map is refused by a range or format check.
    const FB::VariantMap refused[] = {
        {{"publicKeyAlgorithm", 3}}, {{"publicKeyAlgorithm", 16}}, {{"keyType", 2}}, {{"id", "0g"}},
        {{"id", "0a-ff"}},
        // a size below one would reach the token as a huge unsigned number
        {{"signatureSize", 0}}, {{"signatureSize", -1}},
    };
    for (const auto& options : refused)
        EXPECT_THROW(keyPairRequest(boost::none, options), BadParamsException);
    // A text value fails in conversion, before any range check, so the exception type differs.
    EXPECT_THROW(keyPairRequest(boost::none, {{"keyType", "many"}}), FB::bad_variant_cast);
}

TEST(PinChangeOptions, Table)
{
    // The admin flag set to false behaves the same as when it is absent.
    const FB::VariantMap admin{{"useAdminPin", true}}, user{{"useAdminPin", false}}, none;
    EXPECT_EQ(pinChange(true, true, none), PinChange::Change);
    EXPECT_EQ(pinChange(true, true, user), PinChange::Change);
    EXPECT_EQ(pinChange(true, true, admin), PinChange::Init);
    EXPECT_EQ(pinChange(false, false, none), PinChange::OnDevice);
    EXPECT_THROW(pinChange(false, false, admin), BadParamsException);
    EXPECT_THROW(pinChange(true, false, none), BadParamsException);
    // Without an old PIN, the admin flag does not make a lone new PIN acceptable.
    EXPECT_THROW(pinChange(false, true, admin), BadParamsException);
}

TEST(EnumerateDevicesOptions, Mode)
{
    EXPECT_FALSE(eventsMode(boost::none));
    EXPECT_FALSE(eventsMode(FB::variant(FB::VariantMap())));
    EXPECT_FALSE(eventsMode(FB::variant(FB::VariantMap{{"mode", 0}})));
    EXPECT_FALSE(eventsMode(FB::variant(FB::VariantMap{{"mode", 1}})));
    EXPECT_TRUE(eventsMode(FB::variant(FB::VariantMap{{"mode", 2}})));
    // Only modes 0, 1 and 2 exist; options that are not a map fail in conversion.
    EXPECT_THROW(eventsMode(FB::variant(FB::VariantMap{{"mode", 3}})), BadParamsException);
    EXPECT_THROW(eventsMode(FB::variant("list")), FB::bad_variant_cast);
}

TEST(FlagOptions, GivenOrAlways)
{
    const FB::VariantMap empty;
    // givenFlags adds only keys the page set; allFlags adds every key, false when absent.
    EXPECT_TRUE(givenFlags(empty, {"detached", "addSignTime"}).empty());
    EXPECT_EQ(givenFlags({{"detached", true}, {"other", true}}, {"detached", "addSignTime"}),
              (FlagsMap{{"detached", true}}));
    EXPECT_EQ(allFlags(empty, {"useHardwareHash", "base64"}),
              (FlagsMap{{"useHardwareHash", false}, {"base64", false}}));
    // A number is converted, so 1 reads as true.
    EXPECT_EQ(allFlags({{"base64", 1}}, {"useHardwareHash", "base64"}),
              (FlagsMap{{"useHardwareHash", false}, {"base64", true}}));
    EXPECT_THROW(givenFlags({{"detached", FB::VariantList()}}, {"detached"}), FB::bad_variant_cast);
}

TEST(Pkcs10Options, BooleanOptionsAndHash)
{
    // The second entry has no value and is expected to be dropped.
    const FB::VariantList subject{FB::VariantMap{{"rdn", "commonName"}, {"value", "A"}},
                                  FB::VariantMap{{"rdn", "surname"}}};
    Pkcs10Request r = pkcs10Request(subject, {}, true);
    EXPECT_EQ(r.hashType, D::HASH_TYPE_GOST3411_94);
    ASSERT_TRUE(r.subjectSignTool);
    // The fixed tool text, chosen when the options value is plain true.
    EXPECT_EQ(r.subjectSignTool->second, "\xD0\xA1\xD0\x9A\xD0\x97\xD0\x98 \"\xD0\x97\xD0\x95\xD0\x9D\xD0\xA2\xD0\x9E"
                                         "\xD0\x92\xD0\x90 \xD0\xAF\xD0\x9A\xD0\xA0\"");
    EXPECT_FALSE(r.subjectSignTool->first);
    EXPECT_EQ(r.subject, (DnList{{{"rdn", "commonName"}, {"value", "A"}}}));

    r = pkcs10Request(subject, {}, false);
    EXPECT_EQ(r.hashType, D::HASH_TYPE_GOST3411_94);
    EXPECT_FALSE(r.subjectSignTool);

    // An empty sign-tool string is still a present tool, unlike options of false.
    r = pkcs10Request(subject, {}, FB::VariantMap{{"hashAlgorithm", 2}, {"subjectSignTool", ""}});
    EXPECT_EQ(r.hashType, D::HASH_TYPE_GOST3411_12_256);
    ASSERT_TRUE(r.subjectSignTool);
    EXPECT_EQ(r.subjectSignTool->second, "");

    // A map without "hashAlgorithm" is refused; it does not fall back to 94.
    EXPECT_THROW(pkcs10Request(subject, {}, FB::VariantMap()), BadParamsException);
    EXPECT_THROW(pkcs10Request(subject, {}, FB::VariantMap{{"hashAlgorithm", 3}}), BadParamsException);
}

TEST(Pkcs10Options, Extensions)
{
    // "other" is unknown and "extKeyUsage" is empty, so only "keyUsage" survives.
    const FB::VariantMap extensions{{"keyUsage", FB::VariantList{"digitalSignature"}},
                                    {"extKeyUsage", FB::VariantList()},
                                    {"other", FB::VariantList{"x"}}};
    const FB::VariantList custom{
        FB::VariantMap{{"oid", "1.2.3"}, {"value", "BAEA"}, {"criticality", true}},
        FB::VariantMap{{"oid", "1.2.3"}, {"value", "BAEB"}, {"criticality", false}},
    };
    const Pkcs10Request r = pkcs10Request({}, extensions,
                                         FB::VariantMap{{"hashAlgorithm", 1}, {"customExtensions", custom}});
    EXPECT_EQ(r.extensions,
              (ExtensionsMap{{"keyUsage", {false, std::vector<std::string>{"digitalSignature"}}}}));
    ASSERT_EQ(r.customExtensions.size(), 1u);
    // the first of a repeated OID wins
    EXPECT_EQ(r.customExtensions.at("1.2.3"), std::make_pair(true, std::vector<unsigned char>{4, 1, 0}));

    // "criticality" is missing from the entry, so it is refused.
    const FB::VariantList missingKey{FB::VariantMap{{"oid", "1.2.3"}, {"value", "BAEA"}}};
    EXPECT_THROW(pkcs10Request({}, {}, FB::VariantMap{{"hashAlgorithm", 1}, {"customExtensions", missingKey}}),
                 BadParamsException);
    // A value that is not valid base64 fails with its own exception, not BadParamsException.
    const FB::VariantList badBase64{FB::VariantMap{{"oid", "1.2.3"}, {"value", "!!"}, {"criticality", true}}};
    EXPECT_THROW(pkcs10Request({}, {}, FB::VariantMap{{"hashAlgorithm", 1}, {"customExtensions", badBase64}}),
                 Base64DecodeException);
}

TEST(DigestOptions, HashTypeBeyondIntIsRefused)
{
    // refused before the core (here without a registry) is reached
    PalisorImpl impl(nullptr);
    // The first value that does not fit in int.
    const unsigned long tooLarge = static_cast<unsigned long>(INT_MAX) + 1;
    EXPECT_THROW(impl.digest(0, tooLarge, "abc", {}), BadParamsException);
    EXPECT_THROW(impl.digest(0, ULONG_MAX, "abc", {}), BadParamsException);
    // Only where unsigned long is wider than 32 bits can a value wrap to a small int.
    if constexpr (sizeof(unsigned long) > 4) {
        // would be type 1 once narrowed to int
        EXPECT_THROW(impl.digest(0, static_cast<unsigned long>(0x100000001ULL), "abc", {}), BadParamsException);
    }
}

TEST(ImplChecks, ItemsAndFormatsRefusedWithoutToken)
{
    // A null registry proves each throw comes from an item or format check made before the core.
    PalisorImpl impl(nullptr);
    EXPECT_THROW(impl.getDeviceInfo(0, 14), BadParamsException);
    EXPECT_THROW(impl.getKeyInfo(0, "01", 0), BadParamsException);
    EXPECT_THROW(impl.getCertificateInfo(0, "h", 1), BadParamsException);
    EXPECT_THROW(impl.sign(0, "h", "data", 3, {}), BadParamsException);
}

TEST(CertificateFields, OnlyFilledKeys)
{
    CertFields fields;
    // Empty fields yield an empty map, with no keys set to empty values.
    EXPECT_TRUE(PalisorImpl::fillCertFields(fields).empty());
    fields.subject = {{{"rdn", "commonName"}, {"value", "A"}}};
    fields.serialNumber = "01:02";
    fields.extensions["keyUsage"] = {"digitalSignature"};
    fields.extensions["subjectSignTool"] = {"tool"};
    const FB::VariantMap out = PalisorImpl::fillCertFields(fields);
    // Unset fields such as issuer and text get no key at all.
    EXPECT_EQ(out.count("issuer"), 0u);
    EXPECT_EQ(out.count("text"), 0u);
    EXPECT_EQ(out.at("serialNumber"), FB::variant("01:02"));
    EXPECT_EQ(out.at("subject"),
              FB::variant(FB::VariantList{FB::VariantMap{{"rdn", "commonName"}, {"value", "A"}}}));
    EXPECT_EQ(out.at("extensions"), FB::variant(FB::VariantMap{{"keyUsage", FB::VariantList{"digitalSignature"}},
                                                               {"subjectSignTool", "tool"}}));
}

}  // namespace
}  // namespace palisor
