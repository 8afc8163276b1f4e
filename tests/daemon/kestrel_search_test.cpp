// Searches while the daemon writes: the built osprey searches a mailbox while the built
// kestrel adds to its index file, against a mail server that answers at the searches' pace or
// stalls in the middle of a batch. A search lists exactly what the last commit holds, never
// nothing.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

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

// Holds the server's answers at a script until the test lets them go, or its bound passes.
// Shared by the test and the server's script; safe to use from any thread.
class Gate {
public:
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait_for(lock, kWaitBound, [this] { return open_; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }

private:
    std::mutex mutex_;  // guards open_
    std::condition_variable opened_;
    bool open_ = false;
};

// The UIDs in osprey's JSON answer, in order; {0} when it printed something else.
std::vector<unsigned> ListedUids(const OspreyRun& run) {
    const std::string body = run.Body();
    if (run.status != 0 || body.empty() || body[0] != '[') return {0};
    std::vector<unsigned> uids;
    const std::string key = "\"uid\":";
    for (size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + 1)) {
        uids.push_back(static_cast<unsigned>(std::stoul(body.substr(at + key.size()))));
    }
    return uids;
}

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
            << "\nindexlog=" << OspreyLogPath() << "\n";
    }

    std::string OspreyConfigPath() const { return Path("osprey.cfg"); }
    std::string OspreyLogPath() const { return Path("osprey.log"); }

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
        std::vector<unsigned> uids = ListedUids(RunSearch());
        std::sort(uids.begin(), uids.end());
        return uids;
    }

    // osprey's search of alice's INBOX for a word of every message.
    OspreyRun RunSearch() const {
        return RunOsprey({{"HTTP_H_OSPREY_CONFIG", OspreyConfigPath()},
                          {"REQUEST_METHOD", "GET"},
                          {"QUERY_STRING", std::string("filter=message&sessionId=") + kWebSession +
                                               "&mailbox=INBOX"}});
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

// osprey searches a mailbox never indexed while the daemon's first run opens its file: each
// makes the tables it finds missing, and neither fails because the other just made them. Each
// try holds both programs at their listing of the mailbox and lets them go, while a connection
// of the test keeps the new file's write lock until both have begun to open it, so that both
// look for the tables before either may make them.
TEST_F(KestrelSearchTest, ANewFilesTablesAreMadeOnceWhoeverComesFirst) {
    constexpr int kTries = 5;
    // How long the programs may take to begin opening, and how long the test waits after that
    // for their look: the lock is held within a fifth of the 2 s both programs wait for it.
    constexpr auto kOpeningBound = std::chrono::milliseconds(300);
    constexpr auto kLookMargin = std::chrono::milliseconds(50);
    const std::string path = IndexPath("INBOX");
    FakeWorld world = SmallWorld();
    world.webSessions[kWebSession] = {"alice", "example.com"};
    server_.SetWorld(world);
    searchServer_.SetWorld(world);
    WriteConfig("indexperiod=100000\nloglevel=5\n");
    std::ofstream(OspreyConfigPath(), std::ios::app) << "loglevel=5\n";
    std::error_code error;
    std::filesystem::create_directories(AccountIndexDir(Path("base"), "alice"), error);
    ASSERT_FALSE(error) << error.message();
    const std::string opening =
        "[Entity][Mailbox] (~alice@example.com/INBOX) Open index file: " + path;
    const auto opened = [&opening](const std::string& log) {
        for (const LogLine& line : ReadLogFile(log)) {
            if (line.text == opening) return true;
        }
        return false;
    };
    const auto errors = [](const std::string& log) {
        std::string found;
        for (const LogLine& line : ReadLogFile(log)) {
            if (line.text.find("already exists") != std::string::npos ||
                line.text.find("Init index error") != std::string::npos) {
                found += line.text + "\n";
            }
        }
        return found;
    };

    int raced = 0;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        SCOPED_TRACE(attempt);
        std::remove(path.c_str());
        std::remove(LogPath().c_str());
        std::remove(OspreyLogPath().c_str());
        std::ofstream(path).close();    // new and empty, as a first opening leaves it
        std::future<OspreyRun> search;  // waited for once the gates are open, on every way out
        const auto daemonGate = std::make_shared<Gate>();
        const auto searchGate = std::make_shared<Gate>();
        // Opened on every way out, so that no listing waits out its bound on a server's thread.
        struct OpenAtEnd {
            std::shared_ptr<Gate> a, b;
            ~OpenAtEnd() {
                a->Open();
                b->Open();
            }
        } openAtEnd{daemonGate, searchGate};
        const auto holdListings = [](std::shared_ptr<Gate> gate) {
            return [gate](const FakeRequest& request, FakeReply&) {
                if (request.name == "mailboxList") gate->Wait();
                return false;
            };
        };
        server_.SetScript(holdListings(daemonGate));
        searchServer_.SetScript(holdListings(searchGate));
        const size_t daemonLists = server_.CountRequests("mailboxList");
        const size_t searchLists = searchServer_.CountRequests("mailboxList");

        sqlite3* holder = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        std::unique_ptr<sqlite3, int (*)(sqlite3*)> closeHolder(holder, sqlite3_close);
        ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        const pid_t pid = StartDaemon();
        search = std::async(std::launch::async, [this] { return RunSearch(); });
        ASSERT_TRUE(server_.WaitForRequests("mailboxList", daemonLists + 1));
        ASSERT_TRUE(searchServer_.WaitForRequests("mailboxList", searchLists + 1));
        daemonGate->Open();
        searchGate->Open();
        if (Eventually([&] { return opened(LogPath()) && opened(OspreyLogPath()); },
                       kOpeningBound)) {
            ++raced;
            // From the line to the look is a few statements.
            std::this_thread::sleep_for(kLookMargin);
        }
        ASSERT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);

        const OspreyRun run = search.get();
        ASSERT_TRUE(
            Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }, kRunBound));
        Stop(pid);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.Body().rfind("[", 0), 0u) << run.output;
        EXPECT_EQ(errors(LogPath()), "");
        EXPECT_EQ(errors(OspreyLogPath()), "");
        EXPECT_EQ(ReadIndexFile(path), (IndexFile{{1, 2}, 3, 2}));
    }
    // Else no try tested anything: the machine is far slower than any build needs.
    EXPECT_GT(raced, 0);
    RecordProperty("tries_raced", raced);
}

// A message whose EMail element holds these children as they are.
FakeMessage RawMessage(unsigned uid, const std::string& children) {
    const std::string date = MinuteDate(uid);
    return FakeMessage{uid, date, "<EMail INTERNALDATE=\"" + date + "\">" + children + "</EMail>"};
}

// Messages whose texts come as several items (sections, one split at "]]>", escaped text,
// blanks, line breaks and comments between them), indexed by the built kestrel and searched
// by the built osprey: every word of every item is found, in the subject, the addresses and
// the body, plain and HTML.
TEST_F(KestrelSearchTest, EveryWordOfEveryTextItemIsFound) {
    struct Message {
        std::string children;
        std::vector<std::string> words;
    } messages[] = {
        {"<Subject>alpha1 <![CDATA[bravo1]]> charlie1</Subject>"
         "<From realName=\"delta1 echo1\"><![CDATA[foxtrot1]]>\n<![CDATA[golf1]]></From>"
         "<To>hotel1<!-- c -->india1</To>"
         "<MIME type=\"text\" subtype=\"plain\" partID=\"1\">juliet1 &amp;\r\n"
         "<![CDATA[kilo1]]><!--x--><![CDATA[lima1]]> <![CDATA[mike1]]]]><![CDATA[>november1]]>"
         "</MIME>",
         {"alpha1", "bravo1", "charlie1", "delta1", "echo1", "foxtrot1", "golf1", "hotel1",
          "india1", "juliet1", "kilo1", "lima1", "mike1", "november1"}},
        {"<Subject><![CDATA[alpha2]]]]><![CDATA[>bravo2]]></Subject>"
         "<Cc><![CDATA[charlie2]]> <![CDATA[delta2]]></Cc>"
         "<MIME type=\"text\" subtype=\"html\" partID=\"1\"><![CDATA[<p>echo2]]>\n"
         "<![CDATA[foxtrot2</p>]]> &lt;b&gt;golf2&lt;/b&gt;<![CDATA[<i>hotel2</i>]]></MIME>",
         {"alpha2", "bravo2", "charlie2", "delta2", "echo2", "foxtrot2", "golf2", "hotel2"}},
    };
    FakeMailbox inbox;
    inbox.name = "INBOX";
    for (unsigned uid = 1; uid <= 2; ++uid) {
        inbox.messages.push_back(RawMessage(uid, messages[uid - 1].children));
    }
    FakeWorld world = AliceWorld({inbox});
    world.webSessions[kWebSession] = {"alice", "example.com"};
    server_.SetWorld(world);
    searchServer_.SetWorld(world);
    WriteConfig("indexperiod=100000\n");

    const pid_t pid = StartDaemon();
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }, kRunBound));
    Stop(pid);
    for (unsigned uid = 1; uid <= 2; ++uid) {
        for (const std::string& word : messages[uid - 1].words) {
            const OspreyRun run =
                RunOsprey({{"HTTP_H_OSPREY_CONFIG", OspreyConfigPath()},
                           {"REQUEST_METHOD", "GET"},
                           {"QUERY_STRING",
                            "filter=" + word + "&sessionId=" + kWebSession + "&mailbox=INBOX"}});
            EXPECT_EQ(ListedUids(run), std::vector<unsigned>{uid}) << word;
        }
    }
}

// basedir=base in both programs' files: both take it beside their file, though they start
// elsewhere and kestrel moves to "/" when it detaches. What kestrel indexes there, osprey finds.
TEST_F(KestrelSearchTest, ARelativeBaseDirMeansTheSameToBothPrograms) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_NE(std::string(cwd), Path("")) << "the programs must start elsewhere";
    FakeWorld world = SmallWorld();
    world.webSessions[kWebSession] = {"alice", "example.com"};
    server_.SetWorld(world);
    searchServer_.SetWorld(world);
    WriteConfig("indexperiod=100000\nbasedir=base\n");
    std::ofstream(OspreyConfigPath(), std::ios::app) << "basedir=base\n";

    const pid_t pid = StartDaemon();
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }, kRunBound));
    Stop(pid);
    EXPECT_TRUE(PathExists(IndexPath("INBOX")));
    const OspreyRun run = RunOsprey({{"HTTP_H_OSPREY_CONFIG", OspreyConfigPath()},
                                     {"REQUEST_METHOD", "GET"},
                                     {"QUERY_STRING", std::string("filter=numbers&sessionId=") +
                                                          kWebSession + "&mailbox=INBOX"}});
    EXPECT_EQ(ListedUids(run), std::vector<unsigned>{1});
}

}  // namespace
}  // namespace Kestrel::Testing
