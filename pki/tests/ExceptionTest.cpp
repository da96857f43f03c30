#include "pki/Base64.h"
#include "pki/Exception.h"
#include "pki/Hex.h"
#include "pki/NamedMutex.h"
#include "pki/OpensslPtr.h"
#include "pki/PinCache.h"
#include "pki/PinCacheSettings.h"
#include "pki/Util.h"

#include <gtest/gtest.h>

TEST(ExceptionFamily, Placeholder)
{
    EXPECT_EQ(BadParamsException().errorCode(), ZV_PC_BAD_PARAMS);
    Openssl::Stack<X509> stack(X509_free);
    EXPECT_EQ(stack.size(), 0);
}
