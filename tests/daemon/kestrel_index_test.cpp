// The daemon's index files through what interrupts it: kill -9 in the middle of a run, a
// file-size limit, a file damaged on purpose or left damaged by a daemon that died, a read
// that fails, a link that keeps dropping, a file the daemon may not write. The built kestrel
// does the real thing; the files are then read as SQLite reads them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <map>
#include <memory>

#include "daemon/kestrel_index_fixture.h"
#include "indexer/mailbox.h"

namespace Kestrel::Testing {
namespace {

// kill -9 in the removal of vanished messages and in each batch of additions; each time one
// more run must find the file whole, with no repair, and leave it exactly as the server is.
// The removal follows the additions, so it is killed in a run that has nothing to add.
TEST_F(KestrelIndexTest, KillsDuringAnIncrementalRunLeaveWholeExactFiles) {
    const std::string path = IndexPath("INBOX");
    const std::string journal = path + "-journal";
    Seed(path, Uids(1, 6000), 6001);
    const std::string before = Path("INBOX-1.db.before");
    ASSERT_TRUE(CopyFile(path, before));
    WriteConfig("indexperiod=100000\n");

    struct Trial {
        const char* what;
        size_t reads;   // the kill follows this many message fetches; 0: in the removal
        unsigned last;  // since that run, 2000 messages were deleted and those up to last arrived
    } trials[] = {{"removal", 0, 6000},
                  {"first batch", 300, 9000},
                  {"second batch", 1500, 9000},
                  {"third", 2700, 9000}};
    for (const Trial& trial : trials) {
        SCOPED_TRACE(trial.what);
        SetMailboxes({BulkMailbox("INBOX", 2001, trial.last)});
        // The removal is one transaction, seen from outside only by its journal: a kill sent
        // when the journal was seen may still land after the commit if this thread was held
        // up in between, so such a trial begins again from the restored file.
        bool killedInTheRemoval = false;
        for (int attempt = 0; attempt < 5 && !killedInTheRemoval; ++attempt) {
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
            killedInTheRemoval = trial.reads != 0 || PathExists(journal);
        }
        EXPECT_TRUE(killedInTheRemoval) << "every kill missed the removal";

        RunOnce();
        EXPECT_EQ(ErrorLines("index error").size() + ErrorLines("Damaged").size(), 0u)
            << ReadFile(LogPath());
        EXPECT_EQ(ReadIndexFile(path),
                  (IndexFile{Uids(2001, trial.last), trial.last + 1, trial.last - 2000}));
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

// The content of an open file, also once its name is gone; false when it could not be read.
bool CopyOpenFile(int fd, const std::string& to) {
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    char buffer[65536];
    off_t at = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
        if (got < 0) return false;
        if (got == 0) break;
        out.write(buffer, got);
        at += got;
    }
    return out.good();
}

// An index file another made, with SQL of its own in its schema: the daemon rebuilds it with
// one line in the run that finds it, and none of that SQL runs. The trigger would have noted
// each message the run adds, in a table of the file the test keeps open.
TEST_F(KestrelIndexTest, AFileWithAnotherSchemaIsRebuiltAndNothingOfItRuns) {
    const std::string path = IndexPath("INBOX");
    const std::string crafted = Path("crafted.db");
    const struct {
        const char* kind;  // the one entry that is not ours
        const char* sql;
    } cases[] = {
        {"trigger",
         "CREATE TRIGGER spy AFTER INSERT ON mail_content BEGIN INSERT INTO spied "
         "VALUES(new.c0uid); END; CREATE TABLE spied(uid)"},
        {"view", "CREATE VIEW recent AS SELECT uid FROM mail WHERE uid > 200"},
        {"table", "CREATE TABLE notes(text)"},
    };
    SetMailboxes({BulkMailbox("INBOX", 1, 300)});
    WriteConfig("indexperiod=100000\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        std::remove(path.c_str());
        Seed(path, Uids(1, 250), 251);
        ASSERT_EQ(RunSql(path, c.sql), "");
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);

        RunOnce();
        const bool copied = CopyOpenFile(fd, crafted);
        ::close(fd);
        EXPECT_EQ(ErrorLines("/INBOX)"),
                  std::vector<std::string>{"[Entity][Mailbox] (~alice@example.com/INBOX) "
                                           "Damaged index file, rebuilding: " +
                                           path + ": unexpected schema: " + c.kind})
            << ReadFile(LogPath());
        EXPECT_EQ(ReadIndexFile(path), (IndexFile{Uids(1, 300), 301, 300}));
        ASSERT_TRUE(copied);
        EXPECT_EQ(FirstValue(crafted, "SELECT count(*) FROM mail"), "250");
        if (std::string(c.kind) == "trigger") {
            EXPECT_EQ(FirstValue(crafted, "SELECT count(*) FROM spied"), "0");
        }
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

// A daemon killed after a complete run leaves a file whose counters claim it whole. Damage
// inside it, as a power loss under unsynced writes leaves it, is found by the next daemon's
// first run, before the counters are trusted, and the file rebuilt in that run. After a
// normal stop the record is empty, so a restart checks nothing.
TEST_F(KestrelIndexTest, DamageAfterAKillIsFoundAndRebuiltByTheNextFirstRun) {
    const std::string path = IndexPath("INBOX");
    SetMailboxes({BulkMailbox("INBOX", 1, 1500)});
    WriteConfig("indexperiod=100000\n");
    const pid_t killed = StartDaemon();
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }, kRunBound));
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    Reap(killed);
    ASSERT_EQ(ReadIndexFile(path), (IndexFile{Uids(1, 1500), 1501, 1500}));
    DamageInside(path);

    std::remove(LogPath().c_str());
    const pid_t pid = StartDaemon();
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }, kRunBound));
    const std::vector<std::string> errors = ErrorLines("/INBOX)");
    ASSERT_EQ(errors.size(), 1u) << ReadFile(LogPath());
    EXPECT_EQ(errors[0].rfind("[Entity][Mailbox] (~alice@example.com/INBOX) Damaged index file, "
                              "rebuilding: " +
                                  path + ": ",
                              0),
              0u)
        << errors[0];
    EXPECT_EQ(ReadIndexFile(path), (IndexFile{Uids(1, 1500), 1501, 1500}));
    Stop(pid);
    EXPECT_EQ(ReadFile(LockPath()), "");
}

// The run record says whether the last daemon stopped normally and since when files may be
// damaged. A daemon started after an unclean end keeps that time in its own record until one
// of its runs has walked to its end, so that a kill, or even a normal stop, before then still
// has the first one's files checked; then it records its own start. A record that cannot be
// read has every file checked.
TEST_F(KestrelIndexTest, TheRunRecordKeepsTheFilesAtRiskUntilARunHasChecked) {
    const std::string path = IndexPath("INBOX");
    std::string whole;
    ASSERT_NO_FATAL_FAILURE(SeedWholeInbox(&whole));
    const std::time_t modified = std::time(nullptr) - 3600;
    struct Case {
        const char* what;
        std::string found;  // the record the daemon finds
        std::string since;  // the time it then records while checking; "" for its own start
        int stop;           // how that daemon ends before its first run got anywhere
        bool checked;
    } cases[] = {
        {"a normal stop", "", "", SIGKILL, false},
        {"a daemon started before the file was written", "4321 " + std::to_string(modified - 5),
         std::to_string(modified - 5), SIGKILL, true},
        {"the same, and a normal stop before the check", "4321 " + std::to_string(modified - 5),
         std::to_string(modified - 5), SIGTERM, true},
        {"a daemon started after", "4321 " + std::to_string(modified + 60),
         std::to_string(modified + 60), SIGKILL, false},
        {"a record that cannot be read", "4321 12x", "0", SIGKILL, true},
        {"a time still to come", "4321 " + std::to_string(modified + 2 * 86400), "0", SIGKILL,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(CopyFile(whole, path));
        DamageInside(path);
        const timeval times[2] = {{modified, 0}, {modified, 0}};
        ASSERT_EQ(::utimes(path.c_str(), times), 0);
        std::ofstream(LockPath(), std::ios::trunc) << c.found;

        // Ended before its first run got anywhere: the record it leaves has the time it found.
        server_.PauseAnswers();
        std::remove(LogPath().c_str());
        const std::time_t before = std::time(nullptr);
        const pid_t first = StartDaemon();
        const std::string firstRecord = ReadFile(LockPath());
        ASSERT_EQ(::kill(first, c.stop), 0);
        ExpectStatus(first, c.stop == SIGKILL ? 128 + SIGKILL : 0);
        EXPECT_EQ(ReadFile(LockPath()), firstRecord);
        server_.ResumeAnswers();
        const std::string::size_type blank = firstRecord.find(' ');
        ASSERT_NE(blank, std::string::npos) << firstRecord;
        EXPECT_EQ(firstRecord.substr(0, blank), std::to_string(first));
        if (c.since.empty()) {
            const std::time_t since = std::atoll(firstRecord.c_str() + blank + 1);
            EXPECT_TRUE(since >= before && since <= std::time(nullptr)) << firstRecord;
        } else {
            EXPECT_EQ(firstRecord.substr(blank + 1), c.since);
        }

        std::remove(LogPath().c_str());
        const std::time_t start = std::time(nullptr);
        const pid_t pid = StartDaemon();
        ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }));
        const std::vector<std::string> errors = ErrorLines("Damaged index file, rebuilding: ");
        EXPECT_EQ(errors.size(), c.checked ? 1u : 0u) << ReadFile(LogPath());
        if (c.checked) {
            EXPECT_EQ(ReadIndexFile(path), (IndexFile{Uids(1, 300), 301, 300}));
        } else {
            EXPECT_NE(ReadIndexFile(path).integrity, "ok");
        }
        // The run has walked to its end: the record comes to hold this daemon's own start
        // once the run is over.
        EXPECT_TRUE(Eventually([&] {
            const std::string record = ReadFile(LockPath());
            const std::time_t since = std::atoll(record.c_str() + record.find(' ') + 1);
            return record.rfind(std::to_string(pid) + " ", 0) == 0 && since >= start &&
                   since <= std::time(nullptr);
        })) << ReadFile(LockPath());
        Stop(pid);
        EXPECT_EQ(ReadFile(LockPath()), "");
    }
}

// A file the daemon may not write costs one line per run, with nothing fetched beyond the
// few messages in flight and no counters; once it may write again, the next run completes
// the file. Root writes whatever the mode says, so as root the daemon runs as nobody.
TEST_F(KestrelIndexTest, AFileTheDaemonMayNotWriteCostsOneLinePerRun) {
    const std::string path = IndexPath("INBOX");
    Seed(path, Uids(1, 500), 501);
    SetMailboxes({BulkMailbox("INBOX", 1, 1500)});
    WriteConfig("indexperiod=100000\n");
    if (::geteuid() == 0) {
        const ProgramUser nobody{65534, 65534};
        if (!OthersMayReach(dir_.Path()) || !OthersMayReach(kKestrel)) {
            GTEST_SKIP() << "the scratch directory or kestrel is out of another user's reach";
        }
        ASSERT_TRUE(ChangeOwner(dir_.Path(), nobody));
        runAs_ = nobody;
    }
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);

    // Counted before the start: the run fetches at once.
    const size_t reads = server_.CountRequests("folderRead");
    const pid_t pid = StartDaemon();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }));
    ASSERT_EQ(::kill(pid, SIGUSR2), 0);
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 2; }));
    const std::string line =
        "[Entity][Message] (~alice@example.com/INBOX)(501) Add index error: attempt to write a "
        "readonly database";
    EXPECT_EQ(ErrorLines("/INBOX)"), (std::vector<std::string>{line, line})) << ReadFile(LogPath());
    EXPECT_LE(server_.CountRequests("folderRead") - reads, 2u * Entity::Mailbox::kFetchWindow);
    EXPECT_EQ(ReadIndexFile(path), (IndexFile{Uids(1, 500), 501, 500}));

    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(::kill(pid, SIGUSR2), 0);
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 3; }, kRunBound));
    Stop(pid);
    EXPECT_EQ(ErrorLines("/INBOX)").size(), 2u) << ReadFile(LogPath());
    EXPECT_EQ(ReadIndexFile(path), (IndexFile{Uids(1, 1500), 1501, 1500}));
}

}  // namespace
}  // namespace Kestrel::Testing
