// The daemon's index files through what interrupts it: kill -9 in the middle of a run, a
// file-size limit, a file damaged on purpose, a read that fails, a link that keeps dropping.
// The built kestrel does the real thing; the files are then read as SQLite reads them.
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <ctime>
#include <map>
#include <memory>

#include "daemon/kestrel_index_fixture.h"

namespace Kestrel::Testing {
namespace {

// kill -9 in the removal of vanished messages and in each batch of additions; each time one
// more run must find the file whole, with no repair, and leave it exactly as the server is.
TEST_F(KestrelIndexTest, KillsDuringAnIncrementalRunLeaveWholeExactFiles) {
    const std::string path = IndexPath("INBOX");
    const std::string journal = path + "-journal";
    Seed(path, Uids(1, 6000), 6001);
    const std::string before = Path("INBOX-1.db.before");
    ASSERT_TRUE(CopyFile(path, before));
    // Since that run, 2000 messages were deleted and 3000 arrived.
    SetMailboxes({BulkMailbox("INBOX", 2001, 9000)});
    WriteConfig("indexperiod=100000\n");

    struct Trial {
        const char* what;
        size_t reads;  // the kill follows this many message fetches; 0: in the removal
    } trials[] = {{"removal", 0}, {"first batch", 300}, {"second batch", 1500}, {"third", 2700}};
    for (const Trial& trial : trials) {
        SCOPED_TRACE(trial.what);
        // No journal of an earlier trial may meet the restored file.
        std::remove(journal.c_str());
        ASSERT_TRUE(CopyFile(before, path));
        std::remove(LogPath().c_str());
        const size_t browses = server_.CountRequests("folderBrowse");
        const size_t reads = server_.CountRequests("folderRead");
        const pid_t pid = StartDaemon();
        if (trial.reads == 0) {
            ASSERT_TRUE(server_.WaitForRequests("folderBrowse", browses + 1, kRunBound));
            // The journal appears with the removal's first write.
            const auto end = std::chrono::steady_clock::now() + kRunBound;
            while (!PathExists(journal) && server_.CountRequests("folderRead") == reads &&
                   std::chrono::steady_clock::now() < end) {
            }
        } else {
            ASSERT_TRUE(server_.WaitForRequests("folderRead", reads + trial.reads, kRunBound));
        }
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        Reap(pid);
        if (trial.reads == 0) {
            EXPECT_TRUE(PathExists(journal)) << "the kill missed the removal";
        }

        RunOnce();
        EXPECT_EQ(ErrorLines("index error").size() + ErrorLines("Damaged").size(), 0u)
            << ReadFile(LogPath());
        EXPECT_EQ(ReadIndexFile(path), (IndexFile{Uids(2001, 9000), 9001, 7000}));
    }
}

// A full disk, made by a file-size limit: the mailbox that meets it ends with one line and
// keeps its whole committed batches, with no counters; the next mailbox goes on, and a run
// without the limit completes the first.
TEST_F(KestrelIndexTest, AFileSizeLimitEndsOneMailboxAndKeepsWhatWasCommitted) {
    SetMailboxes({BulkMailbox("Big", 1, 3000), BulkMailbox("Small", 1, 5)});
    WriteConfig("indexperiod=100000\n");
    // 10 MB, in the 512-byte blocks of the shell's ulimit: a thousand messages take some
    // 6.6 MB, so the limit falls in the second batch.
    const OspreyRun start = RunProgram({"/bin/sh", "-c", "ulimit -f 20480 && exec \"$0\" \"$@\"",
                                        kKestrel, ConfigPath(), PidPath()},
                                       {{"TZ", "UTC"}});
    ASSERT_EQ(start.status, 0) << start.output;
    ASSERT_TRUE(Eventually([&] { return LogCount("[DAEMON] Started") == 1; }));
    const pid_t pid = Pid();
    // The limit's signal would end the daemon instead.
    int status = 0;
    Eventually(
        [&] {
            return LogCount("[Indexer] Done indexing", 0) == 1 ||
                   ::waitpid(pid, &status, WNOHANG) == pid || ::kill(pid, 0) != 0;
        },
        kRunBound);
    ASSERT_EQ(LogCount("[Indexer] Done indexing", 0), 1) << ReadFile(LogPath());
    Stop(pid);

    // "disk I/O error" or "database or disk is full", depending on the write that failed.
    const std::vector<std::string> lines = ErrorLines("/Big)");
    ASSERT_EQ(lines.size(), 1u) << ReadFile(LogPath());
    EXPECT_NE(lines[0].find(" index error: "), std::string::npos) << lines[0];
    const IndexFile big = ReadIndexFile(IndexPath("Big"));
    EXPECT_EQ(big.integrity, "ok");
    const unsigned kept = static_cast<unsigned>(big.uids.size());
    EXPECT_TRUE(kept > 0 && kept < 3000 && kept % 1000 == 0) << kept;
    EXPECT_EQ(big.uids, Uids(1, kept));
    EXPECT_EQ(big.uidNext, 1u);
    EXPECT_EQ(big.messages, 0u);
    const IndexFile smallFile = ReadIndexFile(IndexPath("Small"));
    EXPECT_EQ(smallFile.uids, Uids(1, 5));
    EXPECT_EQ(smallFile.uidNext, 6u);

    RunOnce();
    EXPECT_EQ(ReadIndexFile(IndexPath("Big")), (IndexFile{Uids(1, 3000), 3001, 3000}));
}

// A file damaged on purpose is reported in one line, removed and indexed anew in that run.
TEST_F(KestrelIndexTest, ADamagedFileIsRebuiltInTheSameRun) {
    const std::string path = IndexPath("INBOX");
    struct Case {
        const char* what;
        long offset;  // where the damage starts; it runs to the end of the file
        const char* error;
    } cases[] = {
        {"header", 0, "file is not a database"},
        {"every page but the first", 4096, "database disk image is malformed"},
    };
    SetMailboxes({BulkMailbox("INBOX", 1, 300)});
    WriteConfig("indexperiod=100000\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(path.c_str());
        Seed(path, Uids(1, 250), 251);
        std::error_code error;
        const auto size = static_cast<long>(std::filesystem::file_size(path, error));
        ASSERT_FALSE(error) << error.message();
        std::fstream(path, std::ios::in | std::ios::out | std::ios::binary).seekp(c.offset)
            << std::string(static_cast<size_t>(size - c.offset), '\x5a');

        RunOnce();
        EXPECT_EQ(ErrorLines("/INBOX)"),
                  std::vector<std::string>{"[Entity][Mailbox] (~alice@example.com/INBOX) "
                                           "Damaged index file, rebuilding: " +
                                           path + ": " + c.error})
            << ReadFile(LogPath());
        EXPECT_EQ(ReadIndexFile(path), (IndexFile{Uids(1, 300), 301, 300}));
    }
}

// A message whose read failed keeps the counters from being stored, so the next run of the
// unchanged mailbox fetches exactly that message.
TEST_F(KestrelIndexTest, AFailedReadIsFetchedByTheNextRunOfAnUnchangedMailbox) {
    SetMailboxes({BulkMailbox("INBOX", 1, 5)});
    auto failing = std::make_shared<std::atomic<bool>>(true);
    server_.SetScript([failing](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "folderRead" || request.Attribute("UID") != "3" || !*failing) {
            return false;
        }
        reply.Fail("Message is locked");
        return true;
    });
    WriteConfig("indexperiod=100000\n");
    const pid_t pid = StartDaemon();
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }));
    EXPECT_EQ(ReadIndexFile(IndexPath("INBOX")), (IndexFile{{1, 2, 4, 5}, 1, 0}));

    *failing = false;
    const size_t requests = server_.Requests().size();
    ASSERT_EQ(::kill(pid, SIGUSR2), 0);
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 2; }));
    Stop(pid);
    std::vector<std::string> fetched;
    const std::vector<FakeRequest> all = server_.Requests();
    for (size_t i = requests; i < all.size(); ++i) {
        if (all[i].name == "folderRead") fetched.push_back(all[i].Attribute("UID"));
    }
    EXPECT_EQ(fetched, std::vector<std::string>{"3"});
    EXPECT_EQ(ReadIndexFile(IndexPath("INBOX")), (IndexFile{Uids(1, 5), 6, 5}));
}

// The server drops every link after 800 requests, fewer than a run of the big mailbox needs:
// each run keeps what it added, so the runs get through it and on to the next mailbox.
TEST_F(KestrelIndexTest, RecurringLinkDropsStillMakeProgress) {
    SetMailboxes({BulkMailbox("Big", 1, 2500), BulkMailbox("Small", 1, 5)});
    auto requests = std::make_shared<std::map<int, int>>();  // by connection
    server_.SetScript([requests](const FakeRequest& request, FakeReply& reply) {
        if (++(*requests)[request.connection] < 800) return false;
        reply.Drop();
        return true;
    });
    WriteConfig("indexperiod=1\n");
    const pid_t pid = StartDaemon();
    ASSERT_TRUE(Eventually(
        [&] { return LogCount("[Entity][Mailbox] (~alice@example.com/Small) Done indexing") > 0; },
        kRunBound))
        << ReadFile(LogPath());
    Stop(pid);
    EXPECT_GE(server_.Connections(), 4);
    EXPECT_EQ(ReadIndexFile(IndexPath("Big")), (IndexFile{Uids(1, 2500), 2501, 2500}));
    EXPECT_EQ(ReadIndexFile(IndexPath("Small")).uids, Uids(1, 5));
}

}  // namespace
}  // namespace Kestrel::Testing
