#include <gtest/gtest.h>
TEST(HtmlPage, Smoke) {}
