// osprey as a web server runs it: the built program with CGI variables, against the fake
// mail server and index files that the indexing engine wrote.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <utility>

#include "indexer/index_directory.h"
#include "search/osprey_test_util.h"
#include "support/build_cost.h"
#include "support/index_file.h"
#include "support/loopback_socket.h"
#include "support/search_world.h"

namespace Kestrel::Testing {
namespace {

const char kHeader[] = "Content-Type: text/plain;charset=utf-8\n\n";
// alice@example.com searches. Her mailboxes, her aliases, and mailboxes that other accounts
// share with her or not. carol exists in both domains, under the same account location:
// only the right domain directory finds other.org's carol.
FakeWorld MailWorld() {
    const std::map<std::string, std::string> aliceReads = {{"alice@example.com", "lr"}};
    std::map<std::string, std::string> aliases = {
        {"Work", "Archive/2019"}, {"Team", "~bob/Shared"}, {"Loop1", "Loop2"},
        {"Loop2", "Loop1"},       {"Self", "Self"},        {"Wild", "*"},
    };
    // D0 -> D1 -> ... -> D15 -> INBOX takes 16 steps; C0 -> ... -> C16 -> INBOX takes 17.
    for (int i = 0; i <= 16; ++i) {
        aliases["C" + std::to_string(i)] = i == 16 ? "INBOX" : "C" + std::to_string(i + 1);
        if (i <= 15)
            aliases["D" + std::to_string(i)] = i == 15 ? "INBOX" : "D" + std::to_string(i + 1);
    }

    FakeWorld world;
    world.mainDomain = "example.com";
    FakeDomain example;
    example.name = "example.com";
    example.location = "Domains/example.com";
    example.accounts = {
        Account("alice",
                {Box("INBOX", 1, {{1, "Budget plan"}, {2, "Lunch pizza"}, {5, "Budget review"}}),
                 Box("Archive/2019", 2, {{3, "Old budget"}}), Box("Sent", 3, {{4, "Pizza order"}}),
                 Box("Empty", 4, {}), Box("Say \"hi\"\\", 5, {{6, "Quoted budget"}})},
                aliases),
        Account("bob",
                {Box("INBOX", 1, {{1, "Budget secret"}}),
                 Box("Shared", 7, {{10, "Budget shared"}}, aliceReads),
                 Box("Private", 8, {{11, "Budget private"}}, {{"alice@example.com", "wi"}})}),
        Account("alice2", {Box("INBOX", 1, {{20, "Budget of alice2"}}, aliceReads)}),
        Account("carol", {Box("Box", 9, {{31, "Budget decoy"}}, aliceReads)}),
        Account("erin", {Box("Notes", 1, {{40, "Budget notes"}}, aliceReads)}),
    };
    FakeDomain other;
    other.name = "other.org";
    other.location = "Domains/other.org";
    other.accounts = {Account("carol", {Box("Box", 9, {{30, "Budget from carol"}}, aliceReads)})};
    world.domains = {example, other};
    world.webSessions[kSession] = {"alice", "example.com"};
    return world;
}

std::string Repeat(const std::string& text, size_t times) {
    std::string repeated;
    for (size_t i = 0; i < times; ++i) repeated += text;
    return repeated;
}

// n one-letter prefix terms, a* b* c* ..., as a query value.
std::string PrefixTerms(size_t n) {
    std::string terms;
    for (size_t i = 0; i < n; ++i) {
        terms += (i ? "+" : "") + std::string(1, static_cast<char>('a' + i % 26)) + "*";
    }
    return terms;
}

// ---- Request errors ---------------------------------------------------------------------

TEST(OspreyRequestTest, EachErrorLineWithStatus255AndNoSearch) {
    ASSERT_TRUE(OspreyBuilt()) << "build the osprey target first";
    SearchWorld world;
    ASSERT_TRUE(world.Ok());
    std::ofstream(world.Path("nopassword.cfg"))
        << "server=" << world.Server().Address()
        << "\nusername=osprey\nindexlog=" << world.LogPath() << "\n";
    std::ofstream(world.Path("badlog.cfg"))
        << "server=" << world.Server().Address()
        << "\nusername=osprey\npassword=x\nindexlog=" << world.Path("missing/osprey.log") << "\n";
    mkdir(world.Path("sub").c_str(), 0700);

    const std::string good = "filter=budget&sessionId=s1&mailbox=INBOX";
    const std::string unset = "\x01unset";
    struct Case {
        const char* what;
        std::string config;
        std::string method;
        std::string query;
        std::string line;
    };
    const Case cases[] = {
        {"missing file", world.Path("missing.cfg"), "GET", good, "Error: Load config failed"},
        {"empty path", "", "GET", good, "Error: Load config failed"},
        {"relative path", "kestrel.cfg", "GET", good, "Error: Load config failed"},
        {"parent component", world.Path("sub/../kestrel.cfg"), "GET", good,
         "Error: Load config failed"},
        {"no password", world.Path("nopassword.cfg"), "GET", good, "Error: Load config failed"},
        {"config before method", world.Path("missing.cfg"), "POST", "",
         "Error: Load config failed"},
        {"log cannot open", world.Path("badlog.cfg"), "GET", good, "Error: Open log failed"},
        {"no method", world.ConfigPath(), unset, good, "Error: bad http request"},
        {"POST", world.ConfigPath(), "POST", good, "Error: bad http request"},
        {"small letters", world.ConfigPath(), "get", good, "Error: bad http request"},
        {"no query", world.ConfigPath(), "GET", unset, "Error: bad query"},
        {"empty query", world.ConfigPath(), "GET", "", "Error: bad query"},
        {"no mailbox", world.ConfigPath(), "GET", "filter=budget&sessionId=s1",
         "Error: bad params"},
        {"empty mailbox", world.ConfigPath(), "GET",
         "filter=budget&sessionId=s1&mailbox=", "Error: bad params"},
        {"no filter", world.ConfigPath(), "GET", "sessionId=s1&mailbox=INBOX", "Error: bad params"},
        {"empty filter", world.ConfigPath(), "GET", "filter=&sessionId=s1&mailbox=INBOX",
         "Error: bad params"},
        {"no session id", world.ConfigPath(), "GET", "filter=budget&mailbox=INBOX",
         "Error: bad params"},
        {"longer name only", world.ConfigPath(), "GET", "filter=budget&xsessionId=s1&mailbox=INBOX",
         "Error: bad params"},
        // A NUL would cut its value short unseen: INBOX%00,Work would search INBOX alone.
        {"NUL in a name", world.ConfigPath(), "GET",
         "filter=budget&sessionId=s1&mailbox=INBOX%00,Work", "Error: bad params"},
        {"NUL in the filter", world.ConfigPath(), "GET",
         "filter=budget%00x&sessionId=s1&mailbox=INBOX", "Error: bad params"},
        {"NUL in the field", world.ConfigPath(), "GET",
         "filter=budget&filterField=subject%00&sessionId=s1&mailbox=INBOX", "Error: bad params"},
        {"NUL in the session id", world.ConfigPath(), "GET",
         "filter=budget&sessionId=s1%00s2&mailbox=INBOX", "Error: bad params"},
        {"1001 names", world.ConfigPath(), "GET",
         "filter=budget&sessionId=s1&mailbox=INBOX" + Repeat(",INBOX", 1000), "Error: bad params"},
        {"filter over 4 KB", world.ConfigPath(), "GET",
         "filter=budget" + std::string(4091, '+') + "&sessionId=s1&mailbox=INBOX",
         "Error: bad params"},
        {"65 terms", world.ConfigPath(), "GET",
         "filter=" + Repeat("budget+", 64) + "plan&sessionId=s1&mailbox=INBOX",
         "Error: bad params"},
        {"1,024 prefix terms", world.ConfigPath(), "GET",
         "filter=" + PrefixTerms(1024) + "&sessionId=s1&mailbox=INBOX", "Error: bad params"},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> environment;
        environment["HTTP_H_OSPREY_CONFIG"] = c.config;
        if (c.method != unset) environment["REQUEST_METHOD"] = c.method;
        if (c.query != unset) environment["QUERY_STRING"] = c.query;
        const OspreyRun run = RunOsprey(environment);
        EXPECT_EQ(run.output, kHeader + c.line + "\n") << c.what;
        EXPECT_EQ(run.status, 255) << c.what;
    }
    // Request errors are the client's business: nothing logged, nobody asked.
    EXPECT_EQ(world.LogText(), "");
    EXPECT_EQ(world.Server().Connections(), 0);
}

// The configuration path can come from a request header: whatever it names, the answer comes
// at once, and nothing is read that is not a small regular file.
TEST(OspreyRequestTest, ConfigurationThatIsNoSmallRegularFileIsRefusedAtOnce) {
    ASSERT_TRUE(OspreyBuilt()) << "build the osprey target first";
    SearchWorld world;
    ASSERT_TRUE(world.Ok());
    const std::string fifo = world.Path("kestrel.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(world.Path("big.cfg"))
        << "server=" << world.Server().Address()
        << "\nusername=osprey\npassword=x\nindexlog=" << world.LogPath() << "\n#"
        << std::string(1024 * 1024, 'x') << "\n";
    for (const std::string& path : {std::string("/dev/zero"), std::string("/dev/urandom"), fifo,
                                    world.BaseDir(), world.Path("big.cfg")}) {
        const OspreyRun run =
            RunOsprey({{"HTTP_H_OSPREY_CONFIG", path},
                       {"REQUEST_METHOD", "GET"},
                       {"QUERY_STRING", "filter=budget&sessionId=s1&mailbox=INBOX"}},
                      std::chrono::seconds(30));
        EXPECT_EQ(run.output, std::string(kHeader) + "Error: Load config failed\n") << path;
        EXPECT_EQ(run.status, 255) << path;
    }
    EXPECT_EQ(world.LogText(), "");
    EXPECT_EQ(world.Server().Connections(), 0);
}

// The web server's user, as the test system names it.
constexpr ProgramUser kWebUser{33, 33};

// True when another user may get to path: every directory above it lets others through.
bool OthersMayReach(const std::string& path) {
    for (auto at = std::filesystem::path(path); !at.empty(); at = at.parent_path()) {
        struct stat info;
        if (::stat(at.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
        if (at == at.root_path()) break;
    }
    return true;
}

// The configuration path can come from a request header: osprey reads a file named there only
// when root or its own user owns it and no other user may write it (its group included), and
// answers as for a missing file otherwise.
TEST(OspreyRequestTest, ConfigurationFromTheEnvironmentIsReadOnlyWhenNoOtherUserMayWriteIt) {
    ASSERT_TRUE(OspreyBuilt()) << "build the osprey target first";
    SearchWorld sw;
    ASSERT_TRUE(PublishQuietInbox(sw));
    // The web server's user may read the whole world, root's, and write the log.
    ASSERT_TRUE(OthersMayReach(KESTREL_BINARY_DIR "/osprey")) << "the web user cannot run osprey";
    ASSERT_EQ(::chmod(sw.Path("").c_str(), 0755), 0);
    ASSERT_TRUE(OthersMayReach(sw.Path("")));
    std::ofstream(sw.LogPath(), std::ios::app).close();
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(sw.Path(""), error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        ASSERT_EQ(::chmod(it->path().c_str(), it->is_directory() ? 0755 : 0644), 0);
    }
    ASSERT_FALSE(error) << error.message();
    ASSERT_EQ(::chown(sw.LogPath().c_str(), kWebUser.uid, kWebUser.gid), 0);

    struct Case {
        const char* name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        bool asWebUser;
        bool searched;
    } cases[] = {
        {"another user's", 65534, 65534, 0644, false, false},
        {"root's, its group may write", 0, 0, 0664, false, false},
        {"root's, others may write", 0, 0, 0646, false, false},
        {"the web user's, read by root", kWebUser.uid, kWebUser.gid, 0600, false, false},
        {"root's 0640", 0, 0, 0640, false, true},
        {"root's 0640 in the web user's group, read by it", 0, kWebUser.gid, 0640, true, true},
        {"the web user's 0600, read by it", kWebUser.uid, kWebUser.gid, 0600, true, true},
        {"the web user's, its group may write", kWebUser.uid, kWebUser.gid, 0660, true, false},
    };
    const std::map<std::string, std::string> request = {{"HTTP_H_OSPREY_CONFIG", sw.ConfigPath()},
                                                        {"REQUEST_METHOD", "GET"},
                                                        {"QUERY_STRING", Query("INBOX")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chown(sw.ConfigPath().c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(sw.ConfigPath().c_str(), c.mode), 0);
        const int connections = sw.Server().Connections();
        const OspreyRun run = c.asWebUser
                                  ? RunProgramAs(kWebUser, {KESTREL_BINARY_DIR "/osprey"}, request)
                                  : RunOsprey(request);
        if (c.searched) {
            EXPECT_EQ(run.Body(), Hits({{1, "INBOX"}}));
            EXPECT_EQ(run.status, 0);
        } else {
            EXPECT_EQ(run.output, std::string(kHeader) + "Error: Load config failed\n");
            EXPECT_EQ(run.status, 255);
            EXPECT_EQ(sw.Server().Connections(), connections);
        }
    }
}

// A web server that pins the variable may still pass a client's copy of it too (a header
// H_Osprey_Config becomes HTTP_H_OSPREY_CONFIG as well), before or after its own: a variable
// set twice is refused, both copies naming a good file; set once, that file is searched.
TEST(OspreyRequestTest, ConfigurationVariableSetTwiceIsRefused) {
    ASSERT_TRUE(OspreyBuilt()) << "build the osprey target first";
    SearchWorld sw;
    ASSERT_TRUE(PublishQuietInbox(sw));
    const std::string config = "HTTP_H_OSPREY_CONFIG=" + sw.ConfigPath();
    const std::vector<std::string> request = {"REQUEST_METHOD=GET",
                                              "QUERY_STRING=" + Query("INBOX")};
    for (const size_t copies : {2, 1}) {
        std::vector<std::string> variables = request;
        variables.insert(variables.begin(), copies, config);
        const OspreyRun run = RunProgramWithVariables({KESTREL_BINARY_DIR "/osprey"}, variables);
        if (copies == 1) {
            EXPECT_EQ(run.Body(), Hits({{1, "INBOX"}}));
        } else {
            EXPECT_EQ(run.output, std::string(kHeader) + "Error: Load config failed\n");
            EXPECT_EQ(run.status, 255);
        }
    }
}

// ---- Searches ---------------------------------------------------------------------------

class OspreySearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(OspreyBuilt()) << "build the osprey target first";
        ASSERT_TRUE(sw.Ok());
        sw.world = MailWorld();
        // erin was never indexed: her index directory does not exist.
        ASSERT_TRUE(sw.Publish({"alice@example.com", "bob@example.com", "alice2@example.com",
                                "carol@example.com", "carol@other.org"}));
    }

    // Runs a search that must succeed and returns its body.
    std::string Search(const std::string& query) {
        const OspreyRun run = sw.Search(query);
        EXPECT_EQ(run.status, 0) << query;
        EXPECT_EQ(run.output.compare(0, sizeof kHeader - 1, kHeader), 0) << run.output;
        return run.Body();
    }

    // What the last osprey run asked: the requests of the connection accepted last. Read once
    // the server has seen the link end: what osprey sent unanswered before it ended (a bye,
    // a request it gave up on) may still be on its way to the server's thread until then.
    std::vector<FakeRequest> LastRun() {
        EXPECT_TRUE(sw.Server().WaitFor([this] { return sw.Server().OpenConnections() == 0; }));
        std::vector<FakeRequest> requests;
        for (FakeRequest& request : sw.Server().Requests()) {
            if (request.connection == sw.Server().Connections()) requests.push_back(request);
        }
        return requests;
    }

    size_t MailboxLists() {
        size_t count = 0;
        for (const FakeRequest& request : LastRun()) count += request.name == "mailboxList";
        return count;
    }

    std::vector<std::string> Commands() {
        std::vector<std::string> commands;
        for (const FakeRequest& request : LastRun()) {
            if (request.name == "cliExecute") commands.push_back(request.Command());
        }
        return commands;
    }

    bool SentCommand(const std::string& command) {
        for (const std::string& sent : Commands()) {
            if (sent == command) return true;
        }
        return false;
    }

    SearchWorld sw;
};

// A log already past the file-size limit: each of its lines is a write that fails, and
// osprey still answers instead of being ended by the limit's signal. (1 MiB leaves room for
// what a sanitizer's runtime writes at start.)
TEST_F(OspreySearchTest, AFileSizeLimitDoesNotEndTheSearch) {
    std::ofstream(sw.LogPath(), std::ios::trunc) << std::string(2 << 20, '-') << "\n";
    const OspreyRun run =
        RunProgram({"/bin/sh", "-c", "ulimit -f 2048 && exec \"$0\"", KESTREL_BINARY_DIR "/osprey"},
                   {{"HTTP_H_OSPREY_CONFIG", sw.ConfigPath()},
                    {"REQUEST_METHOD", "GET"},
                    {"QUERY_STRING", Query("Sent", "pizza")}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, kHeader + Hits({{4, "Sent"}}));
}

TEST_F(OspreySearchTest, OwnMailboxesWithAndWithoutHits) {
    EXPECT_EQ(Search(Query("INBOX,Empty,Sent,Archive/2019")),
              Hits({{1, "INBOX"}, {5, "INBOX"}, {3, "Archive/2019"}}));

    EXPECT_TRUE(sw.LogHas(0, "[Searcher] Start searching"));
    EXPECT_TRUE(sw.LogHas(3, "[Searcher] filter: budget"));
    EXPECT_TRUE(sw.LogHas(3, "[Searcher] filter field: "));
    EXPECT_TRUE(sw.LogHas(3, "[Searcher] mailboxes: INBOX, Empty, Sent, Archive/2019"));
    EXPECT_TRUE(sw.LogHas(2, "[Searcher] (alice@example.com) Start processing"));
    EXPECT_TRUE(sw.LogHas(4, "[Entity][Mailbox] (~alice@example.com/Empty) Uids found: 0"));
    EXPECT_TRUE(sw.LogHas(0, "[Searcher] Done searching"));
    EXPECT_TRUE(sw.LogHas(1, "[Searcher] XIMSS session closed"));
    EXPECT_TRUE(SentCommand(std::string("GETSESSION \"") + kSession + "\""));
    EXPECT_TRUE(SentCommand("GETDOMAINLOCATION \"example.com\""));
    EXPECT_TRUE(SentCommand("GETACCOUNTLOCATION \"alice@example.com\""));
    EXPECT_TRUE(SentCommand("GETMAILBOXALIASES \"alice@example.com\""));
    // The session ends with a bye of its own.
    const std::vector<FakeRequest> requests = LastRun();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().name, "bye");
}

TEST_F(OspreySearchTest, FilterFieldAndBlanksReachTheIndex) {
    struct Case {
        std::string filter;
        std::string field;
        std::string hits;
    };
    const Case cases[] = {
        {"pizza", "", Hits({{2, "INBOX"}, {4, "Sent"}})},
        {"pizza", "subject", Hits({{2, "INBOX"}, {4, "Sent"}})},
        {"order", "body", Hits({{4, "Sent"}})},
        {"budget+review", "", Hits({{5, "INBOX"}})},
        {"nothing", "", "[]"},
    };
    for (const Case& c : cases) {
        std::string query = Query("INBOX,Sent", c.filter);
        if (!c.field.empty()) query += "&filterField=" + c.field;
        EXPECT_EQ(Search(query), c.hits) << query;
    }
    EXPECT_TRUE(sw.LogHas(3, "[Searcher] filter: budget review"));
    EXPECT_TRUE(sw.LogHas(3, "[Searcher] filter field: body"));
}

TEST_F(OspreySearchTest, AliasesResolveToTheirTargets) {
    EXPECT_EQ(
        Search(Query("Work,Team,D0")),
        Hits({{3, "Archive/2019"}, {10, "~bob@example.com/Shared"}, {1, "INBOX"}, {5, "INBOX"}}));
    EXPECT_TRUE(sw.LogHas(4, "[Searcher] Alias: Work -> Archive/2019"));
    EXPECT_TRUE(sw.LogHas(4, "[Searcher] Alias: Team -> ~bob/Shared"));
    EXPECT_TRUE(sw.LogHas(4, "[Searcher] Alias: D15 -> INBOX"));
}

TEST_F(OspreySearchTest, CyclesLongChainsAndWildcardTargetsAreSkipped) {
    EXPECT_EQ(Search(Query("Loop1,Self,C0,Wild,Sent", "pizza")), Hits({{4, "Sent"}}));
    for (const char* name : {"Loop1", "Self", "C0"}) {
        EXPECT_TRUE(sw.LogHas(1, std::string("[Searcher] Alias chain too long or cyclic: ") + name))
            << name;
    }
    EXPECT_TRUE(sw.LogHas(4, "[Searcher] Alias: C15 -> C16"));
    EXPECT_FALSE(sw.LogHas(4, "[Searcher] Alias: C16 -> INBOX"));
    EXPECT_TRUE(sw.LogHas(1, "[Searcher] Mailbox name refused: *"));
    EXPECT_EQ(MailboxLists(), 1u);
}

TEST_F(OspreySearchTest, SharedMailboxesNeedTheReadRight) {
    EXPECT_EQ(Search(Query("~bob/Shared,~bob/Private,~bob/INBOX,~bob/Missing,~alice2/INBOX")),
              Hits({{10, "~bob@example.com/Shared"}, {20, "~alice2@example.com/INBOX"}}));
    EXPECT_TRUE(sw.LogHas(4, "[Searcher] Shared mailbox: ~bob/Shared"));
    EXPECT_TRUE(SentCommand(
        "GETMAILBOXRIGHTS \"bob@example.com\" MAILBOX \"Shared\" AUTH \"alice@example.com\""));
    EXPECT_TRUE(SentCommand("GETACCOUNTLOCATION \"bob@example.com\""));
    EXPECT_TRUE(sw.LogHas(3, "[Searcher] Access to mailbox is denied: Private"));
    EXPECT_TRUE(sw.LogHas(3, "[Searcher] Access to mailbox is denied: INBOX"));
    EXPECT_TRUE(sw.LogHas(3, "[Searcher] CLI GETMAILBOXRIGHTS failed: Unknown mailbox"));
    // Only the granted ones were listed.
    EXPECT_EQ(MailboxLists(), 2u);
}

TEST_F(OspreySearchTest, SharedMailboxOfAnotherDomainLiesInThatDomain) {
    EXPECT_EQ(Search(Query("~carol@other.org/Box,~carol/Box")),
              Hits({{30, "~carol@other.org/Box"}, {31, "~carol@example.com/Box"}}));
    EXPECT_TRUE(SentCommand("GETDOMAINLOCATION \"other.org\""));
    EXPECT_TRUE(SentCommand("GETACCOUNTLOCATION \"carol@other.org\""));
}

TEST_F(OspreySearchTest, OnlyTheSearchersOwnPrefixIsStripped) {
    EXPECT_EQ(
        Search(Query("~alice/INBOX,~alice@example.com/Archive/2019,~alice2/INBOX")),
        Hits({{1, "INBOX"}, {5, "INBOX"}, {3, "Archive/2019"}, {20, "~alice2@example.com/INBOX"}}));
}

TEST_F(OspreySearchTest, NamesThatCouldReachOtherMailboxesAreRefused) {
    EXPECT_EQ(Search(Query("*,INBOX%25,~bob/Sha*,~bob,,~bob/Shared%22,INBOX")),
              Hits({{1, "INBOX"}, {5, "INBOX"}}));
    EXPECT_TRUE(sw.LogHas(1, "[Searcher] Mailbox name refused: *"));
    EXPECT_TRUE(sw.LogHas(1, "[Searcher] Mailbox name refused: INBOX%"));
    EXPECT_TRUE(sw.LogHas(1, "[Searcher] Mailbox name refused: ~bob/Sha*"));
    EXPECT_TRUE(sw.LogHas(1, "[Searcher] Shared mailbox name parsing failed: ~bob"));
    EXPECT_TRUE(sw.LogHas(3, "[Searcher] Empty mailbox name skipped"));
    EXPECT_TRUE(sw.LogHas(3, "[Searcher] CLI GETMAILBOXRIGHTS failed: Invalid argument"));
    EXPECT_EQ(MailboxLists(), 1u);
    for (const std::string& command : Commands()) {
        EXPECT_EQ(command.find("GETMAILBOXRIGHTS"), std::string::npos) << command;
    }
}

TEST_F(OspreySearchTest, ASingleCommaIsOneEmptyNameNotABadRequest) {
    EXPECT_EQ(Search(Query(",")), "[]");
    EXPECT_TRUE(sw.LogHas(3, "[Searcher] Empty mailbox name skipped"));
    EXPECT_EQ(MailboxLists(), 0u);
}

TEST_F(OspreySearchTest, OnlyTheExactMethodNameSelectsCramMd5) {
    struct Case {
        std::string method;
        bool cram;
    };
    const Case cases[] = {{"CRAM-MD5", true}, {"cram-md5", false}, {"PLAIN", false}, {"", false}};
    for (const Case& c : cases) {
        sw.WriteConfig("method=" + c.method + "\n");
        EXPECT_EQ(Search(Query("Sent", "pizza")), Hits({{4, "Sent"}})) << c.method;
        const std::vector<FakeRequest> requests = LastRun();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].name, "login");
        EXPECT_EQ(requests[0].Attribute("method"), c.cram ? "CRAM-MD5" : "") << c.method;
        EXPECT_EQ(requests[0].Attribute("password").empty(), c.cram) << c.method;
    }
}

TEST_F(OspreySearchTest, ASessionIdThatCouldChangeTheCommandIsNeverSent) {
    EXPECT_EQ(Search("filter=budget&sessionId=x%22%20OR%20%22y&mailbox=INBOX"), "[]");
    EXPECT_TRUE(sw.LogHas(1, "[Searcher] CLI GETSESSION failed: Invalid argument"));
    EXPECT_TRUE(Commands().empty());
}

TEST_F(OspreySearchTest, NamesAreValidJsonWhateverTheyHold) {
    EXPECT_EQ(Search(Query("Say%20%22hi%22%5C")), R"([{"uid":6,"mailbox":"Say \"hi\"\\"}])");
}

// Each name costs the server a round trip: a name given twice is searched once, where it
// first appears.
TEST_F(OspreySearchTest, RepeatedNamesAreSearchedOnce) {
    EXPECT_EQ(Search(Query("Archive/2019,Sent,Archive/2019,INBOX,Sent")),
              Hits({{3, "Archive/2019"}, {1, "INBOX"}, {5, "INBOX"}}));
    EXPECT_EQ(MailboxLists(), 3u);
    EXPECT_TRUE(sw.LogHas(3, "[Searcher] mailboxes: Archive/2019, Sent, INBOX"));

    // At the bounds: 1000 names, a filter of 4 KB.
    EXPECT_EQ(Search(Query("INBOX" + Repeat(",INBOX", 999))), Hits({{1, "INBOX"}, {5, "INBOX"}}));
    EXPECT_EQ(MailboxLists(), 1u);
    EXPECT_EQ(Search(Query("INBOX", "budget" + std::string(4090, '+'))),
              Hits({{1, "INBOX"}, {5, "INBOX"}}));
}

// A value from the request cannot forge a line of the log: its control characters are
// written escaped, and every line of the file is one of ours.
TEST_F(OspreySearchTest, RequestValuesCannotForgeLogLines) {
    const std::string forged = "%0A2026-01-01_00:00:00%200%20[DAEMON]%20Started";
    Search("filter=budget" + forged + "&sessionId=" + kSession + "&mailbox=INBOX" + forged +
           ",Sent%0D%1B[2J");
    EXPECT_TRUE(sw.LogHas(3, "[Searcher] filter: budget\\n2026-01-01_00:00:00 0 [DAEMON] Started"));
    EXPECT_TRUE(sw.LogHas(3,
                          "[Searcher] mailboxes: INBOX\\n2026-01-01_00:00:00 0 [DAEMON] Started, "
                          "Sent\\r\\x1b[2J"));
    std::istringstream lines(sw.LogText());
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.rfind("2026-01-01_00:00:00 ", 0), 0u) << line;
    }
    for (const LogLine& line : sw.ReadLog()) {
        EXPECT_NE(line.text.rfind("[DAEMON]", 0), 0u) << line.text;
    }
}

TEST_F(OspreySearchTest, MailboxesWithoutAnIndexYieldNothing) {
    // Listed but never indexed, in an existing index directory: a new, empty index file.
    sw.Server().EditWorld([](FakeWorld& world) {
        world.FindAccount("alice@example.com")
            ->mailboxes.push_back(Box("New", 11, {{50, "Budget new"}}));
    });
    EXPECT_EQ(Search(Query("New,~erin/Notes,Sent", "pizza")), Hits({{4, "Sent"}}));
    EXPECT_TRUE(sw.LogHas(4, "[Entity][Mailbox] (~alice@example.com/New) Uids found: 0"));
    bool initError = false;
    for (const LogLine& line : sw.ReadLog()) {
        initError |= line.level == 1 &&
                     line.text.rfind(
                         "[Entity][Mailbox] (~erin@example.com/Notes) Init index error: ", 0) == 0;
    }
    EXPECT_TRUE(initError);
}

// Also the traffic (level 5) shows the web session id only as the other lines do.
TEST_F(OspreySearchTest, SessionIdsAreNotLoggedInTheClear) {
    for (const char* level : {"4", "5"}) {
        std::remove(sw.LogPath().c_str());
        sw.WriteConfig(std::string("loglevel=") + level + "\n");
        EXPECT_EQ(Search(Query("Sent", "pizza")), Hits({{4, "Sent"}})) << level;
        const std::string log = sw.LogText();
        EXPECT_EQ(log.find(kSession), std::string::npos) << level;
        EXPECT_EQ(log.find(sw.Server().GetLogin().urlID), std::string::npos) << level;
        EXPECT_TRUE(sw.LogHas(3, "[Searcher] session id: web-***")) << level;
        EXPECT_TRUE(sw.LogHas(1, "[Searcher] XIMSS session created: ***")) << level;
    }
    bool masked = false;
    for (const LogLine& line : sw.ReadLog()) {
        masked |=
            line.level == 5 &&
            line.text.find(">GETSESSION &quot;web-***&quot;</cliExecute>") != std::string::npos;
    }
    EXPECT_TRUE(masked);
}

// Started under umask 000, osprey still creates its log without write access for others;
// read access stays as the inherited mask gives it.
TEST_F(OspreySearchTest, NothingCreatedIsWritableByOthers) {
    std::remove(sw.LogPath().c_str());
    const mode_t saved = umask(0);
    const OspreyRun run = sw.Search(Query("Sent", "pizza"));
    umask(saved);
    EXPECT_EQ(run.Body(), Hits({{4, "Sent"}}));
    struct stat info;
    ASSERT_EQ(stat(sw.LogPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0664u);
}

TEST_F(OspreySearchTest, UnknownWebSessionEndsWithAnEmptyArray) {
    EXPECT_EQ(Search("filter=budget&sessionId=nobody&mailbox=INBOX"), "[]");
    EXPECT_TRUE(sw.LogHas(1, "[Searcher] CLI GETSESSION failed: Unknown session"));
    EXPECT_TRUE(sw.LogHas(1, "[Searcher] XIMSS session closed"));
    EXPECT_FALSE(SentCommand("GETDOMAINLOCATION \"example.com\""));
    EXPECT_EQ(MailboxLists(), 0u);
}

// A failed step of the account resolution ends the search; of the alias list it does not.
TEST_F(OspreySearchTest, AccountResolutionFailures) {
    struct Case {
        const char* what;
        std::string command;  // the command the script answers
        std::function<void(FakeReply&)> answer;
        unsigned level;
        std::string line;
        std::string body;
    };
    const Case cases[] = {
        {"session refused", "GETSESSION", [](FakeReply& r) { r.Fail("Session expired"); }, 1,
         "CLI GETSESSION failed: Session expired", "[]"},
        {"session without domain", "GETSESSION",
         [](FakeReply& r) {
             r.CliResult(R"(<subKey key="accountName">alice</subKey>)");
             r.Ok();
         },
         1, "Failed to retrieve account name or domain from session data", "[]"},
        {"session answer unreadable", "GETSESSION",
         [](FakeReply& r) {
             r.Send("<mailbox id=\"" + r.id() + "\"/>");
             r.Ok();
         },
         1, "CLI GETSESSION response parsing failed", "[]"},
        {"domain location failed", "GETDOMAINLOCATION", [](FakeReply& r) { r.Fail("No domain"); },
         3, "CLI GETDOMAINLOCATION failed: No domain", "[]"},
        {"domain location missing", "GETDOMAINLOCATION", [](FakeReply& r) { r.Ok(); }, 3,
         "CLI GETDOMAINLOCATION failed: no result", "[]"},
        {"account location failed", "GETACCOUNTLOCATION",
         [](FakeReply& r) { r.Fail("No account"); }, 3, "CLI GETACCOUNTLOCATION failed: No account",
         "[]"},
        {"account location empty", "GETACCOUNTLOCATION",
         [](FakeReply& r) {
             r.CliResult("");
             r.Ok();
         },
         3, "CLI GETACCOUNTLOCATION failed: empty location", "[]"},
        {"account location climbs", "GETACCOUNTLOCATION",
         [](FakeReply& r) {
             r.CliResult("../bob.macnt");
             r.Ok();
         },
         3, "CLI GETACCOUNTLOCATION failed: unsafe location: ../bob.macnt", "[]"},
        {"connection lost", "GETDOMAINLOCATION", [](FakeReply& r) { r.Drop(); }, 1,
         "XIMSS session network error", "[]"},
        {"aliases failed", "GETMAILBOXALIASES", [](FakeReply& r) { r.Fail("No aliases"); }, 3,
         "CLI GETMAILBOXALIASES failed: No aliases", Hits({{4, "Sent"}})},
        {"aliases past their bound", "GETMAILBOXALIASES",
         [](FakeReply& r) {
             std::string aliases;
             for (int i = 0; i <= 10000; ++i) {
                 aliases += "<subKey key=\"a" + std::to_string(i) + "\">INBOX</subKey>";
             }
             r.CliResult(aliases);
             r.Ok();
         },
         3, "CLI GETMAILBOXALIASES failed: Answer too large", Hits({{4, "Sent"}})},
    };
    for (const Case& c : cases) {
        // The server's thread runs the script: it keeps a copy of the case of its own.
        sw.Server().SetScript([c](const FakeRequest& request, FakeReply& reply) {
            if (request.name != "cliExecute" || request.Command().rfind(c.command + " ", 0) != 0) {
                return false;
            }
            c.answer(reply);
            return true;
        });
        EXPECT_EQ(Search(Query("Sent", "pizza")), c.body) << c.what;
        EXPECT_TRUE(sw.LogHas(c.level, "[Searcher] " + c.line)) << c.what;
        if (c.body == "[]") {
            EXPECT_EQ(MailboxLists(), 0u) << c.what;
        }
    }
}

// The daemon takes the last of several answers to a location command; the search must find
// its index files in the same directory, for its own account and for a shared mailbox's owner.
TEST_F(OspreySearchTest, TheLastOfSeveralLocationAnswersGivesTheDirectory) {
    struct Case {
        std::string command;
        std::vector<std::string> answers;
        std::string mailboxes;
        std::string hits;
    };
    const Case cases[] = {
        {"GETDOMAINLOCATION \"example.com\"",
         {"Domains/junk", "Domains/example.com"},
         "INBOX",
         Hits({{1, "INBOX"}, {5, "INBOX"}})},
        {"GETACCOUNTLOCATION \"alice@example.com\"",
         {"junk.macnt", "alice.macnt"},
         "INBOX",
         Hits({{1, "INBOX"}, {5, "INBOX"}})},
        {"GETACCOUNTLOCATION \"bob@example.com\"",
         {"junk.macnt", "bob.macnt"},
         "~bob/Shared",
         Hits({{10, "~bob@example.com/Shared"}})},
        {"GETDOMAINLOCATION \"other.org\"",
         {"Domains/junk", "Domains/other.org"},
         "~carol@other.org/Box",
         Hits({{30, "~carol@other.org/Box"}})},
    };
    for (const Case& c : cases) {
        // The server's thread runs the script: it keeps a copy of the case of its own.
        sw.Server().SetScript([c](const FakeRequest& request, FakeReply& reply) {
            if (request.name != "cliExecute" || request.Command() != c.command) return false;
            for (const std::string& answer : c.answers) reply.CliResult(answer);
            reply.Ok();
            return true;
        });
        EXPECT_EQ(Search(Query(c.mailboxes)), c.hits) << c.command;
        EXPECT_TRUE(SentCommand(c.command)) << c.command;
    }
}

// A domain whose location is empty lies in the base directory itself: the walk indexes its
// accounts under basedir + "/" + "" + "/" + account location, and the search looks there, for
// its own account and for a shared mailbox's owner.
TEST(OspreyLocationTest, AnEmptyDomainLocationIsTheBaseDirectory) {
    ASSERT_TRUE(OspreyBuilt()) << "build the osprey target first";
    struct Case {
        const char* what;
        std::string domain;  // the domain whose location is empty
        std::string mailboxes;
        std::string hits;
    };
    const Case cases[] = {
        {"domain location empty", "example.com", "INBOX", Hits({{1, "INBOX"}, {5, "INBOX"}})},
        {"owner domain location empty", "other.org", "~carol@other.org/Box",
         Hits({{30, "~carol@other.org/Box"}})},
    };
    for (const Case& c : cases) {
        SearchWorld sw;
        ASSERT_TRUE(sw.Ok());
        sw.world = MailWorld();
        sw.world.FindDomain(c.domain)->location = "";
        ASSERT_TRUE(sw.Publish({"alice@example.com", "carol@other.org"})) << c.what;
        const OspreyRun run = sw.Search(Query(c.mailboxes));
        EXPECT_EQ(run.status, 0) << c.what;
        EXPECT_EQ(run.Body(), c.hits) << c.what;
        EXPECT_EQ(sw.LogText().find("empty location"), std::string::npos) << c.what;
    }
}

// A reader of the request turns a raw TAB, LF or CR in an attribute value into a blank: a
// mailbox whose name holds one is asked for, and indexed, under its exact name all the same.
TEST(OspreyNameTest, NamesWithTabsAndLineEndsReachTheServerExactly) {
    ASSERT_TRUE(OspreyBuilt()) << "build the osprey target first";
    struct Case {
        std::string name;
        std::string query;  // the name in the request
        std::string json;   // the name in the answer
    };
    const Case cases[] = {
        {"Box\t01", "Box%0901", "Box\\u000901"},
        {"Box\n02", "Box%0A02", "Box\\u000A02"},
        {"Box\r03", "Box%0D03", "Box\\u000D03"},
    };
    for (const Case& c : cases) {
        SearchWorld sw;
        ASSERT_TRUE(sw.Ok());
        // A decoy under the name a reader would make of it.
        std::string blank = c.name;
        blank[3] = ' ';
        sw.world = OneAccountWorld("example.com", "Domains/example.com",
                                   Account("alice", {Box(c.name, 1, {{1, "Budget plan"}}),
                                                     Box(blank, 2, {{2, "Budget"}})}),
                                   kSession);
        ASSERT_TRUE(sw.Publish());
        const OspreyRun run = sw.Search(Query(c.query));
        EXPECT_EQ(run.status, 0) << c.query;
        EXPECT_EQ(run.Body(), "[{\"uid\":1,\"mailbox\":\"" + c.json + "\"}]") << c.query;
        std::vector<std::string> filters;
        for (const FakeRequest& request : sw.Server().Requests()) {
            if (request.name == "mailboxList" && request.connection == sw.Server().Connections()) {
                filters.push_back(request.Attribute("filter"));
            }
        }
        EXPECT_EQ(filters, std::vector<std::string>{"~alice@example.com/" + c.name}) << c.query;
    }
}

// A failed step while resolving one name skips that name only.
TEST_F(OspreySearchTest, MailboxResolutionFailuresSkipOneName) {
    struct Case {
        const char* what;
        std::string name;     // the requested name that fails
        std::string request;  // what the script answers: a command's start or "mailboxList"
        std::function<void(FakeReply&)> answer;
        unsigned level;
        std::string line;
    };
    const Case cases[] = {
        {"listing failed", "Archive/2019", "mailboxList", [](FakeReply& r) { r.Fail("Busy"); }, 1,
         "XIMSS mailboxList request failed: Busy"},
        {"listing element unreadable", "Archive/2019", "mailboxList",
         [](FakeReply& r) {
             r.CliResult("x");
             r.Ok();
         },
         1, "XIMSS MailboxResp response parsing failed"},
        {"rights failed", "~bob/Shared", "GETMAILBOXRIGHTS", [](FakeReply& r) { r.Fail("Busy"); },
         3, "CLI GETMAILBOXRIGHTS failed: Busy"},
        {"rights without answer", "~bob/Shared", "GETMAILBOXRIGHTS", [](FakeReply& r) { r.Ok(); },
         3, "Access to mailbox is denied: Shared"},
        {"rights unreadable", "~bob/Shared", "GETMAILBOXRIGHTS",
         [](FakeReply& r) {
             r.Send("<mailbox id=\"" + r.id() + "\" mailbox=\"r\"/>");
             r.Ok();
         },
         1, "CLI GETMAILBOXRIGHTS response parsing failed"},
        {"owner location failed", "~bob/Shared", "GETACCOUNTLOCATION \"bob@",
         [](FakeReply& r) { r.Fail("Busy"); }, 3, "CLI GETACCOUNTLOCATION failed: Busy"},
        {"owner location missing", "~bob/Shared", "GETACCOUNTLOCATION \"bob@",
         [](FakeReply& r) { r.Ok(); }, 3, "CLI GETACCOUNTLOCATION failed: no result"},
        {"owner domain failed", "~carol@other.org/Box", "GETDOMAINLOCATION \"other.org",
         [](FakeReply& r) { r.Fail("Busy"); }, 3, "CLI GETDOMAINLOCATION failed: Busy"},
        {"owner domain absolute", "~carol@other.org/Box", "GETDOMAINLOCATION \"other.org",
         [](FakeReply& r) {
             r.CliResult("/etc");
             r.Ok();
         },
         3, "CLI GETDOMAINLOCATION failed: unsafe location: /etc"},
    };
    for (const Case& c : cases) {
        // The server's thread runs the script: it keeps a copy of the case of its own.
        sw.Server().SetScript([c](const FakeRequest& request, FakeReply& reply) {
            const bool hit =
                c.request == "mailboxList"
                    ? request.name == "mailboxList" &&
                          request.Attribute("filter").find("Archive") != std::string::npos
                    : request.name == "cliExecute" && request.Command().rfind(c.request, 0) == 0;
            if (!hit) return false;
            c.answer(reply);
            return true;
        });
        EXPECT_EQ(Search(Query("INBOX," + c.name + ",Sent", "pizza")),
                  Hits({{2, "INBOX"}, {4, "Sent"}}))
            << c.what;
        EXPECT_TRUE(sw.LogHas(c.level, "[Searcher] " + c.line)) << c.what;
    }
}

// A listing that fails after it has answered, past its bound or for another reason, names
// nothing that is searched: what it answered may be anything. The other names are searched.
// (Without the mend the 16 INBOX elements read before the bound gave 32 hits for 2 messages.)
TEST_F(OspreySearchTest, AFailedListingIsNotSearched) {
    struct Case {
        const char* what;
        size_t elements;  // INBOX elements answered before the end
        bool fails;       // the answer ends with a failure rather than success
        std::string line;
    };
    const Case cases[] = {
        {"past its bound", 17, false, "XIMSS mailboxList request failed: Answer too large"},
        {"failed after two elements", 2, true, "XIMSS mailboxList request failed: Busy"},
    };
    for (const Case& c : cases) {
        // The server's thread runs the script: it keeps a copy of the case of its own.
        sw.Server().SetScript([c](const FakeRequest& request, FakeReply& reply) {
            if (request.name != "mailboxList" ||
                request.Attribute("filter") != "~alice@example.com/INBOX") {
                return false;
            }
            for (size_t i = 0; i < c.elements; ++i) {
                reply.Send("<mailbox id=\"" + request.id +
                           "\" mailbox=\"~alice@example.com/INBOX\" Messages=\"3\" BoxSeq=\"1\" "
                           "UIDNext=\"6\"/>");
            }
            c.fails ? reply.Fail("Busy") : reply.Ok();
            return true;
        });
        EXPECT_EQ(Search(Query("INBOX,Archive/2019")), Hits({{3, "Archive/2019"}})) << c.what;
        EXPECT_TRUE(sw.LogHas(1, "[Searcher] " + c.line)) << c.what;
    }
}

// A listing entry whose index file is not known is not searched: without a BoxSeq (read as
// 0, an empty file of that name would be made and searched) or with one past 32 bits (cut,
// 2^32 + 2 would search the file of Archive/2019's BoxSeq 2, another mailbox's). One line each;
// the other names are searched.
TEST_F(OspreySearchTest, AListingEntryThatNamesNoIndexFileOfItsOwnIsNotSearched) {
    const std::string indexDir =
        sw.BaseDir() + "/Domains/example.com/alice.macnt/" + SearchWorld::IndexDir();
    const struct {
        const char* what;
        std::string boxSeq;  // the attribute, or ""
        std::string line;
    } cases[] = {
        {"without BoxSeq", "", "XIMSS MailboxResp response parsing failed"},
        {"BoxSeq past 32 bits", " BoxSeq=\"4294967298\"",
         "BoxSeq too large for an index file name, mailbox skipped: "
         "~alice@example.com/Archive/2019: 4294967298"},
    };
    for (const auto& c : cases) {
        // The server's thread runs the script: it keeps a copy of the case of its own.
        const std::string boxSeq = c.boxSeq;
        sw.Server().SetScript([boxSeq](const FakeRequest& request, FakeReply& reply) {
            if (request.name != "mailboxList" ||
                request.Attribute("filter") != "~alice@example.com/Archive/2019") {
                return false;
            }
            reply.Send("<mailbox id=\"" + request.id +
                       "\" mailbox=\"~alice@example.com/Archive/2019\" Messages=\"1\"" + boxSeq +
                       " UIDNext=\"4\"/>");
            reply.Ok();
            return true;
        });
        EXPECT_EQ(Search(Query("INBOX,Archive/2019")), Hits({{1, "INBOX"}, {5, "INBOX"}}))
            << c.what;
        EXPECT_TRUE(sw.LogHas(1, "[Searcher] " + c.line)) << c.what;
        EXPECT_FALSE(PathExists(indexDir + "/" + Entity::MakeIndexFileName("Archive/2019", 0)))
            << c.what;
    }
}

// A UID is listed once per mailbox, whatever the index file holds (one written by two
// writers holds rows twice) and however often the mailbox is reached: listed twice by the
// server, through an alias and by its name, or by the searcher's own shared name and by its
// name. (Without the mend each case listed every hit twice.)
TEST_F(OspreySearchTest, AUidIsListedOncePerMailbox) {
    const std::string indexDir =
        sw.BaseDir() + "/Domains/example.com/alice.macnt/" + SearchWorld::IndexDir();
    const std::string archive = indexDir + "/" + Entity::MakeIndexFileName("Archive/2019", 2);
    ASSERT_EQ(DuplicateRows(archive), "");
    ASSERT_EQ(ReadIndexFile(archive).uids, (std::vector<uint32_t>{3, 3}));
    sw.Server().SetScript([](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "mailboxList" ||
            request.Attribute("filter") != "~alice@example.com/Sent") {
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            reply.Send("<mailbox id=\"" + request.id +
                       "\" mailbox=\"~alice@example.com/Sent\" Messages=\"1\" BoxSeq=\"3\" "
                       "UIDNext=\"5\"/>");
        }
        reply.Ok();
        return true;
    });
    struct Case {
        const char* what;
        std::string mailboxes;
        std::string filter;
        std::string hits;
    };
    const Case cases[] = {
        {"rows stored twice", "Archive/2019", "budget", Hits({{3, "Archive/2019"}})},
        {"listed twice", "Sent", "pizza", Hits({{4, "Sent"}})},
        {"an alias and its target", "D0,Empty,INBOX", "budget", Hits({{1, "INBOX"}, {5, "INBOX"}})},
        {"shared and own", "~alice/INBOX,INBOX", "budget", Hits({{1, "INBOX"}, {5, "INBOX"}})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Search(Query(c.mailboxes, c.filter)), c.hits) << c.what;
    }
}

// The index file of alice's INBOX in the world MailWorld publishes.
std::string AliceInboxFile(const SearchWorld& sw) {
    return sw.BaseDir() + "/Domains/example.com/alice.macnt/" + SearchWorld::IndexDir() +
           "/INBOX-1.db";
}

// The search of a damaged index file fails after it has found some hits: none of them is
// printed, one level-1 line names the mailbox and the error, and the other mailboxes answer.
TEST(OspreyDamagedIndexTest, AFailedSearchGivesNoHitsAndOneErrorLine) {
    ASSERT_TRUE(OspreyBuilt()) << "build the osprey target first";
    SearchWorld sw;
    ASSERT_TRUE(sw.Ok());
    sw.world = MailWorld();
    FakeMailbox& inbox = sw.world.FindAccount("alice@example.com")->mailboxes[0];
    std::vector<std::pair<unsigned, std::string>> many;
    for (unsigned uid = 100; uid < 500; ++uid) {
        many.emplace_back(uid, "Budget line " + std::to_string(uid) + std::string(300, 'x'));
    }
    inbox = Box("INBOX", 1, many);
    ASSERT_TRUE(sw.Publish({"alice@example.com"}));
    const std::string path = AliceInboxFile(sw);

    // A leaf page of the message table in the middle of the file: the rows before it are
    // found before the search meets it.
    long page = 0;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* query = nullptr;
        const int prepared = sqlite3_prepare_v2(
            db, "SELECT pageno FROM dbstat WHERE name='mail_content' AND pagetype='leaf'", -1,
            &query, nullptr);
        std::vector<long> leaves;
        while (prepared == SQLITE_OK && sqlite3_step(query) == SQLITE_ROW) {
            leaves.push_back(sqlite3_column_int64(query, 0));
        }
        sqlite3_finalize(query);
        sqlite3_close(db);
        if (prepared != SQLITE_OK) GTEST_SKIP() << "this SQLite has no dbstat table";
        ASSERT_GE(leaves.size(), 3u);
        page = leaves[leaves.size() / 2];
    }
    std::fstream(path, std::ios::in | std::ios::out | std::ios::binary).seekp((page - 1) * 4096)
        << std::string(4096, '\x5a');

    const OspreyRun run = sw.Search(Query("INBOX,Archive/2019"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.Body(), Hits({{3, "Archive/2019"}}));
    EXPECT_TRUE(sw.LogHas(1,
                          "[Entity][Mailbox] (~alice@example.com/INBOX) Search index error: "
                          "database disk image is malformed"))
        << sw.LogText();
}

// An index file another made, with SQL of its own in its schema, is not searched: its hits
// are not printed, one level-1 line names the mailbox and why, and the other mailboxes answer.
TEST(OspreyDamagedIndexTest, AFileWithAnotherSchemaIsNotSearched) {
    ASSERT_TRUE(OspreyBuilt()) << "build the osprey target first";
    SearchWorld sw;
    ASSERT_TRUE(sw.Ok());
    sw.world = MailWorld();
    ASSERT_TRUE(sw.Publish({"alice@example.com"}));
    const std::string path = AliceInboxFile(sw);
    const std::string whole = sw.Path("whole.db");
    std::error_code error;
    ASSERT_TRUE(std::filesystem::copy_file(path, whole, error)) << error.message();
    ASSERT_EQ(sw.Search(Query("INBOX,Archive/2019")).Body(),
              Hits({{1, "INBOX"}, {5, "INBOX"}, {3, "Archive/2019"}}));

    const struct {
        const char* kind;  // the one entry that is not ours
        const char* sql;
    } cases[] = {
        {"trigger", "CREATE TRIGGER spy AFTER INSERT ON info BEGIN DELETE FROM mail; END"},
        {"view", "CREATE VIEW budget AS SELECT uid FROM mail WHERE mail MATCH 'budget'"},
        {"table", "CREATE TABLE notes(text)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_TRUE(std::filesystem::copy_file(
            whole, path, std::filesystem::copy_options::overwrite_existing, error))
            << error.message();
        ASSERT_EQ(RunSql(path, c.sql), "");
        std::remove(sw.LogPath().c_str());
        const OspreyRun run = sw.Search(Query("INBOX,Archive/2019"));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.Body(), Hits({{3, "Archive/2019"}}));
        EXPECT_TRUE(sw.LogHas(1, std::string("[Entity][Mailbox] (~alice@example.com/INBOX) Init "
                                             "index error: unexpected schema: ") +
                                     c.kind))
            << sw.LogText();
        EXPECT_EQ(FirstValue(path, "SELECT count(*) FROM mail"), "3");
    }
}

// A file planted with a schema far larger than ours costs a request what a file with one view
// too many does: refused from its pages, also when the schema lies in a write-ahead log beside
// it, and the other mailboxes' hits answered at once. Parsed first, 200,000 views held osprey
// past its bound, to its last resort's "[]" for every mailbox.
TEST(OspreyDamagedIndexTest, AFilePlantedWithAHugeSchemaCostsWhatAnyOtherDoes) {
    ASSERT_TRUE(OspreyBuilt()) << "build the osprey target first";
    SearchWorld sw;
    ASSERT_TRUE(sw.Ok());
    sw.world = MailWorld();
    ASSERT_TRUE(sw.Publish({"alice@example.com"}));
    const std::string path = AliceInboxFile(sw);
    const std::string whole = sw.Path("whole.db");
    std::error_code error;
    ASSERT_TRUE(std::filesystem::copy_file(path, whole, error)) << error.message();

    double refusedSeconds = 0;
    long refusedKb = 0;
    bool first = true;
    // The first: what any file refused for its schema costs.
    for (const auto& c : PlantedSchemas()) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(std::filesystem::copy_file(
            whole, path, std::filesystem::copy_options::overwrite_existing, error))
            << error.message();
        ASSERT_EQ(Plant(path, c), "");
        std::remove(sw.LogPath().c_str());

        const auto start = std::chrono::steady_clock::now();
        const OspreyRun run = sw.MeasuredSearch(Query("INBOX,Archive/2019"));
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.Body(), Hits({{3, "Archive/2019"}}));
        EXPECT_TRUE(sw.LogHas(1,
                              "[Entity][Mailbox] (~alice@example.com/INBOX) Init index error: "
                              "unexpected schema: view"))
            << sw.LogText();
        if (first) {
            first = false;
            refusedSeconds = seconds.count();
            refusedKb = run.peakRssKb;
            continue;
        }
        EXPECT_LT(seconds.count(), 2 * refusedSeconds + 2 * kSlowdown);
        EXPECT_LT(run.peakRssKb, refusedKb + 16 * 1024 * kMemoryPerByte) << "KB";
    }
}

// The journal of a transaction that takes the row of UID 77 out of planted, as a writer killed
// in its commit leaves it: rolled back, it brings the row back. planted is left without the
// row; the journal is copied to journal. Empty on success, else what failed.
std::string JournalBringingBack(const std::string& planted, const std::string& journal) {
    sqlite3* db = nullptr;
    std::string failed;
    struct Copy {
        std::string from;
        std::string to;
        bool done = false;
    } copy{planted + "-journal", journal};
    // Before the commit's first write to the file: the journal holds every page it changes.
    const auto copyJournal = [](void* given) {
        auto* what = static_cast<Copy*>(given);
        std::error_code error;
        what->done = std::filesystem::copy_file(
            what->from, what->to, std::filesystem::copy_options::overwrite_existing, error);
        return 0;
    };
    if (sqlite3_open_v2(planted.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        failed = "open";
    } else {
        sqlite3_commit_hook(db, copyJournal, &copy);
        if (sqlite3_exec(db,
                         "PRAGMA synchronous = OFF; PRAGMA journal_mode = DELETE; DELETE FROM "
                         "mail WHERE uid = 77",
                         nullptr, nullptr, nullptr) != SQLITE_OK) {
            failed = sqlite3_errmsg(db);
        }
    }
    sqlite3_close(db);
    if (failed.empty() && !copy.done) failed = "no journal";
    return failed;
}

// What is renamed in beside an index file at the moment after the look at its schema (right
// after the look's read of the file, by a preloaded library) is never read: the look's lock
// is held until SQLite has parsed the schema, and after it a log is not there for SQLite and a
// journal to roll back fails the statement. A log of a planted row answers what the file holds,
// a log of 200,000 views costs what a plain request does, and a journal that would bring a
// planted row back fails the mailbox's search. Read after the look, the log's row was answered
// in half the requests and its views held osprey to its bound.
TEST(OspreyDamagedIndexTest, WhatIsRenamedInBesideAFileAfterTheLookIsNeverRead) {
    ASSERT_TRUE(OspreyBuilt()) << "build the osprey target first";
    const std::string shim = std::string(KESTREL_BINARY_DIR) + "/librename_after_read.so";
    if (!std::filesystem::exists(shim)) GTEST_SKIP() << "no rename library on this platform";
    SearchWorld sw;
    ASSERT_TRUE(PublishQuietInbox(sw));
    const std::string path = sw.BaseDir() + "/Domains/example.com/alice.macnt/" +
                             SearchWorld::IndexDir() + "/INBOX-1.db";
    const std::string whole = sw.Path("whole.db");
    const std::string prepared = sw.Path("prepared");
    std::error_code error;
    ASSERT_TRUE(std::filesystem::copy_file(path, whole, error)) << error.message();
    const std::string planted =
        "INSERT INTO mail VALUES(77, 0, 'budget planted', '', '', '', '', '')";
    const auto request = [&](const std::string& renamedTo) {
        const char* asan = std::getenv("ASAN_OPTIONS");
        return MeasureProgram({KESTREL_BINARY_DIR "/osprey"},
                              {{"HTTP_H_OSPREY_CONFIG", sw.ConfigPath()},
                               {"REQUEST_METHOD", "GET"},
                               {"QUERY_STRING", Query("INBOX")},
                               {"LD_PRELOAD", shim},
                               {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                                    ":verify_asan_link_order=0"},
                               {"KESTREL_RENAME_WATCH", path},
                               {"KESTREL_RENAME_AFTER", "3"},
                               {"KESTREL_RENAME_FROM", prepared},
                               {"KESTREL_RENAME_TO", renamedTo}});
    };
    const struct {
        const char* what;
        std::string suffix;                 // of the name renamed in
        std::function<std::string()> make;  // writes the index file and prepared
        std::string body;
    } cases[] = {
        {"a log of a planted row", "-wal",
         [&] {
             const std::string log = sw.Path("log.db");
             std::filesystem::copy_file(whole, log,
                                        std::filesystem::copy_options::overwrite_existing);
             const std::string made = LeaveInWriteAheadLog(log, planted);
             std::filesystem::rename(log + "-wal", prepared);
             return made;
         },
         Hits({{1, "INBOX"}})},
        {"a log of 200,000 views", "-wal",
         [&] {
             const std::string log = sw.Path("log.db");
             std::filesystem::copy_file(whole, log,
                                        std::filesystem::copy_options::overwrite_existing);
             const std::string made = LeaveInWriteAheadLog(log, PlantedViews(200000, 0));
             std::filesystem::rename(log + "-wal", prepared);
             return made;
         },
         Hits({{1, "INBOX"}})},
        {"a journal that brings a planted row back", "-journal",
         [&] {
             const std::string made = RunSql(path, planted);
             return made.empty() ? JournalBringingBack(path, prepared) : made;
         },
         "[]"},
    };

    // What a request costs whose files stay as they are.
    std::filesystem::copy_file(whole, path, std::filesystem::copy_options::overwrite_existing);
    const auto start = std::chrono::steady_clock::now();
    const OspreyRun plain = request(sw.Path("nothing"));
    const std::chrono::duration<double> plainSeconds = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(plain.Body(), Hits({{1, "INBOX"}}));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::copy_file(whole, path, std::filesystem::copy_options::overwrite_existing);
        for (const char* beside : {"-wal", "-shm", "-journal"}) {
            std::filesystem::remove(path + beside);
        }
        ASSERT_EQ(c.make(), "");
        ASSERT_TRUE(std::filesystem::exists(prepared));
        const auto begun = std::chrono::steady_clock::now();
        const OspreyRun run = request(path + c.suffix);
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - begun;
        // Renamed in, as the request found it.
        EXPECT_FALSE(std::filesystem::exists(prepared));
        EXPECT_TRUE(std::filesystem::exists(path + c.suffix));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.Body(), c.body);
        EXPECT_LT(seconds.count(), 2 * plainSeconds.count() + 2 * kSlowdown);
        EXPECT_LT(run.peakRssKb, plain.peakRssKb + 16 * 1024 * kMemoryPerByte) << "KB";
    }
}

// The mailboxes of the test below. On two loaded cores three took 11 s of the search's 30 s in
// AddressSanitizer's build, and more than the 30 s in ThreadSanitizer's, some seven times slower
// than the plain one: a sanitizer's build searches one, at the same peak memory.
constexpr size_t kCostlyMailboxes = kSlowdown > 1 ? 1 : 3;

// The costliest filter within the request bounds, 64 times the prefix that matches most
// (s*), over three mailboxes of real mail: every hit, and the memory stays bounded.
TEST(OspreyCostTest, TheCostliestFilterWithinTheBoundsAnswersInFull) {
    ASSERT_TRUE(OspreyBuilt()) << "build the osprey target first";
    const std::string index = CorpusIndexFile(1600);
    if (index.empty()) GTEST_SKIP() << "no corpus";
    const char* const all[] = {"INBOX", "Archive", "Lists"};
    const std::vector<std::string> names(all, all + kCostlyMailboxes);
    SearchWorld sw;
    ASSERT_TRUE(sw.Ok());
    FakeAccount alice = Account("alice", {});
    for (size_t i = 0; i < names.size(); ++i) {
        alice.mailboxes.push_back(Box(names[i], static_cast<int>(i) + 1, {}));
    }
    sw.world = OneAccountWorld("example.com", "Domains/example.com", alice, kSession);
    sw.Server().SetWorld(sw.world);
    for (const std::string& name : names) {
        ASSERT_TRUE(sw.InstallIndex(index, "alice@example.com", name));
    }

    // The same hits as the prefix once, read straight from the file.
    std::vector<std::pair<unsigned, std::string>> expected;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(index.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* query = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT uid FROM mail WHERE mail MATCH 's*'", -1, &query,
                                     nullptr),
                  SQLITE_OK);
        std::vector<unsigned> uids;
        while (sqlite3_step(query) == SQLITE_ROW) {
            uids.push_back(static_cast<unsigned>(sqlite3_column_int64(query, 0)));
        }
        sqlite3_finalize(query);
        sqlite3_close(db);
        ASSERT_GT(uids.size(), 1000u);
        for (const std::string& name : names) {
            for (const unsigned uid : uids) expected.emplace_back(uid, name);
        }
    }

    std::string mailboxes;
    for (const std::string& name : names) mailboxes += (mailboxes.empty() ? "" : ",") + name;
    const OspreyRun costly = sw.MeasuredSearch(Query(mailboxes, Repeat("s*+", 63) + "s*"));
    EXPECT_EQ(costly.status, 0);
    EXPECT_EQ(costly.Body(), Hits(expected));
    EXPECT_FALSE(sw.LogHas(1, "[Searcher] Search timed out"));
    // A sanitizer's own memory counts too: the bound holds in every build.
    EXPECT_GT(costly.peakRssKb, 0);
    EXPECT_LT(costly.peakRssKb, 256 * 1024);
}

// The stream of the test below. A sanitizer's build parses it three to ten times slower than
// the plain one: 320 MB ran past the search's 30 s on two loaded cores. It streams 96 MB there,
// still past the bound, which checks the pauses and resumes; the plain build shows the memory
// bound.
constexpr size_t kStreamedMegabytes = kSlowdown > 1 ? 96 : 320;

// A server that streams elements faster than osprey parses them: hundreds of thousands of
// small elements without id, of a known class, which reach the asynchronous handler and
// cost the parser far more than the reader. osprey stops reading while more than 64 MB waits
// for its parser, so its memory stays near that bound however much is sent (without the
// bound it grows with every megabyte), and the search ends with its hits after the stream.
TEST(OspreyServerTest, ElementsStreamedFasterThanParsedKeepMemoryBounded) {
    ASSERT_TRUE(OspreyBuilt()) << "build the osprey target first";
    SearchWorld sw;
    ASSERT_TRUE(PublishQuietInbox(sw));
    const std::string element =
        "<mailbox mailbox=\"flood\">" + std::string(990, 'x') + "</mailbox>";
    const auto peakMegabytes = [&](size_t elements) {
        sw.Server().SetScript([element, elements](const FakeRequest& request, FakeReply& reply) {
            if (request.Command().rfind("GETSESSION", 0) == 0)
                reply.SendRepeated(element, elements);
            return false;  // the world's answer follows the stream
        });
        const OspreyRun run = sw.MeasuredSearch(Query("INBOX"));
        EXPECT_EQ(run.status, 0) << elements;
        EXPECT_EQ(run.Body(), Hits({{1, "INBOX"}})) << elements;
        return run.peakRssKb / 1024;
    };
    const long few = peakMegabytes(2);
    const long many = peakMegabytes(kStreamedMegabytes * 1024);
    // 64 MB may wait for the parser, and the queue costs a little more: a margin of 100 MB.
    // Without the bound the 320 MB held 150 MB or more here.
    EXPECT_LT(many, few + 100 * kMemoryPerByte) << "megabytes";
}

// The environment of a search of sw that may end at the bound: its last resort may end osprey
// with threads of its session still there, which ThreadSanitizer's build reports at that exit.
std::map<std::string, std::string> BoundEnvironment(const SearchWorld& sw,
                                                    const std::string& query) {
    std::map<std::string, std::string> environment = {{"HTTP_H_OSPREY_CONFIG", sw.ConfigPath()},
                                                      {"REQUEST_METHOD", "GET"},
                                                      {"QUERY_STRING", query}};
    if (kThreadSanitizer) {
        const char* inherited = std::getenv("TSAN_OPTIONS");
        environment["TSAN_OPTIONS"] =
            std::string(inherited ? inherited : "") + " report_thread_leaks=0";
    }
    return environment;
}

OspreyRun MeasuredSearchToTheBound(const SearchWorld& sw, const std::string& query) {
    return MeasureProgram({KESTREL_BINARY_DIR "/osprey"}, BoundEnvironment(sw, query));
}

// osprey ends within 2 s of its 30 s bound (a sanitizer's start-up and exit on top), its
// memory near the inbound ceiling.
void ExpectEndedAtTheBoundWithinTheCeiling(const OspreyRun& run,
                                           std::chrono::duration<double> seconds) {
    EXPECT_LT(seconds.count(), 30.0 + 2.0 * kSlowdown);
    EXPECT_GT(run.peakRssKb, 0);
    EXPECT_LT(run.peakRssKb, 512 * 1024);
}

// A server that answers the listing of one name with mailbox elements carrying the request's
// id, without end and as fast as osprey reads. The listing fails at its answer limit, once it
// has brought more than one mailbox can, the flood is dropped as it comes, and the answer for
// the next name, which waits behind it, never comes: osprey ends at its 30 s bound, at once,
// its memory near the inbound ceiling. (Without the answer limit each element became a
// mailbox to search: gigabytes within the 30 s, and seconds past the bound to work through
// them.)
TEST(OspreyServerTest, AListingPastItsAnswerLimitFailsAndTheSearchEndsAtTheBound) {
    ASSERT_TRUE(OspreyBuilt()) << "build the osprey target first";
    SearchWorld sw;
    ASSERT_TRUE(PublishQuietInbox(sw));
    sw.Server().SetScript([](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "mailboxList" ||
            request.Attribute("filter") != "~alice@example.com/Flood") {
            return false;
        }
        reply.Flood("<mailbox id=\"" + request.id +
                    "\" mailbox=\"~alice@example.com/Flood\" Messages=\"1\" BoxSeq=\"7\" "
                    "UIDNext=\"2\"/>");
        return true;
    });
    const auto start = std::chrono::steady_clock::now();
    const OspreyRun run = MeasuredSearchToTheBound(sw, Query("Flood,INBOX"));
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.Body(), "[]");
    EXPECT_TRUE(sw.LogHas(1, "[Searcher] XIMSS mailboxList request failed: Answer too large"));
    EXPECT_TRUE(sw.LogHas(1, "[Searcher] Search timed out"));
    // The flood was read on past the ceiling to the end (646 MB on a quiet machine). The
    // sanitizers' builds read it three to six times slower (274 and 104 MB), too slow to be
    // sure of passing the ceiling within the 30 s on a loaded machine.
    if (kSlowdown == 1) {
        EXPECT_GT(sw.Server().SentBytes(), 64ull << 20);
    }
    ExpectEndedAtTheBoundWithinTheCeiling(run, seconds);
}

// While osprey's handlers are busy (here: every index file is locked by another program, so
// each search waits for it), a server floods elements that carry an id. They wait for the
// handlers within the inbound ceiling, so osprey stops reading instead of holding them all,
// and at its 30 s bound it drops them and ends at once. (Without the ceiling every element
// parsed during the 30 s waited in memory: gigabytes.)
TEST(OspreyServerTest, ElementsWaitingForBusyHandlersStayWithinTheCeiling) {
    ASSERT_TRUE(OspreyBuilt()) << "build the osprey target first";
    SearchWorld sw;
    ASSERT_TRUE(sw.Ok());
    std::vector<FakeMailbox> boxes;
    std::string names;
    for (int i = 1; i <= 16; ++i) {
        boxes.push_back(Box("Box" + std::to_string(i), i, {{1, "Budget plan"}}));
        names += (i > 1 ? "," : "") + boxes.back().name;
    }
    sw.world =
        OneAccountWorld("example.com", "Domains/example.com", Account("alice", boxes), kSession);
    ASSERT_TRUE(sw.Publish());
    sw.WriteConfig("loglevel=3\n");  // neither traffic lines nor kept texts
    // The last name's answer, then elements with its id without end.
    sw.Server().SetScript([](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "mailboxList" ||
            request.Attribute("filter") != "~alice@example.com/Box16") {
            return false;
        }
        reply.Send("<mailbox id=\"" + request.id +
                   "\" mailbox=\"~alice@example.com/Box16\" Messages=\"1\" BoxSeq=\"16\" "
                   "UIDNext=\"2\"/>");
        reply.Ok();
        reply.Flood("<mailbox id=\"" + request.id + "\" mailbox=\"~alice@example.com/Box16\"/>");
        return true;
    });
    // Each search waits up to two seconds for a lock: sixteen outlast the bound.
    const std::string indexDir =
        sw.BaseDir() + "/Domains/example.com/alice.macnt/" + SearchWorld::IndexDir();
    std::vector<sqlite3*> locks;
    for (const FakeMailbox& box : boxes) {
        sqlite3* db = nullptr;
        const std::string path =
            indexDir + "/" + box.name + "-" + std::to_string(box.boxSeq) + ".db";
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK)
            << path;
        locks.push_back(db);
        ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK)
            << path;
    }
    const auto start = std::chrono::steady_clock::now();
    const OspreyRun run = MeasuredSearchToTheBound(sw, Query(names));
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    for (sqlite3* db : locks) sqlite3_close(db);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.Body(), "[]");
    // At the bound the searches still running end as well; whether the wait or their end
    // comes first decides whether "Search timed out" is logged.
    EXPECT_GT(sw.Server().SentBytes(), 16ull << 20);  // the flood began
    ExpectEndedAtTheBoundWithinTheCeiling(run, seconds);
}

// The size of each large element of the test below. On two loaded cores AddressSanitizer's
// build took 31 s of the search's 30 s for two of 20 MB, and ThreadSanitizer's 15 s for two of
// 4 MB, where a search alone takes 4 s; two of 1 MB, and of 64 KB, still hold many times the
// quote.
constexpr size_t kUnreadableBytes = kThreadSanitizer ? 64 << 10
                                    : kSlowdown > 1  ? 1 << 20
                                                     : 20 << 20;

// Elements of a name no class reads are logged as they always were, but each line quotes at
// most 4 KB of the element and gives its size, and past 256 lines the rest are counted in one
// line at the end: two elements of 20 MB and three hundred small ones cost a few dozen KB of
// log, and the search goes on. (Without the bounds the log took every byte: over 40 MB.)
TEST(OspreyServerTest, UnreadableElementsCostBoundedLog) {
    ASSERT_TRUE(OspreyBuilt()) << "build the osprey target first";
    SearchWorld sw;
    ASSERT_TRUE(PublishQuietInbox(sw));
    // Shared: the server copies its script for every request.
    const auto big = std::make_shared<const std::string>(
        "<junk>" + std::string(kUnreadableBytes, 'x') + "</junk>");
    sw.Server().SetScript([big](const FakeRequest& request, FakeReply& reply) {
        if (request.Command().rfind("GETSESSION", 0) != 0) return false;
        reply.SendRepeated(*big, 2);
        reply.SendRepeated("<junk n=\"small\"/>", 300);
        return false;  // the world's answer follows
    });
    const OspreyRun run = sw.Search(Query("INBOX"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.Body(), Hits({{1, "INBOX"}}));
    EXPECT_LT(sw.LogText().size(), 1u << 20);  // some 30 KB
    const std::string quoted = "[Session] XIMSS response parsing failed: " + big->substr(0, 4096) +
                               " ... (" + std::to_string(big->size()) + " bytes)";
    size_t bigLines = 0, lines = 0;
    for (const LogLine& line : sw.ReadLog()) {
        if (line.text.rfind("[Session] XIMSS response parsing failed: ", 0) != 0) continue;
        EXPECT_EQ(line.level, 1u);
        ++lines;
        bigLines += line.text == quoted;
    }
    EXPECT_EQ(bigLines, 2u);
    EXPECT_EQ(lines, 256u);
    EXPECT_TRUE(sw.LogHas(1, "[Session] Lines about received elements not logged: 46"));
}

// The size of the element of the test below. On two loaded cores AddressSanitizer's build took
// 30 s for 60 MB, and ThreadSanitizer's 12 s for 8 MB and 7 s for 1 MB, some 4 s of it what any
// search takes; 4 MB and 256 KB still hold many times the nodes an answer to a search may hold.
constexpr size_t kDenseBytes = kThreadSanitizer ? 256 << 10 : kSlowdown > 1 ? 4 << 20 : 60 << 20;

// One element of 60 MB made of empty elements, within the size of one message: parsed, its
// fifteen million nodes would take over 4 GB. It holds far more nodes than any answer to
// the search, so it is dropped unparsed with one line, and the search goes on.
TEST(OspreyServerTest, ADenseElementIsDroppedUnparsed) {
    ASSERT_TRUE(OspreyBuilt()) << "build the osprey target first";
    SearchWorld sw;
    ASSERT_TRUE(PublishQuietInbox(sw));
    std::string text = "<junk>";
    text.reserve(kDenseBytes);
    while (text.size() < kDenseBytes) text += "<a/>";
    text += "</junk>";
    const auto dense = std::make_shared<const std::string>(std::move(text));
    sw.Server().SetScript([dense](const FakeRequest& request, FakeReply& reply) {
        if (request.Command().rfind("GETSESSION", 0) != 0) return false;
        reply.SendRepeated(*dense, 1);
        return false;  // the world's answer follows
    });
    const OspreyRun run = sw.MeasuredSearch(Query("INBOX"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.Body(), Hits({{1, "INBOX"}}));
    EXPECT_TRUE(sw.LogHas(1, "[Session] xml parsing failed: junk, " +
                                 std::to_string(dense->size()) + " bytes: too many elements"))
        << sw.LogText().substr(0, 4096);
    EXPECT_GT(run.peakRssKb, 0);
    EXPECT_LT(run.peakRssKb, 512 * 1024 * kMemoryPerByte) << "KB";
}

// A system call that does not return holds osprey past its bound unless a last resort ends
// it: a FIFO at the log file's path holds the log's open(2) before the search starts. osprey
// answers as at the bound, within 32 s (a sanitizer's start-up on top), started as a web server
// starts it and started with SIGALRM ignored and blocked (both are inherited across exec, from
// whatever starts it). (Without the last resort it was still running when the test killed it
// at 60 s; without its unblocking, so was the second.) The two run at once. The files osprey
// opens below the base directory are refused at once when they are FIFOs: see the daemon's tree
// tests.
TEST(OspreyServerTest, ASystemCallThatDoesNotReturnEndsAtTheBound) {
    ASSERT_TRUE(OspreyBuilt()) << "build the osprey target first";
    sigset_t alarmOnly;
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    struct Case {
        const char* what;
        const sigset_t* ignoredAndBlocked;
        SearchWorld sw;
        std::future<std::pair<OspreyRun, double>> ended;
    } cases[] = {
        {"as a web server starts it", nullptr, {}, {}},
        {"with SIGALRM ignored and blocked", &alarmOnly, {}, {}},
    };
    for (Case& c : cases) {
        ASSERT_TRUE(PublishQuietInbox(c.sw)) << c.what;
        std::remove(c.sw.LogPath().c_str());
        ASSERT_EQ(mkfifo(c.sw.LogPath().c_str(), 0600), 0) << c.what;
    }
    for (Case& c : cases) {
        c.ended = std::async(std::launch::async, [&c] {
            const std::vector<std::string> osprey = {KESTREL_BINARY_DIR "/osprey"};
            const auto environment = BoundEnvironment(c.sw, Query("INBOX"));
            const auto start = std::chrono::steady_clock::now();
            const OspreyRun run = c.ignoredAndBlocked == nullptr
                                      ? RunProgram(osprey, environment, std::chrono::seconds(60))
                                      : RunProgramInheriting(*c.ignoredAndBlocked, osprey,
                                                             environment, std::chrono::seconds(60));
            const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
            return std::make_pair(run, seconds.count());
        });
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [run, seconds] = c.ended.get();
        EXPECT_EQ(run.output, std::string(kHeader) + "[]");
        EXPECT_EQ(run.status, 0);
        EXPECT_LT(seconds, 30.0 + 2.0 * kSlowdown);
    }
}

TEST(OspreyServerTest, NoServerOrNoLoginGivesAnEmptyArray) {
    ASSERT_TRUE(OspreyBuilt()) << "build the osprey target first";
    const int port = UnusedLoopbackPort();
    ASSERT_NE(port, 0);
    SearchWorld sw;
    ASSERT_TRUE(sw.Ok());
    sw.world = MailWorld();
    sw.Server().SetWorld(sw.world);

    struct Case {
        const char* what;
        std::string extraConfig;
        std::string line;
    };
    const Case cases[] = {
        {"nothing listens", "server=127.0.0.1:" + std::to_string(port) + "\n",
         "[Searcher] XIMSS session create failed: Could not create connection"},
        {"wrong password", "password=wrong\n",
         "[Searcher] XIMSS session create failed: Incorrect password or account name"},
    };
    for (const Case& c : cases) {
        sw.WriteConfig(c.extraConfig);
        const OspreyRun run = sw.Search(Query("INBOX"));
        EXPECT_EQ(run.output, std::string(kHeader) + "[]") << c.what;
        EXPECT_EQ(run.status, 0) << c.what;
        EXPECT_TRUE(sw.LogHas(1, c.line)) << c.what;
    }
}

}  // namespace
}  // namespace Kestrel::Testing
