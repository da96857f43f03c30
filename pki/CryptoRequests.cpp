// The registry's certificate-request factory.
#include "pki/Crypto.h"

#include "pki/Exception.h"

// Certificate requests are not built by this registry yet.
std::unique_ptr<Pkcs10RequestBase> Crypto::pkcs10() const
{
    BOOST_THROW_EXCEPTION(InternalErrorException() << ErrorComment("certificate requests are not available"));
}
