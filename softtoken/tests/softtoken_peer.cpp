// A second process for the persistence tests: loads the module by path and
// does one thing with the token of slot 0, as another application would.
//   sign <label> <hex>     sign the bytes with the private key of that label
//   create <prefix> <n>    create n public token data objects
//   format                 re-initialise the token (user PIN 33334444)
//   wrong-pin              one user login with a wrong PIN
//   keypairs <prefix> <n>  make n RSA token key pairs labelled <prefix>-<i>
//   keypair-limit <bytes>  make one RSA token key pair labelled "limited" with
//                          files limited to that size; prints the result code
#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zv_pkcs11.h"

// Set once by main and shared by the command helpers.
static CK_FUNCTION_LIST_PTR f;
static pkcs11_ext_function_list_ptr ext;

// Prints the failing call and its code to stderr and returns 1, which becomes the exit status.
static int fail(const char *what, CK_RV rv)
{
    std::fprintf(stderr, "%s: 0x%lx\n", what, static_cast<unsigned long>(rv));
    return 1;
}

// CHECK returns 1 from the enclosing function, so it works only in functions returning int. The
// do-while(0) makes it a single statement.
#define CHECK(call)                                                           \
    do {                                                                      \
        CK_RV rv_ = (call);                                                   \
        if (rv_ != CKR_OK)                                                    \
            return fail(#call, rv_);                                          \
    } while (0)

// Reads pairs of hex digits, and a trailing odd digit is dropped: "abc" gives {0xab}. A non-hex
// pair makes std::stoul throw.
static std::vector<CK_BYTE> from_hex(const char *s)
{
    std::vector<CK_BYTE> out;
    for (size_t i = 0; s[i] && s[i + 1]; i += 2)
        out.push_back(static_cast<CK_BYTE>(std::stoul(std::string(s + i, 2), nullptr, 16)));
    return out;
}

static int sign(CK_SESSION_HANDLE s, const char *label, const char *hex)
{
    static const char userPin[] = "12345678";
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                        {CKA_LABEL, const_cast<char *>(label), std::strlen(label)}};
    CK_OBJECT_HANDLE key;
    CK_ULONG n = 0;
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    // The 1024-byte buffer is ample for a 512-bit key, and C_Sign rewrites sigLen to the real
    // length.
    std::vector<CK_BYTE> data = from_hex(hex), sig(1024);
    CK_ULONG sigLen = sig.size();
    CHECK(f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)userPin, 8));
    CHECK(f->C_FindObjectsInit(s, t, 2));
    // Only one handle is requested, so if several keys share the label, only one is used. n is 0
    // when none matches, and that 0 is printed as the code.
    CHECK(f->C_FindObjects(s, &key, 1, &n));
    CHECK(f->C_FindObjectsFinal(s));
    if (n != 1)
        return fail("key not found", n);
    CHECK(f->C_SignInit(s, &mech, key));
    CHECK(f->C_Sign(s, data.data(), data.size(), sig.data(), &sigLen));
    // The signature is written to stdout as lowercase hex on one line.
    for (CK_ULONG i = 0; i < sigLen; i++)
        std::printf("%02x", sig[i]);
    std::printf("\n");
    return 0;
}

static int create(CK_SESSION_HANDLE s, const char *prefix, int count)
{
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    for (int i = 0; i < count; i++) {
        // Labels run from prefix-0 to prefix-(n-1); for example "a" with 2 gives a-0 and a-1. The
        // objects are public, so no login is needed.
        std::string label = std::string(prefix) + "-" + std::to_string(i);
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_LABEL, &label[0], label.size()}};
        CK_OBJECT_HANDLE h;
        CHECK(f->C_CreateObject(s, t, 3, &h));
    }
    return 0;
}

static CK_RV keypair(CK_SESSION_HANDLE s, const std::string &label)
{
    CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 512;
    CK_BBOOL yes = CK_TRUE;
    // The label is copied because CK_ATTRIBUTE needs a non-const pointer.
    std::string l = label;
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},
                          {CKA_MODULUS_BITS, &bits, sizeof(bits)},
                          {CKA_LABEL, &l[0], l.size()}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1},
                           {CKA_PRIVATE, &yes, 1},
                           {CKA_SIGN, &yes, 1},
                           {CKA_LABEL, &l[0], l.size()}};
    CK_OBJECT_HANDLE hpub, hpriv;
    // An existing login counts as success, so keypairs can call this repeatedly on one session.
    CK_RV rv = f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR) "12345678", 8);
    if (rv == CKR_USER_ALREADY_LOGGED_IN)
        rv = CKR_OK;
    return rv != CKR_OK ? rv : f->C_GenerateKeyPair(s, &mech, pub, 3, priv, 4, &hpub, &hpriv);
}

static int keypairs(CK_SESSION_HANDLE s, const char *prefix, int count)
{
    // Stops at the first failure and exits through CHECK.
    for (int i = 0; i < count; i++)
        CHECK(keypair(s, std::string(prefix) + "-" + std::to_string(i)));
    return 0;
}

static int keypair_limited(CK_SESSION_HANDLE s, const char *limit)
{
    struct rlimit rl;
    // The soft and hard limits are set to the same value, so the process cannot raise them again.
    rl.rlim_cur = rl.rlim_max = std::strtoul(limit, nullptr, 10);
    signal(SIGXFSZ, SIG_IGN); // a write beyond the limit fails instead
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
        return fail("setrlimit", 0);
    // The code is printed in hex and the exit status is 0 even when generation fails, so a caller
    // reads the result from stdout.
    std::printf("%lx\n", static_cast<unsigned long>(keypair(s, "limited")));
    return 0;
}

static int format()
{
    static char so[] = "87654321", user[] = "33334444", label[] = "peer";
    // The SO PIN is given both in the format record and as the call's own argument.
    pkcs11_ext_format_info info = {sizeof(info), 0, (CK_UTF8CHAR_PTR)so, 8,
                                   (CK_UTF8CHAR_PTR)user, 8, ZV_FORMAT_PARAMS_INIT,
                                   (CK_UTF8CHAR_PTR)label, 4, 0};
    CHECK(ext->formatToken(0, (CK_UTF8CHAR_PTR)so, 8, &info));
    return 0;
}

int main(int argc, char **argv)
{
    // Exit status 2 marks a usage error. rc keeps that value for an unknown command or a wrong
    // argument count.
    if (argc < 2)
        return 2;
    void *h = dlopen(ZV_SOFTTOKEN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr)
        return fail(dlerror(), 0);
    auto gfl = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
    auto gext = reinterpret_cast<zv_get_function_list_ext_fn>(
        dlsym(h, "C_EX_GetFunctionListExtended"));
    if (gfl == nullptr || gext == nullptr)
        return fail("symbols", 0);
    CHECK(gfl(&f));
    CHECK(gext(&ext));
    // Each run initialises the module and opens one read-write session on slot 0 for the command
    // to use.
    CHECK(f->C_Initialize(nullptr));
    CK_SESSION_HANDLE s;
    CHECK(f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
    std::string cmd = argv[1];
    int rc = 2;
    if (cmd == "sign" && argc == 4)
        rc = sign(s, argv[2], argv[3]);
    else if (cmd == "create" && argc == 4)
        rc = create(s, argv[2], std::atoi(argv[3]));
    else if (cmd == "keypairs" && argc == 4)
        rc = keypairs(s, argv[2], std::atoi(argv[3]));
    else if (cmd == "keypair-limit" && argc == 3)
        rc = keypair_limited(s, argv[2]);
    else if (cmd == "format")
        rc = format();
    else if (cmd == "wrong-pin")
        rc = f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR) "00000000", 8) == CKR_PIN_INCORRECT ? 0 : 1;
    // After any command that ran, the module is finalised with its result ignored, then unloaded.
    f->C_Finalize(nullptr);
    dlclose(h);
    return rc;
}
