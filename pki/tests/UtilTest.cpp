/*
 * Checks that ScopeExit runs on every way out of its scope and ScopeFail only for an exception of
 * its own, that a throwing clean-up is reported on stderr and swallowed, and that the OpenSSL
 * owners free what they hold.
 */
#include "pki/OpensslPtr.h"
#include "pki/Util.h"

#include <gtest/gtest.h>

#include <stdexcept>

using qz::scopeGuard::detail::ScopeExit;
using qz::scopeGuard::detail::ScopeFail;

TEST(ScopeGuard, ExitRunsOnEveryWayOut)
{
    int runs = 0;
    {
        ScopeExit guard([&] { ++runs; });
    }
    EXPECT_EQ(runs, 1);
    try {
        ScopeExit guard([&] { ++runs; });
        // Unwinding runs the guard before the handler is reached, which brings runs to 2.
        throw std::runtime_error("leaving");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(runs, 2);
}

TEST(ScopeGuard, FailRunsOnlyWhenLeftByAnException)
{
    int runs = 0;
    {
        ScopeFail guard([&] { ++runs; });
    }
    EXPECT_EQ(runs, 0);
    try {
        ScopeFail guard([&] { ++runs; });
        throw std::runtime_error("leaving");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(runs, 1);
}

TEST(ScopeGuard, FailInsideAHandlerCountsOnlyNewExceptions)
{
    // A guard made while another exception is already in flight (in a
    // destructor during unwinding) runs only for an exception of its own.
    int runs = 0;
    struct Unwinder {
        int& runs;
        ~Unwinder()
        {
            {
                // Made and destroyed while only the outer exception is in flight, so it must not
                // run; a run would add 10.
                ScopeFail quiet([&] { runs += 10; });
            }
            try {
                ScopeFail guard([&] { ++runs; });
                throw std::logic_error("inner");
            } catch (const std::logic_error&) {
            }
        }
    };
    try {
        Unwinder u{runs};
        throw std::runtime_error("outer");
    } catch (const std::runtime_error&) {
    }
    // 1 means only the inner guard ran; 11 would mean quiet ran as well.
    EXPECT_EQ(runs, 1);
}

TEST(ScopeGuard, FailingCleanUpIsReportedAndSwallowed)
{
    testing::internal::CaptureStderr();
    {
        ScopeExit guard([] { throw std::runtime_error("BIO_free failed"); });
    }
    {
        ScopeExit guard([] { throw 42; });
    }
    // A std::exception is reported by its message and any other thrown value by the fixed line,
    // and neither escapes the block.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "BIO_free failed\nAn error occured in scope guard\n");
}

namespace {

int gFreed = 0;

void countingX509Free(X509* x)
{
    ++gFreed;
    X509_free(x);
}

} // namespace

TEST(OpensslStack, OwnsEveryElementPushed)
{
    gFreed = 0;
    {
        // The stack frees each element with countingX509Free when it goes, so gFreed counts the
        // frees.
        Openssl::Stack<X509> stack(countingX509Free);
        for (int i = 0; i < 3; ++i) {
            X509* x = X509_new();
            ASSERT_NE(x, nullptr);
            stack.push(x);
        }
        EXPECT_EQ(stack.size(), 3);
        EXPECT_EQ(sk_X509_num(stack.get()), 3);
        EXPECT_EQ(sk_X509_value(stack.get(), 1), stack[1]);
        EXPECT_EQ(gFreed, 0);
    }
    // All three pushed certificates were freed once each, and only at the stack's destruction.
    EXPECT_EQ(gFreed, 3);
}

TEST(OpensslPtr, FreesWithTheObjectsOwnFunction)
{
    // Leaks would show under the sanitizer build.
    Openssl::BioPtr bio(BIO_new(BIO_s_mem()));
    ASSERT_TRUE(bio);
    Openssl::X509Ptr x509(X509_new());
    Openssl::EvpMdCtxPtr md(EVP_MD_CTX_new());
    Openssl::MemoryPtr memory(static_cast<unsigned char*>(OPENSSL_malloc(16)));
    EXPECT_TRUE(x509 && md && memory);
}
