#include "FB/variant.h"
#include <gtest/gtest.h>
TEST(Variant, Smoke) { FB::variant v(5); EXPECT_EQ(v.convert_cast<std::string>(), "5"); }
