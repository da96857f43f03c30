/*
 * Checks the exception family in three ways. Each class must carry a fixed code and message, and
 * its optional ErrorComment must be attached either through boost's << operator or through the
 * class's own constructor. processX509Error must turn each listed OpenSSL verification error into
 * the class with the expected code and text. Every other value must fall back to
 * CertificateVerificationException. The helpers throw or call, catch the family's Exception, and
 * hand the code, text and comment to gtest checks.
 */
#include "pki/Exception.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>

#include <openssl/x509_vfy.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace {

// One class under test: a bare thrower, a thrower that attaches a comment, and the code and what()
// text the class must report.
struct PlainCase {
    std::function<void()> raise;
    std::function<void(const char*)> raiseWithComment;
    int code;
    const char* text;
};

// Both throwers build the class with its default constructor, and the second adds the comment with
// <<. BOOST_THROW_EXCEPTION also records the throw site, which the diagnostic test relies on.
template <typename E>
PlainCase plain(int code, const char* text)
{
    return {[] { BOOST_THROW_EXCEPTION(E()); },
            [](const char* comment) { BOOST_THROW_EXCEPTION(E() << ErrorComment(comment)); },
            code, text};
}

// For classes that take the comment in their constructor: the comment thrower is swapped for
// E(comment), so the test checks that the constructor stores the same ErrorComment that << would.
template <typename E>
PlainCase commented(int code, const char* text)
{
    PlainCase c = plain<E>(code, text);
    c.raiseWithComment = [](const char* comment) { BOOST_THROW_EXCEPTION(E(comment)); };
    return c;
}

// Throws twice. The first catch, as Exception, checks the code, the message and the comment; a
// null comment means no ErrorComment may be attached at all. The second catch, as std::exception,
// checks that the same message comes through that base. If the throw does not match that handler,
// it escapes and gtest reports the test as failed.
void expectRaises(const std::function<void()>& raise, int code, const char* text,
                  const char* comment)
{
    try {
        raise();
        ADD_FAILURE() << "nothing thrown for code " << code;
    } catch (const Exception& e) {
        EXPECT_EQ(e.errorCode(), code);
        EXPECT_STREQ(e.what(), text);
        const std::string* attached = boost::get_error_info<ErrorComment>(e);
        if (comment) {
            // ASSERT_NE only leaves expectRaises, so a missing comment also skips the
            // std::exception pass for this case.
            ASSERT_NE(attached, nullptr) << text;
            EXPECT_EQ(*attached, comment);
        } else {
            EXPECT_EQ(attached, nullptr) << text;
        }
    }
    // The same message through std::exception.
    try {
        raise();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), text);
    }
}

} // namespace

TEST(ExceptionFamily, EveryPlainClassHasItsCodeAndMessage)
{
    // Codes and texts per class; the commented<> rows are the classes whose constructor takes the
    // comment.
    const PlainCase cases[] = {
        commented<BadParamsException>(2, "Bad parameters"),
        plain<DeviceNotFoundException>(3, "No device has been found"),
        plain<WrongCertificateCategoryException>(5, "Wrong certificate category"),
        plain<CertificateExistsException>(6, "Certificate already exists"),
        plain<PinChangedException>(8, "PIN has been changed unexpectedly"),
        plain<InvalidSessionException>(9, "Session state been changed unexpectedly"),
        plain<InternalErrorException>(11, "Internal error"),
        commented<NoCaCertificatesFoundException>(12, "No CA certificates found"),
        plain<CertificateVerificationException>(13, "Certificate verification failed"),
        plain<NotEnoughMemoryException>(15, "Not enough memory"),
        plain<NotLoggedInException>(19, "User login required to perform an operation"),
        plain<KeyNotFoundException>(20, "No key has been found"),
        plain<KeyIdNotUniqueException>(21, "Key id is not unique"),
        plain<CertificateNotFoundException>(22, "No certificate has been found"),
        plain<UnsupportedByTokenException>(28, "Unsupported by token"),
        plain<KeyFunctionNotPermittedException>(29, "Key is not permitted to be used in operation"),
        plain<FunctionFailedException>(31, "Function failed"),
        plain<Base64DecodeException>(32, "Error while decoding base64"),
        plain<Asn1ErrorException>(33, "Something wrong happened when processing ASN1 structures"),
        plain<CannotSavePinInCacheException>(90, "Cannot save pin in cache"),
        plain<AlreadyLoggedInException>(93, "Login has already been performed"),
        plain<DataLenRangeException>(103, "pkcs11 data len range"),
        commented<CantHardwareVerifyCMSException>(
            166, "Multitple signed CMS with hardware verification is not supported"),
    };
    // Each class is checked twice: thrown bare, where no comment may appear, and thrown with
    // "Wrong ukm size", which must come back unchanged.
    for (const PlainCase& c : cases) {
        expectRaises(c.raise, c.code, c.text, nullptr);
        expectRaises([&] { c.raiseWithComment("Wrong ukm size"); }, c.code, c.text,
                     "Wrong ukm size");
    }
}

TEST(ExceptionFamily, ThrowSiteTravelsOnlyInTheDiagnosticText)
{
    try {
        // ErrorCertHandle is attached as extra error info; it must be readable from the exception
        // without changing what() or the code.
        BOOST_THROW_EXCEPTION(CertificateNotFoundException() << ErrorCertHandle("ab:cd"));
    } catch (const boost::exception& e) {
        const std::string diagnostic = boost::diagnostic_information(e);
        // The throw site, here this source file's name, appears only in boost's diagnostic text.
        EXPECT_NE(diagnostic.find("ExceptionTest.cpp"), std::string::npos);
        ASSERT_NE(boost::get_error_info<ErrorCertHandle>(e), nullptr);
        EXPECT_EQ(*boost::get_error_info<ErrorCertHandle>(e), "ab:cd");
        // A failed dynamic_cast to a reference would throw std::bad_cast out of the handler and
        // fail the test.
        EXPECT_STREQ(dynamic_cast<const Exception&>(e).what(), "No certificate has been found");
    }
}

namespace {

// Returns -1000 when processX509Error comes back without throwing, a value apart from every code
// in the tables below.
int x509Code(int error)
{
    try {
        processX509Error(error);
    } catch (const Exception& e) {
        return e.errorCode();
    }
    return -1000;
}

// Returns an empty string when nothing is thrown, which then fails the text comparison.
std::string x509Text(int error)
{
    try {
        processX509Error(error);
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(ProcessX509Error, EveryVerificationErrorHasItsClass)
{
    // Each OpenSSL verification error constant paired with the family code it must produce,
    // running from 36 to 88 in table order.
    const struct {
        int error;
        int code;
    } cases[] = {
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, 36},
        {X509_V_ERR_UNABLE_TO_GET_CRL, 37},
        {X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE, 38},
        {X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE, 39},
        {X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, 40},
        {X509_V_ERR_CERT_SIGNATURE_FAILURE, 41},
        {X509_V_ERR_CRL_SIGNATURE_FAILURE, 42},
        {X509_V_ERR_CERT_NOT_YET_VALID, 43},
        {X509_V_ERR_CRL_NOT_YET_VALID, 44},
        {X509_V_ERR_CERT_HAS_EXPIRED, 45},
        {X509_V_ERR_CRL_HAS_EXPIRED, 46},
        {X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD, 47},
        {X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD, 48},
        {X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD, 49},
        {X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD, 50},
        {X509_V_ERR_OUT_OF_MEM, 51},
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, 52},
        {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, 53},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 54},
        {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, 55},
        {X509_V_ERR_CERT_CHAIN_TOO_LONG, 56},
        {X509_V_ERR_CERT_REVOKED, 57},
        {X509_V_ERR_INVALID_CA, 58},
        {X509_V_ERR_INVALID_NON_CA, 59},
        {X509_V_ERR_PATH_LENGTH_EXCEEDED, 60},
        {X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED, 61},
        {X509_V_ERR_PROXY_CERTIFICATES_NOT_ALLOWED, 62},
        {X509_V_ERR_INVALID_PURPOSE, 63},
        {X509_V_ERR_CERT_UNTRUSTED, 64},
        {X509_V_ERR_CERT_REJECTED, 65},
        {X509_V_ERR_APPLICATION_VERIFICATION, 66},
        {X509_V_ERR_SUBJECT_ISSUER_MISMATCH, 67},
        {X509_V_ERR_AKID_SKID_MISMATCH, 68},
        {X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH, 69},
        {X509_V_ERR_KEYUSAGE_NO_CERTSIGN, 70},
        {X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER, 71},
        {X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION, 72},
        {X509_V_ERR_KEYUSAGE_NO_CRL_SIGN, 73},
        {X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE, 74},
        {X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION, 75},
        {X509_V_ERR_INVALID_EXTENSION, 76},
        {X509_V_ERR_INVALID_POLICY_EXTENSION, 77},
        {X509_V_ERR_NO_EXPLICIT_POLICY, 78},
        {X509_V_ERR_DIFFERENT_CRL_SCOPE, 79},
        {X509_V_ERR_UNSUPPORTED_EXTENSION_FEATURE, 80},
        {X509_V_ERR_UNNESTED_RESOURCE, 81},
        {X509_V_ERR_PERMITTED_VIOLATION, 82},
        {X509_V_ERR_EXCLUDED_VIOLATION, 83},
        {X509_V_ERR_SUBTREE_MINMAX, 84},
        {X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE, 85},
        {X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX, 86},
        {X509_V_ERR_UNSUPPORTED_NAME_SYNTAX, 87},
        {X509_V_ERR_CRL_PATH_VALIDATION_ERROR, 88},
    };
    // For every row the code must match. The text must equal OpenSSL's own string for the error,
    // except for the five rows with an older wording.
    for (const auto& c : cases) {
        EXPECT_EQ(x509Code(c.error), c.code) << "verification error " << c.error;
        // The texts are OpenSSL 1.1.0's; this OpenSSL words five rows
        // differently and otherwise agrees.
        const std::map<int, std::string> olderWording = {
            {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "self signed certificate"},
            {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, "self signed certificate in certificate chain"},
            {X509_V_ERR_INVALID_PURPOSE, "unsupported certificate purpose"},
            {X509_V_ERR_DIFFERENT_CRL_SCOPE, "Different CRL scope"},
            {X509_V_ERR_UNSUPPORTED_EXTENSION_FEATURE, "Unsupported extension feature"},
        };
        // A row found here compares against the fixed older text instead of
        // X509_verify_cert_error_string.
        const auto older = olderWording.find(c.error);
        if (older != olderWording.end())
            EXPECT_EQ(x509Text(c.error), older->second);
        else
            EXPECT_EQ(x509Text(c.error), X509_verify_cert_error_string(c.error)) << c.error;
    }
}

TEST(ProcessX509Error, OtherValuesGiveTheGenericVerificationFailure)
{
    // 24 is a different error on this OpenSSL than the invalid-CA error
    // it once was; 55 and 80 have no class; 0 and 1 are not failures.
    for (int error : {0, 1, -1, 24, 55, 80, 1000}) {
        // A CertificateVerificationException ends the iteration through continue. Any other
        // exception is swallowed by catch(...), and a call that does not throw falls through too;
        // both reach ADD_FAILURE.
        try {
            processX509Error(error);
        } catch (const CertificateVerificationException& e) {
            EXPECT_EQ(e.errorCode(), 13);
            EXPECT_STREQ(e.what(), "Certificate verification failed");
            continue;
        } catch (...) {
        }
        ADD_FAILURE() << "value " << error;
    }
}
