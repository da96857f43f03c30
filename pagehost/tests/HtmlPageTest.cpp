#include "HtmlPage.h"

#include <gtest/gtest.h>

namespace {

using pagehost::parseHtml;

// What the page host takes from a page, in a compact form.
std::string summary(const pagehost::HtmlPage& page)
{
    std::string out;
    for (const auto& o : page.objects) {
        out += "object";
        for (const auto& a : o.attributes)
            out += " " + a.first + "=" + a.second;
        for (const auto& p : o.params)
            out += " param:" + p.first + "=" + p.second;
        out += ";";
    }
    for (const auto& s : page.scripts)
        out += "script" + (s.src.empty() ? "[" + s.source + "]" : "(" + s.src + ")") + "@" + std::to_string(s.line) + ";";
    return out;
}

TEST(HtmlPage, ObjectsAndScriptsInPageOrder)
{
    const struct {
        const char* html;
        const char* expected;
    } rows[] = {
        {"<object id=\"p\" type=\"application/x-test\"></object>", "object id=p type=application/x-test;"},
        {"<OBJECT ID='p' Type=application/x-test width=0>", "object id=p type=application/x-test width=0;"},
        {"<object id=p type=t><param name=a value=\"1\"><param name='b' value=2></object><param name=c value=3>",
         "object id=p type=t param:a=1 param:b=2;"},
        {"<object id=\"a&amp;b\" type=\"&#x74;&#101;&lt;&gt;&quot;\"></object>", "object id=a&b type=te<>\";"},
        {"<!-- <object id=hidden type=t> --><object id=shown type=\"t\"/>", "object id=shown type=t;"},
        {"<!DOCTYPE html><p>1 < 2</p><script>var a = '<b>' + \"</div>\";</script>",
         "script[var a = '<b>' + \"</div>\";]@1;"},
        {"<script src=\"lib.js\"></script>\n<script>\nrun();\n</SCRIPT >", "script(lib.js)@1;script[\nrun();\n]@2;"},
        {"<script>unterminated", "script[unterminated]@1;"},
        {"<object id=\"x", "object id=x;"},
        {"no markup at all", ""},
        {"<", ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(summary(parseHtml(row.html)), row.expected) << row.html;
}

TEST(HtmlPage, AttributeLookup)
{
    const auto page = parseHtml("<object id=a type=t data-x=1></object>");
    ASSERT_EQ(page.objects.size(), 1u);
    EXPECT_EQ(page.objects[0].attribute("type"), "t");
    EXPECT_EQ(page.objects[0].attribute("missing"), "");
}

}  // namespace
