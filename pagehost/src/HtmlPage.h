// The parts of an HTML page the page host acts on: <object> elements with
// their attributes and <param> children, and <script> blocks, in page order.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace pagehost {

struct ObjectElement {
    std::vector<std::pair<std::string, std::string>> attributes;  // names lower-cased
    std::vector<std::pair<std::string, std::string>> params;      // <param name value>

    std::string attribute(const std::string& name) const;
};

struct ScriptBlock {
    std::string source;   // the inline text, or empty when src is given
    std::string src;      // the src attribute, if any
    int line = 1;         // line of the block's first character in the page
};

struct HtmlPage {
    std::vector<ObjectElement> objects;
    std::vector<ScriptBlock> scripts;
};

// A tolerant reader: unknown markup is skipped; comments are ignored;
// attribute values are decoded for the common character references.
HtmlPage parseHtml(const std::string& text);

}  // namespace pagehost
