// The token-library facade: one per process, forwarding unchanged.
#include <gtest/gtest.h>

#include <openssl/err.h>

#include "pki/Libp11Wrapper.h"

namespace {

// Starts with no facade held, so the following instance() must make a new one; a second release
// with nothing held has to pass quietly.
TEST(Libp11Wrapper, OneFacadePerProcessUntilReleased)
{
    Libp11Wrapper::release();
    Libp11Wrapper::release();  // nothing to release
    Libp11Wrapper* facade = Libp11Wrapper::instance();
    ASSERT_NE(facade, nullptr);
    EXPECT_EQ(Libp11Wrapper::instance(), facade);
    // The facade handed out is the forwarding implementation, not some other subclass.
    EXPECT_NE(dynamic_cast<Libp11Implementation*>(facade), nullptr);
    Libp11Wrapper::release();
    // After a release, instance() makes a fresh facade on demand rather than returning null.
    EXPECT_NE(Libp11Wrapper::instance(), nullptr);
}

TEST(Libp11Wrapper, ForwardsArgumentsAndResultsUnchanged)
{
    ERR_clear_error();
    const Libp11Wrapper* facade = Libp11Wrapper::instance();
    PKCS11_ctx_st* ctx = facade->CTX_new();
    ASSERT_NE(ctx, nullptr);
    char* args = facade->CTX_init_args(ctx, "module arguments");
    ASSERT_NE(args, nullptr);
    EXPECT_STREQ(args, "module arguments");
    // A null argument string comes back as null, unchanged.
    EXPECT_EQ(facade->CTX_init_args(ctx, nullptr), nullptr);

    // The library's failure and its queued entry come through as they are.
    EXPECT_EQ(facade->CTX_load(ctx, "/nonexistent/libzvpkcs11qor.so"), -1);
    // The failed load queues exactly one entry, with the token library's runtime code and the
    // load-module reason, and taking it leaves the queue empty.
    const unsigned long error = ERR_get_error();
    EXPECT_EQ(ERR_GET_LIB(error), get_libp11_lib_error_code());
    EXPECT_EQ(ERR_GET_REASON(error), PKCS11_LOAD_MODULE_ERROR);
    EXPECT_EQ(ERR_peek_error(), 0u);

    facade->release_all_slots(ctx, nullptr, 0);
    facade->CTX_free(ctx);
    // A null context is forwarded to the free call as well; the test only requires that this does
    // not crash.
    facade->CTX_free(nullptr);
}

}  // namespace
