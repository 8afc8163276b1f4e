// CLI command texts, refused arguments, and reading scalar, dictionary and array answers.
#include "ximss/cli.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/log_recorder.h"
#include "ximss/answering_session.h"
#include "ximss/location_lookup.h"
#include "ximss/responses.h"

namespace Kestrel {
namespace XIMSS {
namespace {

using Testing::AnsweringSession;
using Testing::Receive;

// Each argument follows the keyword in double quotes, and a keyword/value pair puts the keyword
// bare and only the value in quotes. An empty argument still shows as "" so it keeps its place.
// GetWord gives back only the leading keyword, never the arguments.
TEST(CliCommandTest, ArgumentsStandQuotedAfterTheirKeywords) {
    EXPECT_EQ("MAINDOMAINNAME", CliCommand("MAINDOMAINNAME").GetText());
    EXPECT_EQ("GETDOMAINLOCATION \"a.example\"",
              CliCommand("GETDOMAINLOCATION").Argument("a.example").GetText());
    EXPECT_EQ("GETACCOUNTLOCATION \"\"", CliCommand("GETACCOUNTLOCATION").Argument("").GetText());
    const CliCommand rights = CliCommand("GETMAILBOXRIGHTS")
                                  .Argument("bob@a.example")
                                  .Argument("MAILBOX", "Shared/Box")
                                  .Argument("AUTH", "alice@a.example");
    EXPECT_EQ("GETMAILBOXRIGHTS \"bob@a.example\" MAILBOX \"Shared/Box\" AUTH \"alice@a.example\"",
              rights.GetText());
    EXPECT_EQ("GETMAILBOXRIGHTS", rights.GetWord());
    EXPECT_TRUE(rights.IsValid());
}

// UTF-8 and XML specials pass, since escaping happens on the wire. Quotes, backslashes, control
// characters, NUL and DEL are refused. The second refused case shows why: its quotes would close
// the value early and add an AUTH keyword of their own.
TEST(CliCommandTest, ArgumentsThatCouldChangeTheCommandAreRefused) {
    const struct {
        std::string argument;
        bool valid;
    } cases[] = {
        {"plain", true},
        {"Entw\xC3\xBCrfe & co's <box>", true},  // UTF-8, XML specials: the wire escapes them
        {"a\"b", false},
        {"\" AUTH \"root", false},
        {"a\\b", false},
        {"a\nb", false},
        {"a\rb", false},
        {"a\tb", false},
        {std::string("a\0b", 3), false},
        {"a\x01", false},
        {"a\x7F", false},
    };
    // Each argument is checked alone, then as the value in the middle of a three-argument command,
    // so validity must cover every argument and not just the first.
    for (const auto& c : cases) {
        EXPECT_EQ(c.valid, CliCommand("GETSESSION").Argument(c.argument).IsValid()) << c.argument;
        // One bad argument anywhere spoils the command.
        EXPECT_EQ(c.valid, CliCommand("GETMAILBOXRIGHTS")
                               .Argument("owner")
                               .Argument("MAILBOX", c.argument)
                               .Argument("AUTH", "me")
                               .IsValid())
            << c.argument;
    }
}

// SendCliCommand returns false when it sends. The quotes of the command text reach the request's
// XML as &quot;, and the error stays empty.
TEST(SendCliCommandTest, SendsValidCommandsAndNothingElse) {
    AnsweringSession session;
    std::string error;
    EXPECT_FALSE(SendCliCommand(&session, CliCommand("GETDOMAINLOCATION").Argument("a.example"),
                                nullptr, nullptr, error));
    ASSERT_EQ(1u, session.sent.size());
    EXPECT_NE(std::string::npos,
              session.sent[0].find(">GETDOMAINLOCATION &quot;a.example&quot;</cliExecute>"))
        << session.sent[0];
    EXPECT_EQ("", error);

    // Both handlers bump one counter; it must stay 0 because a refused command is never sent, so
    // neither handler can run.
    int calls = 0;
    // Returns true for a refused argument, sets error to "Invalid argument" and leaves sent at the
    // one earlier request.
    EXPECT_TRUE(SendCliCommand(
        &session, CliCommand("GETSESSION").Argument("x\" AUTH \"y"), [&](Response*) { ++calls; },
        [&](Operation*) { ++calls; }, error));
    EXPECT_EQ("Invalid argument", error);
    EXPECT_EQ(1u, session.sent.size());
    EXPECT_EQ(0, calls);
}

// kOk gives an empty line, so a caller that builds this line for every outcome writes nothing for
// a good read.
TEST(CliReadTest, LogLinesNameTheCommand) {
    EXPECT_EQ("CLI LISTACCOUNTS response parsing failed",
              CliReadFailureLine("LISTACCOUNTS", CliRead::kNotCliResult));
    EXPECT_EQ("CLI LISTACCOUNTS xml parsing failed",
              CliReadFailureLine("LISTACCOUNTS", CliRead::kXmlError));
    EXPECT_EQ("", CliReadFailureLine("LISTACCOUNTS", CliRead::kOk));
    EXPECT_EQ("CLI GETSESSION failed: Invalid argument",
              CliFailedLine("GETSESSION", "Invalid argument"));
}

// The scalar reader copies the result text as it stands, with no trimming or unescaping.
TEST(CliReadTest, ScalarIsTheResultTextUnchanged) {
    std::string value = "before";
    auto text = Receive("<cliResult id=\"1\">domains/a.example</cliResult>");
    EXPECT_EQ(CliRead::kOk, ReadCliScalar(text.get(), value));
    EXPECT_EQ("domains/a.example", value);

    // With child elements the value is whatever GetResult returns for that element, not the first
    // subValue item.
    auto list = Receive("<cliResult id=\"1\"><subValue>x</subValue></cliResult>");
    EXPECT_EQ(CliRead::kOk, ReadCliScalar(list.get(), value));
    EXPECT_EQ(static_cast<CliResultResp*>(list.get())->GetResult(), value);

    auto other = Receive("<folderReport id=\"1\" folder=\"f\"/>");
    // Set to a known value first, to show that a failed read, from a non-cliResult element or from
    // nullptr, leaves the output untouched.
    value = "kept";
    EXPECT_EQ(CliRead::kNotCliResult, ReadCliScalar(other.get(), value));
    EXPECT_EQ(CliRead::kNotCliResult, ReadCliScalar(nullptr, value));
    EXPECT_EQ("kept", value);
}

// A dictionary or array answer and what reading it gives.
struct ListCase {
    std::string element;
    // The CliRead value the reader must return for this element.
    CliRead outcome;
    std::vector<std::string> read;  // entries as key=value (key alone for no text), or items
};

// Only direct children named exactly subKey (case counts) that carry a key attribute become
// entries. The attribute name itself matches regardless of case, as KEY='k' shows. A self-closing
// subKey gives an entry without value. Duplicate keys are all kept, in document order. A result
// whose text does not parse as XML gives kXmlError and no entries.
TEST(CliReadTest, DictionaryReadsDirectSubKeyChildren) {
    const ListCase cases[] = {
        {"<cliResult id='1'/>", CliRead::kOk, {}},
        {"<cliResult id='1'><subKey key='accountName'>bob</subKey>"
         "<subKey key='domainName'>a.example</subKey></cliResult>",
         CliRead::kOk,
         {"accountName=bob", "domainName=a.example"}},
        {"<cliResult id='1'><subKey KEY='k'>v</subKey><subKey key='empty'/>"
         "<subKey>no key</subKey><SubKey key='case'>x</SubKey>"
         "<other><subKey key='nested'>x</subKey></other><subValue>item</subValue></cliResult>",
         CliRead::kOk,
         {"k=v", "empty"}},
        {"<cliResult id='1'><subKey key='a'>1</subKey><subKey key='a'>2</subKey></cliResult>",
         CliRead::kOk,
         {"a=1", "a=2"}},
        {"<cliResult id='1'>a &lt; b</cliResult>", CliRead::kXmlError, {}},
        {"<folderReport id='1'/>", CliRead::kNotCliResult, {}},
    };
    for (const ListCase& c : cases) {
        auto response = Receive(c.element);
        std::vector<CliEntry> entries;
        EXPECT_EQ(c.outcome, ReadCliDictionary(response.get(), entries)) << c.element;
        std::vector<std::string> read;
        for (const CliEntry& entry : entries) {
            // An entry without value is rendered as its key alone, so the expected lists tell
            // "key" apart from "key=" with empty text.
            read.push_back(entry.hasValue ? entry.key + "=" + entry.value : entry.key);
            if (!entry.hasValue) {
                EXPECT_EQ("", entry.value);
            }
        }
        EXPECT_EQ(c.read, read) << c.element;
    }
}

// Only direct children named exactly subValue with non-empty text count, and surrounding spaces
// are trimmed: "  kept  " reads as "kept". Empty, wrongly cased, subKey and nested elements are
// skipped. Escaped markup that is not XML gives kXmlError.
TEST(CliReadTest, ArrayReadsDirectSubValueChildrenWithText) {
    const ListCase cases[] = {
        {"<cliResult id='1'></cliResult>", CliRead::kOk, {}},
        {"<cliResult id='1'><subValue>a.example</subValue><subValue>b.example</subValue>"
         "</cliResult>",
         CliRead::kOk,
         {"a.example", "b.example"}},
        {"<cliResult id='1'><subValue/><SubValue>case</SubValue><subKey key='k'>v</subKey>"
         "<x><subValue>nested</subValue></x><subValue>  kept  </subValue></cliResult>",
         CliRead::kOk,
         {"kept"}},
        {"<cliResult id='1'>&lt;subValue&gt;</cliResult>", CliRead::kXmlError, {}},
        {"<folderReport id='1'/>", CliRead::kNotCliResult, {}},
    };
    for (const ListCase& c : cases) {
        auto response = Receive(c.element);
        std::vector<std::string> items;
        EXPECT_EQ(c.outcome, ReadCliArray(response.get(), items)) << c.element;
        EXPECT_EQ(c.read, items) << c.element;
    }
}

// The readers append and never clear, so an answer split over several cliResult elements gathers
// into one list: a, then b.
TEST(CliReadTest, AnswersAccumulateInArrivalOrder) {
    auto first = Receive("<cliResult id='1'><subValue>a</subValue></cliResult>");
    auto second = Receive("<cliResult id='1'><subValue>b</subValue></cliResult>");
    std::vector<std::string> items;
    EXPECT_EQ(CliRead::kOk, ReadCliArray(first.get(), items));
    EXPECT_EQ(CliRead::kOk, ReadCliArray(second.get(), items));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), items);
}

// A step that skips what it cannot read: false, and the failure line at the step's level.
TEST(CliReadTest, TheLoggingReadersLogAFailedReadAtTheGivenLevel) {
    const std::string xmlError = "CLI LISTACCOUNTS xml parsing failed";
    const std::string notCliResult = "CLI LISTACCOUNTS response parsing failed";
    const struct {
        std::string element;
        std::vector<bool> read;  // by the dictionary, array and scalar readers, in turn
        std::vector<Kestrel::Testing::LogLine> lines;  // of those readers, in turn
    } cases[] = {
        {"<cliResult id='1'><subValue>a</subValue></cliResult>", {true, true, true}, {}},
        {"<cliResult id='1'>a &lt; b</cliResult>",
         {false, false, true},
         {{3, xmlError}, {3, xmlError}}},
        {"<folderReport id='1'/>",
         {false, false, false},
         {{3, notCliResult}, {3, notCliResult}, {3, notCliResult}}},
    };
    for (const auto& c : cases) {
        auto response = Receive(c.element);
        Kestrel::Testing::LogRecorder log;
        std::vector<CliEntry> entries;
        std::vector<std::string> items;
        std::string value;
        // The logging overloads return a plain bool and take the command word, a level and a log
        // handler. With a null session each failure is logged. For the XML-error case the scalar
        // reader still succeeds, since it never parses the text, so only two lines appear.
        const std::vector<bool> read = {
            ReadCliDictionary(nullptr, response.get(), entries, "LISTACCOUNTS", 3, log.Handler()),
            ReadCliArray(nullptr, response.get(), items, "LISTACCOUNTS", 3, log.Handler()),
            ReadCliScalar(nullptr, response.get(), value, "LISTACCOUNTS", 3, log.Handler()),
        };
        EXPECT_EQ(c.read, read) << c.element;
        EXPECT_EQ(c.lines, log.Lines()) << c.element;
    }
}

// The lines about elements a step cannot read share the budget of the session that received
// them, the readers' and a location lookup's alike: once it is spent, they are counted instead.
TEST(CliReadTest, FailedReadsAreLoggedWithinTheSessionsBudget) {
    AnsweringSession session;
    // Admits kMaxLines - 1 lines, leaving room for exactly one more before the budget is spent.
    for (uint64_t i = 1; i < ReceivedLines::kMaxLines; ++i) session.receivedLines.Admit(1, "x");
    const auto response = Receive("<folderReport id='1'/>");
    Kestrel::Testing::LogRecorder log;
    std::vector<std::string> items;
    // Three failed reads against one free slot: the first is logged and the other two are only
    // counted, so Withheld is 2.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(
            ReadCliArray(&session, response.get(), items, "LISTDOMAINS", 3, log.Handler()));
    }
    EXPECT_EQ(
        log.Lines(),
        (std::vector<Kestrel::Testing::LogLine>{{3, "CLI LISTDOMAINS response parsing failed"}}));
    EXPECT_EQ(session.receivedLines.Withheld(), 2u);

    Kestrel::Testing::LogRecorder lookupLog;
    // The lookup logs to its own recorder, which stays empty because its failure line falls under
    // the session's spent budget.
    LocationLookup lookup({1, ""}, lookupLog.Handler());
    std::string found;
    lookup.Start(
        &session, CliCommand("GETDOMAINLOCATION").Argument("a.example"),
        [&found](const std::string& location) { found = location; }, [] {});
    // The mailbox element is not a cliResult, so the lookup's failed read is withheld (Withheld
    // rises to 3). The cliResult after it still yields the location "dom".
    session.Answer({"<mailbox id=\"1\" mailbox=\"x\"/>", "<cliResult id=\"1\">dom</cliResult>"});
    EXPECT_EQ(found, "dom");
    EXPECT_TRUE(lookupLog.Lines().empty());
    EXPECT_EQ(session.receivedLines.Withheld(), 3u);
}

}  // namespace
}  // namespace XIMSS
}  // namespace Kestrel
