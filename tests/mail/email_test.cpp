/*
 * Tests how Email turns a parsed <EMail> element into subject, sender, recipient lists, body, file
 * names and full text, and tests the two free address helpers. The fixture registers the indexing
 * MIME creators before each test and parses into a fresh Email held through IEmail. It seeds
 * warnings with "earlier", so each case shows whether parsing left the caller's string alone or
 * replaced it. Cases cover repeated and missing headers, text split over many XML items, how the
 * full text is put together, which MIME child becomes the root, and a forwarded message whose text
 * joins the body.
 */
#include "mail/email.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/text.h"
#include "support/mail_test_util.h"

namespace Kestrel {
namespace Mail {
namespace {

using Testing::ParseXml;

class EmailTest : public ::testing::Test {
protected:
    void SetUp() override { RegisterIndexingMimeCreators(); }

    // Parses xml into email_ with warnings starting as "earlier".
    void Parse(const std::string& xml) {
        // Seeded so a case can tell whether parsing wrote a warning: an untouched string stays
        // "earlier", and a written warning replaces it whole.
        warnings_ = "earlier";
        // A fresh Email on each call keeps fields from an earlier Parse out of the next case.
        email_ = std::make_unique<Email>();
        email_->Parse(ParseXml(xml), warnings_);
    }

    // Held as the interface, so the getters are checked through IEmail rather than the concrete
    // class.
    std::unique_ptr<IEmail> email_;
    std::string warnings_;
};

// The expected form puts the realName attribute in double quotes before the address in angle
// brackets whenever the attribute is present, even when it is empty. Inner quotes are not escaped,
// the attribute name is matched regardless of case, and a missing address gives "<>".
TEST(FormatAddressTest, Forms) {
    struct Case {
        const char* xml;
        const char* formatted;
    } cases[] = {
        {"<From realName='Ann Lee'>ann.lee@example.org</From>",
         "\"Ann Lee\" <ann.lee@example.org>"},
        {"<To>ann.lee@example.org</To>", "<ann.lee@example.org>"},
        {"<To realName=''>a@b</To>", "\"\" <a@b>"},
        {"<To realName='say &quot;hi&quot;'>a@b</To>", "\"say \"hi\"\" <a@b>"},
        {"<To REALNAME='Ann'>a@b</To>", "\"Ann\" <a@b>"},
        {"<To realName='Ann'/>", "\"Ann\" <>"},
        {"<To/>", "<>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        EXPECT_EQ(FormatAddress(ParseXml(c.xml)), c.formatted);
    }
}

TEST(JoinAddressesTest, EachAddressEndsWithABlank) {
    // The trailing blank on each address lets a caller append the next field directly, as the full
    // text does with To, Cc and Bcc.
    EXPECT_EQ(JoinAddresses({}), "");
    EXPECT_EQ(JoinAddresses({"<a>"}), "<a> ");
    EXPECT_EQ(JoinAddresses({"<a>", "\"B\" <b>", "<c>"}), "<a> \"B\" <b> <c> ");
}

TEST_F(EmailTest, EmptyMessage) {
    // An empty element and one holding only unknown children both give empty fields and write no
    // warning.
    for (const char* xml : {"<EMail/>", "<EMail><Other>x</Other></EMail>"}) {
        SCOPED_TRACE(xml);
        Parse(xml);
        EXPECT_EQ(email_->GetSubject(), "");
        EXPECT_EQ(email_->GetFrom(), "");
        EXPECT_EQ(email_->GetTo(), "");
        EXPECT_EQ(email_->GetBody(), "");
        EXPECT_EQ(email_->GetFileNames(), "");
        // The full text still holds the two blanks that follow the empty subject and the empty
        // from.
        EXPECT_EQ(email_->GetFullText(), "  ");
        EXPECT_EQ(warnings_, "earlier");
    }
    Email email;
    std::string warnings;
    // A default XMLNode, which has no name at all, gives the same empty full text.
    email.Parse(XMLNode(), warnings);
    EXPECT_EQ(email.GetFullText(), "  ");
}

TEST_F(EmailTest, HeaderFields) {
    struct Case {
        const char* name;
        const char* children;
        const char* subject;
        const char* from;
        const char* to;
        const char* cc;
        const char* bcc;
    } cases[] = {
        {"recipients in document order",
         "<To>a</To><Cc>c1</Cc><To realName='B'>b</To><Bcc>x</Bcc><To>c</To><Cc>c2</Cc>", "", "",
         "<a> \"B\" <b> <c> ", "<c1> <c2> ", "<x> "},
        {"later subject with text wins", "<Subject>one</Subject><Subject>two</Subject>", "two", "",
         "", "", ""},
        {"subject without text keeps the earlier", "<Subject>one</Subject><Subject/>", "one", "",
         "", "", ""},
        {"later from wins", "<From>a</From><From realName='B'>b</From>", "", "\"B\" <b>", "", "",
         ""},
        {"names are case-sensitive",
         "<subject>s</subject><FROM>f</FROM><to>t</to><CC>c</CC><bcc>b</bcc>", "", "", "", "", ""},
    };
    // Recipients accumulate in document order across repeated elements. A later Subject replaces
    // the earlier one only when it has text, while a later From replaces it unconditionally.
    // Element names match case-sensitively, unlike the realName attribute.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parse(std::string("<EMail>") + c.children + "</EMail>");
        EXPECT_EQ(email_->GetSubject(), c.subject);
        EXPECT_EQ(email_->GetFrom(), c.from);
        EXPECT_EQ(email_->GetTo(), c.to);
        EXPECT_EQ(email_->GetCc(), c.cc);
        EXPECT_EQ(email_->GetBcc(), c.bcc);
    }
}

// A server may write any text of a message as several items: CDATA sections (split where
// the text holds "]]>"), escaped text beside them, blanks, line breaks and comments between
// them. Every field reads every item: items that touched as one text, exactly, any others
// apart, so no two words run together.
TEST_F(EmailTest, EveryTextItemOfEveryFieldIsRead) {
    // Even-numbered words are plain text followed by a blank; odd-numbered words are CDATA
    // sections followed by a newline, e.g. "w0 <![CDATA[w1]]>\nw2 ". The expected text is the same
    // thousand words joined by single blanks.
    std::string alternating;  // a thousand words, every other one in a section of its own
    std::string words;
    for (int i = 0; i < 1000; ++i) {
        const std::string word = "w" + std::to_string(i);
        alternating += i % 2 ? "<![CDATA[" + word + "]]>\n" : word + " ";
        words += (i ? " " : "") + word;
    }
    struct Case {
        std::string content;
        std::string text;
    } cases[] = {
        {"alpha <![CDATA[bravo]]> charlie", "alpha bravo charlie"},
        {"<![CDATA[alpha]]> <![CDATA[bravo]]>\n<![CDATA[charlie]]>", "alpha bravo charlie"},
        {"alpha &amp;\r\n<![CDATA[bravo]]><!-- c -->charlie", "alpha & bravo charlie"},
        {"<![CDATA[alpha]]><!-- c --><![CDATA[bravo]]>", "alpha bravo"},
        {"<![CDATA[<p>alpha]]>\n<![CDATA[bravo</p>]]>", "<p>alpha bravo</p>"},
        {"<![CDATA[alpha ]]]]><![CDATA[> bravo]]>", "alpha ]]> bravo"},
        {"<![CDATA[alpha]]]]><![CDATA[>bravo]]>", "alpha]]>bravo"},
        {"alpha]]&gt;<![CDATA[bravo]]>", "alpha]]>bravo"},
        {alternating, words},
    };
    // Each content goes into every header and into a text/plain body, and each of them must come
    // back as the case's text. The content is then used as an html body, which must equal
    // HtmlToText of that text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 80));
        // The realName holds an escaped ]]>, so the attribute must come back as "A]]>B" whatever
        // the element text is.
        Parse("<EMail><Subject>" + c.content + "</Subject><From realName='A]]&gt;B'>" + c.content +
              "</From><To>" + c.content + "</To><Cc>" + c.content + "</Cc><Bcc>" + c.content +
              "</Bcc><MIME type='text' subtype='plain'>" + c.content + "</MIME></EMail>");
        EXPECT_EQ(email_->GetSubject(), c.text);
        EXPECT_EQ(email_->GetFrom(), "\"A]]>B\" <" + c.text + ">");
        EXPECT_EQ(email_->GetTo(), "<" + c.text + "> ");
        EXPECT_EQ(email_->GetCc(), "<" + c.text + "> ");
        EXPECT_EQ(email_->GetBcc(), "<" + c.text + "> ");
        EXPECT_EQ(email_->GetBody(), c.text);

        Parse("<EMail><MIME type='text' subtype='html'>" + c.content + "</MIME></EMail>");
        // The html body is compared with the library's own reduction of the expected text rather
        // than with a literal.
        EXPECT_EQ(email_->GetBody(), Utils::HtmlToText(c.text));
    }
}

// The expected full text is subject, blank, from, blank, then To, Cc and Bcc in that fixed order
// whatever their document order, then the body. A missing list adds nothing: in the second case
// "S" " " "<f>" " " "" "B" gives "S <f> B".
TEST_F(EmailTest, FullTextComposition) {
    struct Case {
        const char* children;
        const char* fullText;
    } cases[] = {
        {"<Subject>S</Subject><From>f</From><To>t</To>"
         "<MIME type='text' subtype='plain'>B</MIME>",
         "S <f> <t> B"},
        {"<Subject>S</Subject><From>f</From><MIME type='text' subtype='plain'>B</MIME>", "S <f> B"},
        {"<Bcc>b</Bcc><Cc>c</Cc><To>t</To><MIME type='text' subtype='plain'>B</MIME>",
         "  <t> <c> <b> B"},
        {"<MIME type='text' subtype='plain'>B</MIME><Subject>S</Subject>", "S  B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.children);
        Parse(std::string("<EMail>") + c.children + "</EMail>");
        EXPECT_EQ(email_->GetFullText(), c.fullText);
    }
}

// Each MIME child replaces the root built so far, so only the last child's text and file names
// count. Every child still writes its warnings, and each write replaces the string.
TEST_F(EmailTest, LastMimeChildIsTheRoot) {
    Parse(
        "<EMail><MIME type='image' subtype='png' Disposition-filename='a.png'/>"
        "<MIME type='text' subtype='plain'>second</MIME></EMail>");
    EXPECT_EQ(email_->GetBody(), "second");
    // The png's file name left with the first tree.
    EXPECT_EQ(email_->GetFileNames(), "");
    // The first tree is gone, but the warning it wrote stays.
    EXPECT_EQ(warnings_, "Ignore unknown MIME-type: image/png");

    Parse(
        "<EMail><MIME type='image' subtype='png'/><MIME type='multipart' subtype='mixed'>"
        "<MIME type='application' subtype='pdf' Disposition-filename='r.pdf'/></MIME></EMail>");
    EXPECT_EQ(email_->GetFileNames(), "r.pdf ");
    // The pdf warning replaced the png one, so only the latest warning is kept.
    EXPECT_EQ(warnings_, "Ignore unknown MIME-type: application/pdf");
}

// The rfc822 part adds its nested message's full text, so "Orig" " " "\"Bo\" <b>" " " "<c> "
// "original" gives "Orig \"Bo\" <b> <c> original". The alternative adds only its plain text, and
// the mixed part joins the two with one blank.
TEST_F(EmailTest, NestedMessageJoinsTheBody) {
    Parse(
        "<EMail><Subject>Fwd</Subject><From>a</From>"
        "<MIME type='multipart' subtype='mixed'>"
        "<MIME type='multipart' subtype='alternative'>"
        "<MIME type='text' subtype='plain'>see below</MIME>"
        "<MIME type='text' subtype='html'>&lt;p&gt;see below&lt;/p&gt;</MIME></MIME>"
        "<MIME type='message' subtype='rfc822'><EMail><Subject>Orig</Subject>"
        "<From realName='Bo'>b</From><Cc>c</Cc>"
        "<MIME type='text' subtype='plain'>original</MIME></EMail></MIME>"
        "</MIME></EMail>");
    EXPECT_EQ(email_->GetBody(), "see below Orig \"Bo\" <b> <c> original");
    EXPECT_EQ(email_->GetFullText(), "Fwd <a> see below Orig \"Bo\" <b> <c> original");
    // Every type here is registered, so the seeded warning survives.
    EXPECT_EQ(warnings_, "earlier");
}

}  // namespace
}  // namespace Mail
}  // namespace Kestrel
