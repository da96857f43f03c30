/*
 * Implements a scriptable object from three name-keyed registries: methods, properties with getter
 * and setter functors, and plain attributes holding a variant with a read-only flag. Lookups take
 * m_zoneMutex, a recursive mutex, then copy the functor and run it after the lock is released.
 * This way a long call does not block other threads, and a member may re-enter or change the
 * registries. For the same name, property functors win over attributes.
 */
#include "FB/JSAPIAuto.h"

namespace FB {

JSAPIAuto::JSAPIAuto(const std::string& description) : m_description(description)
{
    // Every object starts with these members; a later registration under the same name replaces
    // them, since the maps assign by key.
    registerMethod("toString", make_method(this, &JSAPIAuto::ToString));
    registerMethod("getAttribute", make_method(this, &JSAPIAuto::getAttribute));
    registerMethod("setAttribute", make_method(this, &JSAPIAuto::setAttribute));
    registerProperty("value", make_property(this, &JSAPIAuto::ToString));
    registerProperty("valid", make_property(this, &JSAPIAuto::get_valid));
}

JSAPIAuto::~JSAPIAuto() = default;

void JSAPIAuto::registerMethod(const std::string& name, const CallMethodFunctor& method)
{
    std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
    m_methodFunctorMap[name] = method;
}

void JSAPIAuto::registerProperty(const std::string& name, const PropertyFunctors& property)
{
    std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
    m_propertyFunctorsMap[name] = property;
}

void JSAPIAuto::registerAttribute(const std::string& name, const variant& value, bool readOnly)
{
    std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
    m_attributes[name] = Attribute{value, readOnly};
}

void JSAPIAuto::getMemberNames(std::vector<std::string>& names) const
{
    std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
    // Names come from all three maps in turn, so a name registered in more than one of them is
    // listed more than once.
    names.clear();
    for (const auto& m : m_methodFunctorMap)
        names.push_back(m.first);
    for (const auto& p : m_propertyFunctorsMap)
        names.push_back(p.first);
    for (const auto& a : m_attributes)
        names.push_back(a.first);
}

bool JSAPIAuto::HasMethod(const std::string& name) const
{
    std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
    return m_methodFunctorMap.count(name) != 0;
}

bool JSAPIAuto::HasProperty(const std::string& name) const
{
    std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
    return m_propertyFunctorsMap.count(name) != 0 || m_attributes.count(name) != 0;
}

variant JSAPIAuto::GetProperty(const std::string& name)
{
    GetPropFunctor getter;
    {
        std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
        auto p = m_propertyFunctorsMap.find(name);
        if (p != m_propertyFunctorsMap.end()) {
            getter = p->second.get;
        } else {
            auto a = m_attributes.find(name);
            if (a == m_attributes.end())
                throw invalid_member(name);
            return a->second.value;
        }
    }
    return getter();  // outside the lock: a getter may call back into the object
}

void JSAPIAuto::SetProperty(const std::string& name, const variant& value)
{
    SetPropFunctor setter;
    {
        std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
        auto p = m_propertyFunctorsMap.find(name);
        if (p != m_propertyFunctorsMap.end()) {
            // A property without a setter is read-only: the set below is then ignored without an
            // error.
            setter = p->second.set;
        } else {
            auto a = m_attributes.find(name);
            if (a != m_attributes.end() && !a->second.readOnly) {
                a->second.value = value;
                return;
            }
            // Otherwise, a new writable attribute is stored under the name only when dynamic
            // attributes are allowed; else invalid_member is thrown.
            if (!m_allowDynamicAttributes)
                throw invalid_member(name);
            m_attributes[name] = Attribute{value, false};
            return;
        }
    }
    if (setter)
        setter(value);
}

void JSAPIAuto::RemoveProperty(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
    auto a = m_attributes.find(name);
    // Only writable attributes can be removed; properties, methods, read-only attributes and
    // unknown names are left as they are, without an error.
    if (a != m_attributes.end() && !a->second.readOnly)
        m_attributes.erase(a);
}

variant JSAPIAuto::Invoke(const std::string& name, const VariantList& args)
{
    CallMethodFunctor method;
    {
        std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
        auto m = m_methodFunctorMap.find(name);
        if (m == m_methodFunctorMap.end())
            throw invalid_member(name);
        // A copy, so the method stays valid even if it re-registers or replaces its own entry
        // while it runs.
        method = m->second;
    }
    return method(args);
}

variant JSAPIAuto::getAttribute(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
    auto a = m_attributes.find(name);
    // An unknown name gives undefined (an empty variant) rather than an error.
    return a == m_attributes.end() ? variant() : a->second.value;
}

void JSAPIAuto::setAttribute(const std::string& name, const variant& value)
{
    std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
    auto a = m_attributes.find(name);
    if (a != m_attributes.end() && a->second.readOnly)
        throw script_error("Cannot set read-only attribute " + name);
    // Stores a writable attribute whether or not dynamic attributes are allowed; an existing
    // writable value is replaced.
    m_attributes[name] = Attribute{value, false};
}

}  // namespace FB
