// Searches while the daemon writes: the built osprey searches a mailbox while the built
// kestrel adds to its index file, against a mail server that answers at the searches' pace or
// stalls in the middle of a batch. A search lists exactly what the last commit holds, never
// nothing.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "daemon/kestrel_index_fixture.h"

namespace Kestrel::Testing {
namespace {

// About 6 KB of words a message: a batch outgrows SQLite's page cache after some 130 of them.
constexpr unsigned kWords = 1280;
// Already indexed when the run starts; the run adds the rest in batches of a thousand.
constexpr unsigned kIndexed = 200;
constexpr char kWebSession[] = "web-session-of-alice";

// The daemon's message fetches at the pace of the searches: the fetch that makes n waits, on
// the server's thread, until n / readsPerSearch searches have ended. So the run lasts as many
// searches as it needs, however fast it goes or slowly they do. Shared by the test and the
// server's script; safe to use from any thread.
class SearchPace {
public:
    explicit SearchPace(unsigned readsPerSearch) : readsPerSearch_(readsPerSearch) {}

    // One fetch, on the server's thread.
    void Read() {
        std::unique_lock<std::mutex> lock(mutex_);
        const unsigned searchesNeeded = ++reads_ / readsPerSearch_;
        changed_.wait_for(lock, kWaitBound, [&] { return open_ || searches_ >= searchesNeeded; });
    }
    void SearchEnded() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++searches_;
        changed_.notify_all();
    }
    // Every fetch goes through from now on: the searching is over.
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    const unsigned readsPerSearch_;
    // Guards reads_, searches_ and open_, between the server's thread and the test's.
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned reads_ = 0;
    unsigned searches_ = 0;
    bool open_ = false;
};

class KestrelSearchTest : public KestrelIndexTest {
protected:
    void SetUp() override {
        KestrelIndexTest::SetUp();
        ASSERT_TRUE(OspreyBuilt());
        // osprey asks a server of its own, so that the daemon's fetches held on the server's
        // thread never hold a search.
        std::ofstream(OspreyConfigPath())
            << "server=" << searchServer_.Address()
            << "\nusername=indexer\npassword=secret\nbasedir=" << Path("base")
            << "\nindexlog=" << Path("osprey.log") << "\n";
    }

    std::string OspreyConfigPath() const { return Path("osprey.cfg"); }

    // alice's INBOX holds messages 1 to last; the index file the first kIndexed of them.
    void Prepare(unsigned last) {
        Seed(IndexPath("INBOX"), Uids(1, kIndexed), kIndexed + 1, kWords);
        FakeWorld world = SmallWorld();
        world.domains[0].accounts[0].mailboxes = {BulkMailbox("INBOX", 1, last, kWords)};
        world.webSessions[kWebSession] = {"alice", "example.com"};
        server_.SetWorld(world);
        searchServer_.SetWorld(world);
        WriteConfig("indexperiod=100000\n");
    }

    // The UIDs osprey lists for a word of every message, in order; {0} when it printed
    // something other than a JSON array of hits.
    std::vector<unsigned> Search() const {
        const OspreyRun run = RunOsprey({{"HTTP_H_OSPREY_CONFIG", OspreyConfigPath()},
                                         {"REQUEST_METHOD", "GET"},
                                         {"QUERY_STRING", std::string("filter=message&sessionId=") +
                                                              kWebSession + "&mailbox=INBOX"}});
        const std::string body = run.Body();
        if (run.status != 0 || body.empty() || body[0] != '[') return {0};
        std::vector<unsigned> uids;
        const std::string key = "\"uid\":";
        for (size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + 1)) {
            uids.push_back(static_cast<unsigned>(std::stoul(body.substr(at + key.size()))));
        }
        std::sort(uids.begin(), uids.end());
        return uids;
    }

    FakeXimssServer searchServer_;
};

// The server answers the message fetches at the searches' pace, a hundred a search: a dozen
// searches run while the run adds its messages and commits its batches. Each lists one
// committed state: the messages indexed before, after the first batch, or after the whole run.
TEST_F(KestrelSearchTest, SearchesDuringASlowRunListEveryCommittedMatch) {
    constexpr unsigned kLast = kIndexed + 1200;
    constexpr unsigned kReadsPerSearch = 100;
    Prepare(kLast);
    const auto pace = std::make_shared<SearchPace>(kReadsPerSearch);
    // Opened on every way out, so that no fetch left on the server waits out its bound.
    struct OpenAtEnd {
        std::shared_ptr<SearchPace> pace;
        ~OpenAtEnd() { pace->Open(); }
    } openAtEnd{pace};
    server_.SetScript([pace](const FakeRequest& request, FakeReply&) {
        if (request.name == "folderRead") pace->Read();
        return false;
    });
    const std::set<std::vector<unsigned>> committed = {Uids(1, kIndexed), Uids(1, kIndexed + 1000),
                                                       Uids(1, kLast)};

    const pid_t pid = StartDaemon();
    std::vector<std::vector<unsigned>> found;
    while (LogCount("[Indexer] Done indexing", 0) == 0 && ::kill(pid, 0) == 0 &&
           found.size() < 1000) {
        found.push_back(Search());
        pace->SearchEnded();
    }
    ASSERT_EQ(LogCount("[Indexer] Done indexing", 0), 1);
    Stop(pid);
    // The last fetch waited for the twelfth search.
    EXPECT_GE(found.size(), (kLast - kIndexed) / kReadsPerSearch)
        << "too few searches during the run";
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(committed.count(found[i]), 1u)
            << "search " << i << " of " << found.size() << " listed " << found[i].size() << " UIDs"
            << (found[i].empty() ? "" : ", the first " + std::to_string(found[i][0]));
    }
    EXPECT_EQ(Search(), Uids(1, kLast));
}

// The server stops answering in the middle of the second batch, some 600 messages after the
// first commit: every search during the stall lists exactly what that commit holds.
TEST_F(KestrelSearchTest, SearchesDuringAStallInsideABatchListEveryCommittedMatch) {
    constexpr unsigned kAnsweredReads = 1600;
    Prepare(kIndexed + 2000);
    auto reads = std::make_shared<std::atomic<unsigned>>(0);
    server_.SetScript([reads](const FakeRequest& request, FakeReply&) {
        // Returning true without an answer leaves the request waiting for good.
        return request.name == "folderRead" && ++*reads > kAnsweredReads;
    });

    const pid_t pid = StartDaemon();
    ASSERT_TRUE(server_.WaitForRequests("folderRead", kAnsweredReads + 1, kRunBound));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Search(), Uids(1, kIndexed + 1000)) << "search " << i;
    }
    Stop(pid);
    const IndexFile file = ReadIndexFile(IndexPath("INBOX"));
    EXPECT_EQ(file.integrity, "ok");
    EXPECT_GE(file.uids.size(), kIndexed + 1000u);
    EXPECT_EQ(file.uids, Uids(1, static_cast<unsigned>(file.uids.size())));
}

}  // namespace
}  // namespace Kestrel::Testing
