// Harness of the mailbox and message entity tests: one account "bob@a.example" on the fake
// mail server, its index directory in a temporary directory, index files seeded and read
// back, and mailbox entities run one after another over a real session.
// Used from the test's thread; the entities run on the session's dispatcher thread.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "index/sqlite_fts.h"
#include "indexer/entity.h"
#include "indexer/index_directory.h"
#include "indexer/mailbox.h"
#include "mail/email.h"
#include "mail/mime.h"
#include "mail/mime_registry.h"
#include "support/fake_ximss_server.h"
#include "support/guarded_index_files.h"
#include "support/index_file.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"
#include "support/test_globals.h"
#include "ximss/requests.h"
#include "ximss/session.h"

namespace Kestrel {
namespace Testing {

// The INTERNALDATE of a message: one minute per UID, so dates sort like UIDs.
inline std::string DateOf(unsigned uid) {
    const unsigned days = uid / 1440;
    char date[32];
    std::snprintf(date, sizeof date, "%04u%02u%02uT%02u%02u00", 2000 + days / 336,
                  1 + days / 28 % 12, 1 + days % 28, uid / 60 % 24, uid % 60);
    return date;
}

inline FakeMessage MessageOf(unsigned uid) {
    const std::string date = DateOf(uid);
    return MakeFakeMessage(
        uid, date, "Subject number" + std::to_string(uid),
        "Body of message " + std::to_string(uid) + " word" + std::to_string(uid));
}

class MailboxHarness : public ::testing::Test {
protected:
    static constexpr std::chrono::seconds kBound{120};

    void SetUp() override {
        Mail::RegisterIndexingMimeCreators();
        globals.config().indexDir = "index";
        accountPath = temp.Path("bob");
        ASSERT_EQ(0, Entity::MakePath(accountPath + "/index", 0700));
        world = OneAccountWorld("a.example", "a.example", FakeAccount{"bob", "bob", {}, {}});
    }

    FakeAccount& Bob() { return *world.FindAccount("bob@a.example"); }

    // A mailbox of bob's whose messages carry the given UIDs, dated in UID order.
    FakeMailbox& AddMailbox(const std::string& name, const std::vector<unsigned>& uids,
                            unsigned long long uidNext = 0, int boxSeq = 1) {
        FakeMailbox mailbox;
        mailbox.name = name;
        mailbox.boxSeq = boxSeq;
        mailbox.uidNext = uidNext;
        for (unsigned uid : uids) mailbox.messages.push_back(MessageOf(uid));
        Bob().mailboxes.push_back(mailbox);
        return Bob().mailboxes.back();
    }

    static std::string Listed(const std::string& name) { return "~bob@a.example/" + name; }
    static std::string Folder(const std::string& name) { return Listed(name) + "-Kestrel"; }

    // bob's index directory, as the account entity opens it.
    Utils::Directory IndexDir() const { return Utils::Directory::Open(accountPath + "/index"); }

    std::string IndexPath(const std::string& name, uint32_t boxSeq = 1) const {
        return accountPath + "/index/" + Entity::MakeIndexFileName(Listed(name), boxSeq);
    }

    // The Mailbox entity the account entity would make from the world's listing now.
    std::unique_ptr<Entity::Mailbox> Listing(const std::string& name,
                                             Entity::Mailbox::IndexOpener open = {}) {
        FakeMailbox* mailbox = Bob().FindMailbox(name);
        EXPECT_NE(nullptr, mailbox) << name;
        return std::make_unique<Entity::Mailbox>(IndexDir(), Listed(name), mailbox->boxSeq,
                                                 mailbox->messages.size(), mailbox->UIDNext(),
                                                 std::move(open));
    }

    // Writes an index file holding empty rows for uids and the two counters.
    void Seed(const std::string& name, const std::vector<uint32_t>& uids, uint32_t uidNext,
              uint32_t messages, uint32_t boxSeq = 1) {
        BTree::SQLiteFTS index(IndexPath(name, boxSeq));
        ASSERT_TRUE(index.IsOk()) << index.GetError();
        Mail::Email empty;
        ASSERT_FALSE(index.PrepareInsert());
        ASSERT_FALSE(index.BeginTransaction());
        for (uint32_t uid : uids) ASSERT_FALSE(index.AddMessage(uid, 0, &empty));
        ASSERT_FALSE(index.EndTransaction());
        ASSERT_FALSE(index.Finalize());
        ASSERT_FALSE(index.SetUidNext(uidNext));
        ASSERT_FALSE(index.SetMessagesCount(messages));
    }

    IndexFile Stored(const std::string& name, uint32_t boxSeq = 1) const {
        return ReadIndexFile(IndexPath(name, boxSeq));
    }

    // (uid, date) of every row.
    std::vector<std::pair<int64_t, int64_t>> StoredDates(const std::string& name) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(IndexPath(name).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        auto rows = Rows(db, "SELECT uid, date FROM mail ORDER BY uid");
        sqlite3_close(db);
        return rows;
    }

    static std::vector<std::pair<int64_t, int64_t>> Rows(sqlite3* db, const char* sql) {
        std::vector<std::pair<int64_t, int64_t>> rows;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return rows;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            rows.emplace_back(
                sqlite3_column_int64(statement, 0),
                sqlite3_column_count(statement) > 1 ? sqlite3_column_int64(statement, 1) : 0);
        }
        sqlite3_finalize(statement);
        return rows;
    }

    // Runs the entities one after another on one new session, as an account runs its
    // mailboxes, and returns once the last one has called its DoneHandler.
    void Run(std::vector<std::unique_ptr<Entity::IEntity>> entities) {
        server.SetWorld(world);
        Entity::ChildQueue queue;
        for (auto& entity : entities) queue.Append(std::move(entity));
        std::mutex mutex;  // guards finished and failure
        std::condition_variable changed;
        bool finished = false;
        std::string failure;
        XIMSS::SessionConfig config;
        config.server = server.Address();
        config.user = "indexer";
        config.password = "secret";
        auto session = std::make_unique<XIMSS::Session>(
            config,
            [&](XIMSS::ISession* created, const std::string& error) {
                if (created == nullptr) {
                    std::lock_guard<std::mutex> lock(mutex);
                    failure = "login failed: " + error;
                    finished = true;
                    changed.notify_all();
                    return;
                }
                queue.Run(created, [&] {
                    std::lock_guard<std::mutex> lock(mutex);
                    finished = true;
                    changed.notify_all();
                });
            },
            [](unsigned, const std::string&) {});
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, kBound, [&] { return finished; }))
                << "the mailboxes did not finish";
            ASSERT_EQ("", failure);
            // The last requests (a folderClose) need no answer, so they may still be on their
            // way: a noop answered after them proves the server has read them.
            finished = false;
        }
        session->SendRequest(std::make_unique<XIMSS::NoopReq>(), nullptr, [&](XIMSS::Operation*) {
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
            changed.notify_all();
        });
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, kBound, [&] { return finished; }));
        }
        session.reset();
    }

    void Run(std::unique_ptr<Entity::IEntity> entity) {
        std::vector<std::unique_ptr<Entity::IEntity>> entities;
        entities.push_back(std::move(entity));
        Run(std::move(entities));
    }

    // The requests of one mailbox's folder handle, in order.
    std::vector<FakeRequest> FolderRequests(const std::string& name) const {
        std::vector<FakeRequest> found;
        for (const FakeRequest& request : server.Requests()) {
            if (request.Attribute("folder") == Folder(name)) found.push_back(request);
        }
        return found;
    }

    std::vector<std::string> RequestNames(const std::string& name) const {
        std::vector<std::string> names;
        for (const FakeRequest& request : FolderRequests(name)) names.push_back(request.name);
        return names;
    }

    std::vector<unsigned> FetchedUids(const std::string& name) const {
        std::vector<unsigned> uids;
        for (const FakeRequest& request : FolderRequests(name)) {
            if (request.name == "folderRead") uids.push_back(std::stoul(request.Attribute("UID")));
        }
        return uids;
    }

    std::vector<LogLine> MailboxLines(const std::string& name) const {
        return globals.log().LinesOf("[Entity][Mailbox] (" + Listed(name) + ") ");
    }

    std::vector<LogLine> MessageLines(const std::string& name, unsigned uid) const {
        return globals.log().LinesOf("[Entity][Message] (" + Listed(name) + ")(" +
                                     std::to_string(uid) + ") ");
    }

    static bool Has(const std::vector<LogLine>& lines, const LogLine& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    mutable ScopedGlobals globals;
    TempDir temp;
    std::string accountPath;
    FakeXimssServer server;
    FakeWorld world;
};

}  // namespace Testing
}  // namespace Kestrel
