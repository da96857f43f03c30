// The facade's one implementation: every operation is exactly one call of the
// token-library function of the same name, its result returned unchanged.
#include "pki/Libp11Wrapper.h"

#include <openssl/err.h>

namespace {
// This is the one object that instance() hands out. It is null until the first call, and null
// again after release().
Libp11Wrapper* libp11 = nullptr;
}

// Creates the implementation on the first call and returns that same pointer on every later call,
// so all callers share one object until release().
Libp11Wrapper* Libp11Wrapper::instance()
{
    if (libp11 == nullptr)
        libp11 = new Libp11Implementation;
    return libp11;
}

// Deletes the object and resets the pointer, so a later instance() builds a new one. A pointer
// taken before this call must no longer be used. A second release() in a row does nothing, because
// deleting null is a no-op.
void Libp11Wrapper::release()
{
    delete libp11;
    libp11 = nullptr;
}

// The context returned here is the one the other CTX_ calls and the slot calls take. This object
// keeps no copy of it. It goes back to the library through CTX_free.
PKCS11_ctx_st* Libp11Implementation::CTX_new() const { return PKCS11_CTX_new(); }

// Both the context and args reach the library as given, null included. The returned char pointer
// comes back unread.
char* Libp11Implementation::CTX_init_args(PKCS11_ctx_st* ctx, const char* args) const
{
    return PKCS11_CTX_init_args(ctx, args);
}

// path reaches the library as a C string, and the int result is not checked here.
int Libp11Implementation::CTX_load(PKCS11_ctx_st* ctx, const char* path) const
{
    return PKCS11_CTX_load(ctx, path);
}

// Unloading and freeing are separate calls on the same context, and each is passed on as it is.
int Libp11Implementation::CTX_unload(PKCS11_ctx_st* ctx) const { return PKCS11_CTX_unload(ctx); }

void Libp11Implementation::CTX_free(PKCS11_ctx_st* ctx) const { PKCS11_CTX_free(ctx); }

// slots and count are out-parameters that the library writes. release_all_slots later takes that
// array and its count, together with the same context.
int Libp11Implementation::enumerate_slots(PKCS11_ctx_st* ctx, PKCS11_slot_st** slots,
                                          unsigned int* count) const
{
    return PKCS11_enumerate_slots(ctx, slots, count);
}

// Takes the same out-parameters as enumerate_slots, which the library writes in the same way.
int Libp11Implementation::enumerate_changed_slots(PKCS11_ctx_st* ctx, PKCS11_slot_st** slots,
                                                  unsigned int* count) const
{
    return PKCS11_enumerate_changed_slots(ctx, slots, count);
}

// Both slot records reach the library untouched, and nothing is returned.
void Libp11Implementation::swap_slots(PKCS11_slot_st* a, PKCS11_slot_st* b) const
{
    PKCS11_swap_slots(a, b);
}

// Gives the unsigned long identifier that the library reports for this slot record.
unsigned long Libp11Implementation::get_slotid_from_slot(PKCS11_slot_st* slot) const
{
    return PKCS11_get_slotid_from_slot(slot);
}

void Libp11Implementation::release_slot(PKCS11_ctx_st* ctx, PKCS11_slot_st* slot) const
{
    PKCS11_release_slot(ctx, slot);
}

// count is passed by value here, unlike enumerate_slots, which writes it through a pointer.
void Libp11Implementation::release_all_slots(PKCS11_ctx_st* ctx, PKCS11_slot_st* slots,
                                             unsigned int count) const
{
    PKCS11_release_all_slots(ctx, slots, count);
}

// keys and count are written by the library for the given token.
int Libp11Implementation::enumerate_keys(PKCS11_token_st* token, PKCS11_key_st** keys,
                                         unsigned int* count) const
{
    return PKCS11_enumerate_keys(token, keys, count);
}

int Libp11Implementation::change_pin(PKCS11_slot_st* slot, const char* oldPin,
                                     const char* newPin) const
{
    return PKCS11_change_pin(slot, oldPin, newPin);
}

// so reaches the library as an int, unread here, together with the PIN string.
int Libp11Implementation::login(PKCS11_slot_st* slot, int so, const char* pin) const
{
    return PKCS11_login(slot, so, pin);
}

int Libp11Implementation::logout(PKCS11_slot_st* slot) const { return PKCS11_logout(slot); }

int Libp11Implementation::generate_GOST_key(PKCS11_token_st* token,
                                            const PKCS11_keygen_attr_st* attr) const
{
    return PKCS11_generate_GOST_key(token, attr);
}

// The caller's buffer and its length reach the library unchanged, and no copy is made here.
int Libp11Implementation::generate_random(PKCS11_slot_st* slot, unsigned char* buffer,
                                          unsigned int length) const
{
    return PKCS11_generate_random(slot, buffer, length);
}

// set takes the value's length by value. get, below, takes a pointer to the length, which lets the
// library rewrite it.
int Libp11Implementation::set_key_attr_value(PKCS11_key_st* key, unsigned long type,
                                             void* value, unsigned int length) const
{
    return PKCS11_set_key_attr_value(key, type, value, length);
}

int Libp11Implementation::get_key_attr_value(PKCS11_key_st* key, unsigned long type,
                                             void* buffer, unsigned int* length) const
{
    return PKCS11_get_key_attr_value(key, type, buffer, length);
}

// id is a non-const byte pointer with an int length. delete_key_by_id takes its id as const
// instead.
PKCS11_key_st* Libp11Implementation::find_key_by_id(PKCS11_token_st* token, unsigned char* id,
                                                    int length) const
{
    return PKCS11_find_key_by_id(token, id, length);
}

int Libp11Implementation::refresh_caches(PKCS11_token_st* token) const
{
    return PKCS11_refresh_caches(token);
}

// Both key getters return OpenSSL EVP_PKEY pointers straight from the library, and nothing here
// frees them.
EVP_PKEY* Libp11Implementation::get_private_key(PKCS11_key_st* key) const
{
    return PKCS11_get_private_key(key);
}

EVP_PKEY* Libp11Implementation::get_public_key(PKCS11_key_st* key) const
{
    return PKCS11_get_public_key(key);
}

// open, check and renew each take only the slot, so whatever session they act on is kept by the
// library with that slot.
int Libp11Implementation::open_session(PKCS11_slot_st* slot) const
{
    return PKCS11_open_session(slot);
}

int Libp11Implementation::check_session(PKCS11_slot_st* slot) const
{
    return PKCS11_check_session(slot);
}

int Libp11Implementation::renew_session(PKCS11_slot_st* slot) const
{
    return PKCS11_renew_session(slot);
}

int Libp11Implementation::delete_key(PKCS11_key_st* key) const { return PKCS11_delete_key(key); }

int Libp11Implementation::delete_key_by_id(PKCS11_token_st* token, const unsigned char* id,
                                           int length) const
{
    return PKCS11_delete_key_by_id(token, id, length);
}

// label and id are passed as non-const pointers, and idLength and category go by value. out is
// where the library can place the stored certificate record.
int Libp11Implementation::store_certificate(PKCS11_token_st* token, X509* x509, char* label,
                                            unsigned char* id, unsigned int idLength,
                                            unsigned long category, PKCS11_cert_st** out) const
{
    return PKCS11_store_certificate(token, x509, label, id, idLength, category, out);
}

int Libp11Implementation::enumerate_certs(PKCS11_token_st* token, PKCS11_cert_st** certs,
                                          unsigned int* count) const
{
    return PKCS11_enumerate_certs(token, certs, count);
}

PKCS11_cert_st* Libp11Implementation::find_cert_by_id_and_subject(
    PKCS11_token_st* token, unsigned char* id, int idLength, unsigned char* subject,
    int subjectLength) const
{
    // The facade takes the subject as unsigned bytes while the library's parameter is a char
    // pointer, so only the pointer type changes. The bytes and subjectLength pass through as they
    // are.
    return PKCS11_find_cert_by_id_and_subject(token, id, idLength,
                                              reinterpret_cast<const char*>(subject),
                                              subjectLength);
}

// digest is given with an int length, like the ids of the key lookups.
PKCS11_cert_st* Libp11Implementation::find_cert_by_digest(PKCS11_token_st* token,
                                                          unsigned char* digest,
                                                          int length) const
{
    return PKCS11_find_cert_by_digest(token, digest, length);
}

int Libp11Implementation::count_earlier_copies(PKCS11_cert_st* cert) const
{
    return PKCS11_count_earlier_copies(cert);
}

int Libp11Implementation::delete_cert(PKCS11_cert_st* cert) const
{
    return PKCS11_delete_cert(cert);
}

// key is an unsigned long, the same type as the handles that find_secret_key_by_label and
// generate_gost_symmetric_key write. outLength is a pointer that the library can update.
// symmetric_decrypt below has exactly the same shape.
int Libp11Implementation::symmetric_encrypt(PKCS11_token_st* token, unsigned long key,
                                            unsigned char* in, unsigned long inLength,
                                            unsigned char* out, unsigned long* outLength,
                                            unsigned char* iv, unsigned long ivLength) const
{
    return PKCS11_symmetric_encrypt(token, key, in, inLength, out, outLength, iv, ivLength);
}

int Libp11Implementation::symmetric_decrypt(PKCS11_token_st* token, unsigned long key,
                                            unsigned char* in, unsigned long inLength,
                                            unsigned char* out, unsigned long* outLength,
                                            unsigned char* iv, unsigned long ivLength) const
{
    return PKCS11_symmetric_decrypt(token, key, in, inLength, out, outLength, iv, ivLength);
}

// handles points to room for max entries, and count is written through its pointer.
int Libp11Implementation::find_secret_key_by_label(PKCS11_token_st* token, char* label,
                                                   unsigned int labelLength,
                                                   unsigned long* handles,
                                                   unsigned long* count,
                                                   unsigned long max) const
{
    return PKCS11_find_secret_key_by_label(token, label, labelLength, handles, count, max);
}

int Libp11Implementation::generate_gost_symmetric_key(PKCS11_token_st* token, char* label,
                                                      unsigned int labelLength,
                                                      unsigned long* handle) const
{
    return PKCS11_generate_gost_symmetric_key(token, label, labelLength, handle);
}

// hashType reaches the library as an unsigned long and is not read here. signatureLength is a
// pointer.
int Libp11Implementation::sign_GOST3410(const unsigned char* hash, unsigned int hashLength,
                                        unsigned char* signature,
                                        unsigned int* signatureLength,
                                        const PKCS11_key_st* key,
                                        unsigned long hashType) const
{
    return PKCS11_sign_GOST3410(hash, hashLength, signature, signatureLength, key, hashType);
}

// pub, ukm and out each carry their own length, and only outLength is passed by pointer.
int Libp11Implementation::VKO_GOST3410(const unsigned char* pub, unsigned int pubLength,
                                       const unsigned char* ukm, unsigned int ukmLength,
                                       unsigned char* out, unsigned int* outLength,
                                       const PKCS11_key_st* key,
                                       unsigned long keyAlgorithm) const
{
    return PKCS11_VKO_GOST3410(pub, pubLength, ukm, ukmLength, out, outLength, key,
                               keyAlgorithm);
}

// None of init, update or final takes a digest context, only the token. Any state between these
// calls therefore lives with that token on the library side. software is an int passed on as it
// is.
int Libp11Implementation::digest_init(PKCS11_token_st* token, unsigned long hashType,
                                      int software) const
{
    return PKCS11_digest_init(token, hashType, software);
}

int Libp11Implementation::digest_update(PKCS11_token_st* token, unsigned char* data,
                                        unsigned int length) const
{
    return PKCS11_digest_update(token, data, length);
}

int Libp11Implementation::digest_final(PKCS11_token_st* token, unsigned char* out,
                                       unsigned long* length) const
{
    return PKCS11_digest_final(token, out, length);
}

// capacity is the room in out and is passed by value, so no length comes back through it.
int Libp11Implementation::get_GOST_public_key_value(PKCS11_key_st* key, unsigned char* out,
                                                    unsigned int capacity) const
{
    return PKCS11_get_GOST_public_key_value(key, out, capacity);
}

// Both PINs and the label are each passed with an explicit length alongside the pointer.
int Libp11Implementation::format_token(PKCS11_slot_st* slot, const char* adminPin,
                                       unsigned int adminPinLength, const char* userPin,
                                       unsigned int userPinLength, const char* label,
                                       unsigned int labelLength) const
{
    return PKCS11_format_token(slot, adminPin, adminPinLength, userPin, userPinLength, label,
                               labelLength);
}

// length is passed by pointer alongside buffer.
int Libp11Implementation::get_journal(PKCS11_slot_st* slot, unsigned char* buffer,
                                      unsigned long* length) const
{
    return PKCS11_get_journal(slot, buffer, length);
}

int Libp11Implementation::change_pin2(PKCS11_slot_st* slot) const
{
    return PKCS11_change_pin2(slot);
}

int Libp11Implementation::generate_RSA_key(PKCS11_token_st* token, unsigned int bits,
                                           const PKCS11_keygen_attr_st* attr) const
{
    return PKCS11_generate_RSA_key(token, bits, attr);
}

// This call takes an OpenSSL RSA object rather than a token key. Its arguments keep the library's
// order: length first, padding last.
int Libp11Implementation::private_encrypt(int length, const unsigned char* in,
                                          unsigned char* out, RSA* rsa, int padding) const
{
    return PKCS11_private_encrypt(length, in, out, rsa, padding);
}

int Libp11Implementation::get_key_size(PKCS11_key_st* key) const
{
    return PKCS11_get_key_size(key);
}

int Libp11Implementation::get_token_info(PKCS11_slot_st* slot,
                                         PKCS11_token_info_st* info) const
{
    return PKCS11_get_token_info(slot, info);
}

int Libp11Implementation::refresh_token(PKCS11_slot_st* slot) const
{
    return PKCS11_refresh_token(slot);
}

// The library's pointer is returned as it is, and this object neither keeps nor frees it.
zv_ge_session_data* Libp11Implementation::get_zv_ge_session_data(PKCS11_slot_st* slot) const
{
    return PKCS11_get_zv_ge_session_data(slot);
}

int Libp11Implementation::get_token_supported_mechanisms(
    PKCS11_slot_st* slot, PKCS11_token_supported_mechanisms_st* mechanisms) const
{
    return PKCS11_get_token_supported_mechanisms(slot, mechanisms);
}

int Libp11Implementation::unblock_user_pin(PKCS11_slot_st* slot) const
{
    return PKCS11_unblock_user_pin(slot);
}

int Libp11Implementation::init_pin(PKCS11_token_st* token, const char* pin) const
{
    return PKCS11_init_pin(token, pin);
}

// Refreshes the slot's token record through the facade and reports whether that worked. Only a
// result of -1 counts as failure. For example, 0, or any other value, gives true.
bool refreshTokenRecord(const Libp11Wrapper* libp11, PKCS11_slot_st* slot)
{
    // The mark bounds the errors that the refresh may push onto OpenSSL's error queue.
    ERR_set_mark();
    if (libp11->refresh_token(slot) == -1) {
        // Drops every error queued since the mark, so a failed refresh leaves the queue as it was
        // before the call.
        ERR_pop_to_mark();
        return false;
    }
    // On success only the mark is removed, and any errors queued during the refresh stay in the
    // queue.
    ERR_clear_last_mark();
    return true;
}

// Copies the token's serial into a new string. A slot with no token, or a token with no serial,
// gives an empty string, which cannot be told apart from an empty serial. slot itself is read at
// once, so it must not be null.
std::string tokenSerial(const PKCS11_slot_st* slot)
{
    if (slot->token == nullptr || slot->token->serialNumber == nullptr)
        return std::string();
    return slot->token->serialNumber;
}
