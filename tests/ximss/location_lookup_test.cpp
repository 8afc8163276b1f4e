// Location lookups: which answer gives the location, which answers fail the lookup, and the
// lines and handler calls that go with each end.
#include "ximss/location_lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_recorder.h"
#include "ximss/answering_session.h"

namespace Kestrel {
namespace XIMSS {
namespace {

using ::Kestrel::Testing::LogLine;
using ::Kestrel::Testing::LogRecorder;
using Testing::AnsweringSession;

// What one lookup gave: the location it found, or the failure.
struct Outcome {
    // found and failed count each handler's calls, so a handler that runs twice shows up as 2.
    int found = 0;
    int failed = 0;
    std::string location;
    // Lines the lookup logged as level and text, read after the session's answer has been
    // delivered.
    std::vector<LogLine> lines;
};

const CliCommand kDomain = CliCommand("GETDOMAINLOCATION").Argument("a.example");
const CliCommand kAccount = CliCommand("GETACCOUNTLOCATION").Argument("bob@a.example");

// Looks up a location with command, answered with elements and ended with errorText.
Outcome LookUp(const LocationLookup::Options& options, const std::vector<std::string>& elements,
               const std::string& errorText = "", const CliCommand& command = kDomain) {
    // Runs a single lookup against an AnsweringSession: Start sends the command, and Answer
    // delivers the elements and then ends the operation with errorText. The outcome is read only
    // after Answer returns, so the handlers have already run by then.
    Outcome outcome;
    AnsweringSession session;
    LogRecorder log;
    LocationLookup lookup(options, log.Handler());
    lookup.Start(
        &session, command,
        [&outcome](const std::string& location) {
            ++outcome.found;
            outcome.location = location;
        },
        [&outcome] { ++outcome.failed; });
    session.Answer(elements, errorText);
    outcome.lines = log.Lines();
    return outcome;
}

std::vector<std::string> Results(const std::vector<std::string>& answers) {
    std::vector<std::string> elements;
    for (const std::string& answer : answers) {
        // Every element carries id "1".
        elements.push_back("<cliResult id=\"1\">" + answer + "</cliResult>");
    }
    return elements;
}

// The last answer gives the location; every answer is checked, and the first problem names
// the failure. A domain's location may be empty, an account's may not.
TEST(LocationLookupTest, TakesTheLastAnswerAndNamesTheFirstProblem) {
    // A case expects either the location or the problem that is logged. No answer at all fails
    // with "no result". An empty domain location is accepted, but an empty account location is
    // not. When there are several answers the last one wins, yet all of them are checked. Only a
    // whole ".." path component or a leading "/" counts as unsafe, so "..." and "a..b/..c" pass.
    // With two bad answers, the first one is named, as in "../a" ahead of "/b".
    struct Case {
        CliCommand command;
        std::vector<std::string> answers;
        std::string location;  // when found
        std::string problem;   // when failed
    } cases[] = {
        {kDomain, {}, "", "no result"},
        {kAccount, {"bob.macnt"}, "bob.macnt", ""},
        {kDomain, {""}, "", ""},
        {kAccount, {""}, "", "empty location"},
        {kAccount, {"a", "b/c"}, "b/c", ""},
        {kDomain, {"..."}, "...", ""},
        {kDomain, {"a..b/..c"}, "a..b/..c", ""},
        {kDomain, {"dom", "/abs"}, "", "unsafe location: /abs"},
        {kDomain, {".."}, "", "unsafe location: .."},
        {kDomain, {"a/.."}, "", "unsafe location: a/.."},
        {kDomain, {"../a", "/b"}, "", "unsafe location: ../a"},
        {kAccount, {"../a", "a"}, "", "unsafe location: ../a"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = LookUp({}, Results(c.answers), "", c.command);
        // The trace names the command word and the last answer, the one that would give the
        // location.
        const std::string trace =
            c.command.GetWord() + " " + (c.answers.empty() ? "(none)" : c.answers.back());
        // A found location must log nothing at all.
        if (c.problem.empty()) {
            EXPECT_EQ(outcome.found, 1) << trace;
            EXPECT_EQ(outcome.failed, 0) << trace;
            EXPECT_EQ(outcome.location, c.location) << trace;
            EXPECT_TRUE(outcome.lines.empty()) << trace;
        } else {
            EXPECT_EQ(outcome.found, 0) << trace;
            EXPECT_EQ(outcome.failed, 1) << trace;
            EXPECT_EQ(
                outcome.lines,
                (std::vector<LogLine>{{1, "CLI " + c.command.GetWord() + " failed: " + c.problem}}))
                << trace;
        }
    }
}

TEST(LocationLookupTest, AFailedCommandFailsAtTheOwnersLevel) {
    LocationLookup::Options options;
    // failureLevel raises the failure line to level 3. The error text of the ended operation wins
    // even though a valid "dom" result arrived before it.
    options.failureLevel = 3;
    const Outcome outcome = LookUp(options, Results({"dom"}), "Unknown domain");
    EXPECT_EQ(outcome.failed, 1);
    EXPECT_EQ(outcome.found, 0);
    EXPECT_EQ(outcome.lines,
              (std::vector<LogLine>{{3, "CLI GETDOMAINLOCATION failed: Unknown domain"}}));
}

TEST(LocationLookupTest, AnElementOfAnotherKindIsLoggedAndSkipped) {
    // Runs once with the default line for an unexpected element and once with a custom
    // notCliResultLine. In both runs the mailbox element is logged and skipped, and the cliResult
    // that follows still gives the location.
    for (const std::string& line : {std::string(), std::string("CLI GETDOMAINLOCACTION oops")}) {
        LocationLookup::Options options;
        options.notCliResultLine = line;
        const Outcome outcome = LookUp(
            options, {"<mailbox id=\"1\" mailbox=\"x\"/>", "<cliResult id=\"1\">dom</cliResult>"});
        EXPECT_EQ(outcome.location, "dom");
        EXPECT_EQ(outcome.failed, 0);
        EXPECT_EQ(outcome.lines,
                  (std::vector<LogLine>{
                      {1, line.empty() ? "CLI GETDOMAINLOCATION response parsing failed" : line}}));
    }
}

TEST(LocationLookupTest, ARefusedCommandFailsAtOnceAndSendsNothing) {
    Outcome outcome;
    AnsweringSession session;
    LogRecorder log;
    LocationLookup lookup(LocationLookup::Options(), log.Handler());
    // The quote in the argument makes the command refuse to build: the failure handler runs inside
    // Start, nothing is sent, and "Invalid argument" is logged.
    lookup.Start(
        &session, CliCommand("GETACCOUNTLOCATION").Argument("bo\"b"),
        [&outcome](const std::string&) { ++outcome.found; }, [&outcome] { ++outcome.failed; });
    EXPECT_EQ(outcome.failed, 1);
    EXPECT_EQ(outcome.found, 0);
    EXPECT_TRUE(session.sent.empty());
    EXPECT_EQ(log.Lines(),
              (std::vector<LogLine>{{1, "CLI GETACCOUNTLOCATION failed: Invalid argument"}}));
}

// The account's lookup follows the domain's from inside its handler, on the same object.
TEST(LocationLookupTest, AHandlerMayStartTheNextLookup) {
    AnsweringSession session;
    LocationLookup lookup(LocationLookup::Options(), [](unsigned, const std::string&) {});
    std::vector<std::string> found;
    // The found handler starts a second lookup on the same object, so the second Answer goes to
    // the request that nested Start sent.
    lookup.Start(
        &session, CliCommand("GETDOMAINLOCATION").Argument("a.example"),
        [&](const std::string& domain) {
            found.push_back(domain);
            lookup.Start(
                &session, CliCommand("GETACCOUNTLOCATION").Argument("bob@a.example"),
                [&](const std::string& account) { found.push_back(account); }, [] {});
        },
        [] {});
    session.Answer({"<cliResult id=\"1\">dom</cliResult>"});
    session.Answer({"<cliResult id=\"1\">bob.macnt</cliResult>"});
    EXPECT_EQ(found, (std::vector<std::string>{"dom", "bob.macnt"}));
    ASSERT_EQ(session.sent.size(), 2u);
    EXPECT_NE(session.sent[1].find("GETACCOUNTLOCATION"), std::string::npos);
}

}  // namespace
}  // namespace XIMSS
}  // namespace Kestrel
