// JSAPIAuto: a script object whose members are registered by name.
#pragma once

#include "FB/JSAPI.h"
#include "FB/MethodWrappers.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace FB {

// Built-in members: the methods "toString" (the description),
// "getAttribute(name)" and "setAttribute(name, value)", and the properties
// "value" (the description) and "valid" (get_valid()); writes to the two
// properties do nothing.  Dynamic attributes are allowed: writing a name the
// object does not have, or a read-only attribute, stores a writable attribute
// under that name in this object.
class JSAPIAuto : public JSAPI {
public:
    explicit JSAPIAuto(const std::string& description = "<JSAPI-Auto Javascript Object>");
    ~JSAPIAuto() override;

    void registerMethod(const std::string& name, const CallMethodFunctor& method);
    void registerProperty(const std::string& name, const PropertyFunctors& property);
    void registerAttribute(const std::string& name, const variant& value, bool readOnly = false);

    void getMemberNames(std::vector<std::string>& names) const override;
    bool HasMethod(const std::string& name) const override;
    bool HasProperty(const std::string& name) const override;
    variant GetProperty(const std::string& name) override;
    void SetProperty(const std::string& name, const variant& value) override;
    void RemoveProperty(const std::string& name) override;
    variant Invoke(const std::string& name, const VariantList& args) override;

    virtual std::string ToString() { return m_description; }
    virtual bool get_valid() { return true; }

    variant getAttribute(const std::string& name);
    void setAttribute(const std::string& name, const variant& value);

protected:
    void setAllowDynamicAttributes(bool allow) { m_allowDynamicAttributes = allow; }

    struct Attribute {
        variant value;
        bool readOnly;
    };

    mutable std::recursive_mutex m_zoneMutex;  // guards the three maps
    std::string m_description;
    std::map<std::string, CallMethodFunctor> m_methodFunctorMap;
    std::map<std::string, PropertyFunctors> m_propertyFunctorsMap;
    std::map<std::string, Attribute> m_attributes;
    bool m_allowDynamicAttributes = true;
};

}  // namespace FB
