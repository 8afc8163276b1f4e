// One writer per index file for the daemon's whole life: a second daemon that reaches a file in
// use (its lock file deleted, a domain directory linked into another tree, a reload onto
// another daemon's tree) leaves it alone; a lock file that is no plain file of its own is
// refused; UIDs stored twice heal; a check that could not be made, and a run record that could
// not be written, still get the files at risk checked. The built kestrel does the real thing
// against the fake mail server; the files are then read as SQLite reads them.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/mount.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>

#include "daemon/kestrel_lock_fixture.h"
#include "indexer/index_directory.h"

namespace Kestrel::Testing {
namespace {

// A second daemon reaches the file that the first is writing: the first's lock file was
// deleted and the second started on the same base directory, or the second's base directory
// holds a link to the first's domain directory. It finds the file held, says so in one line
// and fetches nothing for it; the file ends exact. (The first, whose base lock file was
// deleted, writes nothing more in that run and finishes the file in its next.)
TEST_F(KestrelLockTest, ASecondWriterLeavesAFileInUseAlone) {
    struct Case {
        const char* what;
        std::string secondBase;
        std::function<void()> prepare;
        bool sameLockFile;  // the two daemons then meet at the base directory's lock too
    } cases[] = {
        {"the lock file deleted, then a start on the same base directory", Path("base"),
         [&] { ASSERT_EQ(std::remove(LockPath().c_str()), 0); }, true},
        {"a domain directory linked into the first tree", Path("other"),
         [&] {
             ASSERT_EQ(::mkdir(Path("other").c_str(), 0755), 0);
             ASSERT_EQ(
                 ::symlink(Path("base/example.com").c_str(), Path("other/example.com").c_str()), 0);
         },
         false},
    };
    SetWorlds({BulkMailbox("INBOX", 1, 3000)});
    WriteConfig("indexperiod=100000\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Path("base"));
        std::filesystem::remove_all(Path("other"));
        std::remove(LogPath().c_str());
        std::remove(SecondLogPath().c_str());
        WriteSecondConfig(c.secondBase);

        const size_t firstReads = server_.CountRequests("folderRead");
        const pid_t first = StartDaemon();
        HoldFirstInItsSecondBatch(firstReads);
        c.prepare();
        const size_t secondReads = second_.CountRequests("folderRead");
        const pid_t second = StartSecond();
        ASSERT_GT(second, 0);
        // Without the file's lock the second would be fetching by now.
        ASSERT_TRUE(Eventually([&] {
            return SecondLogCount(std::string(kInboxPrefix) + "Lock index file failed") == 1 ||
                   second_.CountRequests("folderRead") > secondReads;
        }));
        server_.ResumeAnswers();
        ASSERT_TRUE(
            Eventually([&] { return SecondLogCount("[Indexer] Done indexing") == 1; }, kRunBound));
        EXPECT_EQ(InboxErrors(SecondLogPath()),
                  std::vector<std::string>{"Lock index file failed: " +
                                           AccountIndexPath(c.secondBase, "alice", "INBOX") +
                                           "-lock: another kestrel holds it"});
        EXPECT_EQ(second_.CountRequests("folderRead"), secondReads);

        if (c.sameLockFile) {
            // The first finds at its next commit that its lock file is gone: the batch is
            // rolled back and the run ends, what was committed before staying.
            ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] XIMSS session closed") == 1; },
                                   kRunBound));
            EXPECT_EQ(InboxErrors(LogPath()),
                      std::vector<std::string>{
                          "End transaction index error: Lock base directory lost: " + LockPath()});
            EXPECT_EQ(LogCount("[Indexer] Done indexing", 0), 0);
            const IndexFile file = ReadIndexFile(IndexPath("INBOX"));
            EXPECT_EQ(file.integrity, "ok");
            EXPECT_EQ(file.uids, Uids(1, 1000));
        } else {
            ASSERT_TRUE(
                Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }, kRunBound));
            EXPECT_EQ(InboxErrors(LogPath()), std::vector<std::string>{});
            EXPECT_EQ(ReadIndexFile(IndexPath("INBOX")), (IndexFile{Uids(1, 3000), 3001, 3000}));
        }

        if (c.sameLockFile) {
            // The first finds its lock file replaced and the new one held: no run of its own.
            ASSERT_EQ(::kill(first, SIGUSR2), 0);
            EXPECT_TRUE(Eventually([&] {
                return LogCount("[DAEMON] Lock base directory failed: another kestrel holds it",
                                1) == 1;
            }));
            EXPECT_EQ(LogCount("[Indexer] Start indexing"), 1);
        }
        ASSERT_EQ(::kill(second, SIGTERM), 0);
        ExpectStatus(second, 0);
        if (c.sameLockFile) {
            // Once the second has stopped, the first takes the new lock file and runs again.
            ASSERT_EQ(::kill(first, SIGUSR2), 0);
            EXPECT_TRUE(
                Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }, kRunBound));
            EXPECT_EQ(ReadFile(LockPath()).rfind(std::to_string(first) + " ", 0), 0u)
                << ReadFile(LockPath());
        }
        Stop(first);
        EXPECT_EQ(ReadIndexFile(IndexPath("INBOX")), (IndexFile{Uids(1, 3000), 3001, 3000}));
    }
}

// A reload that moves a daemon onto the tree another daemon is writing: no run happens while
// the other holds its lock; once it has stopped, the moved daemon takes that lock, and the
// lock and the record of the tree it left are let go.
TEST_F(KestrelLockTest, AReloadOntoAnotherDaemonsTreeWaitsForItsLock) {
    SetWorlds({BulkMailbox("INBOX", 1, 3000)});
    WriteConfig("indexperiod=100000\n");
    WriteSecondConfig(Path("other"));
    const pid_t first = StartDaemon();
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }, kRunBound));

    const pid_t second = StartSecond();
    ASSERT_TRUE(second_.WaitForRequests("folderRead", 1200, kRunBound));
    second_.PauseAnswers();
    std::ofstream(ConfigPath(), std::ios::app) << "basedir=" << Path("other") << "\n";
    ASSERT_EQ(::kill(first, SIGUSR1), 0);
    ASSERT_EQ(::kill(first, SIGUSR2), 0);
    EXPECT_TRUE(Eventually([&] {
        return LogCount("[DAEMON] Lock base directory failed: another kestrel holds it", 1) == 1;
    }));
    EXPECT_EQ(LogCount("[Indexer] Start indexing"), 1);

    second_.ResumeAnswers();
    ASSERT_TRUE(
        Eventually([&] { return SecondLogCount("[Indexer] Done indexing") == 1; }, kRunBound));
    ASSERT_EQ(::kill(second, SIGTERM), 0);
    ExpectStatus(second, 0);
    const std::string otherInbox = AccountIndexPath(Path("other"), "alice", "INBOX");
    EXPECT_EQ(ReadIndexFile(otherInbox), (IndexFile{Uids(1, 3000), 3001, 3000}));

    ASSERT_EQ(::kill(first, SIGUSR2), 0);
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 2; }));
    EXPECT_EQ(ReadFile(Path("other/kestrel.lock")).rfind(std::to_string(first) + " ", 0), 0u);
    EXPECT_EQ(ReadFile(LockPath()), "");
    Utils::FileLock left = Utils::FileLock::Take(LockPath(), Utils::FileLock::Options());
    EXPECT_TRUE(left.IsLocked()) << left.Cause();
    left.Release();
    Stop(first);
    EXPECT_EQ(ReadFile(Path("other/kestrel.lock")), "");
    EXPECT_EQ(ReadIndexFile(otherInbox), (IndexFile{Uids(1, 3000), 3001, 3000}));
}

// A lock file that is no plain file is refused before anything is touched, with the cause;
// what a link points at is never opened, let alone written. (One that is a second name of a
// file is made a file of its own: see the copy of the tree.)
TEST_F(KestrelLockTest, ALockFileThatIsNoPlainFileOfItsOwnIsRefused) {
    WriteConfig("indexperiod=100000\n");
    const std::string precious = Path("precious");
    const std::string nowhere = Path("nowhere");
    struct Case {
        const char* what;
        std::function<int()> plant;
        const char* cause;
    } cases[] = {
        {"a link to a file", [&] { return ::symlink(precious.c_str(), LockPath().c_str()); },
         "not a regular file"},
        {"a link to nothing", [&] { return ::symlink(nowhere.c_str(), LockPath().c_str()); },
         "not a regular file"},
        {"a directory", [&] { return ::mkdir(LockPath().c_str(), 0755); }, "not a regular file"},
        {"a pipe", [&] { return ::mkfifo(LockPath().c_str(), 0644); }, "not a regular file"},
    };
    ASSERT_EQ(::mkdir(Path("base").c_str(), 0755), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(LockPath());
        std::ofstream(precious, std::ios::trunc) << "precious text";
        ASSERT_EQ(c.plant(), 0) << std::strerror(errno);
        const OspreyRun run = Start();
        EXPECT_EQ(run.output, std::string("Error: Lock base directory failed: ") + c.cause + "\n");
        EXPECT_EQ(run.status, 255);
        EXPECT_FALSE(PathExists(PidPath()));
        EXPECT_EQ(ReadFile(precious), "precious text");
        EXPECT_FALSE(PathExists(nowhere));
    }

    // Planted while a daemon runs: its next run does not happen, and its stop writes nothing
    // through the link.
    std::filesystem::remove_all(LockPath());
    std::remove(LogPath().c_str());
    const pid_t pid = StartDaemon();
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }));
    ASSERT_EQ(std::remove(LockPath().c_str()), 0);
    ASSERT_EQ(::symlink(precious.c_str(), LockPath().c_str()), 0);
    ASSERT_EQ(::kill(pid, SIGUSR2), 0);
    EXPECT_TRUE(Eventually([&] {
        return LogCount("[DAEMON] Lock base directory failed: not a regular file", 1) == 1;
    }));
    EXPECT_EQ(LogCount("[Indexer] Start indexing"), 1);
    Stop(pid);
    EXPECT_EQ(ReadFile(precious), "precious text");
}

// A base directory the daemon may not write: the start is refused with the system's reason.
// Root writes whatever the mode says, so as root the daemon runs as nobody.
TEST_F(KestrelLockTest, ABaseDirectoryTheDaemonMayNotWriteIsRefusedWithTheReason) {
    WriteConfig("indexperiod=100000\n");
    ASSERT_EQ(::mkdir(Path("base").c_str(), 0755), 0);
    if (::geteuid() == 0) {
        const ProgramUser nobody{65534, 65534};
        if (!OthersMayReach(dir_.Path()) || !OthersMayReach(kKestrel)) {
            GTEST_SKIP() << "the scratch directory or kestrel is out of another user's reach";
        }
        ASSERT_TRUE(ChangeOwner(dir_.Path(), nobody));
        ASSERT_EQ(::chown(Path("base").c_str(), 0, 0), 0);
        runAs_ = nobody;
    } else {
        ASSERT_EQ(::chmod(Path("base").c_str(), 0555), 0);
    }
    const OspreyRun run = Start();
    EXPECT_EQ(run.output, "Error: Lock base directory failed: Permission denied\n");
    EXPECT_EQ(run.status, 255);
    EXPECT_FALSE(PathExists(LockPath()));
    ::chmod(Path("base").c_str(), 0755);
}

// A file written by two daemons at once holds some UIDs twice. The next run in which the
// mailbox changes removes their rows and fetches those messages again, once.
TEST_F(KestrelLockTest, UidsStoredTwiceAreIndexedAgainOnce) {
    const std::string path = IndexPath("INBOX");
    std::vector<unsigned> stored = Uids(1, 500);
    const std::vector<unsigned> twice = Uids(100, 299);
    stored.insert(stored.end(), twice.begin(), twice.end());
    Seed(path, stored, 501);
    ASSERT_EQ(ReadIndexFile(path).uids.size(), 700u);
    SetMailboxes({BulkMailbox("INBOX", 1, 600)});
    WriteConfig("indexperiod=100000\n");

    RunOnce();
    EXPECT_EQ(InboxErrors(LogPath()),
              std::vector<std::string>{
                  "Duplicated UIDs in index file, indexing them again: " + path + ": 200"});
    EXPECT_EQ(ReadIndexFile(path), (IndexFile{Uids(1, 600), 601, 600}));
    std::vector<unsigned> fetched;
    for (const FakeRequest& request : server_.Requests()) {
        if (request.name == "folderRead") fetched.push_back(std::stoul(request.Attribute("UID")));
    }
    std::sort(fetched.begin(), fetched.end());
    std::vector<unsigned> expected = twice;
    const std::vector<unsigned> added = Uids(501, 600);
    expected.insert(expected.end(), added.begin(), added.end());
    EXPECT_EQ(fetched, expected);
}

// After an unclean end, a file whose check could not be made in the first run (another writer
// held it, or SQLite's lock did not come free in time) stays to be checked: the record keeps
// the dead daemon's time, and a later run checks the file and rebuilds it.
TEST_F(KestrelLockTest, ACheckThatCouldNotBeMadeIsMadeByALaterRun) {
    const std::string path = IndexPath("INBOX");
    std::string whole;
    ASSERT_NO_FATAL_FAILURE(SeedWholeInbox(&whole));
    const std::time_t modified = std::time(nullptr) - 3600;
    const std::string deadSince = std::to_string(modified - 5);

    struct Case {
        const char* what;
        std::function<std::function<void()>()> hold;  // holds the file; gives the release
        std::string line;
    } cases[] = {
        {"another writer's lock",
         [&] {
             auto lock = std::make_shared<Utils::FileLock>(Utils::FileLock::Take(
                 Entity::IndexLockFilePath(path), Utils::FileLock::Options()));
             EXPECT_TRUE(lock->IsLocked()) << lock->Cause();
             return std::function<void()>([lock] { lock->Release(); });
         },
         "Lock index file failed: " + path + "-lock: another kestrel holds it"},
        {"SQLite's lock",
         [&] {
             sqlite3* db = nullptr;
             EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
             EXPECT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
             return std::function<void()>([db] { sqlite3_close(db); });
         },
         "Init index error: database is locked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove((path + "-journal").c_str());
        ASSERT_TRUE(CopyFile(whole, path));
        DamageInside(path);
        const timeval times[2] = {{modified, 0}, {modified, 0}};
        ASSERT_EQ(::utimes(path.c_str(), times), 0);
        std::ofstream(LockPath(), std::ios::trunc) << "4321 " << deadSince;
        std::remove(LogPath().c_str());

        std::function<void()> release = c.hold();
        const std::time_t start = std::time(nullptr);
        const pid_t pid = StartDaemon();
        ASSERT_TRUE(
            Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }, kRunBound));
        release();
        EXPECT_EQ(InboxErrors(LogPath()), std::vector<std::string>{c.line});
        EXPECT_EQ(ReadFile(LockPath()), std::to_string(pid) + " " + deadSince);

        ASSERT_EQ(::kill(pid, SIGUSR2), 0);
        ASSERT_TRUE(
            Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 2; }, kRunBound));
        const std::vector<std::string> errors = InboxErrors(LogPath());
        ASSERT_EQ(errors.size(), 2u) << ReadFile(LogPath());
        EXPECT_EQ(errors[1].rfind("Damaged index file, rebuilding: " + path + ": ", 0), 0u)
            << errors[1];
        EXPECT_EQ(ReadIndexFile(path), (IndexFile{Uids(1, 300), 301, 300}));
        // The check is done: once the run is over, the record holds this daemon's own start.
        EXPECT_TRUE(Eventually([&] {
            const std::string record = ReadFile(LockPath());
            const std::time_t since = std::atoll(record.c_str() + record.find(' ') + 1);
            return record.rfind(std::to_string(pid) + " ", 0) == 0 && since >= start;
        })) << ReadFile(LockPath());
        Stop(pid);
    }
}

// A run record that cannot be written (the base directory's file system is full) is logged,
// and what the lock file then holds makes the next start check every file, here one damaged
// long before.
TEST_F(KestrelLockTest, ARunRecordThatCouldNotBeWrittenHasTheNextStartCheckEveryFile) {
#ifndef __linux__
    GTEST_SKIP() << "mounts a small file system, which this test does on Linux only";
#else
    const std::string base = Path("base");
    ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
    if (::mount("tmpfs", base.c_str(), "tmpfs", 0, "size=8m") != 0) {
        GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(errno);
    }
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{base};

    const std::string path = IndexPath("INBOX");
    SetMailboxes({BulkMailbox("INBOX", 1, 300)});
    WriteConfig("indexperiod=100000\n");
    Seed(path, Uids(1, 300), 301);
    DamageInside(path);
    const std::time_t modified = std::time(nullptr) - 86400;
    const timeval times[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
    std::ofstream(LockPath(), std::ios::trunc).flush();  // as a normal stop leaves it
    {
        std::ofstream filler(Path("base/filler"), std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }

    const pid_t full = StartDaemon();
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }));
    EXPECT_EQ(
        LogCount("[DAEMON] Write run record failed: " + LockPath() + ": No space left on device",
                 1),
        1)
        << ReadFile(LogPath());
    ASSERT_EQ(::kill(full, SIGKILL), 0);
    Reap(full);

    ASSERT_EQ(std::remove(Path("base/filler").c_str()), 0);
    std::remove(LogPath().c_str());
    const pid_t pid = StartDaemon();
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }));
    const std::vector<std::string> errors = InboxErrors(LogPath());
    ASSERT_EQ(errors.size(), 1u) << ReadFile(LogPath());
    EXPECT_EQ(errors[0].rfind("Damaged index file, rebuilding: " + path + ": ", 0), 0u)
        << errors[0];
    EXPECT_EQ(ReadIndexFile(path), (IndexFile{Uids(1, 300), 301, 300}));
    Stop(pid);
#endif
}

// The index directory belongs to the mail server's user, who could plant a link where the
// daemon writes: an index file that is a symbolic link is never opened (the mailbox fails
// with one line), and one that has a second name is taken aside and rebuilt, with one line.
// The file the link names stays as it was, or is never made.
TEST_F(KestrelLockTest, AnIndexFilePlantedAsALinkIsNeverWrittenThrough) {
    const std::string path = IndexPath("INBOX");
    const std::string elsewhere = Path("elsewhere.db");
    const std::string nowhere = Path("nowhere");
    const std::string pristine = Path("pristine.db");
    Seed(pristine, Uids(1, 250), 251);
    const std::string seeded = ReadFile(pristine);
    SetMailboxes({BulkMailbox("INBOX", 1, 300)});
    WriteConfig("indexperiod=100000\n");
    struct Case {
        const char* what;
        std::function<int()> plant;
        std::string line;  // the beginning of the one INBOX line at level 1
    } cases[] = {
        {"the index file, a link to another index",
         [&] { return ::symlink(elsewhere.c_str(), path.c_str()); },
         "Init index error: unable to open database file"},
        {"the index file, a second name of another index",
         [&] { return ::link(elsewhere.c_str(), path.c_str()); },
         "Index file has other links, rebuilding: " + path},
        {"the index file, a link to nothing",
         [&] { return ::symlink(nowhere.c_str(), path.c_str()); },
         "Init index error: unable to open database file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Path("base"));
        std::remove(nowhere.c_str());
        ASSERT_TRUE(CopyFile(pristine, elsewhere));
        std::error_code error;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
        ASSERT_FALSE(error) << error.message();
        ASSERT_EQ(c.plant(), 0) << std::strerror(errno);

        RunOnce();
        std::vector<std::string> lines;
        for (const LogLine& line : ReadLogFile(LogPath())) {
            if (line.level == 1 && line.text.find("/INBOX)") != std::string::npos) {
                lines.push_back(line.text);
            }
        }
        EXPECT_EQ(lines.size(), 1u) << ReadFile(LogPath());
        if (!lines.empty()) {
            EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
        }
        EXPECT_EQ(ReadFile(elsewhere), seeded);
        EXPECT_FALSE(PathExists(nowhere));
        if (lines.size() == 1 && lines[0].find("rebuilding") != std::string::npos) {
            EXPECT_EQ(ReadIndexFile(path), (IndexFile{Uids(1, 300), 301, 300}));
        }
    }
}

}  // namespace
}  // namespace Kestrel::Testing
