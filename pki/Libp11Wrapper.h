// The token access library as the PKI layer sees it: one constant virtual
// operation per token-library function.  Libp11Implementation forwards each
// call unchanged; tests may substitute a recording subclass.  This header is
// the PKI layer's one way into the token library: it brings the library's
// records (slots, tokens, keys, certificates) with it.
#ifndef PKI_LIBP11_WRAPPER_H
#define PKI_LIBP11_WRAPPER_H

#include <string>

#include <boost/noncopyable.hpp>

#include "libp11.h"

// An abstract facade. Private noncopyable inheritance keeps the facade from being copied, so
// callers pass pointers to it. Every operation is const, so a shared instance can be called
// through a const pointer, as refreshTokenRecord takes it.
class Libp11Wrapper : private boost::noncopyable {
public:
    // Virtual, so that release(), deleting the facade through a Libp11Wrapper pointer, runs the
    // destructor of whichever subclass the object is, such as a test's recording subclass.
    virtual ~Libp11Wrapper() = default;

    // The process-wide facade, made on first use.
    static Libp11Wrapper* instance();
    // Deletes the process-wide facade; the next instance() makes a new one.
    // Only after the device registry is gone.
    static void release();

    // The context calls all take the PKCS11_ctx_st that CTX_new returns, and the caller keeps that
    // pointer until it hands it to CTX_free. CTX_load takes the module path as a C string. In
    // libp11 a loaded module is unloaded with CTX_unload before the context is freed.
    virtual PKCS11_ctx_st* CTX_new() const = 0;
    virtual char* CTX_init_args(PKCS11_ctx_st* ctx, const char* args) const = 0;
    virtual int CTX_load(PKCS11_ctx_st* ctx, const char* path) const = 0;
    virtual int CTX_unload(PKCS11_ctx_st* ctx) const = 0;
    virtual void CTX_free(PKCS11_ctx_st* ctx) const = 0;
    // The slot array and its length come back through the two out parameters. In libp11 the array
    // is given back with release_all_slots, passing the same context and count.
    // enumerate_changed_slots reports through the same two out parameters.
    virtual int enumerate_slots(PKCS11_ctx_st* ctx, PKCS11_slot_st** slots,
                                unsigned int* count) const = 0;
    virtual int enumerate_changed_slots(PKCS11_ctx_st* ctx, PKCS11_slot_st** slots,
                                        unsigned int* count) const = 0;
    virtual void swap_slots(PKCS11_slot_st* a, PKCS11_slot_st* b) const = 0;
    virtual unsigned long get_slotid_from_slot(PKCS11_slot_st* slot) const = 0;
    // release_slot gives back one slot record and release_all_slots a whole enumerated array. In
    // libp11, tokens, keys and certificates reached through released slots are not to be used
    // afterwards.
    virtual void release_slot(PKCS11_ctx_st* ctx, PKCS11_slot_st* slot) const = 0;
    virtual void release_all_slots(PKCS11_ctx_st* ctx, PKCS11_slot_st* slots,
                                   unsigned int count) const = 0;
    // The key array and count come back through out parameters. In libp11 the array is kept inside
    // the token record, so the caller does not free it.
    virtual int enumerate_keys(PKCS11_token_st* token, PKCS11_key_st** keys,
                               unsigned int* count) const = 0;
    // Both PINs are C strings. The call takes the slot, so a session on that slot is what it acts
    // on.
    virtual int change_pin(PKCS11_slot_st* slot, const char* oldPin,
                           const char* newPin) const = 0;
    // As in libp11, so nonzero logs in as the security officer and zero as the normal user. The
    // pin is a C string.
    virtual int login(PKCS11_slot_st* slot, int so, const char* pin) const = 0;
    virtual int logout(PKCS11_slot_st* slot) const = 0;
    // The generation attributes come by const pointer and are not changed through it. The RSA
    // variant, generate_RSA_key, takes the same record plus a bit count.
    virtual int generate_GOST_key(PKCS11_token_st* token,
                                  const PKCS11_keygen_attr_st* attr) const = 0;
    // Fills the first length bytes of buffer, which must hold at least that many.
    virtual int generate_random(PKCS11_slot_st* slot, unsigned char* buffer,
                                unsigned int length) const = 0;
    // The attribute type is a raw number. The get variant takes the length by pointer so that the
    // callee can write a length back into it.
    virtual int set_key_attr_value(PKCS11_key_st* key, unsigned long type, void* value,
                                   unsigned int length) const = 0;
    virtual int get_key_attr_value(PKCS11_key_st* key, unsigned long type, void* buffer,
                                   unsigned int* length) const = 0;
    // The id is length bytes, not a C string. The result is a key record pointer, which the key
    // operations below take.
    virtual PKCS11_key_st* find_key_by_id(PKCS11_token_st* token, unsigned char* id,
                                          int length) const = 0;
    virtual int refresh_caches(PKCS11_token_st* token) const = 0;
    // Both return OpenSSL EVP_PKEY objects. In libp11 the caller owns each one and frees it with
    // EVP_PKEY_free.
    virtual EVP_PKEY* get_private_key(PKCS11_key_st* key) const = 0;
    virtual EVP_PKEY* get_public_key(PKCS11_key_st* key) const = 0;
    virtual int open_session(PKCS11_slot_st* slot) const = 0;
    virtual int check_session(PKCS11_slot_st* slot) const = 0;
    virtual int renew_session(PKCS11_slot_st* slot) const = 0;
    virtual int delete_key(PKCS11_key_st* key) const = 0;
    // Unlike delete_key, this needs no key record, only the token and the id bytes with their
    // length.
    virtual int delete_key_by_id(PKCS11_token_st* token, const unsigned char* id,
                                 int length) const = 0;
    // The certificate record made for the stored X509 is written through out. The label is a char
    // pointer and the id comes with its idLength.
    virtual int store_certificate(PKCS11_token_st* token, X509* x509, char* label,
                                  unsigned char* id, unsigned int idLength,
                                  unsigned long category, PKCS11_cert_st** out) const = 0;
    // Same shape as enumerate_keys: the certificate array and its count come back through the two
    // out parameters.
    virtual int enumerate_certs(PKCS11_token_st* token, PKCS11_cert_st** certs,
                                unsigned int* count) const = 0;
    // Both the id and the subject are byte ranges given with int lengths. find_cert_by_digest
    // below matches on a digest range instead.
    virtual PKCS11_cert_st* find_cert_by_id_and_subject(PKCS11_token_st* token,
                                                        unsigned char* id, int idLength,
                                                        unsigned char* subject,
                                                        int subjectLength) const = 0;
    virtual PKCS11_cert_st* find_cert_by_digest(PKCS11_token_st* token, unsigned char* digest,
                                                int length) const = 0;
    virtual int count_earlier_copies(PKCS11_cert_st* cert) const = 0;
    virtual int delete_cert(PKCS11_cert_st* cert) const = 0;
    // The key here is a plain handle number: the handles that find_secret_key_by_label writes, or
    // the one generate_gost_symmetric_key writes, are what these two take. outLength is a pointer,
    // so the callee can write back how much it produced.
    virtual int symmetric_encrypt(PKCS11_token_st* token, unsigned long key,
                                  unsigned char* in, unsigned long inLength,
                                  unsigned char* out, unsigned long* outLength,
                                  unsigned char* iv, unsigned long ivLength) const = 0;
    virtual int symmetric_decrypt(PKCS11_token_st* token, unsigned long key,
                                  unsigned char* in, unsigned long inLength,
                                  unsigned char* out, unsigned long* outLength,
                                  unsigned char* iv, unsigned long ivLength) const = 0;
    // The label comes with an explicit length. handles is filled up to max entries, and the number
    // found is written through count.
    virtual int find_secret_key_by_label(PKCS11_token_st* token, char* label,
                                         unsigned int labelLength, unsigned long* handles,
                                         unsigned long* count,
                                         unsigned long max) const = 0;
    // The new key's handle is written through handle, ready for symmetric_encrypt and
    // symmetric_decrypt.
    virtual int generate_gost_symmetric_key(PKCS11_token_st* token, char* label,
                                            unsigned int labelLength,
                                            unsigned long* handle) const = 0;
    // Neither call takes a token or slot; the const key record alone names where the operation
    // runs. The signature and output lengths come by pointer so that the callee can report them.
    virtual int sign_GOST3410(const unsigned char* hash, unsigned int hashLength,
                              unsigned char* signature, unsigned int* signatureLength,
                              const PKCS11_key_st* key, unsigned long hashType) const = 0;
    virtual int VKO_GOST3410(const unsigned char* pub, unsigned int pubLength,
                             const unsigned char* ukm, unsigned int ukmLength,
                             unsigned char* out, unsigned int* outLength,
                             const PKCS11_key_st* key, unsigned long keyAlgorithm) const = 0;
    // The three digest calls take only the token and no digest context of their own. So a digest
    // runs on the token as digest_init, any number of digest_update calls, then digest_final,
    // which writes the result and its length through out and length.
    virtual int digest_init(PKCS11_token_st* token, unsigned long hashType,
                            int software) const = 0;
    virtual int digest_update(PKCS11_token_st* token, unsigned char* data,
                              unsigned int length) const = 0;
    virtual int digest_final(PKCS11_token_st* token, unsigned char* out,
                             unsigned long* length) const = 0;
    // out has room for capacity bytes, and the callee writes no more than that through it.
    virtual int get_GOST_public_key_value(PKCS11_key_st* key, unsigned char* out,
                                          unsigned int capacity) const = 0;
    // The admin PIN, user PIN and label are each given with an explicit length rather than relied
    // on as C strings.
    virtual int format_token(PKCS11_slot_st* slot, const char* adminPin,
                             unsigned int adminPinLength, const char* userPin,
                             unsigned int userPinLength, const char* label,
                             unsigned int labelLength) const = 0;
    // length comes by pointer, so the callee can write a size back alongside the bytes put in
    // buffer.
    virtual int get_journal(PKCS11_slot_st* slot, unsigned char* buffer,
                            unsigned long* length) const = 0;
    virtual int change_pin2(PKCS11_slot_st* slot) const = 0;
    virtual int generate_RSA_key(PKCS11_token_st* token, unsigned int bits,
                                 const PKCS11_keygen_attr_st* attr) const = 0;
    // The arguments follow the order of OpenSSL's RSA_private_encrypt: input length, input,
    // output, RSA key, padding.
    virtual int private_encrypt(int length, const unsigned char* in, unsigned char* out,
                                RSA* rsa, int padding) const = 0;
    virtual int get_key_size(PKCS11_key_st* key) const = 0;
    // Fills the caller's PKCS11_token_info_st for the token in this slot.
    // get_token_supported_mechanisms below likewise fills a caller-supplied record.
    virtual int get_token_info(PKCS11_slot_st* slot, PKCS11_token_info_st* info) const = 0;
    virtual int refresh_token(PKCS11_slot_st* slot) const = 0;
    virtual zv_ge_session_data* get_zv_ge_session_data(PKCS11_slot_st* slot) const = 0;
    virtual int get_token_supported_mechanisms(
        PKCS11_slot_st* slot, PKCS11_token_supported_mechanisms_st* mechanisms) const = 0;
    virtual int unblock_user_pin(PKCS11_slot_st* slot) const = 0;
    // Unlike login and change_pin, this takes the token rather than the slot.
    virtual int init_pin(PKCS11_token_st* token, const char* pin) const = 0;
};

// Each operation is one call of the token-library function of the same name.
class Libp11Implementation : public Libp11Wrapper {
public:
    // Each override keeps the base's exact parameters, so that callers holding a Libp11Wrapper
    // pointer cannot tell this forwarding class from a test subclass.
    PKCS11_ctx_st* CTX_new() const override;
    char* CTX_init_args(PKCS11_ctx_st* ctx, const char* args) const override;
    int CTX_load(PKCS11_ctx_st* ctx, const char* path) const override;
    int CTX_unload(PKCS11_ctx_st* ctx) const override;
    void CTX_free(PKCS11_ctx_st* ctx) const override;
    int enumerate_slots(PKCS11_ctx_st* ctx, PKCS11_slot_st** slots,
                        unsigned int* count) const override;
    int enumerate_changed_slots(PKCS11_ctx_st* ctx, PKCS11_slot_st** slots,
                                unsigned int* count) const override;
    void swap_slots(PKCS11_slot_st* a, PKCS11_slot_st* b) const override;
    unsigned long get_slotid_from_slot(PKCS11_slot_st* slot) const override;
    void release_slot(PKCS11_ctx_st* ctx, PKCS11_slot_st* slot) const override;
    void release_all_slots(PKCS11_ctx_st* ctx, PKCS11_slot_st* slots,
                           unsigned int count) const override;
    int enumerate_keys(PKCS11_token_st* token, PKCS11_key_st** keys,
                       unsigned int* count) const override;
    int change_pin(PKCS11_slot_st* slot, const char* oldPin,
                   const char* newPin) const override;
    int login(PKCS11_slot_st* slot, int so, const char* pin) const override;
    int logout(PKCS11_slot_st* slot) const override;
    int generate_GOST_key(PKCS11_token_st* token,
                          const PKCS11_keygen_attr_st* attr) const override;
    int generate_random(PKCS11_slot_st* slot, unsigned char* buffer,
                        unsigned int length) const override;
    int set_key_attr_value(PKCS11_key_st* key, unsigned long type, void* value,
                           unsigned int length) const override;
    int get_key_attr_value(PKCS11_key_st* key, unsigned long type, void* buffer,
                           unsigned int* length) const override;
    PKCS11_key_st* find_key_by_id(PKCS11_token_st* token, unsigned char* id,
                                  int length) const override;
    int refresh_caches(PKCS11_token_st* token) const override;
    EVP_PKEY* get_private_key(PKCS11_key_st* key) const override;
    EVP_PKEY* get_public_key(PKCS11_key_st* key) const override;
    int open_session(PKCS11_slot_st* slot) const override;
    int check_session(PKCS11_slot_st* slot) const override;
    int renew_session(PKCS11_slot_st* slot) const override;
    int delete_key(PKCS11_key_st* key) const override;
    int delete_key_by_id(PKCS11_token_st* token, const unsigned char* id,
                         int length) const override;
    int store_certificate(PKCS11_token_st* token, X509* x509, char* label, unsigned char* id,
                          unsigned int idLength, unsigned long category,
                          PKCS11_cert_st** out) const override;
    int enumerate_certs(PKCS11_token_st* token, PKCS11_cert_st** certs,
                        unsigned int* count) const override;
    PKCS11_cert_st* find_cert_by_id_and_subject(PKCS11_token_st* token, unsigned char* id,
                                                int idLength, unsigned char* subject,
                                                int subjectLength) const override;
    PKCS11_cert_st* find_cert_by_digest(PKCS11_token_st* token, unsigned char* digest,
                                        int length) const override;
    int count_earlier_copies(PKCS11_cert_st* cert) const override;
    int delete_cert(PKCS11_cert_st* cert) const override;
    int symmetric_encrypt(PKCS11_token_st* token, unsigned long key, unsigned char* in,
                          unsigned long inLength, unsigned char* out,
                          unsigned long* outLength, unsigned char* iv,
                          unsigned long ivLength) const override;
    int symmetric_decrypt(PKCS11_token_st* token, unsigned long key, unsigned char* in,
                          unsigned long inLength, unsigned char* out,
                          unsigned long* outLength, unsigned char* iv,
                          unsigned long ivLength) const override;
    int find_secret_key_by_label(PKCS11_token_st* token, char* label,
                                 unsigned int labelLength, unsigned long* handles,
                                 unsigned long* count, unsigned long max) const override;
    int generate_gost_symmetric_key(PKCS11_token_st* token, char* label,
                                    unsigned int labelLength,
                                    unsigned long* handle) const override;
    int sign_GOST3410(const unsigned char* hash, unsigned int hashLength,
                      unsigned char* signature, unsigned int* signatureLength,
                      const PKCS11_key_st* key, unsigned long hashType) const override;
    int VKO_GOST3410(const unsigned char* pub, unsigned int pubLength,
                     const unsigned char* ukm, unsigned int ukmLength, unsigned char* out,
                     unsigned int* outLength, const PKCS11_key_st* key,
                     unsigned long keyAlgorithm) const override;
    int digest_init(PKCS11_token_st* token, unsigned long hashType,
                    int software) const override;
    int digest_update(PKCS11_token_st* token, unsigned char* data,
                      unsigned int length) const override;
    int digest_final(PKCS11_token_st* token, unsigned char* out,
                     unsigned long* length) const override;
    int get_GOST_public_key_value(PKCS11_key_st* key, unsigned char* out,
                                  unsigned int capacity) const override;
    int format_token(PKCS11_slot_st* slot, const char* adminPin, unsigned int adminPinLength,
                     const char* userPin, unsigned int userPinLength, const char* label,
                     unsigned int labelLength) const override;
    int get_journal(PKCS11_slot_st* slot, unsigned char* buffer,
                    unsigned long* length) const override;
    int change_pin2(PKCS11_slot_st* slot) const override;
    int generate_RSA_key(PKCS11_token_st* token, unsigned int bits,
                         const PKCS11_keygen_attr_st* attr) const override;
    int private_encrypt(int length, const unsigned char* in, unsigned char* out, RSA* rsa,
                        int padding) const override;
    int get_key_size(PKCS11_key_st* key) const override;
    int get_token_info(PKCS11_slot_st* slot, PKCS11_token_info_st* info) const override;
    int refresh_token(PKCS11_slot_st* slot) const override;
    zv_ge_session_data* get_zv_ge_session_data(PKCS11_slot_st* slot) const override;
    int get_token_supported_mechanisms(
        PKCS11_slot_st* slot, PKCS11_token_supported_mechanisms_st* mechanisms) const override;
    int unblock_user_pin(PKCS11_slot_st* slot) const override;
    int init_pin(PKCS11_token_st* token, const char* pin) const override;
};

// Reads the token's label and flags into its record again (refresh_token):
// other applications change them.  False, with nothing left on the error
// queue and the record as it was, when the token cannot say.
bool refreshTokenRecord(const Libp11Wrapper* libp11, PKCS11_slot_st* slot);

// The serial number of the slot's token (the PIN cache's key); empty when
// the slot holds no token or the token has none.
std::string tokenSerial(const PKCS11_slot_st* slot);

#endif
