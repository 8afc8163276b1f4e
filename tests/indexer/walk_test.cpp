// The walk of whole indexing runs over the fake mail server: which accounts, domains and
// commands a configuration leads to, the index files the run leaves, failures that end one
// entity only, location answers that must not be used, and runs that follow server changes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "index/sqlite_fts.h"
#include "indexer/domain.h"
#include "indexer/run_fixture.h"
#include "indexer/server.h"
#include "indexer/user.h"

namespace Kestrel {
namespace Testing {
namespace {

// ---- Configurations --------------------------------------------------------------------

struct ConfigurationCase {
    // Printed by PrintTo and used by the instantiation's name generator, so it must be a valid
    // gtest name.
    const char* name;
    // Copied into the configuration before the run; with both lists empty the walk starts at the
    // server, as the WholeServer case shows.
    std::vector<std::string> userList;
    std::vector<std::string> domainList;
    std::vector<std::string> commands;         // every cliExecute, in order
    std::vector<std::string> mailboxFilters;   // every mailboxList, in order
    std::vector<LogLine> entityStarts;         // the entities' "Start indexing" lines, in order
    std::vector<std::string> indexedAccounts;  // "name@domain"
};

// Lets gtest print a failing parameter by its name rather than as raw bytes.
void PrintTo(const ConfigurationCase& c, std::ostream* out) { *out << c.name; }

// Each parameter gets a fresh fixture: a new fake server holding the walk's world, an empty base
// directory and new globals.
class ConfigurationTest : public IndexingRunTest,
                          public ::testing::WithParamInterface<ConfigurationCase> {};

TEST_P(ConfigurationTest, WalksWhatIsConfiguredAndIndexesIt) {
    const ConfigurationCase& c = GetParam();
    config().userList = c.userList;
    config().domainList = c.domainList;

    // RunOnce is false when the run did not finish within the wait bound.
    ASSERT_TRUE(RunOnce());

    // Every CLI command the run sent, in order, must equal the case's list; an extra or missing
    // command fails the case.
    EXPECT_EQ(server.Commands(), c.commands);
    std::vector<std::string> filters;
    // Each mailbox listing must carry a mailboxClass attribute that is present but empty and no
    // pureFolder attribute; its filter is collected in request order.
    for (const FakeRequest& request : server.Requests()) {
        if (request.name != "mailboxList") continue;
        filters.push_back(request.Attribute("filter"));
        EXPECT_TRUE(request.element.HasAttribute("mailboxClass"));
        EXPECT_EQ(request.Attribute("mailboxClass"), "");
        EXPECT_FALSE(request.element.HasAttribute("pureFolder"));
    }
    EXPECT_EQ(filters, c.mailboxFilters);

    // Only the server, domain and user entities' start lines are kept; lines of mailbox and
    // message entities are left out.
    std::vector<LogLine> starts;
    for (const LogLine& line : log().Lines()) {
        if (line.text.compare(0, 8, "[Entity]") != 0) continue;
        if (line.text.find("[Mailbox]") != std::string::npos) continue;
        if (line.text.find("[Message]") != std::string::npos) continue;
        const std::string suffix = "Start indexing";
        // The size test comes first because compare throws std::out_of_range when its position is
        // past the end, which size() - suffix.size() would be after wrapping for a short line.
        if (line.text.size() >= suffix.size() &&
            line.text.compare(line.text.size() - suffix.size(), suffix.size(), suffix) == 0) {
            starts.push_back(line);
        }
    }
    EXPECT_EQ(starts, c.entityStarts);

    // Only the listed accounts may leave index files; a .db file of any other account makes the
    // maps differ.
    EXPECT_EQ(ActualIndexFiles(base()), Expected(c.indexedAccounts));
    // The indexer's own lines, exactly these four in this order; the session line's detail is
    // expected as ***.
    EXPECT_EQ(log().TextsOf("[Indexer] "),
              (std::vector<std::string>{
                  "[Indexer] Start indexing", "[Indexer] XIMSS session created: ***",
                  "[Indexer] Done indexing", "[Indexer] XIMSS session closed"}));
}

// A name without "@" makes the walk ask MAINDOMAINNAME before its domain's location and send the
// bare name to GETACCOUNTLOCATION and the mailbox filter; a name with a domain skips that
// question. Accounts of the user list are walked before the domains of the domain list. Start
// lines carry level 1 for the server, 2 for a domain and 3 for a user. The last three cases stop
// after the domain's location, so nothing is listed or indexed.
INSTANTIATE_TEST_SUITE_P(
    Runs, ConfigurationTest,
    ::testing::Values(
        ConfigurationCase{
            "AccountWithoutDomain",
            {"bob"},
            {},
            {"MAINDOMAINNAME", "GETDOMAINLOCATION \"main.example\"", "GETACCOUNTLOCATION \"bob\""},
            {"~bob/*"},
            {{3, "[Entity][User] (bob) Start indexing"}},
            {"bob@main.example"}},
        ConfigurationCase{
            "AccountWithDomain",
            {"alice@other.example"},
            {},
            {"GETDOMAINLOCATION \"other.example\"", "GETACCOUNTLOCATION \"alice@other.example\""},
            {"~alice@other.example/*"},
            {{3, "[Entity][User] (alice@other.example) Start indexing"}},
            {"alice@other.example"}},
        ConfigurationCase{"Domain",
                          {},
                          {"other.example"},
                          {"GETDOMAINLOCATION \"other.example\"", "LISTACCOUNTS \"other.example\"",
                           "GETACCOUNTLOCATION \"alice@other.example\""},
                          {"~alice@other.example/*"},
                          {{2, "[Entity][Domain] (other.example) Start indexing"},
                           {3, "[Entity][User] (alice@other.example) Start indexing"}},
                          {"alice@other.example"}},
        ConfigurationCase{
            "WholeServer",
            {},
            {},
            {"LISTDOMAINS", "GETDOMAINLOCATION \"main.example\"", "LISTACCOUNTS \"main.example\"",
             "GETACCOUNTLOCATION \"bob@main.example\"", "GETACCOUNTLOCATION \"carol@main.example\"",
             "GETDOMAINLOCATION \"other.example\"", "LISTACCOUNTS \"other.example\"",
             "GETACCOUNTLOCATION \"alice@other.example\""},
            {"~bob@main.example/*", "~carol@main.example/*", "~alice@other.example/*"},
            {{1, "[Entity][Server] Start indexing"},
             {2, "[Entity][Domain] (main.example) Start indexing"},
             {3, "[Entity][User] (bob@main.example) Start indexing"},
             {3, "[Entity][User] (carol@main.example) Start indexing"},
             {2, "[Entity][Domain] (other.example) Start indexing"},
             {3, "[Entity][User] (alice@other.example) Start indexing"}},
            {"bob@main.example", "carol@main.example", "alice@other.example"}},
        ConfigurationCase{
            "AccountsBeforeDomains",
            {"carol"},
            {"other.example"},
            {"MAINDOMAINNAME", "GETDOMAINLOCATION \"main.example\"", "GETACCOUNTLOCATION \"carol\"",
             "GETDOMAINLOCATION \"other.example\"", "LISTACCOUNTS \"other.example\"",
             "GETACCOUNTLOCATION \"alice@other.example\""},
            {"~carol/*", "~alice@other.example/*"},
            {{3, "[Entity][User] (carol) Start indexing"},
             {2, "[Entity][Domain] (other.example) Start indexing"},
             {3, "[Entity][User] (alice@other.example) Start indexing"}},
            {"carol@main.example", "alice@other.example"}},
        // Everything after the first "@" is the domain, even nothing or another "@".
        ConfigurationCase{"AccountEndingInAt",
                          {"bob@"},
                          {},
                          {"GETDOMAINLOCATION \"\""},
                          {},
                          {{3, "[Entity][User] (bob@) Start indexing"}},
                          {}},
        ConfigurationCase{"AccountWithTwoAts",
                          {"bob@main.example@x"},
                          {},
                          {"GETDOMAINLOCATION \"main.example@x\""},
                          {},
                          {{3, "[Entity][User] (bob@main.example@x) Start indexing"}},
                          {}},
        // A name that would end the quoted argument early is never sent.
        ConfigurationCase{"AccountNameWithQuote",
                          {"bo\"b@main.example"},
                          {},
                          {"GETDOMAINLOCATION \"main.example\""},
                          {},
                          {{3, "[Entity][User] (bo\"b@main.example) Start indexing"}},
                          {}}),
    [](const ::testing::TestParamInfo<ConfigurationCase>& info) { return info.param.name; });

TEST_F(IndexingRunTest, IndexFilesAreNamedAfterMailboxAndBoxSeqInTheAccountsIndexDirectory) {
    config().userList = {"bob"};
    ASSERT_TRUE(RunOnce());
    // The account's index directory is its domain location, then its account location, then the
    // configured index directory; a "/" in the mailbox name appears as %2F and the BoxSeq follows
    // a dash.
    const std::string indexDir = "domains/main.example/bob.macnt/account.web/private/index/";
    // Each beside the lock file of its writer.
    EXPECT_EQ(ListFiles(base()),
              (std::vector<std::string>{indexDir + "Archive%2F2019-2.db",
                                        indexDir + "Archive%2F2019-2.db-lock",
                                        indexDir + "INBOX-1.db", indexDir + "INBOX-1.db-lock"}));
    // The creation line names the directory without the trailing slash that indexDir carries,
    // hence the substr dropping its last character.
    EXPECT_TRUE(log().Contains(5, "[Entity][User] (bob) Create index directory: " + base() + "/" +
                                      indexDir.substr(0, indexDir.size() - 1)));
    // The account still ends with its done line at level 3.
    EXPECT_TRUE(log().Contains(3, "[Entity][User] (bob) Done indexing"));
}

// ---- Failures that end one entity -------------------------------------------------------

struct FailureCase {
    const char* name;
    const char* failingRequest;  // a command text, or "mailboxList <filter>"
    // The line, with its level, that the failed entity must write.
    LogLine failureLine;
    // Accounts whose index files must still appear; those of the failed entity and everything
    // below it are absent.
    std::vector<std::string> indexedAccounts;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class CommandFailureTest : public IndexingRunTest,
                           public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CommandFailureTest, EndsOnlyItsEntityAndTheWalkGoesOn) {
    const FailureCase& c = GetParam();
    const std::string failing = c.failingRequest;
    // The script answers only the one failing request and returns false for every other, which the
    // server then answers from its world.
    server.SetScript([failing](const FakeRequest& request, FakeReply& reply) {
        const bool match = request.name == "cliExecute"
                               ? request.Command() == failing
                               : request.name + " " + request.Attribute("filter") == failing;
        if (!match) return false;
        // The failure text "Boom" is what the entity's log line ends with.
        reply.Fail("Boom");
        return true;
    });

    ASSERT_TRUE(RunOnce());

    EXPECT_TRUE(log().Contains(c.failureLine.level, c.failureLine.text));
    // Only the failed entity's accounts lack index files: a failed domain location ends bob and
    // carol together, a failed account location ends bob alone.
    EXPECT_EQ(ActualIndexFiles(base()), Expected(c.indexedAccounts));
    // The run itself still ends with its done line at level 0.
    EXPECT_TRUE(log().Contains(0, "[Indexer] Done indexing"));
}

// A failed LISTDOMAINS ends the server entity, so nothing is indexed; the failed requests of a
// domain are written at level 3, those of an account at level 1.
INSTANTIATE_TEST_SUITE_P(
    WholeServer, CommandFailureTest,
    ::testing::Values(
        FailureCase{"ListDomains",
                    "LISTDOMAINS",
                    {1, "[Entity][Server] CLI LISTDOMAINS request failed: Boom"},
                    {}},
        FailureCase{"DomainLocation",
                    "GETDOMAINLOCATION \"main.example\"",
                    {3, "[Entity][Domain] (main.example) CLI GETDOMAINLOCATION failed: Boom"},
                    {"alice@other.example"}},
        FailureCase{"ListAccounts",
                    "LISTACCOUNTS \"main.example\"",
                    {3, "[Entity][Domain] (main.example) CLI LISTACCOUNTS failed: Boom"},
                    {"alice@other.example"}},
        FailureCase{"AccountLocation",
                    "GETACCOUNTLOCATION \"bob@main.example\"",
                    {1, "[Entity][User] (bob@main.example) CLI GETACCOUNTLOCATION failed: Boom"},
                    {"carol@main.example", "alice@other.example"}},
        FailureCase{
            "MailboxList",
            "mailboxList ~carol@main.example/*",
            {1, "[Entity][User] (carol@main.example) XIMSS mailboxList request failed: Boom"},
            {"bob@main.example", "alice@other.example"}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(IndexingRunTest, ServerStillEndsWithItsDoneLineAfterAFailedDomain) {
    server.SetScript([](const FakeRequest& request, FakeReply& reply) {
        // Fails the listing of the last domain walked, so the server's done line must follow the
        // domain's failure line directly.
        if (request.Command() != "LISTACCOUNTS \"other.example\"") return false;
        reply.Fail("Boom");
        return true;
    });
    ASSERT_TRUE(RunOnce());
    const std::vector<std::string> lines = log().TextsOf("[Entity][");
    // Asserted first so that lines.size() - 2 cannot wrap below zero.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              "[Entity][Domain] (other.example) CLI LISTACCOUNTS failed: Boom");
    EXPECT_EQ(lines.back(), "[Entity][Server] Done indexing");
    // The server's done line is written at level 1.
    EXPECT_TRUE(log().Contains(1, "[Entity][Server] Done indexing"));
}

// ---- Failed requests past the budget -----------------------------------------------------

// Once the connection has spent its budget of lines about what it received, the line of a
// request the server failed is counted, not written: each kind of request of the walk, failed
// once (or, for a read, ended without its message).
TEST_F(IndexingRunTest, FailedRequestsAreCountedPastTheBudgetOfLines) {
    const struct {
        const char* request;  // the element's name, or the cliExecute's command word
        // MAINDOMAINNAME is asked only for a user-list name without a domain, hence {"bob"}; every
        // other request comes up in the whole-server walk of empty lists.
        std::vector<std::string> userList;
        bool empty = false;  // ended with success and no data instead
    } cases[] = {
        {"LISTDOMAINS", {}},         {"GETDOMAINLOCATION", {}},  {"LISTACCOUNTS", {}},
        {"MAINDOMAINNAME", {"bob"}}, {"GETACCOUNTLOCATION", {}}, {"mailboxList", {}},
        {"folderOpen", {}},          {"folderBrowse", {}},       {"folderRead", {}},
        {"folderRead", {}, true},
    };
    // Each case gets a base directory of its own: over index files already in step a run opens no
    // mailbox, as the repeated-runs test shows, so the folder requests to be failed would not be
    // sent.
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.request) + (c.empty ? " without data" : ""));
        config().baseDir = dir.Path("base" + std::to_string(++run));
        config().userList = c.userList;
        // Cleared so that the checks below see this run's lines only.
        log().Clear();
        // Copied out of the case into values the script captures, since the server keeps the
        // script for the run.
        const std::string word = c.request;
        const bool empty = c.empty;
        // Shared by the script's copies; exchange returns the earlier value, so only the first
        // matching request fails and later ones are answered as usual.
        auto failed = std::make_shared<std::atomic<bool>>(false);
        server.SetScript(AfterSpendingTheLineBudget(
            [word, empty, failed](const FakeRequest& request, FakeReply& reply) {
                const std::string command = request.Command();
                // A request matches by element name, or as a cliExecute whose first word is word:
                // find(' ') gives the word's length, and for a one-word command like LISTDOMAINS
                // gives npos, so the whole command is compared.
                const bool matches =
                    request.name == word || (request.name == "cliExecute" &&
                                             command.compare(0, command.find(' '), word) == 0);
                if (!matches || failed->exchange(true)) return false;
                // empty answers with success and no data, the case of a read ended without its
                // message.
                empty ? reply.Ok() : reply.Fail("nope");
                return true;
            }));
        ASSERT_TRUE(RunOnce());
        // The text the withheld line would have carried: the server's failure text, or the note of
        // a read without its message.
        const std::string marker = empty ? "no message received" : "nope";
        for (const LogLine& line : log().Lines()) {
            // Only lines under level 5 must lack the marker.
            if (line.level < 5) {
                EXPECT_EQ(line.text.find(marker), std::string::npos) << line.text;
            }
        }
        // Exactly one line was withheld, and its count is told at level 1.
        EXPECT_TRUE(log().Contains(1, "[Session] Lines about received elements not logged: 1"));
    }
}

// Lines about the tree are no text of the server's: past the spent budget they are written all
// the same, for the domain whose directory, and for the account whose index directory, a file
// stands in place of.
TEST_F(IndexingRunTest, LinesAboutTheTreeAreWrittenPastTheBudgetOfLines) {
    const struct {
        const char* what;
        std::string file;  // below the base directory, where a directory belongs
        std::string line;  // at level 1, before the file's path
    } cases[] = {
        {"domain directory", "domains/other.example",
         "[Entity][Domain] (other.example) Could not open domain directory: "},
        {"index directory", "domains/main.example/bob.macnt/account.web",
         "[Entity][User] (bob@main.example) Could not open index directory: "},
    };
    // A base directory per case, so the file placed for one case stands in no other case's way.
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        config().baseDir = dir.Path("tree" + std::to_string(++run));
        log().Clear();
        // Creates the parent directories, then a regular file where the walk expects a directory.
        const std::string file = base() + "/" + c.file;
        std::error_code error;
        std::filesystem::create_directories(std::filesystem::path(file).parent_path(), error);
        ASSERT_FALSE(error) << error.message();
        // The stream converts to false if the file could not be created or written.
        ASSERT_TRUE(std::ofstream(file) << "no directory");
        server.SetScript(
            AfterSpendingTheLineBudget([](const FakeRequest& request, FakeReply& reply) {
                if (request.name != "folderRead") return false;
                reply.Fail("nope");
                return true;
            }));
        ASSERT_TRUE(RunOnce());
        // The tree line is written in full, with the file's path and the system's "Not a
        // directory" text.
        EXPECT_TRUE(log().Contains(1, c.line + file + ": Not a directory"));
        // The other accounts' failed reads were counted: the budget was spent.
        EXPECT_EQ(log().TextsOf("[Session] Lines about received elements not logged: ").size(), 1u);
    }
}

// ---- Answers that cannot be read ---------------------------------------------------------

struct AnswerCase {
    const char* name;
    std::vector<std::string> userList;
    std::vector<std::string> domainList;
    // The exact CLI command text whose answer the script replaces.
    const char* command;
    std::vector<std::string> elements;  // sent before the final response; @ID@ is the id
    std::vector<LogLine> lines;         // among the log's lines
    std::vector<std::string> indexedAccounts;
};

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class AnswerTest : public IndexingRunTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, UnreadableElementsAreLoggedAndTheCommandsEndDecides) {
    const AnswerCase& c = GetParam();
    config().userList = c.userList;
    config().domainList = c.domainList;
    const std::string command = c.command;
    const std::vector<std::string> elements = c.elements;
    // Captures command and elements by value, as the server keeps the script.
    server.SetScript([=](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "cliExecute" || request.Command() != command) return false;
        // Each element is copied so the replacement leaves the case's list intact; only the first
        // @ID@ becomes the request's id, so the element answers this request.
        for (std::string element : elements) {
            const std::string::size_type at = element.find("@ID@");
            if (at != std::string::npos) element.replace(at, 4, request.id);
            reply.Send(element);
        }
        // The command itself succeeds, so only the elements decide what the entity logs and
        // indexes.
        reply.Ok();
        return true;
    });

    ASSERT_TRUE(RunOnce());

    // Each expected line must be among the log's lines; other lines are not checked.
    for (const LogLine& line : c.lines) {
        EXPECT_TRUE(log().Contains(line.level, line.text)) << line.level << " " << line.text;
    }
    EXPECT_EQ(ActualIndexFiles(base()), Expected(c.indexedAccounts));
}

// A mailbox element sent in answer to a CLI command, a kind the command does not expect.
const char kWrongElement[] = "<mailbox id=\"@ID@\" mailbox=\"x\"/>";
// A result text that does not parse once wrapped as a list.
const char kUnparsableList[] = "<cliResult id=\"@ID@\">&lt;subValue&gt;x</cliResult>";

// A list that does not parse ends its entity with a line, and the server or domain still writes
// its done line; an element of the wrong kind is logged and a result after it is still used. A
// wrong element with no result leaves MAINDOMAINNAME without a result, which ends the account with
// nothing indexed.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    ::testing::Values(
        AnswerCase{"DomainListUnparsable",
                   {},
                   {},
                   "LISTDOMAINS",
                   {kUnparsableList},
                   {{3, "[Entity][Server] CLI LISTDOMAINS xml parsing failed"},
                    {1, "[Entity][Server] Done indexing"}},
                   {}},
        AnswerCase{"DomainListWrongElementThenResult",
                   {},
                   {},
                   "LISTDOMAINS",
                   {kWrongElement,
                    "<cliResult id=\"@ID@\"><subValue>other.example</subValue></cliResult>"},
                   {{3, "[Entity][Server] CLI LISTDOMAINS response parsing failed"}},
                   {"alice@other.example"}},
        AnswerCase{"AccountListUnparsable",
                   {},
                   {"other.example"},
                   "LISTACCOUNTS \"other.example\"",
                   {kUnparsableList},
                   {{1, "[Entity][Domain] (other.example) CLI LISTACCOUNTS xml parsing failed"},
                    {2, "[Entity][Domain] (other.example) Done indexing"}},
                   {}},
        AnswerCase{"AccountListWrongElement",
                   {},
                   {"other.example"},
                   "LISTACCOUNTS \"other.example\"",
                   {kWrongElement},
                   {{1,
                     "[Entity][Domain] (other.example) CLI LISTACCOUNTS response parsing "
                     "failed"},
                    {2, "[Entity][Domain] (other.example) Done indexing"}},
                   {}},
        AnswerCase{"EmptyAccountList",
                   {},
                   {"other.example"},
                   "LISTACCOUNTS \"other.example\"",
                   {"<cliResult id=\"@ID@\"/>"},
                   {{2, "[Entity][Domain] (other.example) Done indexing"}},
                   {}},
        AnswerCase{"DomainEntityLocationWrongElementThenResult",
                   {},
                   {"other.example"},
                   "GETDOMAINLOCATION \"other.example\"",
                   {kWrongElement, "<cliResult id=\"@ID@\">domains/other.example</cliResult>"},
                   {{1,
                     "[Entity][Domain] (other.example) CLI GETDOMAINLOCATION response "
                     "parsing failed"}},
                   {"alice@other.example"}},
        AnswerCase{"MainDomainWrongElementOnly",
                   {"bob"},
                   {},
                   "MAINDOMAINNAME",
                   {kWrongElement},
                   {{1, "[Entity][User] (bob) CLI MAINDOMAINNAME response parsing failed"},
                    {1, "[Entity][User] (bob) CLI MAINDOMAINNAME failed: no result"}},
                   {}},
        AnswerCase{"AccountsDomainLocationWrongElementThenResult",
                   {"bob"},
                   {},
                   "GETDOMAINLOCATION \"main.example\"",
                   {kWrongElement, "<cliResult id=\"@ID@\">domains/main.example</cliResult>"},
                   {{1, "[Entity][User] (bob) CLI GETDOMAINLOCACTION response parsing failed"}},
                   {"bob@main.example"}},
        // Of several answers the last gives the location, as in the search.
        AnswerCase{"AccountsDomainLocationInTwoAnswers",
                   {"bob"},
                   {},
                   "GETDOMAINLOCATION \"main.example\"",
                   {"<cliResult id=\"@ID@\">domains/junk</cliResult>",
                    "<cliResult id=\"@ID@\">domains/main.example</cliResult>"},
                   {{3, "[Entity][User] (bob) Done indexing"}},
                   {"bob@main.example"}},
        AnswerCase{"AccountLocationInTwoAnswers",
                   {"bob"},
                   {},
                   "GETACCOUNTLOCATION \"bob\"",
                   {"<cliResult id=\"@ID@\">junk</cliResult>",
                    "<cliResult id=\"@ID@\">bob.macnt</cliResult>"},
                   {{3, "[Entity][User] (bob) Done indexing"}},
                   {"bob@main.example"}},
        AnswerCase{"DomainEntityLocationInTwoAnswers",
                   {},
                   {"other.example"},
                   "GETDOMAINLOCATION \"other.example\"",
                   {"<cliResult id=\"@ID@\">junk</cliResult>",
                    "<cliResult id=\"@ID@\">domains/other.example</cliResult>"},
                   {{2, "[Entity][Domain] (other.example) Done indexing"}},
                   {"alice@other.example"}},
        AnswerCase{"AccountLocationWrongElementThenResult",
                   {"bob"},
                   {},
                   "GETACCOUNTLOCATION \"bob\"",
                   {kWrongElement, "<cliResult id=\"@ID@\">bob.macnt</cliResult>"},
                   {{1, "[Entity][User] (bob) CLI GETACCOUNTLOCATION response parsing failed"}},
                   {"bob@main.example"}}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

// ---- Location answers -------------------------------------------------------------------

struct LocationCase {
    const char* name;
    bool viaDomain;       // the domain list names main.example; otherwise the user list bob
    const char* command;  // the command whose answer is replaced
    bool answered;        // false: the command succeeds without any cliResult
    const char* answer;
    // The line, with its level, that must tell why the entity ended.
    LogLine failureLine;
};

void PrintTo(const LocationCase& c, std::ostream* out) { *out << c.name; }

class LocationTest : public IndexingRunTest, public ::testing::WithParamInterface<LocationCase> {};

// A wrong account directory would make the upkeep clean someone else's index directory: the
// entity must end before it creates or cleans anything.
TEST_P(LocationTest, AnswerWithoutUsableDirectoryEndsTheEntityBeforeAnyUpkeep) {
    const LocationCase& c = GetParam();
    if (c.viaDomain) {
        config().domainList = {"main.example"};
    } else {
        config().userList = {"bob"};
    }
    const std::string command = c.command;
    const bool answered = c.answered;
    const std::string answer = c.answer;
    // With answered the command gets one cliResult holding answer before its success; without, it
    // succeeds with nothing.
    server.SetScript([=](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "cliExecute" || request.Command() != command) return false;
        if (answered) reply.CliResult(answer);
        reply.Ok();
        return true;
    });
    // Index files in the directories that a shortened path would name.
    const std::vector<std::string> bystanders = {
        "account.web/private/index/Old-9.db",
        "domains/main.example/account.web/private/index/Old-9.db",
        "domains/main.example/account.web/private/index/INBOX-1.db"};
    for (const std::string& file : bystanders) {
        const std::string path = base() + "/" + file;
        // MakePath creates the directory and its parents and returns 0 on success; the directory
        // is the path up to its last "/".
        ASSERT_EQ(Entity::MakePath(path.substr(0, path.rfind('/')), 0777), 0);
        // Opening for writing creates the file empty; it is closed at once.
        std::fclose(std::fopen(path.c_str(), "w"));
    }

    ASSERT_TRUE(RunOnce());

    EXPECT_TRUE(log().Contains(c.failureLine.level, c.failureLine.text));
    // No bystander was cleaned away.
    for (const std::string& file : bystanders) EXPECT_TRUE(PathExists(base() + "/" + file)) << file;
    // No mailbox listing for bob was requested: no request's filter starts with ~bob.
    for (const FakeRequest& request : server.Requests()) {
        EXPECT_NE(request.Attribute("filter").compare(0, 4, "~bob"), 0);
    }
    // The account's real directory was never created: the entity ended before any upkeep.
    EXPECT_FALSE(PathExists(base() + "/domains/main.example/bob.macnt"));
    // The run still ends with its done line at level 0.
    EXPECT_TRUE(log().Contains(0, "[Indexer] Done indexing"));
}

// No result, an absolute path, an empty account location and a path that climbs with .. are all
// refused, each with a line naming the reason and, for an unsafe path, the answer itself.
INSTANTIATE_TEST_SUITE_P(
    Answers, LocationTest,
    ::testing::Values(
        LocationCase{"MainDomainWithoutResult",
                     false,
                     "MAINDOMAINNAME",
                     false,
                     "",
                     {1, "[Entity][User] (bob) CLI MAINDOMAINNAME failed: no result"}},
        LocationCase{"DomainLocationWithoutResult",
                     false,
                     "GETDOMAINLOCATION \"main.example\"",
                     false,
                     "",
                     {1, "[Entity][User] (bob) CLI GETDOMAINLOCATION failed: no result"}},
        LocationCase{
            "AbsoluteDomainLocation",
            false,
            "GETDOMAINLOCATION \"main.example\"",
            true,
            "/srv/domains",
            {1,
             "[Entity][User] (bob) CLI GETDOMAINLOCATION failed: unsafe location: /srv/domains"}},
        LocationCase{"AccountLocationWithoutResult",
                     false,
                     "GETACCOUNTLOCATION \"bob\"",
                     false,
                     "",
                     {1, "[Entity][User] (bob) CLI GETACCOUNTLOCATION failed: no result"}},
        LocationCase{"EmptyAccountLocation",
                     false,
                     "GETACCOUNTLOCATION \"bob\"",
                     true,
                     "",
                     {1, "[Entity][User] (bob) CLI GETACCOUNTLOCATION failed: empty location"}},
        LocationCase{"AccountLocationLeavingTheDomain",
                     false,
                     "GETACCOUNTLOCATION \"bob\"",
                     true,
                     "../other.example/alice.macnt",
                     {1,
                      "[Entity][User] (bob) CLI GETACCOUNTLOCATION failed: unsafe location: "
                      "../other.example/alice.macnt"}},
        LocationCase{"AccountLocationWithInnerParent",
                     false,
                     "GETACCOUNTLOCATION \"bob\"",
                     true,
                     "x/../..",
                     {1,
                      "[Entity][User] (bob) CLI GETACCOUNTLOCATION failed: unsafe location: "
                      "x/../.."}},
        LocationCase{
            "DomainEntityLocationWithoutResult",
            true,
            "GETDOMAINLOCATION \"main.example\"",
            false,
            "",
            {3, "[Entity][Domain] (main.example) CLI GETDOMAINLOCATION failed: no result"}},
        LocationCase{"DomainEntityAbsoluteLocation",
                     true,
                     "GETDOMAINLOCATION \"main.example\"",
                     true,
                     "/",
                     {3,
                      "[Entity][Domain] (main.example) CLI GETDOMAINLOCATION failed: unsafe "
                      "location: /"}},
        LocationCase{"DomainAccountEmptyLocation",
                     true,
                     "GETACCOUNTLOCATION \"bob@main.example\"",
                     true,
                     "",
                     {1,
                      "[Entity][User] (bob@main.example) CLI GETACCOUNTLOCATION failed: empty "
                      "location"}}),
    [](const ::testing::TestParamInfo<LocationCase>& info) { return info.param.name; });

// ---- The mailbox listing ----------------------------------------------------------------

struct ListingCase {
    const char* name;
    std::vector<std::string> extraElements;  // sent after INBOX; "ID" stands for the id
    // Whether the stale Archive file goes; when it does not, the parsing line and the not-cleaned
    // line must both appear.
    bool cleaned;
};

void PrintTo(const ListingCase& c, std::ostream* out) { *out << c.name; }

// bob's listing answered with the given elements after INBOX's; "ID" stands for the id.
void AnswerBobsListing(FakeXimssServer& server, const std::vector<std::string>& extra) {
    // Every mailboxList is answered with bob's INBOX, then the extra elements, then success.
    server.SetScript([extra](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "mailboxList") return false;
        reply.Send("<mailbox id=\"" + request.id +
                   "\" mailbox=\"~bob/INBOX\" Messages=\"3\" BoxSeq=\"1\" UIDNext=\"4\"/>");
        for (std::string element : extra) {
            // Replaces the first "ID", in upper case so that the attribute name id is not hit;
            // every extra element must hold it.
            element.replace(element.find("ID"), 2, request.id);
            reply.Send(element);
        }
        reply.Ok();
        return true;
    });
}

class ListingTest : public IndexingRunTest, public ::testing::WithParamInterface<ListingCase> {};

// Index files of mailboxes a listing failed to report must survive it.
TEST_P(ListingTest, UnreadableElementIndexesTheRestButSkipsTheCleaning) {
    const ListingCase& c = GetParam();
    config().userList = {"bob"};
    AnswerBobsListing(server, c.extraElements);
    const std::string indexDir =
        base() + "/domains/main.example/bob.macnt/account.web/private/index";
    // bob's index directory with an index file for an Archive/2019 of BoxSeq 2, which this listing
    // does not report.
    ASSERT_EQ(Entity::MakePath(indexDir, 0777), 0);
    std::fclose(std::fopen((indexDir + "/Archive%2F2019-2.db").c_str(), "w"));

    ASSERT_TRUE(RunOnce());

    // INBOX is indexed in every case: UIDs 1 to 3, UIDNext 4 and three messages.
    EXPECT_EQ(ReadIndexFile(indexDir + "/INBOX-1.db"), (IndexFile{{1, 2, 3}, 4, 3}));
    // The stale file goes only when the listing was complete.
    EXPECT_EQ(PathExists(indexDir + "/Archive%2F2019-2.db"), !c.cleaned);
    EXPECT_EQ(log().Contains(1, "[Entity][User] (bob) XIMSS MailboxResp response parsing failed"),
              !c.cleaned);
    EXPECT_EQ(log().Contains(3,
                             "[Entity][User] (bob) Index directory not cleaned: the mailbox "
                             "listing is incomplete"),
              !c.cleaned);
    EXPECT_TRUE(log().Contains(3, "[Entity][User] (bob) Done indexing"));
}

// Any element the listing cannot read, whether of another kind, a mailbox without a name or one
// without a BoxSeq, keeps the cleaning from running.
INSTANTIATE_TEST_SUITE_P(
    Listings, ListingTest,
    ::testing::Values(
        ListingCase{"Complete", {}, true},
        ListingCase{"ElementOfAnotherKind", {"<cliResult id=\"ID\">x</cliResult>"}, false},
        ListingCase{"MailboxWithoutName",
                    {"<mailbox id=\"ID\" Messages=\"2\" BoxSeq=\"2\" UIDNext=\"10\"/>"},
                    false},
        // Read as BoxSeq 0, its index file would look stale and go.
        ListingCase{"MailboxWithoutBoxSeq",
                    {"<mailbox id=\"ID\" mailbox=\"~bob/Archive/2019\" Messages=\"2\" "
                     "UIDNext=\"10\"/>"},
                    false}),
    [](const ::testing::TestParamInfo<ListingCase>& info) { return info.param.name; });

// A BoxSeq past 32 bits names no index file: cut, 2^32 + 2 would name the file of BoxSeq 2,
// another mailbox's (here that of an Archive/2019 since deleted), and index into it. The
// mailbox is skipped with one line; the file of BoxSeq 2 is stale and goes.
TEST_F(IndexingRunTest, ABoxSeqPast32BitsSkipsItsMailboxWithOneLine) {
    config().userList = {"bob"};
    AnswerBobsListing(server, {"<mailbox id=\"ID\" mailbox=\"~bob/Archive/2019\" Messages=\"2\" "
                               "BoxSeq=\"4294967298\" UIDNext=\"10\"/>"});
    const std::string indexDir = "domains/main.example/bob.macnt/account.web/private/index/";
    ASSERT_EQ(Entity::MakePath(base() + "/" + indexDir, 0777), 0);
    {
        BTree::SQLiteFTS other(base() + "/" + indexDir + "Archive%2F2019-2.db");
        ASSERT_TRUE(other.IsOk()) << other.GetError();
    }

    ASSERT_TRUE(RunOnce());

    // Only INBOX's file remains: the file of BoxSeq 2 went as stale and none was made for the
    // oversized BoxSeq.
    EXPECT_EQ(ActualIndexFiles(base()), (IndexFiles{{indexDir + "INBOX-1.db", {{1, 2, 3}, 4, 3}}}));
    // Only INBOX was opened; the skipped mailbox was never read.
    std::vector<std::string> opened;
    for (const FakeRequest& request : server.Requests()) {
        if (request.name == "folderOpen") opened.push_back(request.Attribute("mailbox"));
    }
    EXPECT_EQ(opened, std::vector<std::string>{"~bob/INBOX"});
    EXPECT_TRUE(log().Contains(1,
                               "[Entity][User] (bob) BoxSeq too large for an index file name, "
                               "mailbox skipped: ~bob/Archive/2019: 4294967298"));
    EXPECT_TRUE(log().Contains(3, "[Entity][User] (bob) Done indexing"));
}

// A listing entry without its message count must not read as 0: a file whose counters are
// UIDNext 4 and no message (all were hidden when it was last indexed) would look in step,
// and the three messages shown again would stay out of the index.
TEST_F(IndexingRunTest, AListingEntryWithoutItsCountIsNeverTakenToBeInStep) {
    config().userList = {"bob"};
    // INBOX is listed with its BoxSeq and UIDNext but no Messages attribute.
    server.SetScript([](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "mailboxList") return false;
        reply.Send("<mailbox id=\"" + request.id +
                   "\" mailbox=\"~bob/INBOX\" BoxSeq=\"1\" UIDNext=\"4\"/>");
        reply.Ok();
        return true;
    });
    const std::string indexDir =
        base() + "/domains/main.example/bob.macnt/account.web/private/index";
    // An index file whose UIDNext is already 4 and which holds no message.
    ASSERT_EQ(Entity::MakePath(indexDir, 0777), 0);
    {
        BTree::SQLiteFTS inbox(indexDir + "/INBOX-1.db");
        ASSERT_TRUE(inbox.IsOk()) << inbox.GetError();
        // SetUidNext returns false on success.
        ASSERT_FALSE(inbox.SetUidNext(4));
    }

    ASSERT_TRUE(RunOnce());

    // All three messages were indexed, so the missing count was not taken as 0.
    EXPECT_EQ(ReadIndexFile(indexDir + "/INBOX-1.db"), (IndexFile{{1, 2, 3}, 4, 3}));
    // No in-step line was written for INBOX.
    EXPECT_FALSE(log().Contains(4, "[Entity][Mailbox] (~bob/INBOX) No mailbox changes found"));
}

// ---- Listings past their bounds ----------------------------------------------------------

std::string Repeated(const std::string& text, size_t times) {
    // Reserves the whole length once; builds the answer of 100,001 subValues below.
    std::string out;
    out.reserve(text.size() * times);
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
}

// A listing longer than any server holds fails as a failed request does, with one line, and
// nothing of it is worked on: 100,000 domains, 100,000 mailboxes of an account, more than the
// 16 answers of a command.
TEST_F(IndexingRunTest, ListingsPastTheirBoundsFailWithOneLine) {
    struct Case {
        const char* what;
        std::vector<std::string> userList;
        std::vector<std::string> domainList;
        std::function<void(const FakeRequest&, FakeReply&)> answer;  // of the one request
        std::string request;  // its name, or the command's start
        // The one line, with its level, that the failed listing must write.
        LogLine line;
    };
    const Case cases[] = {
        {"100,001 domains",
         {},
         {},
         [](const FakeRequest&, FakeReply& reply) {
             reply.CliResult(Repeated("<subValue>d.example</subValue>", 100001));
             reply.Ok();
         },
         "LISTDOMAINS",
         {1, "[Entity][Server] CLI LISTDOMAINS request failed: Answer too large"}},
        {"17 answers to a listing of accounts",
         {},
         {"other.example"},
         [](const FakeRequest&, FakeReply& reply) {
             // Seventeen separate results answer the one command, one more than the 16 allowed.
             for (int i = 0; i < 17; ++i) reply.CliResult("<subKey key=\"a\">macnt</subKey>");
             reply.Ok();
         },
         "LISTACCOUNTS",
         {3, "[Entity][Domain] (other.example) CLI LISTACCOUNTS failed: Answer too large"}},
        {"100,001 mailboxes",
         {"bob"},
         {},
         [](const FakeRequest& request, FakeReply& reply) {
             reply.SendRepeated("<mailbox id=\"" + request.id +
                                    "\" mailbox=\"~bob/INBOX\" BoxSeq=\"1\" UIDNext=\"4\"/>",
                                100001);
             reply.Ok();
         },
         "mailboxList",
         {1, "[Entity][User] (bob) XIMSS mailboxList request failed: Answer too large"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        config().userList = c.userList;
        config().domainList = c.domainList;
        log().Clear();
        const auto answer = c.answer;
        const std::string name = c.request;
        server.SetScript([answer, name](const FakeRequest& request, FakeReply& reply) {
            // Matches by element name, or by a command starting with name: rfind from position 0
            // can only match at the start.
            if (request.name != name && request.Command().rfind(name, 0) != 0) return false;
            answer(request, reply);
            return true;
        });
        ASSERT_TRUE(RunOnce());
        EXPECT_TRUE(log().Contains(c.line.level, c.line.text));
        // Nothing of the listing was worked on: no folder was opened and no index file was left.
        EXPECT_EQ(server.CountRequests("folderOpen"), 0u);
        EXPECT_EQ(ActualIndexFiles(base()), Expected({}));
    }
}

// ---- Repeated runs ----------------------------------------------------------------------

TEST_F(IndexingRunTest, RepeatedRunsFollowTheServerExactly) {
    const std::vector<std::string> everyone = {"bob@main.example", "carol@main.example",
                                               "alice@other.example"};
    ASSERT_TRUE(RunOnce());
    ASSERT_EQ(ActualIndexFiles(base()), Expected(everyone));

    // bob's INBOX loses UID 2 and gains 4 and 5, his Archive/2019 goes and a Drafts of BoxSeq 7
    // comes; carol's INBOX is made anew with BoxSeq 5.
    server.EditWorld([](FakeWorld& world) {
        FakeAccount* bob = world.FindAccount("bob@main.example");
        FakeMailbox* inbox = bob->FindMailbox("INBOX");
        inbox->messages.erase(inbox->messages.begin() + 1);  // UID 2 deleted
        inbox->messages.push_back(WalkMessage(4));
        inbox->messages.push_back(WalkMessage(5));
        bob->mailboxes.erase(bob->mailboxes.begin() + 1);  // Archive/2019 deleted
        bob->mailboxes.push_back(WalkMailbox("Drafts", 7, {1}));
        // Deleted and made anew under the same name: a new BoxSeq, other messages.
        world.FindAccount("carol@main.example")->mailboxes[0] = WalkMailbox("INBOX", 5, {2, 3});
    });
    ASSERT_TRUE(RunOnce());
    // The files match the edited world exactly: stale files such as Archive%2F2019-2.db and
    // carol's INBOX-4.db are gone and the new ones hold the new UIDs.
    EXPECT_EQ(ActualIndexFiles(base()), Expected(everyone));
    EXPECT_TRUE(log().Contains(3,
                               "[Entity][User] (bob@main.example) Index Archive/2019 boxSeq 2 does "
                               "not correspond to any mailbox, remove it"));

    // Nothing changed: no mailbox is opened again.
    const size_t opens = server.CountRequests("folderOpen");
    log().Clear();
    ASSERT_TRUE(RunOnce());
    EXPECT_EQ(server.CountRequests("folderOpen"), opens);
    EXPECT_EQ(ActualIndexFiles(base()), Expected(everyone));
    // The unchanged mailbox says at level 4 that it found no changes.
    EXPECT_TRUE(log().Contains(4,
                               "[Entity][Mailbox] (~alice@other.example/INBOX) No mailbox "
                               "changes found"));
}

// A name with stray bytes must not share the index file of the name they would cut it to.
TEST_F(IndexingRunTest, NamesWithStrayBytesKeepIndexFilesOfTheirOwn) {
    config().userList = {"bob"};
    server.EditWorld([](FakeWorld& world) {
        // Two mailboxes with the same BoxSeq, the second with stray bytes in its name.
        world.FindAccount("bob@main.example")->mailboxes = {WalkMailbox("Box", 5, {1, 2}),
                                                            WalkMailbox("Box\x80\x80xyz", 5, {3})};
    });
    ASSERT_TRUE(RunOnce());
    // XML carries no stray bytes: the requests name the second mailbox without them, a name
    // this server does not know, so its file stays empty; it is still a file of its own.
    const std::string indexDir = "domains/main.example/bob.macnt/account.web/private/index/";
    // Box-5.db holds UIDs 1 and 2; Boxxyz-5.db is a file of its own, empty with UIDNext 1.
    EXPECT_EQ(ActualIndexFiles(base()),
              (IndexFiles{{indexDir + "Box-5.db", IndexFile{{1, 2}, 3, 2}},
                          {indexDir + "Boxxyz-5.db", IndexFile{{}, 1, 0}}}));
    std::vector<std::string> opened;
    for (const FakeRequest& request : server.Requests()) {
        if (request.name == "folderOpen") opened.push_back(request.Attribute("mailbox"));
    }
    // The second mailbox was opened under its name without the stray bytes.
    EXPECT_EQ(opened, (std::vector<std::string>{"~bob/Box", "~bob/Boxxyz"}));
}

// ---- Entities without a session ---------------------------------------------------------

TEST(EntityWithoutSessionTest, LogsItsStartAndEndsAtOnce) {
    // Globals with a base directory that does not exist, over which the tree below is opened.
    RunGlobals globals;
    globals.config().baseDir = "/nonexistent";
    Entity::IndexTree tree(Utils::Directory::Open("/nonexistent"), "index");
    struct Case {
        std::unique_ptr<Entity::IEntity> entity;
        LogLine start;
    };
    Case cases[] = {
        {std::make_unique<Entity::Server>(&tree), {1, "[Entity][Server] Start indexing"}},
        {std::make_unique<Entity::Domain>(&tree, "d.example"),
         {2, "[Entity][Domain] (d.example) Start indexing"}},
        {std::make_unique<Entity::User>(&tree, tree.Base(), "", "bob", false),
         {3, "[Entity][User] (bob) Start indexing"}},
        {std::make_unique<Entity::User>(&tree, tree.Base(), "d", "bob@d"),
         {3, "[Entity][User] (bob@d) Start indexing"}},
    };
    // Each entity, started with no session, calls its completion exactly once before StartIndexing
    // returns and writes only its start line.
    for (Case& c : cases) {
        // Cleared per entity, so the log holds only that entity's lines.
        globals.log().Clear();
        int calls = 0;
        c.entity->StartIndexing(nullptr, [&calls] { ++calls; });
        EXPECT_EQ(calls, 1) << c.start.text;
        EXPECT_EQ(globals.log().Lines(), std::vector<LogLine>{c.start});
    }
}

}  // namespace
}  // namespace Testing
}  // namespace Kestrel
