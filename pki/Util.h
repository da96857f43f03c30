// Small ownership helpers shared by the PKI layer: scope guards and an
// owning OpenSSL stack.
#ifndef PKI_UTIL_H
#define PKI_UTIL_H

#include "pki/Exception.h"

#include <openssl/safestack.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <exception>
#include <utility>

namespace qz {
namespace scopeGuard {
namespace detail {

// Reports a failure of a clean-up on stderr; clean-ups never throw out of
// a destructor.
template <typename F>
void runGuarded(F& f) noexcept
{
    try {
        f();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "An error occured in scope guard\n");
    }
}

// Runs the callable when the scope ends, however it ends.
//   qz::scopeGuard::detail::ScopeExit freeBio([&] { BIO_free_all(bio); });
template <typename F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : m_f(std::move(f)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() { runGuarded(m_f); }

private:
    F m_f;
};

// Runs the callable only when the scope is left by an exception.
template <typename F>
class ScopeFail {
public:
    explicit ScopeFail(F f) : m_f(std::move(f)), m_exceptions(std::uncaught_exceptions()) {}
    ScopeFail(const ScopeFail&) = delete;
    ScopeFail& operator=(const ScopeFail&) = delete;
    ~ScopeFail()
    {
        if (std::uncaught_exceptions() > m_exceptions)
            runGuarded(m_f);
    }

private:
    F m_f;
    int m_exceptions;
};

} // namespace detail
} // namespace scopeGuard
} // namespace qz

namespace Openssl {

// The typed OpenSSL stack for an element type, e.g. STACK_OF(X509) for
// X509: Openssl::StackOf<X509>::type.  Specialised where a stack is used.
template <typename T>
struct StackOf;

#define ZV_OPENSSL_STACK_OF(T) \
    template <>                \
    struct StackOf<T> {        \
        using type = STACK_OF(T); \
    };

ZV_OPENSSL_STACK_OF(X509)
ZV_OPENSSL_STACK_OF(X509_CRL)
ZV_OPENSSL_STACK_OF(X509_EXTENSION)
ZV_OPENSSL_STACK_OF(POLICYINFO)
ZV_OPENSSL_STACK_OF(ASN1_OBJECT)

// Owns an OpenSSL stack and every element pushed onto it; frees the
// elements with the given deleter, then the stack.
template <typename T>
class Stack {
public:
    using Deleter = void (*)(T*);

    explicit Stack(Deleter deleter) : m_stack(OPENSSL_sk_new_null()), m_deleter(deleter)
    {
        if (!m_stack)
            BOOST_THROW_EXCEPTION(OpensslException());
    }
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    ~Stack()
    {
        while (OPENSSL_sk_num(m_stack) > 0)
            m_deleter(static_cast<T*>(OPENSSL_sk_pop(m_stack)));
        OPENSSL_sk_free(m_stack);
    }

    // Takes ownership of element even when the append fails (the element
    // is then freed and OpensslException thrown).
    void push(T* element)
    {
        if (OPENSSL_sk_push(m_stack, element) <= 0) {
            m_deleter(element);
            BOOST_THROW_EXCEPTION(OpensslException());
        }
    }

    int size() const { return OPENSSL_sk_num(m_stack); }

    T* operator[](int i) const { return static_cast<T*>(OPENSSL_sk_value(m_stack, i)); }

    // The stack as OpenSSL's typed functions take it; still owned here.
    typename StackOf<T>::type* get() const
    {
        return reinterpret_cast<typename StackOf<T>::type*>(m_stack);
    }

private:
    OPENSSL_STACK* m_stack;
    Deleter m_deleter;
};

} // namespace Openssl

#endif // PKI_UTIL_H
