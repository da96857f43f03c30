// Forward declarations and the shared pointer types of the framework.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <map>
#include <string>
#include <vector>

namespace FB {

// Forward declarations let headers name the framework's classes and pass them through these shared
// and weak pointer types without including their definitions.
class variant;
class JSAPI;
class JSObject;
class BrowserHost;
class PluginCore;
class FactoryBase;

// A script call's argument list; VariantMap holds named values, such as an instance's parameters.
typedef std::vector<variant> VariantList;
typedef std::map<std::string, variant> VariantMap;

typedef boost::shared_ptr<JSAPI> JSAPIPtr;
typedef boost::weak_ptr<JSAPI> JSAPIWeakPtr;
typedef boost::shared_ptr<JSObject> JSObjectPtr;
typedef boost::shared_ptr<BrowserHost> BrowserHostPtr;
// JSObject keeps its host only through this weak pointer, so getHost yields an empty pointer once
// the host is gone.
typedef boost::weak_ptr<BrowserHost> BrowserHostWeakPtr;
typedef boost::shared_ptr<PluginCore> PluginCorePtr;
typedef boost::shared_ptr<FactoryBase> FactoryBasePtr;

}  // namespace FB
