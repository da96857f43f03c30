#include "pki/PrivateKey.h"

#include <cstring>

#include <openssl/err.h>

#include "pki/CryptoBase.h"
#include "pki/Exception.h"
#include "pki/Hex.h"
#include "pki/Libp11Wrapper.h"
#include "pki/Secret.h"

PrivateKey::PrivateKey(const CryptoBase* registry, PKCS11_key_st* key)
    : m_registry(registry), m_key(key)
{
    if (key == nullptr)
        BOOST_THROW_EXCEPTION(BadParamsException("no key record"));
    if (key->id != nullptr && key->idLen != 0)
        m_id.assign(key->id, key->id + key->idLen);
}

std::string PrivateKey::getLabel()
{
    // Read from the token, not the record: another process may have given
    // the key a new label since the token library read it.  As when the
    // record is read, a label that is not shorter than 256 bytes counts as
    // none, and so does one the key does not have or keeps secret; any
    // other failure (the key gone, the session closed) fails the call.
    char text[256] = {};
    unsigned int length = sizeof(text);
    ERR_set_mark();
    if (m_registry->libp11()->get_key_attr_value(m_key, CKA_LABEL, text, &length) != 0) {
        const unsigned long error = ERR_peek_last_error();
        if (!tokenAnswered(error, CKR_ATTRIBUTE_TYPE_INVALID) && !tokenAnswered(error, CKR_ATTRIBUTE_SENSITIVE)
            && !tokenAnswered(error, CKR_BUFFER_TOO_SMALL)) {
            ERR_clear_last_mark();
            BOOST_THROW_EXCEPTION(OpensslException());
        }
        ERR_pop_to_mark();
        return std::string();
    }
    ERR_clear_last_mark();
    if (length >= sizeof(text))
        return std::string();
    return std::string(text, strnlen(text, length));
}

std::string PrivateKey::getId() const { return toHex(m_id.cbegin(), m_id.cend()); }

void PrivateKey::setLabel(const std::string& label)
{
    // A label is read back up to its first NUL byte.
    requireCText(label);
    // The terminating zero is part of the stored value.
    std::vector<char> value(label.c_str(), label.c_str() + label.size() + 1);
    if (m_registry->libp11()->set_key_attr_value(m_key, CKA_LABEL, value.data(),
                                                 static_cast<unsigned int>(value.size()))
        == -1)
        BOOST_THROW_EXCEPTION(OpensslException());
}

EVP_PKEY* PrivateKey::getEvpPkey()
{
    EVP_PKEY* key = m_registry->libp11()->get_private_key(m_key);
    if (key == nullptr)
        BOOST_THROW_EXCEPTION(OpensslException());
    return key;
}

PKCS11_key_st* PrivateKey::pkcs11Key() const { return m_key; }

bool PrivateKey::needVisualization() const
{
    unsigned char flag = 0;
    unsigned int length = sizeof(flag);
    if (m_registry->libp11()->get_key_attr_value(m_key, kNeedConfirmAttribute, &flag, &length)
        == -1)
        BOOST_THROW_EXCEPTION(OpensslException());
    return flag != 0;
}
