// The owner of secret texts, the wiping of plain strings and the refusal of
// texts that a C string would cut.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "pki/Exception.h"
#include "pki/Secret.h"

using namespace std::string_literals;

namespace {

int codeOf(void (*call)(const std::string&), const std::string& text)
{
    try {
        call(text);
    } catch (const Exception& e) {
        return e.errorCode();
    }
    return 0;
}

// Rows: where a NUL byte sits decides nothing; only a text without one passes.
TEST(Secret, TextHoldingNulIsRefused)
{
    const struct {
        std::string text;
        int code;
    } rows[] = {
        {"", 0},
        {"12345678", 0},
        {std::string(300, 'x'), 0},
        {"\0"s, ZV_PC_BAD_PARAMS},
        {"12345678\0junk"s, ZV_PC_BAD_PARAMS},
        {"\0" "12345678"s, ZV_PC_BAD_PARAMS},
        {"12345678\0"s, ZV_PC_BAD_PARAMS},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text.size());
        EXPECT_EQ(codeOf(&requireCText, row.text), row.code);
        EXPECT_EQ(codeOf([](const std::string& text) { SecretText secret(text); }, row.text), row.code);
    }
}

TEST(Secret, HoldsItsOwnNulTerminatedCopy)
{
    for (const std::string& text : {""s, "1234"s, "a PIN longer than any short-string buffer"s}) {
        SCOPED_TRACE(text);
        const SecretText secret(text);
        EXPECT_EQ(secret.view(), text);
        EXPECT_EQ(secret.size(), text.size());
        EXPECT_EQ(secret.empty(), text.empty());
        EXPECT_EQ(std::strlen(secret.c_str()), text.size());
        EXPECT_NE(static_cast<const void*>(secret.c_str()), static_cast<const void*>(text.c_str()));

        const SecretText copy(secret);
        EXPECT_EQ(copy.view(), text);
        if (!text.empty()) {
            EXPECT_NE(static_cast<const void*>(copy.c_str()), static_cast<const void*>(secret.c_str()));
        }
    }
    EXPECT_EQ(SecretText(static_cast<const char*>(nullptr)).view(), "");
    EXPECT_EQ(SecretText("1234").view(), "1234");
}

TEST(Secret, AssignmentMoveAndClear)
{
    SecretText a("11112222"), b("3333");
    a = b;
    EXPECT_EQ(a.view(), "3333");
    a = a;
    EXPECT_EQ(a.view(), "3333");

    const char* buffer = b.c_str();
    SecretText moved(std::move(b));
    EXPECT_EQ(moved.c_str(), buffer);  // the buffer itself moves: no copy is left behind
    EXPECT_TRUE(b.empty());
    EXPECT_STREQ(b.c_str(), "");

    a = std::move(moved);
    EXPECT_EQ(a.c_str(), buffer);
    EXPECT_TRUE(moved.empty());

    a.clear();
    EXPECT_TRUE(a.empty());
    EXPECT_STREQ(a.c_str(), "");
}

// The whole buffer is overwritten, also the bytes a move left behind in a
// short string's own buffer and the tail of a longer text that was cut.
TEST(Secret, WipeOverwritesTheWholeBuffer)
{
    std::string shortText = "12345678";
    std::string taker = std::move(shortText);  // shortText keeps "2345678" in its buffer
    std::string longText = "a PIN longer than any short-string buffer";
    std::string cut = longText;
    cut.resize(3);  // the rest stays in the buffer
    for (std::string* text : {&shortText, &taker, &longText, &cut}) {
        const char* buffer = text->data();
        const std::size_t capacity = text->capacity();
        wipe(*text);
        EXPECT_TRUE(text->empty());
        ASSERT_EQ(text->data(), buffer);
        for (std::size_t i = 0; i < capacity; ++i)
            ASSERT_EQ(buffer[i], '\0') << i;
    }
}

}  // namespace
