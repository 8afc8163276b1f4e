// The search task in this process: its results as the entry point reads them, and the bound
// on a search whose server stops answering.
#include "search/search_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config.h"
#include "foundation/globals.h"
#include "foundation/log.h"
#include "support/build_cost.h"
#include "support/search_world.h"

namespace Osprey::Searcher {
namespace {

using Kestrel::Testing::FakeReply;
using Kestrel::Testing::FakeRequest;
using Kestrel::Testing::SearchWorld;

const char kSession[] = "web-session-of-alice-0001";

class SearchTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sw.Ok());
        Kestrel::Testing::FakeMailbox inbox;
        inbox.name = "INBOX";
        inbox.messages = {Kestrel::Testing::MakeFakeMessage(7, "20200101T120000", "Budget", "x"),
                          Kestrel::Testing::MakeFakeMessage(9, "20200102T120000", "Budget", "y")};
        sw.world = Kestrel::Testing::OneAccountWorld(
            "example.com", "example.com",
            Kestrel::Testing::FakeAccount{"alice", "alice.macnt", {inbox}, {}}, kSession);
        ASSERT_TRUE(sw.Publish());
        // The task reads the configuration and writes the log that osprey would.
        g_config = std::make_unique<Kestrel::Utils::Config>(sw.ConfigPath());
        g_log = std::make_unique<Kestrel::Utils::Log>(sw.LogPath(), 5);
    }

    void TearDown() override {
        g_log.reset();
        g_config.reset();
    }

    bool ByeOnLastConnection() {
        return sw.Server().WaitFor([this] {
            for (const FakeRequest& request : sw.Server().Requests()) {
                if (request.connection == sw.Server().Connections() && request.name == "bye") {
                    return true;
                }
            }
            return false;
        });
    }

    SearchWorld sw;
};

// One entry per found mailbox, but a UID once per name: the second INBOX lists none again.
TEST_F(SearchTaskTest, ResultsHoldOneEntryPerFoundMailboxAndEachUidOncePerName) {
    Task task("budget", "", {"INBOX", "INBOX"}, kSession);
    EXPECT_TRUE(task.GetResults().empty());
    task.DoSearch();
    ASSERT_EQ(task.GetResults().size(), 2u);
    EXPECT_EQ(task.GetResults()[0].mailbox, "INBOX");
    EXPECT_EQ(task.GetResults()[0].uids, (std::vector<uint32_t>{7, 9}));
    EXPECT_EQ(task.GetResults()[1].mailbox, "INBOX");
    EXPECT_EQ(task.GetResults()[1].uids, std::vector<uint32_t>{});
}

// Whatever step the server stops answering at, the search ends at its time limit, closes its
// session and reports nothing.
TEST_F(SearchTaskTest, ASilentServerEndsTheSearchAtItsTimeLimit) {
    const std::string silentAt[] = {"login", "cliExecute", "mailboxList"};
    for (const std::string& request : silentAt) {
        std::ofstream(sw.LogPath(), std::ios::trunc);
        sw.Server().SetScript([request](const FakeRequest& received, FakeReply&) {
            return received.name == request;  // answered by nobody
        });
        Task task("budget", "", {"INBOX"}, kSession, std::chrono::milliseconds(300));
        task.DoSearch();
        EXPECT_TRUE(task.GetResults().empty()) << request;
        EXPECT_TRUE(sw.LogHas(1, "[Searcher] Search timed out")) << request;
        EXPECT_TRUE(sw.LogHas(1, "[Searcher] XIMSS session closed")) << request;
        EXPECT_TRUE(ByeOnLastConnection()) << request;
    }
}

// Once the connection has spent its budget of lines about what it received, the lines about
// what the server answered are counted, not written: each request of a search failed once, a
// command refused for a name an alias gave, and the aliases the server gives. The lines about
// the web user's own names are written all the same: they are one a name asked for.
TEST_F(SearchTaskTest, PastTheBudgetLinesAboutAnswersAreCountedAndThoseAboutTheRequestWritten) {
    const struct {
        std::string failing;  // the request failed once, by element name or command word
        std::vector<std::string> names;
        std::map<std::string, std::string> aliases;
        std::vector<std::string> unwritten;  // in no line but the traffic's
        int counted;
        std::string written;  // a line about the request, written past the budget
    } cases[] = {
        {"GETSESSION", {"INBOX"}, {}, {"nope"}, 1, ""},
        {"GETDOMAINLOCATION", {"INBOX"}, {}, {"nope"}, 1, ""},
        {"GETACCOUNTLOCATION", {"INBOX"}, {}, {"nope"}, 1, ""},
        {"GETMAILBOXALIASES", {"INBOX"}, {}, {"nope"}, 1, ""},
        {"GETMAILBOXRIGHTS", {"~bob/INBOX"}, {}, {"nope"}, 1, ""},
        {"mailboxList", {"INBOX"}, {}, {"nope"}, 1, ""},
        {"", {"Old"}, {{"Old", "~bo\"b/INBOX"}}, {"Alias: ", "Invalid argument"}, 3, ""},
        {"", {"Old"}, {{"Old", "INBOX"}}, {"Alias: "}, 1, ""},
        {"", {"Star"}, {{"Star", "IN*"}}, {"Alias: ", "Mailbox name refused"}, 2, ""},
        {"",
         {"~bo\"b/INBOX"},
         {},
         {},
         0,
         "[Searcher] CLI GETMAILBOXRIGHTS failed: Invalid argument"},
        {"", {"IN*"}, {}, {}, 0, "[Searcher] Mailbox name refused: IN*"},
        {"", {"~carol"}, {}, {}, 0, "[Searcher] Shared mailbox name parsing failed: ~carol"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing + " " + c.names[0]);
        std::ofstream(sw.LogPath(), std::ios::trunc);
        sw.Server().EditWorld([&c](Kestrel::Testing::FakeWorld& world) {
            world.FindAccount("alice@example.com")->aliases = c.aliases;
        });
        const std::string word = c.failing;
        auto failed = std::make_shared<std::atomic<bool>>(false);
        sw.Server().SetScript(Kestrel::Testing::AfterSpendingTheLineBudget(
            [word, failed](const FakeRequest& request, FakeReply& reply) {
                const std::string command = request.Command();
                const bool matches =
                    request.name == word || (request.name == "cliExecute" &&
                                             command.compare(0, command.find(' '), word) == 0);
                if (!matches || failed->exchange(true)) return false;
                reply.Fail("nope");
                return true;
            }));
        Task task("budget", "", c.names, kSession);
        task.DoSearch();
        for (const Kestrel::Testing::LogLine& line : sw.ReadLog()) {
            if (line.level == 5) continue;
            for (const std::string& text : c.unwritten) {
                EXPECT_EQ(line.text.find(text), std::string::npos) << line.text;
            }
        }
        const std::string counted = "[Session] Lines about received elements not logged: ";
        if (c.counted > 0) {
            EXPECT_TRUE(sw.LogHas(1, counted + std::to_string(c.counted)));
        } else {
            EXPECT_EQ(sw.LogText().find(counted), std::string::npos);
        }
        if (!c.written.empty()) {
            EXPECT_TRUE(sw.LogHas(1, c.written) || sw.LogHas(3, c.written)) << c.written;
        }
    }
}

// The messages of each mailbox of the test below: one search of them, uninterrupted, must take
// many times the bound. ThreadSanitizer's build searches some five to eight times slower than
// the plain one, so a quarter as many do there, and its file is made sooner.
constexpr unsigned kInterruptedMessages = Kestrel::Testing::kThreadSanitizer ? 3200 : 12800;

// The time limit covers the index searches too: the costliest filter the full-text module takes
// (2,048 prefix terms) over three mailboxes of real mail ends at the limit; the search running
// then and those after it fail as failed searches do, and no result is reported.
TEST(SearchTaskCostTest, AnIndexSearchIsInterruptedAtTheTimeLimit) {
    // Made before the configuration below is set: the indexing sets and clears its own.
    const std::string index = Kestrel::Testing::CorpusIndexFile(kInterruptedMessages);
    if (index.empty()) GTEST_SKIP() << "no corpus";
    const char* const names[] = {"INBOX", "Archive", "Lists"};
    SearchWorld sw;
    ASSERT_TRUE(sw.Ok());
    Kestrel::Testing::FakeAccount alice{"alice", "alice.macnt", {}, {}};
    for (int i = 0; i < 3; ++i) {
        Kestrel::Testing::FakeMailbox box;
        box.name = names[i];
        box.boxSeq = i + 1;
        alice.mailboxes.push_back(box);
    }
    sw.world = Kestrel::Testing::OneAccountWorld("example.com", "example.com", alice, kSession);
    sw.Server().SetWorld(sw.world);
    for (const char* name : names) ASSERT_TRUE(sw.InstallIndex(index, "alice@example.com", name));
    g_config = std::make_unique<Kestrel::Utils::Config>(sw.ConfigPath());
    g_log = std::make_unique<Kestrel::Utils::Log>(sw.LogPath(), 5);

    // a* b* c* ..., as many as an expression may hold (a tree of depth 12).
    std::string filter;
    for (int i = 0; i < 2048; ++i) filter += std::string(1, static_cast<char>('a' + i % 26)) + "* ";
    const std::chrono::milliseconds limit(1000);
    Task task(filter, "", {"INBOX", "Archive", "Lists"}, kSession, limit);
    // Processor time, not the wall clock: a loaded machine stretches the wall clock past the
    // limit however promptly the searches stop, but not the work done past it. Only the
    // searching thread is busy, so up to the limit the process spends at most the limit.
    const std::clock_t start = std::clock();
    task.DoSearch();
    const auto spent = std::chrono::milliseconds((std::clock() - start) * 1000 / CLOCKS_PER_SEC);
    // Past the limit some 30 ms on a quiet machine, 120 ms under AddressSanitizer and up to
    // 600 ms under ThreadSanitizer (1.03-1.17 s in all, the machine loaded). Without the
    // interrupt the first search runs to its end (the later ones fail at once, begun past the
    // limit): 13-23 s plain, 26 s under either sanitizer.
    EXPECT_LT(spent.count(), (limit + std::chrono::seconds(3)).count());

    EXPECT_TRUE(task.GetResults().empty());
    EXPECT_TRUE(sw.LogHas(1, "[Searcher] Search timed out"));
    // The search running at the limit is interrupted; those after it are not even opened.
    for (const std::string name : names) {
        const std::string prefix = "[Entity][Mailbox] (~alice@example.com/" + name + ") ";
        EXPECT_TRUE(sw.LogHas(1, prefix + "Search index error: interrupted") ||
                    sw.LogHas(1, prefix + "Init index error: interrupted"))
            << name;
    }
    g_log.reset();
    g_config.reset();
}

// A search may end past the time limit while the task has already been woken by something
// else: here the server says bye while a costly search runs. Whoever notices first, a search
// that ended past the limit timed out: the mailbox searched whole before it (INBOX, with a hit)
// is not reported either, as none of a cut search is.
TEST(SearchTaskCostTest, ASearchEndedPastTheTimeLimitReportsNothingWhoeverNoticedFirst) {
    const std::string index = Kestrel::Testing::CorpusIndexFile(kInterruptedMessages);
    if (index.empty()) GTEST_SKIP() << "no corpus";
    SearchWorld sw;
    ASSERT_TRUE(sw.Ok());
    Kestrel::Testing::FakeAccount alice{"alice", "alice.macnt", {}, {}};
    const char* const names[] = {"INBOX", "Archive", "Lists"};
    for (int i = 0; i < 3; ++i) {
        Kestrel::Testing::FakeMailbox box;
        box.name = names[i];
        box.boxSeq = i + 1;
        alice.mailboxes.push_back(box);
    }
    // A word for each letter: it matches the filter below, and its index is searched at once.
    alice.mailboxes[0].messages = {Kestrel::Testing::MakeFakeMessage(
        5, "20200101T120000",
        "alpha bravo charlie delta echo foxtrot golf hotel india juliett kilo lima mike",
        "november oscar papa quebec romeo sierra tango uniform victor whiskey xray yankee zulu")};
    sw.world = Kestrel::Testing::OneAccountWorld("example.com", "example.com", alice, kSession);
    ASSERT_TRUE(sw.Publish());
    ASSERT_TRUE(sw.InstallIndex(index, "alice@example.com", "Archive"));
    ASSERT_TRUE(sw.InstallIndex(index, "alice@example.com", "Lists"));
    g_config = std::make_unique<Kestrel::Utils::Config>(sw.ConfigPath());
    g_log = std::make_unique<Kestrel::Utils::Log>(sw.LogPath(), 5);

    std::thread bye([&sw] {
        const std::string searching =
            "[Entity][Mailbox] (~alice@example.com/Archive) Start searching";
        const auto end = std::chrono::steady_clock::now() + Kestrel::Testing::kWaitBound;
        while (sw.LogText().find(searching) == std::string::npos &&
               std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        sw.Server().Send("<bye/>");
    });
    std::string filter;
    for (int i = 0; i < 2048; ++i) filter += std::string(1, static_cast<char>('a' + i % 26)) + "* ";
    // The bye must reach the session after Archive's search has begun and before the limit. On
    // two loaded cores ThreadSanitizer's build took up to 1.7 s of a 2 s limit to begin that
    // search, and once too long: the limit woke the task first. Its limit is 10 s, which still
    // cuts Archive's search (32 s alone on two quiet cores); AddressSanitizer's took 0.34 s.
    const std::chrono::seconds limit(Kestrel::Testing::kThreadSanitizer ? 10 : 2);
    Task task(filter, "", {"INBOX", "Archive", "Lists"}, kSession, limit);
    task.DoSearch();
    bye.join();

    EXPECT_TRUE(sw.LogHas(1, "[Searcher] XIMSS session closed by server"));
    EXPECT_TRUE(sw.LogHas(1,
                          "[Entity][Mailbox] (~alice@example.com/Archive) Search index "
                          "error: interrupted"));
    EXPECT_TRUE(sw.LogHas(1, "[Searcher] Search timed out"));
    EXPECT_TRUE(task.GetResults().empty()) << task.GetResults().size() << " results";
    g_log.reset();
    g_config.reset();
}

}  // namespace
}  // namespace Osprey::Searcher
