// Records the templates the library sends at key generation and object
// creation: the context's function list is swapped for a copy whose two
// entries note their arguments and then call the module.
#ifndef P11_TESTS_TEMPLATE_CAPTURE_H
#define P11_TESTS_TEMPLATE_CAPTURE_H

#include <cstring>
#include <map>
#include <vector>

#include "libp11-int.h"

namespace p11test {

using Bytes = std::vector<unsigned char>;

// One captured attribute template: order lists each attribute type as sent, duplicates included,
// while values keeps one byte copy per type, the last one sent winning.
struct Template {
    std::vector<CK_ATTRIBUTE_TYPE> order;
    std::map<CK_ATTRIBUTE_TYPE, Bytes> values;

    bool has(CK_ATTRIBUTE_TYPE t) const { return values.count(t) != 0; }
    // Returns a copy; an absent type and a present but empty value both give an empty vector, so
    // has() is needed to tell them apart.
    Bytes at(CK_ATTRIBUTE_TYPE t) const { return has(t) ? values.at(t) : Bytes(); }
    // Reads a CK_ULONG attribute; gives ~0UL when the type is absent or its length differs from
    // sizeof(CK_ULONG), e.g. a 4-byte value where CK_ULONG is 8 bytes.
    CK_ULONG ulong(CK_ATTRIBUTE_TYPE t) const
    {
        CK_ULONG v = ~0UL;
        Bytes b = at(t);
        if (b.size() == sizeof(v))
            std::memcpy(&v, b.data(), sizeof(v));
        return v;
    }
    // One-byte attributes such as a CK_BBOOL come back as 0 to 255, anything else as -1.
    int byte(CK_ATTRIBUTE_TYPE t) const
    {
        Bytes b = at(t);
        return b.size() == 1 ? b[0] : -1;
    }
};

// calls counts both hooks together; mechanism is set only by key-pair generation, and templates
// holds only the latest call's templates.
struct Captured {
    int calls = 0;
    CK_MECHANISM_TYPE mechanism = 0;
    std::vector<Template> templates;  // generation: public, private
};

inline Captured gCaptured;
inline CK_FUNCTION_LIST gHookedList;
inline CK_FUNCTION_LIST_PTR gRealList;

inline Template copyTemplate(CK_ATTRIBUTE_PTR attrs, CK_ULONG n)
{
    Template t;
    for (CK_ULONG i = 0; i < n; i++) {
        const unsigned char *p = static_cast<const unsigned char *>(attrs[i].pValue);
        t.order.push_back(attrs[i].type);
        // A null pValue is kept as an empty value, with its type still recorded in order.
        t.values[attrs[i].type] = p != nullptr ? Bytes(p, p + attrs[i].ulValueLen) : Bytes();
    }
    return t;
}

inline CK_RV hookedGenerate(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pub,
                            CK_ULONG npub, CK_ATTRIBUTE_PTR priv, CK_ULONG npriv,
                            CK_OBJECT_HANDLE_PTR hpub, CK_OBJECT_HANDLE_PTR hpriv)
{
    gCaptured.calls++;
    gCaptured.mechanism = m->mechanism;
    gCaptured.templates = {copyTemplate(pub, npub), copyTemplate(priv, npriv)};
    return gRealList->C_GenerateKeyPair(s, m, pub, npub, priv, npriv, hpub, hpriv);
}

inline CK_RV hookedCreate(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR t, CK_ULONG n,
                          CK_OBJECT_HANDLE_PTR h)
{
    gCaptured.calls++;
    gCaptured.templates = {copyTemplate(t, n)};
    return gRealList->C_CreateObject(s, t, n, h);
}

// Swaps the hooks in for the lifetime of the object.
class TemplateCapture {
public:
    explicit TemplateCapture(PKCS11_CTX *ctx) : ctx_(ctx)
    {
        // The globals hold a single capture, so two captures must not overlap: the second would
        // save the hooked list as the real one. Earlier results are cleared here.
        gCaptured = Captured();
        gRealList = PRIVCTX(ctx)->method;
        gHookedList = *gRealList;
        gHookedList.C_GenerateKeyPair = hookedGenerate;
        gHookedList.C_CreateObject = hookedCreate;
        PRIVCTX(ctx)->method = &gHookedList;
    }
    ~TemplateCapture() { PRIVCTX(ctx_)->method = gRealList; }
    TemplateCapture(const TemplateCapture &) = delete;
    TemplateCapture &operator=(const TemplateCapture &) = delete;

private:
    PKCS11_CTX *ctx_;
};

}  // namespace p11test

#endif
