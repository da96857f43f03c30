/*
 * Tests parseHtml through a compact text summary of what the page host takes from a page: object
 * elements with their attributes and params, and script blocks with their src or inline source and
 * the line they open on. A table test covers letter case, quoting styles, entity decoding,
 * comments, self-closing objects, params outside objects and unterminated input. The other tests
 * check line numbers across hundreds of blocks, that large or degenerate inputs still parse
 * completely, and attribute lookup.
 */
#include "HtmlPage.h"

#include <gtest/gtest.h>

namespace {

using pagehost::parseHtml;

// What the page host takes from a page, in a compact form.
std::string summary(const pagehost::HtmlPage& page)
{
    // Inline scripts show their source in brackets, external ones their src in parentheses, each
    // followed by "@line", as in "script(lib.js)@1;".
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
    // Each failing row prints its html next to the mismatch.
    for (const auto& row : rows)
        EXPECT_EQ(summary(parseHtml(row.html)), row.expected) << row.html;
}

// Every block keeps its own line, however many blocks and lines come before
// it, with closing tags in any letter case.
TEST(HtmlPage, ManyScriptBlocksKeepTheirLines)
{
    std::string html = "<html>\n";
    const char* closers[] = {"</script>", "</SCRIPT>", "</Script >"};
    for (int i = 0; i < 300; ++i) {
        html += "<script>\nf(" + std::to_string(i) + ");\n";
        html += closers[i % 3];
        html += i % 2 ? "\n\n" : "";
    }
    const auto page = parseHtml(html);
    ASSERT_EQ(page.scripts.size(), 300u);
    int line = 2;
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(page.scripts[i].line, line) << i;
        EXPECT_EQ(page.scripts[i].source, "\nf(" + std::to_string(i) + ");\n") << i;
        line += 2 + (i % 2 ? 2 : 0);
    }
}

// A page of 64,000 empty script blocks (1.1 MB) is read in one pass over the
// page, not one pass per block.
TEST(HtmlPage, LargePageWithManyScriptBlocks)
{
    std::string html;
    for (int i = 0; i < 64000; ++i)
        html += "<script></script>\n";
    const auto page = parseHtml(html);
    ASSERT_EQ(page.scripts.size(), 64000u);
    EXPECT_EQ(page.scripts.back().line, 64000);
    EXPECT_EQ(page.scripts.back().source, "");
}

// Runs of '<' and '&' without the characters that would end them.
TEST(HtmlPage, UnendedMarkupRuns)
{
    // 200,000 '<' with no tag name yield no script; an id of 200,000 '&' with no ';' must keep all
    // 200,000 characters.
    const std::string lts(200000, '<');
    EXPECT_EQ(parseHtml(lts).scripts.size(), 0u);
    const auto page = parseHtml("<object id=\"" + std::string(200000, '&') + "\">");
    ASSERT_EQ(page.objects.size(), 1u);
    EXPECT_EQ(page.objects[0].attribute("id").size(), 200000u);
}

TEST(HtmlPage, AttributeLookup)
{
    const auto page = parseHtml("<object id=a type=t data-x=1></object>");
    ASSERT_EQ(page.objects.size(), 1u);
    EXPECT_EQ(page.objects[0].attribute("type"), "t");
    // An attribute the element lacks reads as "".
    EXPECT_EQ(page.objects[0].attribute("missing"), "");
}

}  // namespace
