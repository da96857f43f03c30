// Runs in a process of its own: the token library takes the first error
// library number OpenSSL hands out, the number a packed system error shows
// in its top byte.  System errors must still not map to the token library.
#include "pki/Exception.h"

#include "libp11/src/p11_err.h"

#include <openssl/err.h>

#include <gtest/gtest.h>

#include <cerrno>

TEST(ErrorLibraryOrder, SystemErrorIsNotTakenForTheTokenLibrary)
{
    const int tokenLibrary = get_libp11_lib_error_code();

    ERR_clear_error();
    ERR_raise(ERR_LIB_SYS, ENOENT);
    const unsigned long packed = ERR_peek_error();
    // The case at hand: the top byte of the packed value equals the token
    // library's number.
    ASSERT_EQ(static_cast<int>(packed >> 24), tokenLibrary);
    const OpensslException e;
    EXPECT_EQ(e.errorCode(), ZV_PC_GENERIC_ERROR);
    EXPECT_EQ(ERR_peek_error(), 0u);

    // The token library's own entries still map.
    ERR_raise(tokenLibrary, 0x408);
    EXPECT_EQ(OpensslException().errorCode(), ZV_PC_NOT_ENOUGH_MEMORY);
}
