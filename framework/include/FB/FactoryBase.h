// FactoryBase: the plug-in module's factory, and the functions every plug-in
// built on the framework provides.
#pragma once

#include "FB/fwd.h"
#include "FB/logging.h"

#include <boost/enable_shared_from_this.hpp>

#include <string>

namespace FB {

class FactoryBase : public boost::enable_shared_from_this<FactoryBase> {
public:
    virtual ~FactoryBase() = default;

    // A new instance for an object of this MIME type.
    virtual PluginCorePtr createPlugin(const std::string& mimeType) = 0;
    // Called when the first module starts and the last one stops.
    virtual void globalPluginInitialize() {}
    virtual void globalPluginDeinitialize() {}
    virtual void getLoggingMethods(Log::LogMethodList& methods) { (void)methods; }
    virtual Log::LogLevel getLogLevel() { return Log::LogLevel_Info; }
};

// Defined by each plug-in.
std::string getPluginName(const std::string& mimeType);
std::string getPluginDescription(const std::string& mimeType);
bool pluginGuiEnabled();

}  // namespace FB

// Defined by each plug-in: its one factory.
FB::FactoryBasePtr getFactoryInstance();
