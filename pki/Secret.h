// Secrets in memory and texts handed on as C strings.
//
// A PIN lives in a SecretText: one buffer of its own that is overwritten when
// the owner dies, is emptied or takes another value.  Copies that have to be
// plain strings (the PIN cache's interface) are wiped with wipe() as soon as
// they are used.  The token library and OpenSSL take PINs, labels and names
// as C strings and would cut them at a NUL byte, so a text holding one is
// refused (BadParamsException, code 2) before it gets there.
#ifndef PKI_SECRET_H
#define PKI_SECRET_H

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// Throws BadParamsException when the text holds a NUL byte.
void requireCText(const std::string& text);

// Overwrites the whole buffer of a string (all of its capacity, so also what
// a move left in it) in a way the compiler keeps, then empties the string.
void wipe(std::string& text) noexcept;

class SecretText {
public:
    SecretText() noexcept = default;
    // A copy of the text; one holding a NUL byte throws BadParamsException.
    SecretText(const std::string& text);
    // A copy of the text up to its terminating NUL (null: empty).
    SecretText(const char* text);
    SecretText(const SecretText& other);
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(const SecretText& other);
    SecretText& operator=(SecretText&& other) noexcept;
    ~SecretText();

    // The text, NUL-terminated ("" when empty); valid until the next change.
    const char* c_str() const noexcept;
    std::string_view view() const noexcept;
    std::size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    // Wipes the text and frees its buffer.
    void clear() noexcept;

private:
    void assign(const char* data, std::size_t size);

    std::unique_ptr<char[]> m_data;
    std::size_t m_size = 0;
};

#endif
