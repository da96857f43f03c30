// The functions and exports through which the framework and the browser learn
// the plug-in's factory, name, MIME type, description and version.
#include "Palisor.h"

#include "FB/npscript.h"

#include <boost/make_shared.hpp>

#include <map>
#include <mutex>
#include <string>

FB::FactoryBasePtr getFactoryInstance()
{
    // One factory for the whole process, made on the first call and handed out on every later one.
    static const FB::FactoryBasePtr factory = boost::make_shared<palisor::PluginFactory>();
    return factory;
}

namespace FB {

std::string getPluginName(const std::string&) { return palisor::kPluginName; }

std::string getPluginDescription(const std::string& mimeType)
{
    static std::map<std::string, std::string> descriptions;
    static std::once_flag parsed;
    try {
        // The list is parsed once per process into type-to-description pairs: entries are split at
        // ';', fields at ':', and the third field is the description.
        std::call_once(parsed, [] {
            const std::string text = palisor::kMimeDescription;
            std::size_t start = 0;
            while (start <= text.size()) {
                std::size_t end = text.find(';', start);
                if (end == std::string::npos)
                    end = text.size();
                std::vector<std::string> fields;
                const std::string piece = text.substr(start, end - start);
                std::size_t from = 0;
                for (;;) {
                    const std::size_t colon = piece.find(':', from);
                    fields.push_back(piece.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
                    if (colon == std::string::npos)
                        break;
                    from = colon + 1;
                }
                // "application/x-zentova-pki::Palisor Plugin" splits into the type, an empty field
                // and "Palisor Plugin"; the empty piece after the final ';' has one field and is
                // skipped.
                if (fields.size() >= 3)
                    descriptions[fields[0]] = fields[2];
                start = end + 1;
            }
        });
        // An unknown type gets an empty description, which operator[] adds to the map; any
        // exception gives the fixed text below.
        return descriptions[mimeType];
    } catch (...) {
        return "Unknown Description";
    }
}

bool pluginGuiEnabled() { return false; }

}  // namespace FB

extern "C" const char* NP_GetMIMEDescription(void) { return palisor::kMimeDescription; }

extern "C" const char* NP_GetPluginVersion(void) { return palisor::kVersion; }
