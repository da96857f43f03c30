// An environment variable set for a scope, and put back as it was (set to
// its old value, or unset) when the scope ends.
#ifndef PKI_TESTS_SCOPED_ENV_H
#define PKI_TESTS_SCOPED_ENV_H

#include <stdlib.h>

#include <string>

#include <boost/optional.hpp>

namespace pkitest {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name)
    {
        if (const char* was = ::getenv(name))
            m_was = std::string(was);
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (m_was)
            ::setenv(m_name, m_was->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    boost::optional<std::string> m_was;
};

} // namespace pkitest

#endif // PKI_TESTS_SCOPED_ENV_H
