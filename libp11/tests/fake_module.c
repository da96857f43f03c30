/*
 * A minimal PKCS#11 module for the loader's tests: answers C_Initialize,
 * C_Finalize and C_GetInfo with codes and texts taken from the environment,
 * and counts how often it was initialised and finalised.  Built twice: with
 * and without the vendor's extended function list.
 */
#include <stdlib.h>
#include <string.h>

#include "zv_pkcs11.h"

#define EXPORT __attribute__((visibility("default")))

EXPORT int fake_initialize_calls;
EXPORT int fake_finalize_calls;

static CK_RV env_rv(const char *name)
{
    const char *v = getenv(name);
    return v != NULL ? (CK_RV)strtoul(v, NULL, 0) : CKR_OK;
}

static void pad(CK_UTF8CHAR *field, size_t width, const char *text)
{
    size_t n = strlen(text);
    memset(field, ' ', width);
    memcpy(field, text, n < width ? n : width);
}

static CK_RV fake_Initialize(CK_VOID_PTR args)
{
    (void)args;
    fake_initialize_calls++;
    return env_rv("FAKE_P11_INITIALIZE_RV");
}

static CK_RV fake_Finalize(CK_VOID_PTR reserved)
{
    (void)reserved;
    fake_finalize_calls++;
    return CKR_OK;
}

static CK_RV fake_GetInfo(CK_INFO_PTR info)
{
    const char *manufacturer = getenv("FAKE_P11_MANUFACTURER");
    CK_RV rv = env_rv("FAKE_P11_GETINFO_RV");

    if (rv != CKR_OK)
        return rv;
    memset(info, 0, sizeof(*info));
    info->cryptokiVersion.major = 2;
    info->cryptokiVersion.minor = 20;
    pad(info->manufacturerID, sizeof(info->manufacturerID),
        manufacturer != NULL ? manufacturer : "Fake Manufacturer");
    pad(info->libraryDescription, sizeof(info->libraryDescription), "");
    return CKR_OK;
}

static CK_FUNCTION_LIST gFunctions = {
    .version = {2, 20},
    .C_Initialize = fake_Initialize,
    .C_Finalize = fake_Finalize,
    .C_GetInfo = fake_GetInfo,
};

EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    if (list == NULL)
        return CKR_ARGUMENTS_BAD;
    *list = &gFunctions;
    return CKR_OK;
}

#ifdef FAKE_WITH_EXTENDED_LIST
static pkcs11_ext_function_list gExtFunctions;

EXPORT CK_RV C_EX_GetFunctionListExtended(pkcs11_ext_function_list_ptr *list)
{
    if (list == NULL)
        return CKR_ARGUMENTS_BAD;
    *list = &gExtFunctions;
    return CKR_OK;
}
#endif
