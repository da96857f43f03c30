#include "pki/Crypto.h"

#include <cstring>
#include <memory>
#include <utility>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "pki/Exception.h"
#include "pki/Libp11Wrapper.h"
#include "pki/ObjectIds.h"
#include "pki/Pkcs11Device.h"
#include "pki/Util.h"
#include "zv_gost_engine.h"

namespace {

// Takes the queued error now, runs the clean-up, then throws it: the clean-up
// may queue errors of its own.
template <typename Cleanup>
[[noreturn]] void throwAfter(Cleanup cleanup)
{
    OpensslException error;
    cleanup();
    BOOST_THROW_EXCEPTION(error);
}

// The changed-slot records of one update: every record not yet handed over
// is released, and the array freed, however the update ends.
class ChangedSlots {
public:
    ChangedSlots(const Libp11Wrapper* libp11, PKCS11_ctx_st* ctx, PKCS11_slot_st* slots,
                 unsigned int count)
        : m_libp11(libp11), m_ctx(ctx), m_slots(slots), m_count(count)
    {
    }
    ~ChangedSlots()
    {
        for (unsigned int i = m_done; i < m_count; i++)
            m_libp11->release_slot(m_ctx, &m_slots[i]);
        m_libp11->release_all_slots(m_ctx, m_slots, 0);
    }
    ChangedSlots(const ChangedSlots&) = delete;
    ChangedSlots& operator=(const ChangedSlots&) = delete;

    PKCS11_slot_st* operator[](unsigned int i) const { return &m_slots[i]; }
    // Record i is released.
    void done(unsigned int i) { m_done = i + 1; }

private:
    const Libp11Wrapper* m_libp11;
    PKCS11_ctx_st* m_ctx;
    PKCS11_slot_st* m_slots;
    unsigned int m_count;
    unsigned int m_done = 0;
};

}  // namespace

Crypto::Crypto(const Libp11Wrapper* libp11, PinCacheBase* pinCache, const std::string& folder)
    : m_engine(nullptr),
      m_subjectSignToolMethod(),
      m_libp11(libp11),
      m_ctx(nullptr),
      m_slots(nullptr),
      m_slotCount(0),
      m_pinCache(pinCache)
{
    // An empty or relative folder would load a module from wherever the
    // browser happens to run.
    if (folder.empty() || folder[0] != '/')
        BOOST_THROW_EXCEPTION(BadParamsException("plug-in folder is not an absolute path"));
    const std::string modulePath = folder + "/" + kModuleName;

    setUpEngine();
    try {
        registerObjects();
        registerExtension();
        loadModule(modulePath);
    } catch (...) {
        tearDownOpenssl();
        throw;
    }
}

void Crypto::setUpEngine()
{
    ENGINE_load_builtin_engines();
    // 0 also when the engine exists already (an earlier registry of this
    // process); the lookup below fails if it is really missing.
    zv_ge_init();
    ENGINE* engine = ENGINE_by_id(ZV_GE_ENGINE_ID);
    if (engine == nullptr)
        BOOST_THROW_EXCEPTION(OpensslException());
    ENGINE_register_complete(engine);
    if (!ENGINE_init(engine))
        throwAfter([engine] { ENGINE_free(engine); });
    if (!ENGINE_set_default(engine, ENGINE_METHOD_ALL))
        throwAfter([engine] {
            ENGINE_finish(engine);
            ENGINE_free(engine);
        });
    m_engine = engine;

    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    ERR_clear_error();
}

void Crypto::registerObjects()
{
    for (const SystemObject& row : ruOpensslObjects)
        registerSystemObject(row);
    for (const SystemStringObject& row : ruOpensslStringObjects) {
        int nid = registerSystemObject(row.object);
        if (!ASN1_STRING_TABLE_add(nid, row.minLength, row.maxLength, row.types, row.flags))
            BOOST_THROW_EXCEPTION(OpensslException());
    }
}

void Crypto::registerExtension()
{
    X509V3_EXT_METHOD& method = m_subjectSignToolMethod;
    method = X509V3_EXT_METHOD();
    method.ext_nid = OBJ_sn2nid("subjectSignTool");
    method.ext_new = reinterpret_cast<X509V3_EXT_NEW>(&ASN1_UTF8STRING_new);
    method.ext_free = reinterpret_cast<X509V3_EXT_FREE>(
        reinterpret_cast<void (*)()>(&ASN1_STRING_free));
    method.d2i = reinterpret_cast<X509V3_EXT_D2I>(
        reinterpret_cast<void (*)()>(&d2i_ASN1_UTF8STRING));
    method.i2d = reinterpret_cast<X509V3_EXT_I2D>(
        reinterpret_cast<void (*)()>(&i2d_ASN1_UTF8STRING));
    method.i2s = &Crypto::i2s_ASN1_UTF8STRING;
    method.s2i = &Crypto::s2i_ASN1_UTF8STRING;
    if (!X509V3_EXT_add(&method))
        BOOST_THROW_EXCEPTION(OpensslException());
}

void Crypto::loadModule(const std::string& modulePath)
{
    m_ctx = m_libp11->CTX_new();
    if (m_ctx == nullptr)
        BOOST_THROW_EXCEPTION(OpensslException());
    if (m_libp11->CTX_load(m_ctx, modulePath.c_str()) < 0)
        throwAfter([this] {
            m_libp11->CTX_free(m_ctx);
            m_ctx = nullptr;
        });
}

void Crypto::tearDownOpenssl()
{
    X509V3_EXT_cleanup();
    ASN1_STRING_TABLE_cleanup();
    if (m_engine != nullptr) {
        ENGINE_finish(m_engine);
        ENGINE_free(m_engine);
        m_engine = nullptr;
    }
}

Crypto::~Crypto()
{
    try {
        // The engine must not keep the module's session block or the token
        // hash switch past the module's unloading.
        ENGINE_ctrl(m_engine, ZV_GE_CMD_SET_SESSION, 0, nullptr, nullptr);
        ENGINE_ctrl(m_engine, ZV_GE_CMD_SET_HASH_TYPE, 0, nullptr, nullptr);
        releaseDevices();
        m_libp11->CTX_unload(m_ctx);
        m_libp11->CTX_free(m_ctx);
        m_ctx = nullptr;
        tearDownOpenssl();
    } catch (...) {
    }
    ERR_clear_error();
}

const Libp11Wrapper* Crypto::libp11() const { return m_libp11; }

PinCacheBase* Crypto::pinCache() { return m_pinCache; }

std::vector<unsigned long> Crypto::enumerateDevices()
{
    // What the devices hand over, by token serial: their PINs (not only the
    // cached ones), handed on to the new devices without a copy.  One that
    // no new device takes (its token is gone, or another device had the
    // same serial) is wiped when the enumeration ends, however it ends.
    std::map<std::string, std::shared_ptr<SecretText>> remembered;
    std::vector<std::shared_ptr<SecretText>> taken;
    qz::scopeGuard::detail::ScopeExit wipeUnclaimed([&] {
        for (const std::shared_ptr<SecretText>& pin : taken) {
            bool claimed = false;
            for (auto it = m_devices.begin(); it != m_devices.end() && !claimed; ++it)
                claimed = it->second->getPin() == pin;
            if (!claimed)
                pin->clear();
        }
    });
    // And the logins, by slot id with the token's serial: a token that stays
    // in its slot keeps its slot record, whose session holds the login, so
    // that the new device takes the login over and presents no PIN.
    struct Login {
        std::string serial;
        bool keptByCache;
    };
    std::map<unsigned long, Login> logins;
    for (auto it = m_devices.begin(); it != m_devices.end(); ++it) {
        std::string serial;
        try {
            serial = it->second->serialNumber();
        } catch (const std::exception&) {
            // A token without serial number: nothing to remember it by.
            continue;
        }
        Pkcs11DeviceBase::Handover handover = it->second->handOver();
        if (handover.loggedIn)
            logins[it->first] = Login{serial, handover.keptByCache};
        if (!handover.pin || handover.pin->empty())
            continue;
        taken.push_back(handover.pin);
        remembered[serial] = handover.pin;
    }

    PKCS11_slot_st* slots = nullptr;
    unsigned int count = 0;
    if (m_libp11->enumerate_slots(m_ctx, &slots, &count) == -1) {
        const OpensslException failure;
        releaseDevices();
        BOOST_THROW_EXCEPTION(failure);
    }
    std::map<unsigned long, bool> keptLogins; // slot id -> kept by the cache
    for (unsigned int i = 0; i < count; i++) {
        PKCS11_slot_st* slot = &slots[i];
        if (slot->token == nullptr)
            continue;
        const unsigned long id = m_libp11->get_slotid_from_slot(slot);
        const auto login = logins.find(id);
        if (login == logins.end() || keptLogins.count(id) != 0)
            continue;
        PKCS11_slot_st* old = id < m_slotCount ? &m_slots[id] : nullptr;
        if (old == nullptr || old->token == nullptr || m_libp11->get_slotid_from_slot(old) != id ||
            tokenSerial(old) != login->second.serial || tokenSerial(slot) != login->second.serial)
            continue;
        // The fresh record, which opened no session, takes the old one's
        // place and is released with the old array; the old one is read
        // again, as an enumeration reads a record.
        m_libp11->swap_slots(slot, old);
        refreshTokenRecord(m_libp11, slot);
        keptLogins[id] = login->second.keptByCache;
    }
    releaseDevices();
    m_slots = slots;
    m_slotCount = count;

    std::vector<unsigned long> ids;
    for (unsigned int i = 0; i < count; i++) {
        PKCS11_slot_st* slot = &m_slots[i];
        if (slot->token == nullptr)
            continue;
        unsigned long id = m_libp11->get_slotid_from_slot(slot);
        ids.push_back(id);
        // An id already present keeps its device; no second one is made.
        if (m_devices.find(id) != m_devices.end())
            continue;
        Pkcs11DeviceBase::Handover handover;
        if (slot->token->serialNumber != nullptr) {
            auto found = remembered.find(slot->token->serialNumber);
            // The first device for the serial takes the PIN that the login
            // marks hold; another token with the same serial gets a copy.
            if (found != remembered.end())
                handover.pin = std::exchange(found->second, std::make_shared<SecretText>(*found->second));
        }
        const auto kept = keptLogins.find(id);
        if (kept != keptLogins.end()) {
            handover.loggedIn = true;
            handover.keptByCache = kept->second;
        }
        m_devices.insert(id, std::unique_ptr<Pkcs11DeviceBase>(new Pkcs11Device(this, slot, handover)));
    }
    return ids;
}

DeviceEventsMap Crypto::updateDevices()
{
    DeviceEventsMap events{{"connected", {}}, {"disconnected", {}}};
    if (m_slots == nullptr) {
        events["connected"] = enumerateDevices();
        return events;
    }

    PKCS11_slot_st* changedArray = nullptr;
    unsigned int count = 0;
    if (m_libp11->enumerate_changed_slots(m_ctx, &changedArray, &count) == -1)
        BOOST_THROW_EXCEPTION(OpensslException());
    ChangedSlots changed(m_libp11, m_ctx, changedArray, count);

    for (unsigned int i = 0; i < count; i++) {
        unsigned long id = m_libp11->get_slotid_from_slot(changed[i]);
        if (id >= m_slotCount) {
            // A slot the array has no place for: not one of the slots listed
            // at enumeration, so nothing to update.
            m_libp11->release_slot(m_ctx, changed[i]);
            changed.done(i);
            continue;
        }
        // The old device logs out on the record it was made for.
        m_devices.erase(id);
        m_libp11->swap_slots(&m_slots[id], changed[i]);
        m_libp11->release_slot(m_ctx, changed[i]);
        changed.done(i);

        PKCS11_slot_st* slot = &m_slots[id];
        bool connected = false;
        if (slot->token != nullptr) {
            try {
                m_devices.insert(id, std::unique_ptr<Pkcs11DeviceBase>(new Pkcs11Device(this, slot)));
                connected = true;
            } catch (const std::exception&) {
                // This token cannot be used; the other events still count.
            }
        }
        events[connected ? "connected" : "disconnected"].push_back(id);
    }
    return events;
}

Pkcs11DeviceBase* Crypto::device(unsigned long id, bool loggedIn, Pkcs11DeviceBase::AutoLogin autoLogin)
{
    auto found = m_devices.find(id);
    if (found == m_devices.end())
        BOOST_THROW_EXCEPTION(DeviceNotFoundException());
    Pkcs11DeviceBase* device = found->second;
    device->updateState(loggedIn, autoLogin);
    return device;
}

bool Crypto::renewSession(unsigned long id)
{
    auto found = m_devices.find(id);
    return found != m_devices.end() && found->second->renewSession();
}

int Crypto::useHardwareHash(bool on)
{
    return ENGINE_ctrl(m_engine, ZV_GE_CMD_SET_HASH_TYPE, on ? 1 : 0, nullptr, nullptr);
}

bool Crypto::useDevice(Pkcs11DeviceBase* device)
{
    zv_ge_session_data* session = m_libp11->get_zv_ge_session_data(device->slot());
    if (session == nullptr)
        return false;
    ENGINE_ctrl(m_engine, ZV_GE_CMD_SET_SESSION, 0, session, nullptr);
    return true;
}

unsigned long Crypto::formatCount(unsigned long id) const
{
    auto found = m_formatCounts.find(id);
    return found != m_formatCounts.end() ? found->second : 0;
}

void Crypto::formatted(unsigned long id) { ++m_formatCounts[id]; }

void Crypto::releaseDevices()
{
    m_devices.clear();
    if (m_slots == nullptr)
        return;
    m_libp11->release_all_slots(m_ctx, m_slots, m_slotCount);
    m_slots = nullptr;
    m_slotCount = 0;
}

char* Crypto::i2s_ASN1_UTF8STRING(const X509V3_EXT_METHOD*, void* value)
{
    const ASN1_UTF8STRING* string = static_cast<const ASN1_UTF8STRING*>(value);
    if (string == nullptr || string->length == 0)
        return nullptr;
    char* text = static_cast<char*>(OPENSSL_malloc(string->length + 1));
    if (text == nullptr) {
        ERR_raise(ERR_LIB_X509V3, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    std::memcpy(text, string->data, string->length);
    text[string->length] = '\0';
    return text;
}

void* Crypto::s2i_ASN1_UTF8STRING(const X509V3_EXT_METHOD*, X509V3_CTX*, const char* text)
{
    if (text == nullptr) {
        ERR_raise(ERR_LIB_X509V3, X509V3_R_INVALID_NULL_ARGUMENT);
        return nullptr;
    }
    ASN1_UTF8STRING* string = ASN1_UTF8STRING_new();
    if (string == nullptr || !ASN1_STRING_set(string, text, -1)) {
        ASN1_UTF8STRING_free(string);
        ERR_raise(ERR_LIB_X509V3, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    return string;
}
