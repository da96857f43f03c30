// The registry's certificate-request factory.
#include "pki/Crypto.h"

#include "pki/Pkcs10Request.h"

std::unique_ptr<Pkcs10RequestBase> Crypto::pkcs10() const
{
    return std::make_unique<Pkcs10Request>(this);
}
