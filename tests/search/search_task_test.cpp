// The search task in this process: its results as the entry point reads them, and the bound
// on a search whose server stops answering.
#include "search/search_task.h"

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/config.h"
#include "foundation/globals.h"
#include "foundation/log.h"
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

TEST_F(SearchTaskTest, ResultsHoldOneEntryPerFoundMailbox) {
    Task task("budget", "", {"INBOX", "INBOX"}, kSession);
    EXPECT_TRUE(task.GetResults().empty());
    task.DoSearch();
    ASSERT_EQ(task.GetResults().size(), 2u);
    for (const SearchResult& result : task.GetResults()) {
        EXPECT_EQ(result.mailbox, "INBOX");
        EXPECT_EQ(result.uids, (std::vector<uint32_t>{7, 9}));
    }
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

}  // namespace
}  // namespace Osprey::Searcher
