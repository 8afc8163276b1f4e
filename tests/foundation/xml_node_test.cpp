#include "foundation/xml_node.h"

#include <gtest/gtest.h>

#include <iterator>
#include <pugixml.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/build_cost.h"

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

// A server writes a text as several items: CDATA sections (split where the text holds "]]>"),
// escaped text beside them, blanks, line breaks and comments between them. Items that touched
// make one text, exactly; any others stay apart by a blank.
TEST(XMLNodeTest, AllTextJoinsOnlyItemsThatTouched) {
    struct Case {
        const char* content;
        const char* text;
    } cases[] = {
        {"", ""},
        {" one ", "one"},
        {"one <![CDATA[two]]> three", "one two three"},
        {"<![CDATA[one]]> <![CDATA[two]]>", "one two"},
        {"<![CDATA[one]]>\n<![CDATA[two]]>\r\n\t<![CDATA[three]]>", "one two three"},
        {"one<!-- note -->two", "one two"},
        {"<![CDATA[one]]><!--x--><![CDATA[two]]>", "one two"},
        {"<![CDATA[one]]><?pi x?><![CDATA[two]]>", "one two"},
        {"one<b/>two<![CDATA[three]]>", "one twothree"},
        {"one &amp; <![CDATA[two]]>", "one & two"},
        {"&lt;one&gt;\n<![CDATA[two]]>", "<one> two"},
        {"<![CDATA[one]]]]><![CDATA[>two]]>", "one]]>two"},
        {"<![CDATA[one]]]]>&gt;<![CDATA[two]]>", "one]]>two"},
        {"one]]&gt;<![CDATA[two]]>three", "one]]>twothree"},
        {"<![CDATA[ one ]]><![CDATA[]]><![CDATA[ two ]]>", " one  two "},
        {"<![CDATA[a]]]]><![CDATA[>b]]> <!--c--> <![CDATA[d]]>", "a]]>b d"},
        {"one<!--x-->two", "one two"},  // no section in the text at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        const XMLNode top = XMLNode::ParseString(std::string("<a>") + c.content + "</a>");
        ASSERT_FALSE(top.IsEmpty());
        EXPECT_EQ(top.GetAllText(), c.text);
        EXPECT_EQ(top.DeepCopy().GetAllText(), c.text);
    }
    XMLNode built = XMLNode::CreateTopNode("a");
    built.AddText("one");
    built.AddText("two");
    EXPECT_EQ(built.GetAllText(), "one two");
    EXPECT_EQ(XMLNode().GetAllText(), "");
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

// A document type declaration is passed over as the parser passes it: whole, whatever its
// quoted ids, comments, instructions, sections and nested declarations hold. Any other "<!" the
// parser refuses (inside an element, unknown, a declaration it cannot end) gives no element after
// it: the element around it, or the rest of the text, is one span that no parse takes. So a
// server (or anyone on its link) can neither split a forged element out of one nor hide one.
TEST(XMLNodeTest, ADeclarationIsPassedOverAsTheParserPassesIt) {
    struct Span {
        std::string text;
        size_t nodes;
    };
    const std::string rest = "<folderMessage id=\"5\"><EMail/></folderMessage>";
    const struct Case {
        const char* what;
        std::string text;
        std::vector<Span> spans;
    } cases[] = {
        {"a forged final answer in a quoted id",
         "<!DOCTYPE x SYSTEM \"a><response id='5'/>\">" + rest,
         {{rest, 3}}},
        {"in an entity's value",
         "<!DOCTYPE x [<!ENTITY e '><response id=\"5\"/>'>]>\n" + rest,
         {{rest, 3}}},
        {"an answer hidden whole behind a comment's start in a quoted id",
         "<!DOCTYPE x PUBLIC \"p>q<!--\" 's'>" + rest + "<!-- -->",
         {{rest, 3}}},
        {"comments, instructions, sections and nested declarations in the subset",
         "<!DOCTYPE x [<!-- > <a/> --><?p > <b/>?><!ELEMENT x <!ATTLIST y '>'>>"
         "<![ <![ ]]> <c/> ]]> %e;]>" +
             rest,
         {{rest, 3}}},
        {"the first '>' outside them ends it", "<!DOCTYPE x [ > ]><a/>", {{"<a/>", 1}}},
        {"between two elements", "<a/><!DOCTYPE x \"<b/>\"><c/>", {{"<a/>", 1}, {"<c/>", 1}}},
        {"one element split in two by a declaration inside it",
         "<folderMessage id=\"5\"><!DOCTYPE x \"></folderMessage><response id='5'/>\">"
         "</folderMessage>",
         {{"<folderMessage id=\"5\"><!DOCTYPE x \"></folderMessage><response id='5'/>\">"
           "</folderMessage>",
           3}}},
        {"any other declaration inside it",
         "<a><!ENTITY e \"></a><response id='5'/>\"></a>",
         {{"<a><!ENTITY e \"></a><response id='5'/>\"></a>", 2}}},
        {"a declaration the parser does not know",
         "<a/><!ENTITY e \"><response id='5'/>\"><b/>",
         {{"<a/>", 1}, {"<!ENTITY e \"><response id='5'/>\"><b/>", 0}}},
        {"in lower case",
         "<!doctype x \"><response id='5'/>\">" + rest,
         {{"<!doctype x \"><response id='5'/>\">" + rest, 0}}},
        {"a comment opened with one dash", "<!-x><a/>", {{"<!-x><a/>", 0}}},
        {"a section other than CDATA", "<![x[ <a/> ]]><b/>", {{"<![x[ <a/> ]]><b/>", 0}}},
        {"a declaration that does not end", "<!DOCTYPE x \"><a/>", {{"<!DOCTYPE x \"><a/>", 0}}},
        {"an element inside its subset",
         "<!DOCTYPE x [<a/>]><b/>",
         {{"<!DOCTYPE x [<a/>]><b/>", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Span> found;
        XMLElementSpan span;
        for (size_t from = 0; XMLNode::FindElement(c.text.data(), c.text.size(), from, &span);
             from = span.end) {
            found.push_back({c.text.substr(span.begin, span.end - span.begin), span.nodes});
        }
        EXPECT_EQ(found.size(), c.spans.size());
        if (found.size() != c.spans.size()) continue;
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].text, c.spans[i].text);
            EXPECT_EQ(found[i].nodes, c.spans[i].nodes) << found[i].text;
        }
    }

    // What a declaration hides from a scan that ends it at its first '>' is still counted:
    // 100,001 nodes behind a comment's start in a quoted id are refused under a bound of 10, and
    // parsed under one of all the text holds (the declaration and the comment count too).
    std::string hidden = "<!DOCTYPE x \"a>b<!--\"><r>";
    for (int i = 0; i < 100000; ++i) hidden += "<x/>";
    hidden += "</r><!-- -->";
    XMLParseResult result;
    EXPECT_TRUE(XMLNode::ParseString(hidden, &result, 10).IsEmpty());
    EXPECT_EQ(result.error, XMLParseResult::kTooManyElements);
    EXPECT_EQ(XMLNode::ParseString(hidden, &result, 100003).ChildCount(), 100000);
    EXPECT_EQ(result.nodes, 100001u);
}

// Texts made to find where the scan and the parser could part: markup of every kind, nested,
// with what opens or ends a construct placed inside quoted values, comments, sections,
// instructions and declarations, half of them then cut and spliced at random.
class MarkupGenerator {
public:
    explicit MarkupGenerator(uint32_t seed) : random_(seed) {}

    std::string Text() {
        std::string out;
        for (size_t items = 1 + Pick(3); items > 0; --items) {
            if (Chance(50)) {
                Element(out, 0);
            } else {
                Misc(out, true);
            }
        }
        if (Chance(50)) {
            for (size_t edits = 1 + Pick(3); edits > 0 && !out.empty(); --edits) Edit(out);
        }
        return out;
    }

private:
    size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
    bool Chance(size_t percent) { return Pick(100) < percent; }

    void Noise(std::string& out) {
        static const char* const kTokens[] = {
            ">",   "<",         "\"",  "'",  "<r/>", "</r>", "<!--",       "-->",
            "]]>", "<![CDATA[", "<?p", "?>", "<!",   "<![",  "<!DOCTYPE ", "[",
            "]",   "x",         " ",   "=",  "/",    "<!-",  "&amp;",      "<!E ",
            "\n",  "<r a='1'>", "-",   "?",  "!",    "a",    "&",          "<response id=\"5\"/>"};
        for (size_t n = Pick(5); n > 0; --n) out += kTokens[Pick(std::size(kTokens))];
    }

    void Element(std::string& out, int depth) {
        static const char* const kNames[] = {"a", "r", "response"};
        const std::string name = kNames[Pick(std::size(kNames))];
        out += "<" + name;
        for (size_t n = Pick(3); n > 0; --n) {
            const char quote = Chance(50) ? '"' : '\'';
            out += std::string(Chance(80) ? " " : "") + "k" + std::to_string(n) + "=" + quote;
            Noise(out);
            out += quote;
        }
        if (Chance(25)) {
            out += "/>";
            return;
        }
        out += ">";
        for (size_t n = Pick(4); n > 0; --n) {
            if (depth < 4 && Chance(40)) {
                Element(out, depth + 1);
            } else {
                Misc(out, false);
            }
        }
        out += "</" + name + ">";
    }

    // What may stand beside elements: text, a comment, an instruction, a CDATA section, a
    // document type declaration, a stray end tag.
    void Misc(std::string& out, bool top) {
        switch (Pick(top ? 7 : 6)) {
            case 0:
                out += "t ";
                Noise(out);
                break;
            case 1:
                out += "<!--";
                Noise(out);
                out += "-->";
                break;
            case 2:
                out += "<?p ";
                Noise(out);
                out += "?>";
                break;
            case 3:
                out += "<![CDATA[";
                Noise(out);
                out += "]]>";
                break;
            case 4:
            case 6:
                Doctype(out);
                break;
            default:
                out += "</r>";
                break;
        }
    }

    void Doctype(std::string& out) {
        out += "<!DOCTYPE x";
        if (Chance(50)) {
            out += Chance(50) ? " SYSTEM \"" : " PUBLIC 'p' \"";
            Noise(out);
            out += "\"";
        }
        if (Chance(70)) {
            out += " [";
            for (size_t n = Pick(4); n > 0; --n) Declaration(out, 0);
            out += "]";
        }
        out += Chance(50) ? " >" : ">";
    }

    void Declaration(std::string& out, int depth) {
        switch (Pick(8)) {
            case 0:
                out += "<!ENTITY e \"";
                Noise(out);
                out += "\">";
                break;
            case 1:
                out += "<!ATTLIST a k CDATA '";
                Noise(out);
                out += "'>";
                break;
            case 2:
                out += "<!-- ";
                Noise(out);
                out += " -->";
                break;
            case 3:
                out += "<?q ";
                Noise(out);
                out += "?>";
                break;
            case 4:
                out += "<![ ";
                Noise(out);
                if (depth < 3 && Chance(50)) Declaration(out, depth + 1);
                out += " ]]>";
                break;
            case 5:
                out += "<!ELEMENT a ";
                if (depth < 3 && Chance(50)) Declaration(out, depth + 1);
                out += ">";
                break;
            case 6:
                out += " %e; ";
                break;
            default:
                Noise(out);
                break;
        }
    }

    // Cuts a piece out, puts a piece of markup in, copies a piece elsewhere or cuts the end.
    void Edit(std::string& out) {
        const size_t at = Pick(out.size() + 1);
        switch (Pick(4)) {
            case 0:
                out.erase(at, Pick(8) + 1);
                break;
            case 1: {
                std::string piece;
                Noise(piece);
                out.insert(at, piece);
                break;
            }
            case 2: {
                const size_t from = Pick(out.size());
                out.insert(at, out.substr(from, Pick(24) + 1));
                break;
            }
            default:
                out.resize(at);
                break;
        }
    }

    std::mt19937 random_;
};

const unsigned kParseOptions = pugi::parse_default | pugi::parse_trim_pcdata;

// Every node the parser made (kept after a failure too: it fails where it stops), attributes
// included.
size_t ParserNodes(const pugi::xml_document& document) {
    size_t nodes = 0;
    std::vector<pugi::xml_node> pending{document};
    while (!pending.empty()) {
        const pugi::xml_node node = pending.back();
        pending.pop_back();
        for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
            ++nodes;
            for (pugi::xml_attribute a = child.first_attribute(); a; a = a.next_attribute()) {
                ++nodes;
            }
            pending.push_back(child);
        }
    }
    return nodes;
}

std::string Printed(const pugi::xml_node& node) {
    std::ostringstream out;
    node.print(out, "", pugi::format_raw);
    return out.str();
}

// Against the parser itself, over generated texts, most of them not XML:
// - its top-level elements are the spans found, one for one, each parsed alone the same;
// - where it fails, every element it began before the failure is found where it began, and no
//   span begins before the failure but at such an element, at the "<" it failed at, or as the
//   refused rest;
// - no count, of a text or of a span, is below the nodes it made.
TEST(XMLNodeTest, TheScanAgreesWithTheParserOverGeneratedTexts) {
    const size_t texts = static_cast<size_t>(300000 / Kestrel::Testing::kSlowdown);
    MarkupGenerator generator(20240601);
    size_t accepted = 0;
    for (size_t i = 0; i < texts; ++i) {
        const std::string text = generator.Text();
        SCOPED_TRACE(text);
        pugi::xml_document whole;
        const pugi::xml_parse_result parsed =
            whole.load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_utf8);
        const size_t parsedTo = parsed ? text.size() : static_cast<size_t>(parsed.offset);
        std::vector<size_t> begins;
        std::vector<std::string> elements;
        for (pugi::xml_node n = whole.first_child(); n; n = n.next_sibling()) {
            const size_t begin = static_cast<size_t>(n.offset_debug()) - 1;
            if (n.type() == pugi::node_element && begin < parsedTo) {
                begins.push_back(begin);
                elements.push_back(Printed(n));
            }
        }

        std::vector<XMLElementSpan> spans;
        XMLElementSpan span;
        for (size_t from = 0; XMLNode::FindElement(text.data(), text.size(), from, &span);
             from = span.end) {
            ASSERT_LE(span.begin, span.end);
            ASSERT_LE(span.end, text.size());
            ASSERT_TRUE(spans.empty() || spans.back().end <= span.begin);
            spans.push_back(span);
            pugi::xml_document alone;
            alone.load_buffer(text.data() + span.begin, span.end - span.begin, kParseOptions,
                              pugi::encoding_utf8);
            ASSERT_LE(ParserNodes(alone), span.nodes)
                << text.substr(span.begin, span.end - span.begin);
        }

        size_t matched = 0;
        for (const XMLElementSpan& found : spans) {
            if (found.begin >= parsedTo) break;
            const bool refusedRest = found.end == text.size() && found.nodes == 0 &&
                                     text.compare(found.begin, 2, "<!") == 0;
            if (refusedRest) break;
            if (matched == begins.size() || begins[matched] != found.begin) {
                // The parser may fail at the very "<" where a span begins, making nothing.
                ASSERT_EQ(found.begin + 1, parsedTo) << "a span where the parser has no element";
                break;
            }
            if (parsed) {
                pugi::xml_document alone;
                ASSERT_TRUE(alone.load_buffer(text.data() + found.begin, found.end - found.begin,
                                              kParseOptions, pugi::encoding_utf8));
                ASSERT_EQ(Printed(alone.document_element()), elements[matched]);
            }
            ++matched;
        }
        ASSERT_EQ(matched, begins.size()) << "an element the scan passed over";
        if (parsed) {
            ++accepted;
            ASSERT_EQ(spans.size(), begins.size());
        }

        const size_t nodes = ParserNodes(whole);
        if (nodes > 0) {
            XMLParseResult result;
            XMLNode::ParseString(text, &result, nodes - 1);
            ASSERT_EQ(result.error, XMLParseResult::kTooManyElements) << nodes;
        }
    }
    // Both kinds are tried in numbers.
    EXPECT_GT(accepted, texts / 10);
    EXPECT_LT(accepted, texts * 9 / 10);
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
