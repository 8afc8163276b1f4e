// KestrelIndexTest: the fixture of the daemon's tests about its index files. The daemon runs
// against the fake server's mailboxes of generated messages; the tests seed, damage and read
// the index files as SQLite reads them. Owned by one test; used from the test's thread.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/kestrel_fixture.h"
#include "foundation/xml_node.h"
#include "index/sqlite_fts.h"
#include "mail/email.h"
#include "mail/mime_registry.h"
#include "support/index_file.h"

namespace Kestrel::Testing {

// Runs of thousands of messages take a while in the sanitizer builds.
constexpr auto kRunBound = std::chrono::seconds(240);

inline std::vector<unsigned> Uids(unsigned first, unsigned last) {
    std::vector<unsigned> uids;
    for (unsigned uid = first; uid <= last; ++uid) uids.push_back(uid);
    return uids;
}

// A minute per UID: the folder view, sorted by date, lists the messages in UID order.
inline std::string MinuteDate(unsigned uid) {
    char date[32];
    std::snprintf(date, sizeof date, "202001%02uT%02u%02u00", 1 + uid / 1440 % 28, uid / 60 % 24,
                  uid % 60);
    return date;
}

// About 1.5 KB of words (by default), most of them shared by all messages, some the
// message's own: a few thousand such messages make transactions that outgrow SQLite's page
// cache.
inline FakeMessage BulkMessage(unsigned uid, unsigned words = 320) {
    std::string body;
    for (unsigned i = 0; i < words; ++i) {
        if (i % 8 == 0) {
            body += "u" + std::to_string(uid) + "w" + std::to_string(i) + " ";
        } else {
            body += "word" + std::to_string((uid * 7 + i * 13) % 500) + " ";
        }
    }
    return MakeFakeMessage(uid, MinuteDate(uid), "Message number " + std::to_string(uid), body);
}

inline FakeMailbox BulkMailbox(const std::string& name, unsigned first, unsigned last,
                               unsigned words = 320) {
    FakeMailbox mailbox;
    mailbox.name = name;
    for (unsigned uid = first; uid <= last; ++uid) {
        mailbox.messages.push_back(BulkMessage(uid, words));
    }
    return mailbox;
}

// False when the copy could not be made: a test that went on would restore nothing.
inline bool CopyFile(const std::string& from, const std::string& to) {
    std::error_code error;
    return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing,
                                      error);
}

// True when another user may get to path: every directory above it lets others through, and
// path itself, when it is not a directory, lets them run it.
inline bool OthersMayReach(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode) && (info.st_mode & S_IXOTH) == 0) return false;
    for (auto dir = std::filesystem::path(path).parent_path(); !dir.empty();
         dir = dir.parent_path()) {
        if (::stat(dir.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
        if (dir == dir.root_path()) break;
    }
    return true;
}

// Gives the tree at path, path included, to user. False when any of it stays another's.
inline bool ChangeOwner(const std::string& path, const ProgramUser& user) {
    bool changed = ::lchown(path.c_str(), user.uid, user.gid) == 0;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(path, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        changed = ::lchown(it->path().c_str(), user.uid, user.gid) == 0 && changed;
    }
    return changed && !error;
}

// The fake world with alice's mailboxes in place of SmallWorld's.
inline FakeWorld AliceWorld(std::vector<FakeMailbox> mailboxes) {
    FakeWorld world = SmallWorld();
    world.domains[0].accounts[0].mailboxes = std::move(mailboxes);
    return world;
}

// Where the fake server's accounts of example.com keep their index files below a base directory.
inline std::string AccountIndexDir(const std::string& baseDir, const std::string& account) {
    return baseDir + "/example.com/" + account + ".macnt/account.web/private/index";
}
inline std::string AccountIndexPath(const std::string& baseDir, const std::string& account,
                                    const std::string& mailbox) {
    return AccountIndexDir(baseDir, account) + "/" + mailbox + "-1.db";
}

class KestrelIndexTest : public KestrelTest {
protected:
    void SetUp() override {
        KestrelTest::SetUp();
        Mail::RegisterIndexingMimeCreators();
    }

    std::string IndexPath(const std::string& mailbox) const {
        return AccountIndexPath(Path("base"), "alice", mailbox);
    }

    // alice's mailboxes, in the order the server lists them.
    void SetMailboxes(std::vector<FakeMailbox> mailboxes) {
        server_.SetWorld(AliceWorld(std::move(mailboxes)));
    }

    // alice's INBOX of 300 messages, its index file as a complete run leaves it, and a copy of
    // that file at *whole for the cases that each start from it.
    void SeedWholeInbox(std::string* whole) {
        const std::string path = IndexPath("INBOX");
        SetMailboxes({BulkMailbox("INBOX", 1, 300)});
        WriteConfig("indexperiod=100000\n");
        ASSERT_NO_FATAL_FAILURE(Seed(path, Uids(1, 300), 301));
        *whole = Path("whole.db");
        ASSERT_TRUE(CopyFile(path, *whole));
    }

    // An index file as a complete run leaves it: the generated messages with these UIDs and
    // the counters of that run.
    void Seed(const std::string& path, const std::vector<unsigned>& uids, unsigned uidNext,
              unsigned words = 320) {
        std::error_code error;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
        ASSERT_FALSE(error) << error.message();
        BTree::SQLiteFTS index(path);
        ASSERT_TRUE(index.IsOk()) << index.GetError();
        ASSERT_FALSE(index.PrepareInsert());
        ASSERT_FALSE(index.BeginTransaction());
        for (unsigned uid : uids) {
            const FakeMessage message = BulkMessage(uid, words);
            Mail::Email email;
            std::string warnings;
            email.Parse(XMLNode::ParseString(message.email), warnings);
            ASSERT_FALSE(index.AddMessage(uid, 0, &email)) << index.GetError();
        }
        ASSERT_FALSE(index.EndTransaction());
        ASSERT_FALSE(index.Finalize());
        ASSERT_FALSE(index.SetUidNext(uidNext));
        ASSERT_FALSE(index.SetMessagesCount(static_cast<uint32_t>(uids.size())));
    }

    // Overwrites 40 pages a third of the way into the file: the header, the schema and the
    // counters stay readable, so only a read of the whole file finds the damage.
    static void DamageInside(const std::string& path) {
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        ASSERT_FALSE(error) << error.message();
        ASSERT_GT(size, 3u * 60 * 4096) << "too small to damage inside";
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(size / 3 / 4096 * 4096));
        file << std::string(40 * 4096, '\x5a');
        ASSERT_TRUE(file.good());
    }

    // One whole run of a daemon started for it, with a new log.
    void RunOnce() {
        std::remove(LogPath().c_str());
        const pid_t pid = StartDaemon();
        ASSERT_TRUE(
            Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }, kRunBound));
        Stop(pid);
    }

    // The log's lines at level 1 that mention text.
    std::vector<std::string> ErrorLines(const std::string& text) const {
        std::vector<std::string> found;
        for (const std::string& line : LogTexts(1)) {
            if (line.find(text) != std::string::npos) found.push_back(line);
        }
        return found;
    }
};

}  // namespace Kestrel::Testing
