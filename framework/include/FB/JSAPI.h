// JSAPI: an object a page can script (members by name: methods, properties).
#pragma once

#include "FB/fwd.h"
#include "FB/variant.h"

#include <boost/enable_shared_from_this.hpp>

#include <string>
#include <vector>

namespace FB {

// Every call comes from the page's main thread unless a class says
// otherwise.  Failures are thrown: script_error (and its kin) carry the text
// the page sees; any other std::exception reaches the page with its what().
class JSAPI : public boost::enable_shared_from_this<JSAPI> {
public:
    virtual ~JSAPI() = default;

    virtual void getMemberNames(std::vector<std::string>& names) const = 0;
    virtual bool HasMethod(const std::string& name) const = 0;
    virtual bool HasProperty(const std::string& name) const = 0;
    virtual variant GetProperty(const std::string& name) = 0;
    virtual void SetProperty(const std::string& name, const variant& value) = 0;
    virtual void RemoveProperty(const std::string& name) = 0;
    // An empty name calls the object itself.
    virtual variant Invoke(const std::string& name, const VariantList& args) = 0;

    // Whether the object can still be used (script objects of a page that is
    // gone, for example, cannot).
    virtual bool isValid() const { return true; }
};

}  // namespace FB
