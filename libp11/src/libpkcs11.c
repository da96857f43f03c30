/* Loading the vendor's module and its two function lists. */
#include <dlfcn.h>

#include <openssl/crypto.h>

#include "libp11-int.h"

/* Tag written when a module record is made and checked by C_UnloadModule, which rejects any record
   without it with CKR_ARGUMENTS_BAD and clears it on release. */
#define MODULE_MAGIC 0xD00BED00u

typedef struct pkcs11_module {
    unsigned int magic;
    void *handle;
} pkcs11_module;

void *load_shared_library(const char *path)
{
    /* RTLD_NOW resolves every symbol of the module at load time, so a module with an unresolved
       dependency fails here rather than on its first call. */
    return dlopen(path, RTLD_NOW);
}

void *get_function(void *handle, const char *name)
{
    return dlsym(handle, name);
}

void free_shared_library(void *handle)
{
    dlclose(handle);
}

void *C_LoadModule(const char *path, CK_FUNCTION_LIST_PTR_PTR functions,
                   pkcs11_ext_function_list_ptr *extFunctions)
{
    pkcs11_module *mod;
    CK_C_GetFunctionList getList;
    zv_get_function_list_ext_fn getExtList;

    if (path == NULL)
        return NULL;
    mod = pkcs11_malloc(sizeof(*mod));
    if (mod == NULL)
        return NULL;
    mod->magic = MODULE_MAGIC;
    mod->handle = load_shared_library(path);
    if (mod->handle == NULL)
        goto failed;

    /* dlsym hands back data pointers; the loader's contract makes them
     * callable. */
    *(void **)&getList = get_function(mod->handle, "C_GetFunctionList");
    /* Both function lists are required. A module that lacks either entry point, or whose entry
       point reports anything but CKR_OK, is unloaded, and NULL is returned. */
    if (getList == NULL || getList(functions) != CKR_OK)
        goto failed;
    *(void **)&getExtList = get_function(mod->handle, "C_EX_GetFunctionListExtended");
    if (getExtList == NULL || getExtList(extFunctions) != CKR_OK)
        goto failed;
    return mod;

failed:
    /* One exit serves every failure after the allocation, because C_UnloadModule closes the
       library only when the handle is set. */
    C_UnloadModule(mod);
    return NULL;
}

CK_RV C_UnloadModule(void *module)
{
    pkcs11_module *mod = module;

    if (mod == NULL || mod->magic != MODULE_MAGIC)
        return CKR_ARGUMENTS_BAD;
    if (mod->handle != NULL)
        free_shared_library(mod->handle);
    mod->magic = 0;
    mod->handle = NULL;
    OPENSSL_free(mod);
    return CKR_OK;
}
