/*
 * Tests how CreateMime builds a part tree from a <MIME> element and what each part reports as
 * text, file names and warnings. One table covers plain and html text, the mixed, related and
 * alternative multiparts, nested rfc822 messages and unknown types. Each case is checked through
 * the part's own GetText and through the GetPartText and GetPartFileNames helpers, which also
 * accept null. Further tests check which attributes the plain Mime class reads, that registered
 * part classes ignore them, and that parts past kMaxMimeLevel are dropped, even under very deep
 * nesting built by NestedParts.
 */
#include "mail/mime.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/mail_test_util.h"

namespace Kestrel {
namespace Mail {
namespace {

using Testing::ParseXml;

class MimeTest : public ::testing::Test {
protected:
    void SetUp() override { RegisterIndexingMimeCreators(); }
};

// Each case starts with warnings "earlier", which a registered type leaves alone.
struct PartCase {
    const char* name;
    const char* xml;
    // Expected from both GetText and GetPartText.
    const char* text;
    // Expected from GetPartFileNames; mixed parts add a blank after every child, named or not.
    const char* fileNames;
    // The whole warnings string expected after creation.
    const char* warnings;
};

// Rules these cases fix: content types match case-sensitively, so TEXT/PLAIN is unknown and gives
// no text. A mixed part, which related also builds, joins its children's texts with one blank and
// puts a blank after each child's file name: text plus an attachment x gives "t " and " x ".
// Children not named MIME exactly are skipped. An unknown multipart builds no children, so no
// inner warning appears.
const PartCase kPartCases[] = {
    {"no type or subtype", "<MIME/>", "", "", "Ignore unknown MIME-type: /"},
    {"capital content type", "<MIME type='TEXT' subtype='PLAIN'>body</MIME>", "", "",
     "Ignore unknown MIME-type: TEXT/PLAIN"},
    {"plain text", "<MIME type='text' subtype='plain'>hello world</MIME>", "hello world", "",
     "earlier"},
    {"plain text without text", "<MIME type='text' subtype='plain'/>", "", "", "earlier"},
    {"plain text ignores file name",
     "<MIME type='text' subtype='plain' Disposition-filename='a.txt'>x</MIME>", "x", "", "earlier"},
    {"html ignores file name",
     "<MIME type='text' subtype='html' Disposition-filename='a.html'>x</MIME>", "x", "", "earlier"},
    {"plain text in sections split at their end marker",
     "<MIME type='text' subtype='plain'><![CDATA[first a]]]]><![CDATA[>b ]]>"
     "<![CDATA[last]]></MIME>",
     "first a]]>b last", "", "earlier"},
    {"plain text in sections with escaped text between them",
     "<MIME type='text' subtype='plain'><![CDATA[one]]>]]&gt;<![CDATA[two]]>three</MIME>",
     "one]]>twothree", "", "earlier"},
    {"html in sections",
     "<MIME type='text' subtype='html'><![CDATA[<p>one]]><![CDATA[ two</p>]]></MIME>", " one two ",
     "", "earlier"},
    {"alternative keeps a plain text in sections whole",
     "<MIME type='multipart' subtype='alternative'><MIME type='text' subtype='plain'>"
     "<![CDATA[x]]><![CDATA[y]]></MIME><MIME type='text' subtype='html'>H</MIME></MIME>",
     "xy", "", "earlier"},
    {"html reduced to text",
     "<MIME type='text' subtype='html'>&lt;html&gt;&lt;body&gt;&lt;p&gt;Hi&lt;/p&gt;"
     "&lt;/body&gt;&lt;/html&gt;</MIME>",
     " Hi ", "", "earlier"},
    {"attachment file name",
     "<MIME type='application' subtype='pdf' Disposition-filename='r.pdf'>data</MIME>", "", "r.pdf",
     "Ignore unknown MIME-type: application/pdf"},
    {"mixed puts a blank between parts",
     "<MIME type='multipart' subtype='mixed'><MIME type='text' subtype='plain'>a</MIME>"
     "<MIME type='text' subtype='plain'>b</MIME></MIME>",
     "a b", "  ", "earlier"},
    {"mixed file names",
     "<MIME type='multipart' subtype='mixed'><MIME type='text' subtype='plain'>t</MIME>"
     "<MIME type='application' subtype='x-y' Disposition-filename='x'/></MIME>",
     "t ", " x ", "Ignore unknown MIME-type: application/x-y"},
    {"mixed ignores children other than MIME",
     "<MIME type='multipart' subtype='mixed'><Other type='text' subtype='plain'>no</Other>"
     "<mime type='text' subtype='plain'>no</mime><MIME type='text' subtype='plain'>yes</MIME>"
     "</MIME>",
     "yes", " ", "earlier"},
    {"related serves as mixed",
     "<MIME type='multipart' subtype='related'><MIME type='text' subtype='html'>"
     "&lt;b&gt;x&lt;/b&gt;</MIME><MIME type='image' subtype='png' "
     "Disposition-filename='i.png'/></MIME>",
     " x  ", " i.png ", "Ignore unknown MIME-type: image/png"},
    {"last unknown part names the warning",
     "<MIME type='multipart' subtype='mixed'><MIME type='x-a' subtype='a'/>"
     "<MIME type='x-b' subtype='b'/><MIME type='text' subtype='plain'>t</MIME></MIME>",
     "  t", "   ", "Ignore unknown MIME-type: x-b/b"},
    {"unknown multipart builds nothing below",
     "<MIME type='multipart' subtype='x-unknown'><MIME type='x-inner' subtype='a'/>"
     "<MIME type='text' subtype='plain'>t</MIME></MIME>",
     "", "", "Ignore unknown MIME-type: multipart/x-unknown"},
    {"alternative prefers plain text after html",
     "<MIME type='multipart' subtype='alternative'><MIME type='text' subtype='html'>"
     "&lt;p&gt;H&lt;/p&gt;</MIME><MIME type='text' subtype='plain'>P</MIME></MIME>",
     "P", "", "earlier"},
    {"alternative keeps the first plain text",
     "<MIME type='multipart' subtype='alternative'><MIME type='text' subtype='plain'>one</MIME>"
     "<MIME type='text' subtype='plain'>two</MIME></MIME>",
     "one", "", "earlier"},
    {"alternative keeps the first html",
     "<MIME type='multipart' subtype='alternative'><MIME type='text' subtype='html'>one</MIME>"
     "<MIME type='text' subtype='html'>two</MIME></MIME>",
     "one", "", "earlier"},
    {"alternative with empty plain text gives html",
     "<MIME type='multipart' subtype='alternative'><MIME type='text' subtype='plain'/>"
     "<MIME type='text' subtype='html'>&lt;p&gt;H&lt;/p&gt;</MIME></MIME>",
     " H ", "", "earlier"},
    {"alternative with blank plain text gives html",
     "<MIME type='multipart' subtype='alternative'><MIME type='text' subtype='plain'>"
     "<![CDATA[ \t\r\n ]]></MIME><MIME type='text' subtype='html'>H</MIME></MIME>",
     "H", "", "earlier"},
    {"alternative with blank plain text and no html",
     "<MIME type='multipart' subtype='alternative'><MIME type='text' subtype='plain'>"
     "<![CDATA[  ]]></MIME></MIME>",
     "  ", "", "earlier"},
    {"alternative ignores nested html",
     "<MIME type='multipart' subtype='alternative'><MIME type='multipart' subtype='related'>"
     "<MIME type='text' subtype='html'>H</MIME><MIME type='image' subtype='gif'/></MIME>"
     "</MIME>",
     "", "", "Ignore unknown MIME-type: image/gif"},
    {"alternative drops attachments' file names",
     "<MIME type='multipart' subtype='alternative'><MIME type='text' subtype='plain'>P</MIME>"
     "<MIME type='application' subtype='x-z' Disposition-filename='z'/></MIME>",
     "P", "", "Ignore unknown MIME-type: application/x-z"},
    {"nested message gives its full text",
     "<MIME type='message' subtype='rfc822'><EMail><Subject>S</Subject><From>f</From>"
     "<To>t</To><MIME type='text' subtype='plain'>B</MIME></EMail></MIME>",
     "S <f> <t> B", "", "earlier"},
    {"nested message reports its file names",
     "<MIME type='message' subtype='rfc822'><EMail><MIME type='multipart' subtype='mixed'>"
     "<MIME type='application' subtype='zip' Disposition-filename='a.zip'/></MIME></EMail>"
     "</MIME>",
     "  ", "a.zip ", "Ignore unknown MIME-type: application/zip"},
    {"nested message without element", "<MIME type='message' subtype='rfc822'>text</MIME>", "  ",
     "", "earlier"},
};

// Every case starts from warnings "earlier", which only an unknown content type replaces.
TEST_F(MimeTest, TextFileNamesAndWarnings) {
    for (const PartCase& c : kPartCases) {
        SCOPED_TRACE(c.name);
        const XMLNode element = ParseXml(c.xml);
        std::string warnings = "earlier";
        std::unique_ptr<Mime> part = CreateMime(element, warnings);
        ASSERT_NE(part, nullptr);
        // For alternatives the expected text is the first non-blank plain text wherever it stands.
        // An empty or whitespace-only plain text falls back to the first html, a whitespace-only
        // plain text with no html is kept as it is, html nested in another multipart is not used,
        // and attachment names are dropped.
        EXPECT_EQ(part->GetText(), c.text);
        EXPECT_EQ(GetPartText(part.get()), c.text);
        EXPECT_EQ(GetPartFileNames(part.get()), c.fileNames);
        EXPECT_EQ(warnings, c.warnings);
    }
}

// Both helpers give empty strings for a null part instead of calling through it.
TEST_F(MimeTest, NullPartHasNoText) {
    EXPECT_EQ(GetPartText(nullptr), "");
    EXPECT_EQ(GetPartFileNames(nullptr), "");
}

// The plain Mime class matches the charset attribute name regardless of case. It reads
// estimatedSize as a signed 32-bit number: leading blanks and a sign are accepted and text after
// the digits is dropped, so " -42k" gives -42. A value past 2147483647, or one with no leading
// digits, gives 0.
TEST_F(MimeTest, PlainMimeReadsItsAttributes) {
    struct Case {
        const char* xml;
        const char* charset;
        int32_t estimatedSize;
        const char* disposition;
    } cases[] = {
        {"<MIME type='image' subtype='png' partID='1.2' CHARSET='utf-8' estimatedSize=' -42k' "
         "disposition='inline'/>",
         "utf-8", -42, "inline"},
        {"<MIME type='image' subtype='png' partID='1.2' estimatedSize='+2147483647'/>", "",
         2147483647, ""},
        {"<MIME type='image' subtype='png' partID='1.2' estimatedSize='2147483648'/>", "", 0, ""},
        {"<MIME type='image' subtype='png' partID='1.2' estimatedSize='size'/>", "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        std::string warnings;
        std::unique_ptr<Mime> part = CreateMime(ParseXml(c.xml), warnings);
        EXPECT_EQ(part->GetType(), "image/png");
        EXPECT_EQ(part->GetPartId(), "1.2");
        EXPECT_EQ(part->GetCharset(), c.charset);
        EXPECT_EQ(part->GetEstimatedSize(), c.estimatedSize);
        EXPECT_EQ(part->GetDisposition(), c.disposition);
    }
}

// A multipart/related element builds a MultipartMixedMime that reports multipart/mixed as its
// type; it keeps partID but leaves charset, size and disposition at their defaults.
TEST_F(MimeTest, PartClassesDoNotReadAttributes) {
    std::string warnings;
    std::unique_ptr<Mime> part =
        CreateMime(ParseXml("<MIME type='multipart' subtype='related' partID='7' charset='utf-8' "
                            "estimatedSize='12' disposition='inline'/>"),
                   warnings);
    EXPECT_NE(dynamic_cast<MultipartMixedMime*>(part.get()), nullptr);
    EXPECT_EQ(part->GetType(), "multipart/mixed");
    EXPECT_EQ(part->GetPartId(), "7");
    EXPECT_EQ(part->GetCharset(), "");
    EXPECT_EQ(part->GetEstimatedSize(), 0);
    EXPECT_EQ(part->GetDisposition(), "");
}

// Opens `levels` parts, each of `kind`, the innermost holding a text/plain part "deep".
std::string NestedParts(int levels, const std::string& kind) {
    // For "message", subjects are numbered i + 2, so they run from "s2" in the outermost message
    // to "s(levels + 1)" in the innermost. For other kinds each level is a bare multipart of that
    // subtype.
    std::string xml;
    for (int i = 0; i < levels; ++i) {
        if (kind == "message") {
            xml += "<MIME type='message' subtype='rfc822'><EMail><Subject>s" +
                   std::to_string(i + 2) + "</Subject>";
        } else {
            xml += "<MIME type='multipart' subtype='" + kind + "'>";
        }
    }
    xml += "<MIME type='text' subtype='plain'>deep</MIME>";
    // Closes as many wrappers as were opened, innermost first.
    for (int i = 0; i < levels; ++i) xml += kind == "message" ? "</EMail></MIME>" : "</MIME>";
    return xml;
}

TEST_F(MimeTest, PartsBelowTheLevelLimitAreIgnored) {
    // The text part sits at level `wrappers` + 1; the root part is level 1.
    struct Case {
        const char* kind;
        int wrappers;
        // Whether "deep" must appear in the root's text.
        bool textKept;
    } cases[] = {
        {"mixed", kMaxMimeLevel - 1, true},
        {"mixed", kMaxMimeLevel, false},
        {"message", kMaxMimeLevel - 1, true},
        {"message", kMaxMimeLevel, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.wrappers));
        std::string warnings;
        std::unique_ptr<Mime> part =
            CreateMime(ParseXml(NestedParts(c.wrappers, c.kind)), warnings);
        const std::string text = part->GetText();
        EXPECT_EQ(text.find("deep") != std::string::npos, c.textKept);
        if (std::string(c.kind) == "message") {
            // The message nested at the last level is read; the one below it is not.
            const std::string last = "s" + std::to_string(kMaxMimeLevel) + " ";
            const std::string beyond = "s" + std::to_string(kMaxMimeLevel + 1) + " ";
            EXPECT_NE(text.find(last), std::string::npos);
            EXPECT_EQ(text.find(beyond), std::string::npos);
        }
        // Dropping parts past the limit writes no warning.
        EXPECT_EQ(warnings, "");
    }
}

// Creation, GetText and GetFileNames must each return on 100000 levels of either kind, and the
// deep text must be absent because it lies far past the level limit.
TEST_F(MimeTest, HostileNestingDoesNotExhaustTheStack) {
    const int levels = 100000;
    for (const char* kind : {"mixed", "message"}) {
        SCOPED_TRACE(kind);
        std::string warnings;
        std::unique_ptr<Mime> part = CreateMime(ParseXml(NestedParts(levels, kind)), warnings);
        EXPECT_EQ(part->GetText().find("deep"), std::string::npos);
        // Called only to show that it returns; its result is not checked.
        part->GetFileNames();
    }
}

}  // namespace
}  // namespace Mail
}  // namespace Kestrel
