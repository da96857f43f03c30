/*
 * Sets up the shared software token and the helpers that the fuzz targets use to read inputs and
 * judge results. Token::instance builds one Token per process. It makes a temporary folder with a
 * plug-in link to the token module and environment variables for the module's config and state. It
 * then logs a registry and core in, writes one key pair per kind through the module's PKCS#11
 * interface, logs out and in again, and imports each kind's certificate. Input walks the fuzz
 * bytes with one cursor, pageText turns a field into page text, and attempt, codeOf and judge sort
 * exceptions into answers and faults.
 */
#include "pki_fuzz.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

#include <boost/date_time/gregorian/greg_day.hpp>
#include <boost/date_time/gregorian/greg_month.hpp>
#include <boost/date_time/gregorian/greg_year.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "pki/Exception.h"
#include "pki/Hex.h"
#include "pki/Libp11Wrapper.h"
#include "pki/OpensslPtr.h"
#include "pki/PinCache.h"
#include "zv_pkcs11.h"

namespace pkifuzz {

// Input::field skips the whole separator, with its length taken by strlen, so no returned field
// ever contains it.
const char kSeparator[] = "\n%%\n";

namespace {

// Indexed by Kind; each name picks the fixture files token-<name>.key and token-<name>.crt and
// labels error messages.
const char* const kKindNames[KINDS] = {"gost2001", "gost2012-256", "gost2012-512", "rsa"};

// DER of the GOST R 34.11 parameter sets a GOST R 34.10 key names.
const unsigned char kHash94[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
// kHash256 and kHash512 have the same length, which lets putKey use sizeof kHash256 for both 2012
// kinds.
const unsigned char kHash256[] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
const unsigned char kHash512[] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};

// Reads the whole file as bytes; a file that cannot be opened throws, which Token::instance
// reports before aborting.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Global because the atexit handler takes no arguments; Token's constructor sets it once the
// folder exists.
std::string* gFolder = nullptr;

void removeFolder()
{
    // The error_code overload keeps remove_all from throwing while the process exits.
    std::error_code ignored;
    if (gFolder != nullptr)
        std::filesystem::remove_all(*gFolder, ignored);
}

// A fixed key id per kind: 20 bytes, as the token's own ids.
Bytes keyIdOf(Kind kind)
{
    // Byte i is 0xF0 + kind + 0x11·i, cut to 8 bits: for kind 1 this gives 0xF1, 0x02, 0x13, and
    // so on. The constructor later compares the hex of this id with the key id found for each
    // certificate.
    Bytes id(20);
    for (size_t i = 0; i < id.size(); i++)
        id[i] = static_cast<unsigned char>(0xF0 + kind + 0x11 * i);
    return id;
}

Bytes bigEndian(const BIGNUM* n)
{
    // BN_num_bytes gives the minimal length, so there is no leading zero byte, and a zero number
    // gives empty Bytes.
    Bytes out(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    return out;
}

// GOST values on the token are fixed-width little-endian; a number wider than length throws
// instead of being cut.
Bytes littleEndian(const BIGNUM* n, int length)
{
    Bytes out(static_cast<size_t>(length));
    if (BN_bn2lebinpad(n, out.data(), length) != length)
        throw std::runtime_error("number too long");
    return out;
}

// Returns the full DER of the identifier, tag and length included; it throws when the nid has no
// object or the object encodes to nothing.
Bytes derObject(int nid)
{
    const ASN1_OBJECT* object = OBJ_nid2obj(nid);
    const int length = object ? i2d_ASN1_OBJECT(object, nullptr) : 0;
    if (length <= 0)
        throw std::runtime_error("no object identifier");
    Bytes out(static_cast<size_t>(length));
    unsigned char* p = out.data();
    i2d_ASN1_OBJECT(object, &p);
    return out;
}

// A PKCS#11 template whose values it keeps.
class Template {
public:
    // The value is copied now, but its pointer is filled only by attrs(), after all adds, so
    // growth of m_values cannot leave a stale pValue.
    void add(CK_ATTRIBUTE_TYPE type, const Bytes& value)
    {
        m_values.push_back(value);
        m_attrs.push_back({type, nullptr, static_cast<CK_ULONG>(value.size())});
    }
    void add(CK_ATTRIBUTE_TYPE type, const unsigned char* data, size_t length)
    {
        add(type, Bytes(data, data + length));
    }
    // Stores the native bytes of a CK_ULONG, the layout PKCS#11 expects for class and key type.
    void ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
    {
        add(type, reinterpret_cast<const unsigned char*>(&value), sizeof value);
    }
    void flag(CK_ATTRIBUTE_TYPE type, bool value)
    {
        const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
        add(type, &b, sizeof b);
    }
    // Call this right before handing the array to the module; an empty value, such as CKA_SUBJECT
    // here, goes out as a null pointer with length 0.
    CK_ATTRIBUTE* attrs()
    {
        for (size_t i = 0; i < m_attrs.size(); i++)
            m_attrs[i].pValue = m_values[i].empty() ? nullptr : m_values[i].data();
        return m_attrs.data();
    }
    CK_ULONG count() const { return static_cast<CK_ULONG>(m_attrs.size()); }

private:
    std::vector<Bytes> m_values;
    std::vector<CK_ATTRIBUTE> m_attrs;
};

}  // namespace

// ZV_FUZZ_DATA is a build-time path; a missing file throws.
std::string fixture(const std::string& name) { return readFile(std::string(ZV_FUZZ_DATA) + "/" + name); }

std::string pkiTestData(const std::string& name)
{
    return readFile(std::string(ZV_FUZZ_PKI_TEST_DATA) + "/" + name);
}

Token& Token::instance()
{
    // A function-local static, so the token is built once even if several targets or threads ask.
    // Any failure is printed and the process aborts.
    static Token* token = [] {
        try {
            return new Token();
        } catch (const Exception& e) {
            std::fprintf(stderr, "token set-up failed: code %d, %s\n", e.errorCode(), e.what());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "token set-up failed: %s\n", e.what());
        }
        std::abort();
    }();
    return *token;
}

Token::Token()
{
    // The token writes its state through synced files: in memory that costs
    // little.
    const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    // mkdtemp rewrites the XXXXXX in place, which is why the buffer of pattern is passed.
    std::string pattern = base + "/zv-pki-fuzz-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_dir = pattern;
    gFolder = new std::string(m_dir);
    // Registered only after gFolder is set, so the handler always has a path to remove.
    std::atexit(removeFolder);

    const std::string folder = m_dir + "/plugin";
    std::filesystem::create_directory(folder);
    std::filesystem::create_directory(m_dir + "/state");
    // The link carries the name the registry looks for in its plug-in folder, so the registry
    // loads the software token module.
    std::filesystem::create_symlink(ZV_FUZZ_SOFTTOKEN_MODULE, folder + "/" + Crypto::kModuleName);
    std::ofstream(m_dir + "/token.conf") << "slots = 1\n";
    // Both variables are set before Crypto is built over the folder, so the module finds its
    // config and state whenever it loads.
    setenv("ZV_SOFTTOKEN_CONFIG", (m_dir + "/token.conf").c_str(), 1);
    setenv("ZV_SOFTTOKEN_DIR", (m_dir + "/state").c_str(), 1);
    // Should a page's login need the token logged in again, its lock is
    // this run's, never the user's plug-in's.
    m_locks = std::make_unique<pkitest::OwnLocks>(m_dir);

    // Static, because the registry keeps a pointer to it for the life of the process.
    static EmptyPinCache pinCache;
    m_registry.reset(new Crypto(Libp11Wrapper::instance(), &pinCache, folder));
    m_core.reset(new PalisorCore(m_registry.get()));
    const std::vector<unsigned long> devices = m_core->enumerateDevices();
    if (devices.empty())
        throw std::runtime_error("no token");
    // The first device listed is the one every target uses.
    m_device = devices.front();
    m_core->login(m_device, kUserPin);

    // putKey runs only after login, because it reaches the module by dlopen with RTLD_NOLOAD,
    // which needs the registry to have loaded it already.
    for (int kind = 0; kind < KINDS; kind++)
        putKey(static_cast<Kind>(kind));
    // The token library reads its key cache afresh after a new login.
    m_core->logout(m_device);
    m_core->login(m_device, kUserPin);

    for (int kind = 0; kind < KINDS; kind++) {
        TokenObject& object = m_objects[kind];
        object.name = kKindNames[kind];
        object.certificate = fixture(std::string("token-") + object.name + ".crt");
        // Every kind's certificate is imported under category 1.
        object.handle = m_core->importCertificate(m_device, object.certificate, 1);
        const Bytes id = keyIdOf(static_cast<Kind>(kind));
        object.keyId = toHex(id.begin(), id.end());
        if (m_core->getKeyByCertificate(m_device, object.handle) != object.keyId)
            throw std::runtime_error(std::string("certificate without its key: ") + object.name);
    }
}

// Puts the fixed key pair of a kind on the token through the module's own
// interface, as a token that came with keys would hold them.
void Token::putKey(Kind kind)
{
    const std::string pem = fixture(std::string("token-") + kKindNames[kind] + ".key");
    Openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Openssl::EvpPkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key)
        throw std::runtime_error(std::string("unreadable key ") + kKindNames[kind]);

    Template pub, priv;
    const Bytes id = keyIdOf(kind);
    pub.ulong(CKA_CLASS, CKO_PUBLIC_KEY);
    priv.ulong(CKA_CLASS, CKO_PRIVATE_KEY);
    // The same CKA_ID links each public key to its private key and to its certificate; only the
    // private object is marked CKA_PRIVATE.
    for (Template* t : {&pub, &priv}) {
        t->flag(CKA_TOKEN, true);
        t->flag(CKA_PRIVATE, t == &priv);
        t->add(CKA_ID, id);
        t->add(CKA_SUBJECT, Bytes());
    }
    pub.flag(CKA_VERIFY, true);
    priv.flag(CKA_SIGN, true);

    // PKCS#11 RSA integers are big-endian with no padding, hence bigEndian rather than
    // littleEndian.
    if (kind == RSA) {
        const BIGNUM *n, *e, *d, *p, *q, *dp, *dq, *qinv;
        const ::RSA* rsa = EVP_PKEY_get0_RSA(key.get());
        if (rsa == nullptr)
            throw std::runtime_error("not an RSA key");
        RSA_get0_key(rsa, &n, &e, &d);
        RSA_get0_factors(rsa, &p, &q);
        RSA_get0_crt_params(rsa, &dp, &dq, &qinv);
        for (Template* t : {&pub, &priv}) {
            t->ulong(CKA_KEY_TYPE, CKK_RSA);
            t->add(CKA_MODULUS, bigEndian(n));
            t->add(CKA_PUBLIC_EXPONENT, bigEndian(e));
        }
        pub.flag(CKA_ENCRYPT, true);
        priv.flag(CKA_DECRYPT, true);
        priv.add(CKA_PRIVATE_EXPONENT, bigEndian(d));
        priv.add(CKA_PRIME_1, bigEndian(p));
        priv.add(CKA_PRIME_2, bigEndian(q));
        priv.add(CKA_EXPONENT_1, bigEndian(dp));
        priv.add(CKA_EXPONENT_2, bigEndian(dq));
        priv.add(CKA_COEFFICIENT, bigEndian(qinv));
    } else {
        const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(key.get()));
        if (ec == nullptr)
            throw std::runtime_error("not a GOST key");
        const EC_GROUP* group = EC_KEY_get0_group(ec);
        const BIGNUM* scalar = EC_KEY_get0_private_key(ec);
        // GOST2001 and GOST2012_256 use 32-byte coordinates and scalars; only GOST2012_512 uses
        // 64.
        const int length = kind == GOST2012_512 ? 64 : 32;
        std::unique_ptr<EC_POINT, Openssl::Deleter<EC_POINT_free>> point(EC_POINT_new(group));
        Openssl::BignumPtr x(BN_new()), y(BN_new());
        // The public point is computed as the scalar times the group's generator.
        if (!point || !x || !y || !EC_POINT_mul(group, point.get(), scalar, nullptr, nullptr, nullptr)
            || !EC_POINT_get_affine_coordinates(group, point.get(), x.get(), y.get(), nullptr))
            throw std::runtime_error("no public point");
        // CKA_VALUE is X then Y, each little-endian at full width: 64 bytes for 256-bit keys and
        // 128 bytes for 512-bit keys.
        Bytes value = littleEndian(x.get(), length);
        const Bytes yBytes = littleEndian(y.get(), length);
        value.insert(value.end(), yBytes.begin(), yBytes.end());

        const Bytes curve = derObject(EC_GROUP_get_curve_name(group));
        const unsigned char* hash = kind == GOST2001 ? kHash94 : kind == GOST2012_256 ? kHash256 : kHash512;
        const size_t hashLength = kind == GOST2001 ? sizeof kHash94 : sizeof kHash256;
        for (Template* t : {&pub, &priv}) {
            t->ulong(CKA_KEY_TYPE, kind == GOST2012_512 ? CKK_ZV_GOSTR3410_512 : CKK_GOSTR3410);
            t->add(CKA_GOSTR3410_PARAMS, curve);
            t->add(CKA_GOSTR3411_PARAMS, hash, hashLength);
        }
        pub.add(CKA_VALUE, value);
        priv.add(CKA_VALUE, littleEndian(scalar, length));
        priv.flag(CKA_DERIVE, true);
    }

    const std::string module = m_dir + "/plugin/" + Crypto::kModuleName;
    // RTLD_NOLOAD returns a handle only for a module already loaded; the unique_ptr's dlclose
    // drops just the reference taken here.
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        throw std::runtime_error("token module not loaded");
    std::unique_ptr<void, int (*)(void*)> loaded(handle, dlclose);
    CK_C_GetFunctionList getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR functions = nullptr;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    // The device number returned by enumerateDevices is used directly as the PKCS#11 slot id.
    if (getList == nullptr || getList(&functions) != CKR_OK
        || functions->C_OpenSession(m_device, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session)
               != CKR_OK)
        throw std::runtime_error("no session");
    CK_OBJECT_HANDLE made;
    // Both objects are created before either result is checked, so the session is closed on every
    // path.
    const CK_RV pubRv = functions->C_CreateObject(session, pub.attrs(), pub.count(), &made);
    const CK_RV privRv = functions->C_CreateObject(session, priv.attrs(), priv.count(), &made);
    functions->C_CloseSession(session);
    if (pubRv != CKR_OK || privRv != CKR_OK)
        throw std::runtime_error(std::string("the token refused the key ") + kKindNames[kind]);
    // The key is kept so softwareKey can check what the token produces.
    m_softwareKeys[kind] = std::move(key);
}

// Past the end this returns 0 and the cursor stays put.
uint8_t Input::byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }

// For remaining bytes "ab\n%%\ncd", this returns "ab" and advances 2+4=6, so the next call returns
// "cd". Without a separator it takes everything left.
std::string Input::field()
{
    const char* begin = reinterpret_cast<const char*>(m_data) + m_pos;
    const size_t left = m_pos < m_size ? m_size - m_pos : 0;
    const std::string rest(begin, left);
    const size_t end = rest.find(kSeparator);
    if (end == std::string::npos) {
        m_pos = m_size;
        return rest;
    }
    m_pos += end + std::strlen(kSeparator);
    return rest.substr(0, end);
}

std::string Input::rest()
{
    const size_t left = m_pos < m_size ? m_size - m_pos : 0;
    std::string text(reinterpret_cast<const char*>(m_data) + m_pos, left);
    m_pos = m_size;
    return text;
}

// Failures abort because they are faults of the harness, not answers to the input. The flush is
// what writes the final block and its padding.
std::string base64(const std::string& bytes, bool lines)
{
    Openssl::BioPtr chain(BIO_new(BIO_f_base64()));
    BIO* memory = BIO_new(BIO_s_mem());
    if (!chain || memory == nullptr) {
        BIO_free(memory);
        std::abort();
    }
    // Without this flag the encoder breaks lines at 64 characters and ends each with a newline.
    if (!lines)
        BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO_push(chain.get(), memory);
    // An empty input writes nothing, so the result is the empty string.
    if (!bytes.empty() && BIO_write(chain.get(), bytes.data(), static_cast<int>(bytes.size())) <= 0)
        std::abort();
    if (BIO_flush(chain.get()) != 1)
        std::abort();
    char* data = nullptr;
    const long length = BIO_get_mem_data(memory, &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::string pageText(const std::string& field, unsigned form, const char* label)
{
    // The form is taken modulo 4, so every byte picks one of the forms; anything outside the three
    // encoded forms is AS_TEXT.
    switch (form % 4) {
    case BASE64_LINES:
        return base64(field, true);
    case BASE64_ONE_LINE:
        return base64(field, false);
    case PEM:
        // base64 with lines ends in a newline, so the END line stands on its own. An empty field
        // gives a BEGIN line directly followed by an END line.
        return std::string("-----BEGIN ") + label + "-----\n" + base64(field, true) + "-----END " + label
               + "-----\n";
    default:
        return field;
    }
}

void judge(const std::exception_ptr& error)
{
    try {
        // The exception is rethrown so its type can be matched. The family Exception and the three
        // date-range errors return; any other type is printed with its name and aborts.
        std::rethrow_exception(error);
    } catch (const Exception&) {
        return;
    } catch (const boost::gregorian::bad_year&) {
        return;
    } catch (const boost::gregorian::bad_month&) {
        return;
    } catch (const boost::gregorian::bad_day_of_month&) {
        return;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "foreign exception %s: %s\n", typeid(e).name(), e.what());
    } catch (...) {
        std::fprintf(stderr, "foreign exception of no std::exception type\n");
    }
    std::abort();
}

bool attempt(const std::function<void()>& call)
{
    try {
        call();
        return true;
    } catch (...) {
        judge(std::current_exception());
        // Reached only when judge returned, that is, when the exception was an answer.
        return false;
    }
}

int codeOf(const std::function<void()>& call)
{
    try {
        call();
        return 0;
    } catch (const Exception& e) {
        // A family exception gives its own code. A date-range error reaches the catch-all and,
        // since judge returns for it, yields ZV_PC_GENERIC_ERROR.
        return e.errorCode();
    } catch (...) {
        judge(std::current_exception());
        return ZV_PC_GENERIC_ERROR;
    }
}

void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

}  // namespace pkifuzz
