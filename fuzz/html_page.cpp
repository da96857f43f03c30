// Fuzz target: the page host's HTML reader.  Whatever the page, the reader
// finishes, and every script block's line lies within the page.
#include "HtmlPage.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const pagehost::HtmlPage page = pagehost::parseHtml(text);
    const long lines = 1 + std::count(text.begin(), text.end(), '\n');
    int previous = 1;
    for (const auto& script : page.scripts) {
        if (script.line < previous || script.line > lines || script.source.size() > size)
            std::abort();
        previous = script.line;
    }
    for (const auto& object : page.objects)
        (void)object.attribute("type");
    return 0;
}
