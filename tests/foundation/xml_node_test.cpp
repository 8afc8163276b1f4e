#include "foundation/xml_node.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(XMLNodeTest, CompactFormKeepsAttributeOrderAndEscapes) {
    XMLNode top = XMLNode::CreateTopNode("login");
    top.AddAttribute("id", "1");
    top.AddAttribute("authData", "a&b<c>\"d'");
    XMLNode child = top.AddChild("index");
    child.AddAttribute("from", "1");
    top.AddChild("value").AddText("x < y");
    EXPECT_EQ(top.CreateXMLString(false),
              "<login id=\"1\" authData=\"a&amp;b&lt;c&gt;&quot;d&apos;\"><index from=\"1\"/>"
              "<value>x &lt; y</value></login>");
}

// A reader turns a raw TAB, LF or CR in an attribute value into a blank: written as character
// references, every value reads back as it was given, in both forms. Texts keep them raw.
TEST(XMLNodeTest, AttributeValuesReadBackExactly) {
    struct Case {
        std::string value;
        std::string written;
    } cases[] = {
        {"a&b", "a&amp;b"},
        {"<c>", "&lt;c&gt;"},
        {"\"d'", "&quot;d&apos;"},
        {"Box\t01", "Box&#9;01"},
        {"line\nend", "line&#10;end"},
        {"car\rriage", "car&#13;riage"},
        {" \r\n\t ", " &#13;&#10;&#9; "},
    };
    for (const Case& c : cases) {
        XMLNode top = XMLNode::CreateTopNode("mailboxList");
        top.AddAttribute("filter", c.value);
        top.AddText("t\tu");
        EXPECT_EQ(top.CreateXMLString(false),
                  "<mailboxList filter=\"" + c.written + "\">t\tu</mailboxList>");
        for (bool formatted : {false, true}) {
            XMLParseResult result;
            const XMLNode back = XMLNode::ParseString(top.CreateXMLString(formatted), &result);
            EXPECT_EQ(result.error, 0) << c.written;
            EXPECT_EQ(back.GetAttribute("filter"), c.value) << c.written << " " << formatted;
        }
    }
}

TEST(XMLNodeTest, EmptyElementHasNoBlankBeforeSlash) {
    XMLNode top = XMLNode::CreateTopNode("noop");
    top.AddAttribute("id", "7");
    EXPECT_EQ(top.CreateXMLString(false), "<noop id=\"7\"/>");
    EXPECT_EQ(top.CreateXMLString(true), "<noop id=\"7\"/>\n");
}

TEST(XMLNodeTest, IndentedForm) {
    XMLNode top = XMLNode::ParseString(
        "<cliResult id=\"3\"><subKey key=\"a\">1</subKey><x><y/>t</x></cliResult>");
    ASSERT_FALSE(top.IsEmpty());
    EXPECT_EQ(top.CreateXMLString(true),
              "<cliResult id=\"3\">\n"
              "\t<subKey key=\"a\">1</subKey>\n"
              "\t<x>\n"
              "\t\t<y/>\n"
              "\t\tt\n"
              "\t</x>\n"
              "</cliResult>\n");
    EXPECT_EQ(XMLNode::ParseString("<a>only text</a>").CreateXMLString(true), "<a>only text</a>\n");
}

TEST(XMLNodeTest, ParseTrimsTextsAndDropsBlankOnes) {
    XMLNode top = XMLNode::ParseString("<root>\n\t<a> \r\n x y \t</a>\n  \n<b>\n</b></root>");
    ASSERT_FALSE(top.IsEmpty());
    EXPECT_EQ(top.TextCount(), 0);
    ASSERT_EQ(top.ChildCount(), 2);
    EXPECT_EQ(top.GetChild(0).GetText(0), "x y");
    EXPECT_FALSE(top.GetChild(1).HasText(0));
    EXPECT_TRUE(top.GetChild(2).IsEmpty());
    EXPECT_EQ(top.GetChild(-1).GetName(), "");
}

TEST(XMLNodeTest, AttributesMatchWithoutCaseElementsExactly) {
    XMLNode top =
        XMLNode::ParseString("<folderReport UID=\"5\" empty=\"\"><INTERNALDATE/></folderReport>");
    EXPECT_EQ(top.GetAttribute("uid"), "5");
    EXPECT_TRUE(top.HasAttribute("EMPTY"));
    EXPECT_EQ(top.GetAttribute("empty"), "");
    EXPECT_FALSE(top.HasAttribute("missing"));
    EXPECT_EQ(top.GetChild(0).GetName(), "INTERNALDATE");
    EXPECT_NE(top.GetChild(0).GetName(), "internaldate");
}

TEST(XMLNodeTest, ParseErrorsGiveCodeAndPosition) {
    struct Case {
        const char* text;
        int line;
    } cases[] = {{"<a><b></a>", 1}, {"", 1}, {"just text", 1}, {"<a>\n<b x='1'>\n</c></a>", 3}};
    for (const auto& c : cases) {
        XMLParseResult result;
        XMLNode node = XMLNode::ParseString(c.text, &result);
        EXPECT_TRUE(node.IsEmpty()) << c.text;
        EXPECT_NE(result.error, 0) << c.text;
        EXPECT_EQ(result.line, c.line) << c.text;
    }
    XMLParseResult ok;
    EXPECT_FALSE(XMLNode::ParseString("<a/>", &ok).IsEmpty());
    EXPECT_EQ(ok.error, 0);
}

// A text whose nodes (elements, attributes, texts, CDATA sections, comments, processing
// instructions) outnumber the bound is refused before it is parsed, everything at the top level
// counted: a parse makes every element and section there. End tags, runs of blanks, what a CDATA
// section, a comment or a quoted value holds, and an "=" outside a tag do not count. What is parsed
// is reported.
TEST(XMLNodeTest, ATextWithTooManyNodesIsNotParsed) {
    enum Outcome { kParsed, kTooMany, kMalformed };
    struct Case {
        const char* text;
        size_t maxNodes;
        Outcome outcome;
        size_t nodes;
        size_t attributes;
    } cases[] = {
        {"<a><b/><c>x</c></a>", 4, kParsed, 4, 0},
        {"<a><b/><c>x</c></a>", 3, kTooMany, 0, 0},
        {"<a>\n\t<b/>\r\n <b/> </a>", 3, kParsed, 3, 0},
        {"<?xml version=\"1.0\"?><a><!-- x --><![CDATA[y]]></a>", 4, kParsed, 2, 0},
        {"<?xml version=\"1.0\"?><a><!-- x --><![CDATA[y]]></a>", 3, kTooMany, 0, 0},
        {"<![CDATA[]]><![CDATA[]]><a/>", 2, kTooMany, 0, 0},  // a parse makes these too
        {"<a><?p x?>y</a>", 2, kTooMany, 0, 0},
        {"<a><![CDATA[<c><d/>]]></a>", 2, kParsed, 2, 0},
        {"<a><![CDATA[]]><![CDATA[]]><![CDATA[]]></a>", 4, kParsed, 4, 0},
        {"<a><![CDATA[]]><![CDATA[]]><![CDATA[]]></a>", 3, kTooMany, 0, 0},
        {"<a><b/>y<b/>y</a>", 4, kTooMany, 0, 0},
        {"<a/><b/><b/>", 2, kTooMany, 0, 0},  // the first is returned, all three are made
        {"<a/><", 1, kTooMany, 0, 0},         // a '<' at the very end still counts
        {"<a x=\"1\" y='2'><b z=\"3\"/></a>", 5, kParsed, 2, 3},
        {"<a x=\"1\" y='2'><b z=\"3\"/></a>", 4, kTooMany, 0, 0},
        {"<a x=\"=1=\" y='\"=>\"'>x=y</a>", 4, kParsed, 2, 2},
        {"<a x = \"1\"/>", 1, kTooMany, 0, 0},
        {"<a x=\"1", 2, kMalformed, 0, 0},  // a value without end is counted to the end
        {"<a x=\"1", 1, kTooMany, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        XMLParseResult result;
        const XMLNode node = XMLNode::ParseString(c.text, &result, c.maxNodes);
        switch (c.outcome) {
            case kParsed:
                EXPECT_EQ(result.error, 0) << result.description;
                EXPECT_EQ(node.GetName(), "a");
                break;
            case kTooMany:
                EXPECT_EQ(result.error, XMLParseResult::kTooManyElements);
                EXPECT_EQ(result.description, "too many elements");
                EXPECT_TRUE(node.IsEmpty());
                break;
            case kMalformed:
                EXPECT_NE(result.error, 0);
                EXPECT_NE(result.error, XMLParseResult::kTooManyElements);
                break;
        }
        EXPECT_EQ(result.nodes, c.nodes);
        EXPECT_EQ(result.attributes, c.attributes);
    }
    // Dense texts of 5 MB and 1.2 MB: a server can send twelve and fifty times as many within
    // one element's 64 MB.
    std::string attributes = "<a";
    for (int i = 0; i < 1000000; ++i) attributes += " x=\"\"";
    attributes += "/>";
    std::string sections = "<a>";
    for (int i = 0; i < 100000; ++i) sections += "<![CDATA[]]>";
    sections += "</a>";
    for (const std::string* dense : {&attributes, &sections}) {
        const size_t nodes = dense == &attributes ? 1000001 : 100001;
        XMLParseResult result;
        EXPECT_TRUE(XMLNode::ParseString(*dense, &result, nodes - 1).IsEmpty());
        EXPECT_EQ(result.error, XMLParseResult::kTooManyElements);
        EXPECT_FALSE(XMLNode::ParseString(*dense, &result, nodes).IsEmpty());
        EXPECT_EQ(result.nodes + result.attributes, nodes);
    }
}

// A received text may hold more than one element where a terminator went missing: each is
// found whole, with its nodes, and what lies between them is passed over.
TEST(XMLNodeTest, FindElementTakesATextElementByElement) {
    struct Span {
        std::string text;
        size_t nodes;
    };
    const struct Case {
        std::string text;
        std::vector<Span> spans;
    } cases[] = {
        {"<a/>", {{"<a/>", 1}}},
        {"<response id=\"1\"/><response id=\"2\"/>",
         {{"<response id=\"1\"/>", 2}, {"<response id=\"2\"/>", 2}}},
        {"<a>x</a>\n<b y=\"1\">t<![CDATA[c]]></b> ",
         {{"<a>x</a>", 2}, {"<b y=\"1\">t<![CDATA[c]]></b>", 4}}},
        {"<?xml version=\"1.0\"?><!-- <x/> -->\n<a/>", {{"<a/>", 1}}},
        {"</x>junk<a/>", {{"<a/>", 1}}},
        {"<a><!-- <b> --><![CDATA[</a><c>]]><?p <d>?></a><e/>",
         {{"<a><!-- <b> --><![CDATA[</a><c>]]><?p <d>?></a>", 4}, {"<e/>", 1}}},
        {"<a x='>' y=\"/\">t</a><b/>", {{"<a x='>' y=\"/\">t</a>", 4}, {"<b/>", 1}}},
        {"<a>\n\t <b/> \r\n</a>", {{"<a>\n\t <b/> \r\n</a>", 2}}},
        // An element never closed runs to the end, and whatever follows is in it.
        {"<m id=\"5\"><EMail><response id=\"5\"/>",
         {{"<m id=\"5\"><EMail><response id=\"5\"/>", 5}}},
        {"<a x=\"1", {{"<a x=\"1", 2}}},
        {"<", {{"<", 1}}},
        {"text only", {}},
        {"<!-- never ends <a/>", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<Span> found;
        XMLElementSpan span;
        for (size_t from = 0; XMLNode::FindElement(c.text.data(), c.text.size(), from, &span);
             from = span.end) {
            ASSERT_LE(span.begin, span.end);
            ASSERT_LE(span.end, c.text.size());
            found.push_back({c.text.substr(span.begin, span.end - span.begin), span.nodes});
        }
        ASSERT_EQ(found.size(), c.spans.size());
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].text, c.spans[i].text);
            EXPECT_EQ(found[i].nodes, c.spans[i].nodes) << found[i].text;
        }
    }
}

TEST(XMLNodeTest, RoundTripKeepsEntitiesAndStructure) {
    const std::string text =
        "<EMail><Subject>R&amp;D &lt;urgent&gt; &quot;q&quot; &apos;s&apos;</Subject>"
        "<MIME type=\"text\" subtype=\"plain\">h\xC3\xA9llo</MIME></EMail>";
    XMLNode first = XMLNode::ParseString(text);
    for (bool formatted : {false, true}) {
        XMLNode again = XMLNode::ParseString(first.CreateXMLString(formatted));
        ASSERT_FALSE(again.IsEmpty());
        EXPECT_EQ(again.CreateXMLString(false), first.CreateXMLString(false));
        EXPECT_EQ(again.GetChild(0).GetText(), "R&D <urgent> \"q\" 's'");
    }
    EXPECT_EQ(first.CreateXMLString(false), text);
}

TEST(XMLNodeTest, DeepCopyIsIndependent) {
    XMLNode original = XMLNode::ParseString("<a x=\"1\"><b>t</b></a>");
    XMLNode shared = original;
    XMLNode copy = original.DeepCopy();
    original.GetChild(0).AddChild("new");
    EXPECT_EQ(shared.GetChild(0).ChildCount(), 1);
    EXPECT_EQ(copy.GetChild(0).ChildCount(), 0);
    EXPECT_EQ(copy.CreateXMLString(false), "<a x=\"1\"><b>t</b></a>");
}

TEST(XMLNodeTest, DisallowedCharactersNeverReachTheOutput) {
    XMLNode top = XMLNode::CreateTopNode("t");
    top.AddAttribute("v", std::string("a\0b\x01", 4));
    const char text[] = "x\0y\x1Fz\tw\xEF\xBF\xBFq\xED\xA0\x80r";
    top.AddText(std::string(text, sizeof text - 1));
    EXPECT_EQ(top.CreateXMLString(false), "<t v=\"ab\">xyz\twqr</t>");
    XMLParseResult result;
    XMLNode::ParseString(top.CreateXMLString(false), &result);
    EXPECT_EQ(result.error, 0);
}

// A byte that begins no well-formed UTF-8 sequence goes by itself; what follows it stays,
// and cleaning what came out changes nothing.
TEST(XMLNodeTest, InvalidBytesAreDroppedOneByOne) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"~bob/\xED\xFFINBOX", "~bob/INBOX"},
        {"\xED\xA0\x80r", "r"},  // an encoded surrogate is three invalid bytes
        {"\xED\xED\xA0\x80\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"a\x80\xBF"
         "b",
         "ab"},                      // stray continuation bytes
        {"\xC0\xAFx", "x"},          // an overlong slash
        {"\xF4\x90\x80\x80y", "y"},  // above U+10FFFF
        {"z\xE2\x82", "z"},          // cut short at the end
        {"\xEF\xBF\xBEq\xEF\xBF\xBF", "q"},
        {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x93\xAC", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x93\xAC"},
    };
    for (const Case& c : cases) {
        XMLNode once = XMLNode::CreateTopNode("m");
        once.AddAttribute("v", c.in);
        EXPECT_EQ(once.CreateXMLString(false), std::string("<m v=\"") + c.out + "\"/>") << c.in;
        XMLNode twice = XMLNode::CreateTopNode("m");
        twice.AddAttribute("v", once.GetAttribute("v"));
        EXPECT_EQ(twice.CreateXMLString(false), once.CreateXMLString(false)) << c.in;
    }
}

TEST(XMLNodeTest, DeepNestingNeitherRecursesNorOverflows) {
    const int depth = 200000;
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<m>";
    for (int i = 0; i < depth; ++i) text += "</m>";
    XMLNode top = XMLNode::ParseString(text);
    ASSERT_FALSE(top.IsEmpty());
    XMLNode copy = top.DeepCopy();
    top = XMLNode();
    std::string expected = text;
    expected.replace(static_cast<std::size_t>(depth - 1) * 3, 7, "<m/>");
    // Compared as a flag: a failure must not print megabytes.
    EXPECT_TRUE(copy.CreateXMLString(false) == expected);

    XMLNode shallow = XMLNode::ParseString("<a><b><c>t</c></b><d/></a>");
    EXPECT_EQ(shallow.CreateXMLString(true), "<a>\n\t<b>\n\t\t<c>t</c>\n\t</b>\n\t<d/>\n</a>\n");
}

// A received message nested thousands deep: one TAB per level would make its indented form
// grow with the square of the depth. Past 32 levels the indentation stays where it is.
TEST(XMLNodeTest, IndentedFormStaysLinearInTheNesting) {
    const int depth = 5000;
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<m>";
    for (int i = 0; i < depth; ++i) text += "</m>";
    const XMLNode top = XMLNode::ParseString(text);
    ASSERT_FALSE(top.IsEmpty());
    const std::string indented = top.CreateXMLString(true);
    // Two lines per level of at most 32 TABs and 5 characters.
    EXPECT_LE(indented.size(), static_cast<size_t>(2 * depth * (32 + 5)));
    // It still reads back as the same document.
    EXPECT_TRUE(XMLNode::ParseString(indented).CreateXMLString(false) ==
                top.CreateXMLString(false));

    // Levels up to 32 are indented as before; the innermost element sits at the cap.
    EXPECT_NE(indented.find("\n" + std::string(31, '\t') + "<m>\n"), std::string::npos);
    EXPECT_NE(indented.find("\n" + std::string(32, '\t') + "<m/>\n"), std::string::npos);
    EXPECT_EQ(indented.find(std::string(33, '\t')), std::string::npos);
}

TEST(XMLNodeTest, HandlesMayBeDroppedOnManyThreads) {
    XMLNode top = XMLNode::ParseString("<a><b/><c/></a>");
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([copy = top] {
            for (int j = 0; j < 1000; ++j) {
                XMLNode c = copy.GetChild(j % 2);
                (void)c;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(top.ChildCount(), 2);
}

}  // namespace
