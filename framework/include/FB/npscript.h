/*
 * The C interface between a browser (the host) and a plug-in module built on
 * this framework: the module's entry points, instance creation, and scriptable
 * objects passed both ways.
 *
 * Scriptable objects: an object is a pointer to a struct whose first member
 * points at its class, a table of operations.  Both sides make objects (the
 * plug-in its script objects, the host the page's objects, arrays and
 * functions) and call the other side's through the class.  Every operation is
 * called on the host's main thread only.  Reference counting: whoever holds a
 * pointer owns one reference (retain/release through the class); an object
 * returned by an operation or stored in a value carries one reference for the
 * receiver.
 *
 * Values are tagged.  A value's string is allocated with malloc and belongs to
 * the value; nps_value_clear releases what a value owns.
 *
 * Failures: an operation returns 0 and, when `error` is not NULL, stores a
 * message allocated with malloc there (the caller frees it); the host turns it
 * into a script exception with that message.
 */
#ifndef FB_NPSCRIPT_H
#define FB_NPSCRIPT_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NPS_VERSION 1

typedef enum nps_value_type {
    NPS_VOID = 0,  /* undefined */
    NPS_NULL = 1,
    NPS_BOOL = 2,
    NPS_INT = 3,
    NPS_DOUBLE = 4,
    NPS_STRING = 5,
    NPS_OBJECT = 6
} nps_value_type;

typedef enum nps_object_kind { NPS_KIND_OBJECT = 0, NPS_KIND_ARRAY = 1, NPS_KIND_FUNCTION = 2 } nps_object_kind;

typedef struct nps_object nps_object;

typedef struct nps_value {
    nps_value_type type;
    union {
        int boolean;
        int64_t integer;
        double number;
        struct {
            char *chars; /* UTF-8, not necessarily NUL-terminated */
            size_t length;
        } string;
        nps_object *object;
    } u;
} nps_value;

typedef struct nps_class {
    uint32_t version; /* NPS_VERSION */
    void (*retain)(nps_object *obj);
    void (*release)(nps_object *obj);
    nps_object_kind (*kind)(nps_object *obj);
    int (*has_method)(nps_object *obj, const char *name);
    /* name NULL or "" calls the object itself */
    int (*invoke)(nps_object *obj, const char *name, const nps_value *args, uint32_t argc, nps_value *result,
                  char **error);
    int (*has_property)(nps_object *obj, const char *name);
    int (*get_property)(nps_object *obj, const char *name, nps_value *result, char **error);
    int (*set_property)(nps_object *obj, const char *name, const nps_value *value, char **error);
    int (*remove_property)(nps_object *obj, const char *name, char **error);
    /* the member names, an array of malloc'd strings in a malloc'd array */
    int (*enumerate)(nps_object *obj, char ***names, uint32_t *count, char **error);
} nps_class;

struct nps_object {
    const nps_class *cls;
};

/* One embedded object of the page.  pdata belongs to the plug-in, hdata to
   the host. */
typedef struct nps_instance {
    void *pdata;
    void *hdata;
} nps_instance;

typedef enum nps_variable {
    NPS_PV_NAME = 1,        /* const char** : the plug-in's name */
    NPS_PV_DESCRIPTION = 2, /* const char** : its description */
    NPS_PV_WINDOWLESS = 3   /* int* : whether the instance draws no window */
} nps_variable;

/* What the host offers the module. */
typedef struct nps_host_funcs {
    uint32_t size;
    uint32_t version;
    /* Runs func(data) later on the main thread; may be called from any
       thread.  The host runs every call it accepted exactly once, also after
       the instance is gone, and before it calls NP_Shutdown; returns 0 when
       it does not accept the call. */
    int (*call_on_main_thread)(void (*func)(void *), void *data);
    /* A new, empty page object or array for the instance (one reference). */
    nps_object *(*create_object)(nps_instance *instance, nps_object_kind kind);
} nps_host_funcs;

/* What the module offers the host (filled in by NP_Initialize). */
typedef struct nps_plugin_funcs {
    uint32_t size;
    uint32_t version;
    /* argn/argv: the object's attributes and parameters. */
    int (*new_instance)(nps_instance *instance, const char *mime_type, uint32_t argc, const char *const *argn,
                        const char *const *argv, char **error);
    void (*destroy_instance)(nps_instance *instance);
    /* The instance's root script object (one reference). */
    nps_object *(*get_scriptable)(nps_instance *instance, char **error);
    int (*get_value)(nps_instance *instance, nps_variable variable, void *value);
} nps_plugin_funcs;

#define NPS_OK 0
#define NPS_ERROR 1

/* Entry points of a plug-in module. */
typedef int (*NP_Initialize_func)(const nps_host_funcs *host, nps_plugin_funcs *plugin);
typedef int (*NP_Shutdown_func)(void);
typedef int (*NP_GetValue_func)(void *future, nps_variable variable, void *value);
typedef const char *(*NP_GetMIMEDescription_func)(void);
typedef const char *(*NP_GetPluginVersion_func)(void);

#define NPS_EXPORT __attribute__((visibility("default")))

/* Entry points every plug-in module exports.  The framework defines the first
   three; the plug-in defines NP_GetMIMEDescription (NPAPI grammar:
   "type:extensions:description;" per MIME type) and NP_GetPluginVersion. */
NPS_EXPORT int NP_Initialize(const nps_host_funcs *host, nps_plugin_funcs *plugin);
NPS_EXPORT int NP_Shutdown(void);
NPS_EXPORT int NP_GetValue(void *future, nps_variable variable, void *value);
NPS_EXPORT const char *NP_GetMIMEDescription(void);
NPS_EXPORT const char *NP_GetPluginVersion(void);

static inline void nps_value_clear(nps_value *v)
{
    if (v->type == NPS_STRING)
        free(v->u.string.chars);
    else if (v->type == NPS_OBJECT && v->u.object)
        v->u.object->cls->release(v->u.object);
    v->type = NPS_VOID;
}

#ifdef __cplusplus
}
#endif

#endif /* FB_NPSCRIPT_H */
