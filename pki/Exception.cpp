/*
 * Builds exceptions: the base stores a diagnostic comment, and OpensslException turns one error
 * value into a mapped code, a token change and bounded message text.
 */
#include "pki/Exception.h"

#include <openssl/err.h>

Exception::Exception(const char* comment)
{
    *this << ErrorComment(comment);
}

OpensslException::OpensslException() : OpensslException(ERR_get_error())
{
}

OpensslException::OpensslException(unsigned long err)
{
    ERR_clear_error();
    m_code = OpensslErrorHandler::instance().process(err);
    m_change = tokenChangeOf(err);
    ERR_error_string_n(err, m_message, sizeof m_message);
    ERR_clear_error(); // whatever building the mapping may have queued
}
