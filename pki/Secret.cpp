/*
 * Keeps PINs in SecretText, a buffer it alone owns and NUL-terminates: assign copies into a fresh
 * size+1 buffer, clear overwrites it with OPENSSL_cleanse before freeing it, and every assignment
 * clears the old value first. Empty text has no buffer at all.
 */
#include "pki/Secret.h"

#include <cstring>

#include <boost/throw_exception.hpp>

#include <openssl/crypto.h>

#include "pki/Exception.h"

void requireCText(const std::string& text)
{
    if (text.find('\0') != std::string::npos)
        BOOST_THROW_EXCEPTION(BadParamsException("Text holds a NUL byte"));
}

void wipe(std::string& text) noexcept
{
    // Within the capacity the string keeps its buffer: nothing is moved or
    // freed before it is overwritten.
    text.resize(text.capacity());
    // A 4-character string with capacity 15 has all 15 bytes overwritten, so what is left of
    // earlier, longer content goes too.
    OPENSSL_cleanse(&text[0], text.size());
    text.clear();
}

SecretText::SecretText(const std::string& text)
{
    requireCText(text);
    assign(text.data(), text.size());
}

SecretText::SecretText(const char* text)
{
    // No NUL check is needed here: strlen stops at the first NUL.
    if (text != nullptr)
        assign(text, std::strlen(text));
}

SecretText::SecretText(const SecretText& other) { assign(other.m_data.get(), other.m_size); }

SecretText::SecretText(SecretText&& other) noexcept
    : m_data(std::move(other.m_data)), m_size(other.m_size)
{
    other.m_size = 0;
}

SecretText& SecretText::operator=(const SecretText& other)
{
    if (this != &other) {
        // If the allocation in assign throws, this object is left empty, not holding the old PIN.
        clear();
        assign(other.m_data.get(), other.m_size);
    }
    return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept
{
    if (this != &other) {
        clear();
        m_data = std::move(other.m_data);
        m_size = other.m_size;
        other.m_size = 0;
    }
    return *this;
}

SecretText::~SecretText() { clear(); }

const char* SecretText::c_str() const noexcept { return m_data ? m_data.get() : ""; }

std::string_view SecretText::view() const noexcept { return std::string_view(c_str(), m_size); }

void SecretText::clear() noexcept
{
    // The +1 also clears the terminator written by assign.
    if (m_data)
        OPENSSL_cleanse(m_data.get(), m_size + 1);
    m_data.reset();
    m_size = 0;
}

void SecretText::assign(const char* data, std::size_t size)
{
    if (size == 0)
        return;
    m_data.reset(new char[size + 1]);
    std::memcpy(m_data.get(), data, size);
    m_data[size] = '\0';
    m_size = size;
}
