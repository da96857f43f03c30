// What the fuzz targets above the engine share: a device registry over the
// software token with one key pair of every kind and its certificate on the
// token, the reading of a fuzz input into fields, and the rule that tells an
// answer from a fault.
//
// The token lives in a temporary folder made once per process (removed at
// exit); its keys and certificates are fixed (fuzz/data/), so an input does
// the same in every run and seeds made for those keys stay valid.
#ifndef ZV_PKI_FUZZ_H
#define ZV_PKI_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pki/Crypto.h"
#include "pki/OpensslPtr.h"
#include "pki/PalisorCore.h"
#include "pki/tests/OwnLocks.h"

namespace pkifuzz {

typedef std::vector<unsigned char> Bytes;

// The kinds of key the token holds, one pair each.
enum Kind { GOST2001, GOST2012_256, GOST2012_512, RSA, KINDS };

struct TokenObject {
    const char* name;         // "gost2001", ... as in fuzz/data/token-<name>.*
    std::string keyId;        // colon hex
    std::string handle;       // the certificate's handle
    std::string certificate;  // PEM
};

constexpr const char* kUserPin = "12345678";

class Token {
public:
    // The token, set up on first use; aborts when that fails, since every
    // input would then test nothing.
    static Token& instance();

    Crypto& registry() { return *m_registry; }
    // A core logged in to the device, as a page's instance after login.
    PalisorCore& core() { return *m_core; }
    unsigned long device() const { return m_device; }
    const TokenObject& object(Kind kind) const { return m_objects[kind]; }
    const TokenObject& object(unsigned selector) const { return m_objects[selector % KINDS]; }
    // The same private key in software, for checking what the token gives.
    EVP_PKEY* softwareKey(Kind kind) const { return m_softwareKeys[kind].get(); }

private:
    Token();
    void putKey(Kind kind);

    std::string m_dir;
    std::unique_ptr<pkitest::OwnLocks> m_locks;
    std::unique_ptr<Crypto> m_registry;
    std::unique_ptr<PalisorCore> m_core;
    unsigned long m_device = 0;
    TokenObject m_objects[KINDS];
    Openssl::EvpPkeyPtr m_softwareKeys[KINDS];
};

// A file of fuzz/data/ or of the PKI layer's test data.
std::string fixture(const std::string& name);
std::string pkiTestData(const std::string& name);

// Fields of a fuzz input: single bytes first, then texts separated by the
// line "%%" ("\n%%\n"); a missing byte reads as 0, a missing field as "".
class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    uint8_t byte();
    std::string field();
    std::string rest();
    bool done() const { return m_pos >= m_size; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

extern const char kSeparator[];  // "\n%%\n"

// How a field becomes the text a page hands over: as it stands, or its bytes
// taken as DER and written as Base64 in lines of 64, as Base64 on one line,
// or in PEM armour with the label given.
enum TextForm { AS_TEXT, BASE64_LINES, BASE64_ONE_LINE, PEM };
std::string pageText(const std::string& field, unsigned form, const char* label);
std::string base64(const std::string& bytes, bool lines);

// Runs a call and tells whether it succeeded.  A failure of the system's
// own exception family is an answer (as is a date outside the date library's
// range, which pages receive as a generic error); any other exception would
// reach a page as a foreign error: it is reported and the target aborts.
bool attempt(const std::function<void()>& call);
// The same judgement of an exception caught elsewhere: returns for an
// answer, aborts for a fault.
void judge(const std::exception_ptr& error);
// The code of the family exception that call throws, 0 when it succeeds.
int codeOf(const std::function<void()>& call);

// Aborts with the message when the condition does not hold.
void require(bool condition, const char* what);

}  // namespace pkifuzz

#endif  // ZV_PKI_FUZZ_H
