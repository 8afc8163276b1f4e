// The index tree is the daemon's alone: what the mail server's user plants below the base
// directory (a pipe or a second name where a journal belongs, a link of its own in place of a
// directory) neither hangs nor redirects kestrel and osprey, a run stays in the tree whose
// lock it holds, a deleted lock file lets no second writer in, and a hard-linked copy of the
// tree heals. The built programs do the real thing; the files are then read as SQLite reads
// them, and what lies outside the tree is compared byte for byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "daemon/kestrel_lock_fixture.h"
#include "support/build_cost.h"

namespace Kestrel::Testing {
namespace {

constexpr char kWebSession[] = "web-session-of-alice";
// The mail server's user: neither root nor the daemon's.
constexpr uid_t kMailUser = 65534;
// The web server's, which runs osprey: neither root, nor the mail server's, nor the daemon's.
constexpr ProgramUser kWebUser{33, 33};
// A directory that others may pass but not list.
constexpr mode_t kPassOnly = 0711;

struct FileFacts {
    uid_t uid;
    mode_t mode;
    nlink_t links;
    std::string text;
};

// A pipe's text is not read: reading would wait for a writer.
FileFacts FactsOf(const std::string& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return {info.st_uid, info.st_mode, info.st_nlink,
            S_ISREG(info.st_mode) ? ReadFile(path) : std::string()};
}

bool operator==(const FileFacts& a, const FileFacts& b) {
    return a.uid == b.uid && a.mode == b.mode && a.links == b.links && a.text == b.text;
}

std::ostream& operator<<(std::ostream& out, const FileFacts& facts) {
    return out << "{uid " << facts.uid << ", mode " << std::oct << facts.mode << std::dec
               << ", links " << facts.links << ", " << facts.text.size() << " bytes}";
}

// Every entry below dir (links not followed) with its facts.
std::map<std::string, FileFacts> Snapshot(const std::string& dir) {
    std::map<std::string, FileFacts> files;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        files[it->path().string()] = FactsOf(it->path().string());
    }
    return files;
}

class KestrelTreeTest : public KestrelLockTest {
protected:
    void SetUp() override {
        KestrelLockTest::SetUp();
        std::ofstream(OspreyConfigPath())
            << "server=" << searchServer_.Address()
            << "\nusername=indexer\npassword=secret\nbasedir=" << Path("base")
            << "\nindexlog=" << OspreyLogPath() << "\nloglevel=4\n";
    }

    // alice's mailboxes for both daemons' servers and osprey's.
    void SetEveryWorld(std::vector<FakeMailbox> mailboxes) {
        SetWorlds(mailboxes);
        FakeWorld world = AliceWorld(std::move(mailboxes));
        world.webSessions[kWebSession] = {"alice", "example.com"};
        searchServer_.SetWorld(world);
    }

    std::string OspreyConfigPath() const { return Path("osprey.cfg"); }
    std::string OspreyLogPath() const { return Path("osprey.log"); }

    // alice's mailboxes for the daemon's server and osprey's, her domain located at location.
    void SetEveryWorldAt(const std::string& location, std::vector<FakeMailbox> mailboxes) {
        FakeWorld world = AliceWorld(std::move(mailboxes));
        world.domains[0].location = location;
        server_.SetWorld(world);
        world.webSessions[kWebSession] = {"alice", "example.com"};
        searchServer_.SetWorld(world);
    }

    // osprey's answer to a search of alice's INBOX for word, run as the web server's user when
    // asWebUser.
    OspreyRun SearchInbox(const std::string& word, bool asWebUser = false) const {
        const std::map<std::string, std::string> request = {
            {"HTTP_H_OSPREY_CONFIG", OspreyConfigPath()},
            {"REQUEST_METHOD", "GET"},
            {"QUERY_STRING", "filter=" + word + "&sessionId=" + kWebSession + "&mailbox=INBOX"}};
        return asWebUser ? RunProgramAs(kWebUser, {KESTREL_BINARY_DIR "/osprey"}, request)
                         : RunOsprey(request);
    }

    // Lets the web server's user search the trees below dirs (below the scratch directory) as a
    // web server's search would: through the scratch directory to osprey's configuration, to
    // its log, which is that user's, and to directories it may list and files it may read, all
    // root's. False where that user cannot reach the scratch directory or osprey.
    bool LetTheWebUserSearch(const std::vector<std::string>& dirs) {
        if (!OthersMayReach(dir_.Path()) || !OthersMayReach(KESTREL_BINARY_DIR "/osprey")) {
            return false;
        }
        std::ofstream(OspreyLogPath(), std::ios::app).close();
        bool set = ::chmod(dir_.Path().c_str(), 0755) == 0 &&
                   ::chown(OspreyLogPath().c_str(), kWebUser.uid, kWebUser.gid) == 0;
        for (const std::string& dir : dirs) {
            set = ::chmod(Path(dir).c_str(), 0755) == 0 && set;
            std::error_code error;
            for (auto it = std::filesystem::recursive_directory_iterator(Path(dir), error);
                 !error && it != std::filesystem::recursive_directory_iterator();
                 it.increment(error)) {
                const auto kind = it->symlink_status().type();
                if (kind == std::filesystem::file_type::directory) {
                    set = ::chmod(it->path().c_str(), 0755) == 0 && set;
                } else if (kind == std::filesystem::file_type::regular) {
                    set = ::chmod(it->path().c_str(), 0644) == 0 && set;
                }
            }
            set = set && !error;
        }
        return set;
    }

    // The texts of osprey's lines, its log then emptied.
    std::vector<std::string> TakeOspreyLog() const {
        std::vector<std::string> texts;
        for (const LogLine& line : ReadLogFile(OspreyLogPath())) texts.push_back(line.text);
        std::ofstream(OspreyLogPath(), std::ios::trunc).close();
        return texts;
    }

    // Of these lines, those of a mailbox's search that failed.
    static std::vector<std::string> SearchErrors(const std::vector<std::string>& texts) {
        std::vector<std::string> errors;
        for (const std::string& text : texts) {
            if (text.rfind("[Entity][Mailbox] ", 0) == 0 &&
                text.find(" index error: ") != std::string::npos) {
                errors.push_back(text);
            }
        }
        return errors;
    }

    // The UIDs of an answer in the order listed.
    static std::vector<unsigned> Listed(const OspreyRun& run) {
        std::vector<unsigned> uids;
        const std::string body = run.Body();
        const std::string key = "\"uid\":";
        for (size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + 1)) {
            uids.push_back(static_cast<unsigned>(std::stoul(body.substr(at + key.size()))));
        }
        return uids;
    }

    FakeXimssServer searchServer_;
};

// A pipe at the journal's name: SQLite's look for a journal to roll back would open it and
// wait for ever. osprey refuses the file at once and answers; kestrel removes the name, only
// the name, and indexes the mailbox in the same run, and stops at once when told.
TEST_F(KestrelTreeTest, APipeAtTheJournalsNameHoldsNeitherProgram) {
    const std::string path = IndexPath("INBOX");
    const std::string journal = path + "-journal";
    SetEveryWorld({BulkMailbox("INBOX", 1, 310)});
    WriteConfig("indexperiod=100000\n");
    Seed(path, Uids(1, 300), 301);
    ASSERT_EQ(::mkfifo(journal.c_str(), 0644), 0);

    const auto start = std::chrono::steady_clock::now();
    const OspreyRun search = SearchInbox("message");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 2 * kSlowdown);
    EXPECT_EQ(search.status, 0);
    EXPECT_EQ(search.Body(), "[]");
    bool refused = false;
    for (const LogLine& line : ReadLogFile(OspreyLogPath())) {
        refused |= line.level == 1 && line.text.find("Init index error: ") != std::string::npos;
    }
    EXPECT_TRUE(refused) << ReadFile(OspreyLogPath());

    const pid_t pid = StartDaemon();
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }, kRunBound));
    ExpectStopsAtOnce(pid);
    EXPECT_EQ(InboxErrors(LogPath()),
              std::vector<std::string>{"Removed a journal that is not a regular file: " + journal});
    // SQLite here would wait on the pipe.
    ASSERT_FALSE(PathExists(journal));
    EXPECT_EQ(ReadIndexFile(path), (IndexFile{Uids(1, 310), 311, 310}));
    EXPECT_EQ(Listed(SearchInbox("u305w0")), std::vector<unsigned>{305});
}

// What the mail server's user plants where a write-ahead log or its shared-memory index belongs
// (a pipe, a directory, a link, a second name of another file): SQLite opens both whenever a
// log is there, so osprey refuses the file at once, and kestrel removes the name, only the
// name, and indexes the mailbox in the same run, which osprey then searches.
TEST_F(KestrelTreeTest, WhatIsPlantedAtALogsNamesIsRemovedAndTheMailboxIndexed) {
    const std::string path = IndexPath("INBOX");
    const std::string precious = Path("precious");
    SetEveryWorld({BulkMailbox("INBOX", 1, 310)});
    WriteConfig("indexperiod=100000\n");
    const std::string notRegular = "Removed a write-ahead log that is not a regular file: ";
    const std::string shared = "Removed a write-ahead log that other names share: ";
    const std::string indexNotRegular =
        "Removed a write-ahead log index that is not a regular file: ";
    const std::string indexShared = "Removed a write-ahead log index that other names share: ";
    struct Case {
        const char* what;
        std::string planted;
        std::function<int()> plant;
        std::string line;
    } cases[] = {
        {"a pipe at the log", path + "-wal",
         [&] { return ::mkfifo((path + "-wal").c_str(), 0644); }, notRegular},
        {"a directory at the log", path + "-wal",
         [&] { return ::mkdir((path + "-wal").c_str(), 0755); }, notRegular},
        {"a link at the log", path + "-wal",
         [&] { return ::symlink(precious.c_str(), (path + "-wal").c_str()); }, notRegular},
        {"a second name at the log", path + "-wal",
         [&] { return ::link(precious.c_str(), (path + "-wal").c_str()); }, shared},
        {"a pipe at the shared memory", path + "-shm",
         [&] { return ::mkfifo((path + "-shm").c_str(), 0644); }, indexNotRegular},
        {"a second name at the shared memory", path + "-shm",
         [&] { return ::link(precious.c_str(), (path + "-shm").c_str()); }, indexShared},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Path("base"));
        std::ofstream(precious, std::ios::trunc) << "precious text";
        Seed(path, Uids(1, 300), 301);
        ASSERT_EQ(c.plant(), 0) << std::strerror(errno);
        const bool atLog = c.planted == path + "-wal";
        if (atLog) {
            std::remove(OspreyLogPath().c_str());
            const auto start = std::chrono::steady_clock::now();
            const OspreyRun search = SearchInbox("message");
            const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
            EXPECT_LT(seconds.count(), 2 * kSlowdown);
            EXPECT_EQ(search.Body(), "[]");
            EXPECT_NE(ReadFile(OspreyLogPath()).find("Init index error: "), std::string::npos)
                << ReadFile(OspreyLogPath());
        }

        RunOnce();
        EXPECT_EQ(InboxErrors(LogPath()), std::vector<std::string>{c.line + c.planted});
        EXPECT_FALSE(PathExists(c.planted));
        EXPECT_EQ(ReadFile(precious), "precious text");
        EXPECT_EQ(ReadIndexFile(path), (IndexFile{Uids(1, 310), 311, 310}));
        EXPECT_EQ(Listed(SearchInbox("u305w0")), std::vector<unsigned>{305});
    }
}

// A write-ahead log or its index that the daemon may not write (root's, the daemon running as a
// service user) would fail every opening that folds it, for good, and one of another user's that
// it may write is one that user may change while it is folded: either goes like one planted
// there, with its line, and the mailbox is indexed in the same run. The file without the log is as
// whole as when the log was begun. Root writes whatever the mode says, so as root the daemon
// runs as nobody; as anyone else the log is kept from it by no mode at all.
TEST_F(KestrelTreeTest, ALogTheDaemonMayNotWriteIsRemovedAndTheMailboxIndexed) {
    const std::string path = IndexPath("INBOX");
    const bool root = ::geteuid() == 0;
    const ProgramUser nobody{kMailUser, kMailUser};
    if (root && (!OthersMayReach(dir_.Path()) || !OthersMayReach(kKestrel))) {
        GTEST_SKIP() << "the scratch directory or kestrel is out of another user's reach";
    }
    const struct {
        const char* what;
        std::string kept;  // the name kept of the two the log is left with
        std::string gone;
        mode_t mode;
        std::string line;
    } cases[] = {
        {"root's log of 0600", path + "-wal", path + "-shm", 0600,
         "Removed a write-ahead log that may not be written: "},
        {"root's log of 0644", path + "-wal", path + "-shm", 0644,
         "Removed a write-ahead log that may not be written: "},
        {"root's log index of 0600", path + "-shm", path + "-wal", 0600,
         "Removed a write-ahead log index that may not be written: "},
        // It could add to the log between the fold and the look.
        {"root's log that anyone may write", path + "-wal", path + "-shm", 0666,
         "Removed a write-ahead log that is another user's: "},
    };
    SetEveryWorld({BulkMailbox("INBOX", 1, 310)});
    WriteConfig("indexperiod=100000\n");
    if (root) runAs_ = nobody;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only root gives the daemon a file of another user's that it may write.
        if (!root && (c.mode & 0002) != 0) continue;
        std::filesystem::remove_all(Path("base"));
        Seed(path, Uids(1, 300), 301);
        ASSERT_EQ(LeaveInWriteAheadLog(path, "DELETE FROM mail WHERE uid = 1"), "");
        ASSERT_EQ(std::remove(c.gone.c_str()), 0);
        if (root) {
            ASSERT_TRUE(ChangeOwner(dir_.Path(), nobody));
            ASSERT_EQ(::chown(c.kept.c_str(), 0, 0), 0);
        }
        ASSERT_EQ(::chmod(c.kept.c_str(), root ? c.mode : 0), 0);

        RunOnce();
        EXPECT_EQ(InboxErrors(LogPath()), std::vector<std::string>{c.line + c.kept});
        EXPECT_FALSE(PathExists(c.kept));
        EXPECT_EQ(ReadIndexFile(path), (IndexFile{Uids(1, 310), 311, 310}));
    }
}

// A write-ahead log an administrator's tool left beside a file (killed before it closed the
// file) holds transactions the file lacks: the daemon keeps it and its opening folds it back,
// so that nothing it holds is lost or fetched again, and no log is left.
TEST_F(KestrelTreeTest, AWriteAheadLogLeftBesideAFileIsFoldedBack) {
    const std::string path = IndexPath("INBOX");
    const std::string whole = Path("whole.db");
    SetEveryWorld({BulkMailbox("INBOX", 1, 310)});
    WriteConfig("indexperiod=100000\n");
    Seed(whole, Uids(1, 310), 311);
    Seed(path, Uids(1, 250), 251);
    ASSERT_EQ(
        LeaveInWriteAheadLog(path, "ATTACH '" + whole +
                                       "' AS whole; INSERT INTO mail(uid, date, subject, f, "
                                       "t, cc, bcc, body) SELECT uid, date, subject, f, t, "
                                       "cc, bcc, body FROM whole.mail WHERE uid > 250; "
                                       "INSERT OR REPLACE INTO info SELECT * FROM whole.info"),
        "");
    ASSERT_TRUE(PathExists(path + "-wal"));

    const size_t requests = server_.Requests().size();
    RunOnce();
    EXPECT_EQ(InboxErrors(LogPath()), std::vector<std::string>{});
    size_t fetched = 0;
    const std::vector<FakeRequest> all = server_.Requests();
    for (size_t i = requests; i < all.size(); ++i) fetched += all[i].name == "folderRead";
    EXPECT_EQ(fetched, 0u);
    EXPECT_FALSE(PathExists(path + "-wal"));
    EXPECT_FALSE(PathExists(path + "-shm"));
    EXPECT_EQ(ReadIndexFile(path), (IndexFile{Uids(1, 310), 311, 310}));
    EXPECT_EQ(Listed(SearchInbox("u305w0")), std::vector<unsigned>{305});
}

// What the mail server's user plants where an index file's lock file belongs is replaced by a
// lock file of the daemon's own, only the name going: the mailbox is indexed in that run, and
// what a link names stays as it was.
TEST_F(KestrelTreeTest, WhatIsPlantedAtALockFilesNameIsReplaced) {
    const std::string path = IndexPath("INBOX");
    const std::string lock = path + "-lock";
    const std::string precious = Path("precious");
    SetEveryWorld({BulkMailbox("INBOX", 1, 10)});
    WriteConfig("indexperiod=100000\n");
    struct Case {
        const char* what;
        std::function<int()> plant;
    } cases[] = {
        {"a link to a file", [&] { return ::symlink(precious.c_str(), lock.c_str()); }},
        {"a link to nothing", [&] { return ::symlink(Path("nowhere").c_str(), lock.c_str()); }},
        {"a pipe", [&] { return ::mkfifo(lock.c_str(), 0644); }},
        {"an empty directory", [&] { return ::mkdir(lock.c_str(), 0755); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Path("base"));
        std::ofstream(precious, std::ios::trunc) << "precious text";
        std::error_code error;
        std::filesystem::create_directories(AccountIndexDir(Path("base"), "alice"), error);
        ASSERT_FALSE(error) << error.message();
        ASSERT_EQ(c.plant(), 0) << std::strerror(errno);

        RunOnce();
        EXPECT_EQ(InboxErrors(LogPath()),
                  std::vector<std::string>{"Lock file replaced: " + lock + ": not a regular file"});
        EXPECT_EQ(ReadIndexFile(path), (IndexFile{Uids(1, 10), 11, 10}));
        EXPECT_EQ(ReadFile(precious), "precious text");
        EXPECT_FALSE(PathExists(Path("nowhere")));
        const FileFacts facts = FactsOf(lock);
        EXPECT_TRUE(S_ISREG(facts.mode));
        EXPECT_EQ(facts.links, 1u);
    }
}

// A second name of root's own file at the journal's name, the index file the mail server
// user's: a daemon run as root neither reads it back into the index nor hands it to that
// user (SQLite gives a journal its index file's owner and mode). The file is rebuilt.
TEST_F(KestrelTreeTest, ASecondNameAtTheJournalsNameIsNeverTakenForTheJournal) {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon must run as root to change owners";
    const std::string path = IndexPath("INBOX");
    const std::string secret = Path("secret");
    SetEveryWorld({BulkMailbox("INBOX", 1, 300)});
    WriteConfig("indexperiod=100000\n");
    Seed(path, Uids(1, 250), 251);
    ASSERT_EQ(::chown(path.c_str(), kMailUser, kMailUser), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    for (const std::string& text : {std::string(4096, 's'), std::string()}) {
        SCOPED_TRACE(text.empty() ? "an empty file" : "a file of 4 KB");
        std::remove((path + "-journal").c_str());
        std::ofstream(secret, std::ios::trunc) << text;
        ASSERT_EQ(::chown(secret.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
        ASSERT_EQ(::link(secret.c_str(), (path + "-journal").c_str()), 0);
        const FileFacts before = FactsOf(secret);
        std::remove(LogPath().c_str());

        RunOnce();
        FileFacts after = FactsOf(secret);
        EXPECT_EQ(after.uid, 0u);
        EXPECT_EQ(after.mode, before.mode);
        EXPECT_EQ(after.text, text);
        EXPECT_EQ(after.links, 1u) << "the journal's name still leads to it";
        EXPECT_EQ(
            InboxErrors(LogPath()),
            std::vector<std::string>{"Journal has other links, rebuilding: " + path + "-journal"});
        EXPECT_EQ(ReadIndexFile(path), (IndexFile{Uids(1, 300), 301, 300}));
    }
}

// The mail server's user puts a link of its own in place of an account's index directory,
// pointing at a directory of files named like index files: the account is skipped with one
// line, and nothing there is removed or made. osprey does not search through it either.
TEST_F(KestrelTreeTest, AnIndexDirectoryLinkedByAnotherUserIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "a link of another user takes root to make";
    const std::string indexDir = AccountIndexDir(Path("base"), "alice");
    const std::string victim = Path("victim");
    SetEveryWorld({BulkMailbox("INBOX", 1, 5)});
    WriteConfig("indexperiod=100000\n");
    ASSERT_EQ(::mkdir(victim.c_str(), 0755), 0);
    for (const char* name :
         {"data-7.db", "data-7.db-journal", "data-7.db-lock", "report-2024.db"}) {
        std::ofstream(victim + "/" + name) << "kept " << name;
    }
    const std::map<std::string, FileFacts> before = Snapshot(victim);
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(indexDir).parent_path(), error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_EQ(::symlink(victim.c_str(), indexDir.c_str()), 0);
    ASSERT_EQ(::lchown(indexDir.c_str(), kMailUser, kMailUser), 0);

    RunOnce();
    EXPECT_EQ(Snapshot(victim), before);
    std::vector<std::string> lines;
    for (const std::string& line : LogTexts(1)) {
        if (line.find("(alice@example.com)") != std::string::npos) lines.push_back(line);
    }
    EXPECT_EQ(lines, std::vector<std::string>{"[Entity][User] (alice@example.com) Could not open "
                                              "index directory: " +
                                              indexDir + ": symbolic link of another user"});

    const OspreyRun search = SearchInbox("message");
    EXPECT_EQ(search.status, 0);
    EXPECT_EQ(search.Body(), "[]");
    EXPECT_EQ(Snapshot(victim), before);
}

// An account whose location makes its index files' paths longer than SQLite opens a file by
// (504 bytes here): the daemon says so and goes on with bob's, which is indexed; osprey, asked
// for such a mailbox, says the same. (Without the mend both said "unable to open database
// file", at every run, which does not say why.)
TEST_F(KestrelTreeTest, AnIndexFilePastSQLitesPathLimitIsToldAsSuch) {
    const std::string location = std::string(250, 'l') + "/" + std::string(250, 'm');
    FakeWorld world = AliceWorld({BulkMailbox("INBOX", 1, 3)});
    world.domains[0].accounts[0].location = location;
    world.domains[0].accounts.push_back(
        FakeAccount{"bob", "bob.macnt", {BulkMailbox("INBOX", 10, 11)}, {}});
    server_.SetWorld(world);
    world.webSessions[kWebSession] = {"alice", "example.com"};
    searchServer_.SetWorld(world);
    WriteConfig("indexperiod=100000\n");
    RunOnce();
    const std::string path =
        Path("base/example.com/") + location + "/account.web/private/index/INBOX-1.db";
    ASSERT_GT(path.size(), BTree::SQLiteFTS::MostPathBytes());
    const std::string told = "Init index error: " + path + ": path of " +
                             std::to_string(path.size()) + " bytes, past SQLite's limit of 504";
    EXPECT_EQ(LogCount("[Entity][Mailbox] (~alice@example.com/INBOX) " + told, 1), 1);
    EXPECT_EQ(ReadIndexFile(AccountIndexPath(Path("base"), "bob", "INBOX")).uids,
              (std::vector<uint32_t>{10, 11}));

    const OspreyRun search = SearchInbox("message");
    EXPECT_EQ(search.status, 0);
    EXPECT_EQ(search.Body(), "[]");
    EXPECT_NE(
        ReadFile(OspreyLogPath()).find("[Entity][Mailbox] (~alice@example.com/INBOX) " + told),
        std::string::npos);
}

// A reload during a run that names another tree takes effect at the next run: the rest of
// the run (the second domain here, which starts after the reload) stays in the tree whose lock
// it holds.
TEST_F(KestrelTreeTest, AReloadDuringARunMovesNothingOfThatRun) {
    FakeWorld world = SmallWorld();
    world.domains[0].accounts[0].mailboxes = {BulkMailbox("INBOX", 1, 2000)};
    FakeDomain second{"second.example", "second.example", {}};
    second.accounts.push_back(FakeAccount{"bob", "bob.macnt", {BulkMailbox("INBOX", 1, 5)}, {}});
    world.domains.push_back(second);
    server_.SetWorld(world);
    WriteConfig("indexperiod=100000\n");
    ASSERT_EQ(::mkdir(Path("other").c_str(), 0755), 0);

    const pid_t pid = StartDaemon();
    ASSERT_TRUE(server_.WaitForRequests("folderRead", 1200, kRunBound));
    server_.PauseAnswers();
    std::ofstream(ConfigPath(), std::ios::app) << "basedir=" << Path("other") << "\n";
    ASSERT_EQ(::kill(pid, SIGUSR1), 0);
    ASSERT_TRUE(Eventually([&] { return LogCount("[DAEMON] Reload configuration") == 1; }));
    server_.ResumeAnswers();
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }, kRunBound));
    Stop(pid);

    EXPECT_EQ(Snapshot(Path("other")), (std::map<std::string, FileFacts>{}));
    EXPECT_EQ(ReadIndexFile(IndexPath("INBOX")), (IndexFile{Uids(1, 2000), 2001, 2000}));
    EXPECT_EQ(
        ReadIndexFile(Path("base/second.example/bob.macnt/account.web/private/index/INBOX-1.db")),
        (IndexFile{Uids(1, 5), 6, 5}));
}

// Both lock files deleted while the first daemon writes (an admin tidying "stale" locks), then
// a second daemon on the same tree: the first finds its locks gone at its next commit, rolls
// that batch back, ends the mailbox with one line and writes nothing more in that run. The
// file holds every UID once, and osprey lists each match once.
TEST_F(KestrelTreeTest, LockFilesDeletedDuringARunLetNoSecondWriterIn) {
    const std::string path = IndexPath("INBOX");
    SetEveryWorld({BulkMailbox("INBOX", 1, 3000)});
    WriteConfig("indexperiod=100000\n");
    WriteSecondConfig(Path("base"));

    const pid_t first = StartDaemon();
    HoldFirstInItsSecondBatch(0);
    ASSERT_EQ(std::remove(LockPath().c_str()), 0);
    ASSERT_EQ(std::remove((path + "-lock").c_str()), 0);
    const pid_t second = StartSecond();
    ASSERT_GT(second, 0);
    ASSERT_TRUE(second_.WaitForRequests("folderRead", 1, kRunBound));
    server_.ResumeAnswers();
    ASSERT_TRUE(
        Eventually([&] { return LogCount("[Indexer] XIMSS session closed") == 1; }, kRunBound));
    ASSERT_TRUE(
        Eventually([&] { return SecondLogCount("[Indexer] Done indexing") == 1; }, kRunBound));
    // Adds that met the first daemon's open batch failed; the second's next run fetches them.
    ASSERT_EQ(::kill(second, SIGUSR2), 0);
    ASSERT_TRUE(
        Eventually([&] { return SecondLogCount("[Indexer] Done indexing") == 2; }, kRunBound));

    EXPECT_EQ(ReadIndexFile(path), (IndexFile{Uids(1, 3000), 3001, 3000}));
    std::vector<unsigned> listed = Listed(SearchInbox("number"));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, Uids(1, 3000));
    EXPECT_EQ(InboxErrors(LogPath()),
              (std::vector<std::string>{"End transaction index error: Lock base directory lost: " +
                                        LockPath()}))
        << ReadFile(LogPath());
    EXPECT_EQ(LogCount("[Indexer] Lock base directory lost: " + LockPath() + ": the run ends", 1),
              1);

    // The first daemon's next run finds the second holding the new lock file.
    ASSERT_EQ(::kill(first, SIGUSR2), 0);
    EXPECT_TRUE(Eventually([&] {
        return LogCount("[DAEMON] Lock base directory failed: another kestrel holds it", 1) == 1;
    }));
    Stop(second);
    Stop(first);
    EXPECT_EQ(ReadIndexFile(path), (IndexFile{Uids(1, 3000), 3001, 3000}));
}

// A hard-linked copy of the tree (cp -al while the daemon was stopped) shares every file with
// it. The daemon makes its lock files files of their own and rebuilds each shared index file
// beside the copy, saying why; the copy is left exactly as it was.
TEST_F(KestrelTreeTest, AHardLinkedCopyOfTheTreeIsLeftAsItWasAndTheTreeIndexed) {
    SetEveryWorld({BulkMailbox("INBOX", 1, 300)});
    WriteConfig("indexperiod=100000\n");
    RunOnce();
    ASSERT_EQ(ReadIndexFile(IndexPath("INBOX")), (IndexFile{Uids(1, 300), 301, 300}));
    const std::string copy = Path("copy");
    ASSERT_EQ(std::system(("cp -al '" + Path("base") + "' '" + copy + "'").c_str()), 0);
    std::map<std::string, FileFacts> copied = Snapshot(copy);
    SetEveryWorld({BulkMailbox("INBOX", 1, 310)});

    RunOnce();
    const std::string path = IndexPath("INBOX");
    EXPECT_EQ(LogCount("[DAEMON] Lock file replaced: " + LockPath() + ": other links name it", 1),
              1)
        << ReadFile(LogPath());
    EXPECT_EQ(
        InboxErrors(LogPath()),
        (std::vector<std::string>{"Lock file replaced: " + path + "-lock: other links name it",
                                  "Index file has other links, rebuilding: " + path}));
    EXPECT_EQ(ReadIndexFile(path), (IndexFile{Uids(1, 310), 311, 310}));
    // The copy holds what it held, its files now the only names of theirs.
    for (auto& [name, facts] : copied) facts.links = S_ISDIR(facts.mode) ? facts.links : 1;
    EXPECT_EQ(Snapshot(copy), copied);
}

// A second name of a private file planted where a lock file belongs (on hosts where any user
// may hard-link another's file): the daemon replaces both lock files by files of its own,
// and no file it makes below the base directory holds the private one's text at any moment of
// a start and a run, as a reader that reads them over and over meanwhile finds. The private file
// keeps its owner, mode and text; the base lock's new file holds a record the daemon wrote.
TEST_F(KestrelTreeTest, ALockFilePlantedAsASecondNameOfAPrivateFileGivesNothingAway) {
    const std::string path = IndexPath("INBOX");
    const std::string lock = path + "-lock";
    const std::string secret = Path("secret");
    const std::string text = "the secret line\n";
    SetEveryWorld({BulkMailbox("INBOX", 1, 10)});
    WriteConfig("indexperiod=100000\n");
    std::error_code error;
    std::filesystem::create_directories(AccountIndexDir(Path("base"), "alice"), error);
    ASSERT_FALSE(error) << error.message();
    std::ofstream(secret) << text;
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(::link(secret.c_str(), LockPath().c_str()), 0);
    ASSERT_EQ(::link(secret.c_str(), lock.c_str()), 0);
    const FileFacts before = FactsOf(secret);
    struct stat secretFile;
    ASSERT_EQ(::stat(secret.c_str(), &secretFile), 0);

    // The planted names are the private file itself until they are replaced: any other file
    // that holds its text is one the daemon made. One reader walks the tree; one reads the base
    // lock file alone, whose record is due within milliseconds of the start.
    const auto holdsSecret = [&](const std::string& file) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat info;
        std::string read;
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            (info.st_dev != secretFile.st_dev || info.st_ino != secretFile.st_ino)) {
            char buffer[65536];
            for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) {
                read.append(buffer, static_cast<size_t>(count));
            }
        }
        ::close(fd);
        return read.find(text) != std::string::npos;
    };
    std::atomic<bool> done{false};
    std::set<std::string> found[2];  // each reader's own until it is joined
    std::thread walker([&] {
        while (!done) {
            std::error_code walking;
            for (auto it = std::filesystem::recursive_directory_iterator(Path("base"), walking);
                 !walking && it != std::filesystem::recursive_directory_iterator();
                 it.increment(walking)) {
                if (holdsSecret(it->path().string())) found[0].insert(it->path().string());
            }
        }
    });
    std::thread baseLockReader([&] {
        while (!done) {
            if (holdsSecret(LockPath())) found[1].insert(LockPath());
        }
    });
    RunOnce();
    done = true;
    walker.join();
    baseLockReader.join();

    std::set<std::string> holders = found[0];
    holders.insert(found[1].begin(), found[1].end());
    EXPECT_EQ(holders, std::set<std::string>{});
    const FileFacts after = FactsOf(secret);
    EXPECT_EQ(after.uid, before.uid);
    EXPECT_EQ(after.mode, before.mode);
    EXPECT_EQ(after.text, text);
    EXPECT_EQ(after.links, 1u) << "a lock file's name still leads to it";
    EXPECT_EQ(LogCount("[DAEMON] Lock file replaced: " + LockPath() + ": other links name it", 1),
              1);
    EXPECT_EQ(InboxErrors(LogPath()),
              std::vector<std::string>{"Lock file replaced: " + lock + ": other links name it"});
    EXPECT_EQ(ReadFile(lock), "");
    EXPECT_EQ(ReadIndexFile(path), (IndexFile{Uids(1, 10), 11, 10}));
}

// Links that root made, turned by the mail server's user: a second name of one of root's links
// at each name of the way from the domain's directory to the index directory, and a link of
// root's whose text passes through one of that user's. Each is refused with one line, and neither
// program makes or removes anything where it leads: a copy of the tree's layout there, with a file
// named like a stale index file, stays as it was.
TEST_F(KestrelTreeTest, ALinkIsFollowedOnlyWhenItIsTrustedWhole) {
    if (::geteuid() != 0) GTEST_SKIP() << "a link of another user takes root to make";
    const std::string account = "example.com/alice.macnt";
    const std::string outside = Path("outside");
    struct Case {
        std::string what;
        std::string name;  // below the base directory: what is planted there
        std::string rest;  // the rest of the way to the index directory, below outside
        bool throughShared;
        std::string line;
    };
    // A second name of root's link at each name of the way, from the domain's to the index
    // directory's.
    std::vector<Case> cases;
    const std::vector<std::string> way = {"example.com", "alice.macnt", "account.web", "private",
                                          "index"};
    for (size_t level = 0; level < way.size(); ++level) {
        std::string name;
        std::string rest;
        for (size_t i = 0; i < way.size(); ++i) {
            std::string& part = i <= level ? name : rest;
            part += (part.empty() ? "" : "/") + way[i];
        }
        const std::string refused = Path("base/") + name + ": symbolic link with other names";
        cases.push_back({"a second name of root's link at " + way[level], name, rest, false,
                         level == 0 ? "[Entity][Domain] (example.com) Could not open domain "
                                      "directory: " +
                                          refused
                                    : "[Entity][User] (alice@example.com) Could not open index "
                                      "directory: " +
                                          refused});
    }
    cases.push_back(
        {"root's link at index, through another user's", account + "/account.web/private/index",
         "index", true,
         "[Entity][User] (alice@example.com) Could not open index directory: " + Path("base/") +
             account + "/account.web/private/../shared: symbolic link of another user"});
    SetEveryWorld({BulkMailbox("INBOX", 1, 5)});
    WriteConfig("indexperiod=100000\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Path("base"));
        std::filesystem::remove_all(outside);
        std::filesystem::remove_all(Path("links"));
        const std::string planted = Path("base/") + c.name;
        std::error_code error;
        std::filesystem::create_directories(outside + "/" + c.rest, error);
        std::filesystem::create_directories(std::filesystem::path(planted).parent_path(), error);
        ASSERT_FALSE(error) << error.message();
        std::ofstream(outside + "/" + c.rest + (c.rest.empty() ? "" : "/") + "stale-7.db")
            << "not ours";
        if (c.throughShared) {
            const std::string shared = Path("base/") + account + "/account.web/shared";
            ASSERT_EQ(::symlink(outside.c_str(), shared.c_str()), 0);
            ASSERT_EQ(::lchown(shared.c_str(), kMailUser, kMailUser), 0);
            ASSERT_EQ(::symlink("../shared/index", planted.c_str()), 0);
        } else {
            ASSERT_EQ(::mkdir(Path("links").c_str(), 0755), 0);
            ASSERT_EQ(::symlink(outside.c_str(), Path("links/root").c_str()), 0);
            ASSERT_EQ(::linkat(AT_FDCWD, Path("links/root").c_str(), AT_FDCWD, planted.c_str(), 0),
                      0);
        }
        const std::map<std::string, FileFacts> before = Snapshot(outside);

        RunOnce();
        std::vector<std::string> lines;
        for (const std::string& line : LogTexts(1)) {
            if (line.find("Could not") != std::string::npos) lines.push_back(line);
        }
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
        EXPECT_EQ(Snapshot(outside), before);

        const OspreyRun search = SearchInbox("message");
        EXPECT_EQ(search.status, 0);
        EXPECT_EQ(search.Body(), "[]");
        EXPECT_EQ(Snapshot(outside), before);
    }
}

// Each failure is told as what it is: an index directory that could not be made (the account's
// directory is not the daemon's to write) gets the account's line for that; a lock file of
// another user that the daemon may not open is reported as such, not as a lock lost, and no
// index file is made beside it. Root writes whatever the mode says, so as root the daemon runs
// as nobody, and what it may not touch is root's.
TEST_F(KestrelTreeTest, AnIndexDirectoryOrLockFileTheDaemonMayNotWriteIsToldAsSuch) {
    const std::string accountDir = Path("base/example.com/alice.macnt");
    const std::string path = IndexPath("INBOX");
    const bool root = ::geteuid() == 0;
    const ProgramUser nobody{kMailUser, kMailUser};
    if (root && (!OthersMayReach(dir_.Path()) || !OthersMayReach(kKestrel))) {
        GTEST_SKIP() << "the scratch directory or kestrel is out of another user's reach";
    }
    struct Case {
        const char* what;
        std::string made;  // made below the base directory, then kept from the daemon
        bool isFile;
        std::string line;
    } cases[] = {
        // Where the making stopped, and why. (Without the mend the line said neither.)
        {"the index directory cannot be made", accountDir, false,
         "[Entity][User] (alice@example.com) Could not initialize index directory: " + accountDir +
             "/account.web: Permission denied"},
        {"the account's directory cannot be made", Path("base/example.com"), false,
         "[Entity][User] (alice@example.com) Could not initialize index directory: " +
             Path("base/example.com") + "/alice.macnt: Permission denied"},
        {"another user's lock file", path + "-lock", true,
         std::string(kInboxPrefix) + "Lock index file failed: " + path +
             "-lock: Permission denied"},
    };
    SetEveryWorld({BulkMailbox("INBOX", 1, 5)});
    WriteConfig("indexperiod=100000\n");
    if (root) runAs_ = nobody;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Path("base"));
        std::error_code error;
        std::filesystem::create_directories(
            c.isFile ? std::filesystem::path(c.made).parent_path() : std::filesystem::path(c.made),
            error);
        ASSERT_FALSE(error) << error.message();
        if (c.isFile) std::ofstream(c.made) << "";
        if (root) {
            ASSERT_TRUE(ChangeOwner(dir_.Path(), nobody));
            ASSERT_EQ(::chown(c.made.c_str(), 0, 0), 0);
        }
        // Root's own file is kept from nobody by its mode; ours from us only by none at all.
        ASSERT_EQ(::chmod(c.made.c_str(), !c.isFile ? 0555 : root ? 0600 : 0), 0);

        RunOnce();
        std::vector<std::string> lines;
        for (const std::string& line : LogTexts(1)) {
            if (line.find("alice@example.com") != std::string::npos) lines.push_back(line);
        }
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
        EXPECT_FALSE(PathExists(path));
        ::chmod(c.made.c_str(), 0755);
    }
}

// Directories on the way that a search may pass but not list (root's, at 0711; the daemon ran
// as root): osprey as the web server's user finds every hit whichever directory it is, from the
// base directory to the index directory, and all of them at once, as it does through directories
// it may list. Only the listing of an index directory takes the right to read, and osprey lists
// none.
TEST_F(KestrelTreeTest, OspreyAsTheWebUserSearchesThroughDirectoriesItMayPassButNotList) {
    if (::geteuid() != 0) GTEST_SKIP() << "a tree of another user's takes root to make";
    SetEveryWorldAt("Domains/example.com", {BulkMailbox("INBOX", 1, 20)});
    WriteConfig("indexperiod=100000\n");
    RunOnce();
    if (!LetTheWebUserSearch({"base"})) {
        GTEST_SKIP() << "the scratch directory or osprey is out of another user's reach";
    }
    const std::string account = "base/Domains/example.com/alice.macnt";
    const std::vector<std::string> way = {"base",
                                          "base/Domains",
                                          "base/Domains/example.com",
                                          account,
                                          account + "/account.web",
                                          account + "/account.web/private",
                                          account + "/account.web/private/index"};
    std::vector<std::vector<std::string>> cases;
    for (const std::string& dir : way) cases.push_back({dir});
    cases.push_back(way);
    for (const std::vector<std::string>& passOnly : cases) {
        SCOPED_TRACE(passOnly.size() == 1 ? passOnly[0] : "every directory on the way");
        for (const std::string& dir : passOnly) ASSERT_EQ(::chmod(Path(dir).c_str(), kPassOnly), 0);
        std::vector<unsigned> listed = Listed(SearchInbox("number", /*asWebUser=*/true));
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, Uids(1, 20));
        EXPECT_EQ(SearchErrors(TakeOspreyLog()), std::vector<std::string>{});
        for (const std::string& dir : passOnly) ASSERT_EQ(::chmod(Path(dir).c_str(), 0755), 0);
    }
}

// An administrator's link to another disk (Domains/example.com, root's, to X/hidden/example.com),
// whose text passes a directory a search may pass but not list (X/hidden at 0711): osprey as the
// web server's user finds every hit through it. What the walk refuses it still refuses there,
// with one line: the link made another user's, a second name of it, `..` in a location the
// server gives.
TEST_F(KestrelTreeTest, OspreyAsTheWebUserSearchesThroughAnAdministratorsLinkItMayNotList) {
    if (::geteuid() != 0) GTEST_SKIP() << "a link of another user takes root to make";
    const std::string link = Path("base/Domains/example.com");
    SetEveryWorldAt("Domains/example.com", {BulkMailbox("INBOX", 1, 20)});
    WriteConfig("indexperiod=100000\n");
    std::error_code error;
    std::filesystem::create_directories(Path("X/hidden/example.com"), error);
    std::filesystem::create_directories(Path("base/Domains"), error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_EQ(::symlink(Path("X/hidden/example.com").c_str(), link.c_str()), 0);
    RunOnce();
    ASSERT_TRUE(
        PathExists(Path("X/hidden/example.com/alice.macnt/account.web/private/index/INBOX-1.db")));
    if (!LetTheWebUserSearch({"base", "X"})) {
        GTEST_SKIP() << "the scratch directory or osprey is out of another user's reach";
    }
    ASSERT_EQ(::chmod(Path("X/hidden").c_str(), kPassOnly), 0);

    struct Case {
        const char* what;
        std::function<void()> change;  // undone after the search
        std::string refused;           // the end of osprey's line; empty: every hit
    } cases[] = {
        {"root's link", [] {}, ""},
        {"the link made another user's",
         [&] { ASSERT_EQ(::lchown(link.c_str(), kMailUser, kMailUser), 0); },
         "Init index error: " + link + ": symbolic link of another user"},
        {"a second name of the link",
         [&] {
             ASSERT_EQ(::linkat(AT_FDCWD, link.c_str(), AT_FDCWD, Path("second").c_str(), 0), 0);
         },
         "Init index error: " + link + ": symbolic link with other names"},
        {"`..` in the account's location",
         [&] {
             FakeWorld world = AliceWorld({BulkMailbox("INBOX", 1, 20)});
             world.domains[0].location = "Domains/example.com";
             world.domains[0].accounts[0].location = "../example.com/alice.macnt";
             world.webSessions[kWebSession] = {"alice", "example.com"};
             searchServer_.SetWorld(world);
         },
         "CLI GETACCOUNTLOCATION failed: unsafe location: ../example.com/alice.macnt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        const OspreyRun search = SearchInbox("number", /*asWebUser=*/true);
        EXPECT_EQ(search.status, 0);
        std::vector<unsigned> listed = Listed(search);
        std::sort(listed.begin(), listed.end());
        const std::vector<std::string> lines = TakeOspreyLog();
        if (c.refused.empty()) {
            EXPECT_EQ(listed, Uids(1, 20));
            EXPECT_EQ(SearchErrors(lines), std::vector<std::string>{});
        } else {
            EXPECT_EQ(search.Body(), "[]");
            const auto refusals = std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
                return line.size() >= c.refused.size() &&
                       line.compare(line.size() - c.refused.size(), std::string::npos, c.refused) ==
                           0;
            });
            EXPECT_EQ(refusals, 1) << ::testing::PrintToString(lines);
        }
        ::lchown(link.c_str(), 0, 0);
        std::remove(Path("second").c_str());
        SetEveryWorldAt("Domains/example.com", {BulkMailbox("INBOX", 1, 20)});
    }
}

// A daemon run as a service user passes what it may search but not list, as osprey does: a
// directory of root's at 0711 on the way to its accounts, and one along an administrator's link.
// Every mailbox is indexed whole, without a line.
TEST_F(KestrelTreeTest, ADaemonRunAsAServiceUserPassesDirectoriesItMayNotList) {
    if (::geteuid() != 0) GTEST_SKIP() << "a tree of another user's takes root to make";
    const ProgramUser service{kMailUser, kMailUser};
    if (!OthersMayReach(dir_.Path()) || !OthersMayReach(kKestrel)) {
        GTEST_SKIP() << "the scratch directory or kestrel is out of another user's reach";
    }
    const std::string domain = Path("base/Domains/example.com");
    struct Case {
        const char* what;
        std::string domainDir;  // made, the account's directory in it
        bool linked;            // domain a link of root's to domainDir
        std::string passOnly;   // root's, at 0711
    } cases[] = {
        {"Domains", domain, false, Path("base/Domains")},
        {"an administrator's link", Path("X/hidden/example.com"), true, Path("X/hidden")},
    };
    SetEveryWorldAt("Domains/example.com",
                    {BulkMailbox("INBOX", 1, 10), BulkMailbox("Sent", 1, 5)});
    WriteConfig("indexperiod=100000\n");
    runAs_ = service;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Path("base"));
        std::filesystem::remove_all(Path("X"));
        std::error_code error;
        std::filesystem::create_directories(c.domainDir + "/alice.macnt", error);
        std::filesystem::create_directories(Path("base/Domains"), error);
        ASSERT_FALSE(error) << error.message();
        if (c.linked) {
            ASSERT_EQ(::symlink(c.domainDir.c_str(), domain.c_str()), 0);
        }
        ASSERT_TRUE(ChangeOwner(dir_.Path(), service));
        if (c.linked) {
            ASSERT_EQ(::lchown(domain.c_str(), 0, 0), 0);
        }
        ASSERT_EQ(::chown(c.passOnly.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(c.passOnly.c_str(), kPassOnly), 0);

        RunOnce();
        EXPECT_EQ(ErrorLines("example.com"), std::vector<std::string>{});
        const std::string indexDir = domain + "/alice.macnt/account.web/private/index/";
        EXPECT_EQ(ReadIndexFile(indexDir + "INBOX-1.db"), (IndexFile{Uids(1, 10), 11, 10}));
        EXPECT_EQ(ReadIndexFile(indexDir + "Sent-1.db"), (IndexFile{Uids(1, 5), 6, 5}));
    }
}

// The index file's lock file deleted while the daemon writes that file (an admin tidying
// "stale" locks): at its next commit the daemon finds it gone, rolls that batch back and ends
// the mailbox with one line. kestrel.lock is still its own, so the run goes on with the next
// mailbox, and the next run takes a new lock file and completes the file.
TEST_F(KestrelTreeTest, AnIndexLockFileLostDuringARunEndsThatMailboxOnly) {
    const std::string path = IndexPath("INBOX");
    SetEveryWorld({BulkMailbox("INBOX", 1, 3000), BulkMailbox("Sent", 1, 5)});
    WriteConfig("indexperiod=100000\n");

    const pid_t pid = StartDaemon();
    HoldFirstInItsSecondBatch(0);
    ASSERT_EQ(std::remove((path + "-lock").c_str()), 0);
    server_.ResumeAnswers();
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }, kRunBound));
    EXPECT_EQ(InboxErrors(LogPath()),
              std::vector<std::string>{
                  "End transaction index error: Lock index file lost: " + path + "-lock"});
    const IndexFile file = ReadIndexFile(path);
    EXPECT_EQ(file.integrity, "ok");
    EXPECT_EQ(file.uids, Uids(1, 1000));
    EXPECT_EQ(ReadIndexFile(IndexPath("Sent")), (IndexFile{Uids(1, 5), 6, 5}));
    EXPECT_EQ(LogCount("[Indexer] Lock base directory lost"), 0);
    EXPECT_EQ(ReadFile(LockPath()).rfind(std::to_string(pid) + " ", 0), 0u) << ReadFile(LockPath());

    ASSERT_EQ(::kill(pid, SIGUSR2), 0);
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 2; }, kRunBound));
    Stop(pid);
    EXPECT_EQ(InboxErrors(LogPath()).size(), 1u) << ReadFile(LogPath());
    EXPECT_EQ(ReadIndexFile(path), (IndexFile{Uids(1, 3000), 3001, 3000}));
}

}  // namespace
}  // namespace Kestrel::Testing
