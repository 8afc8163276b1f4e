// Helpers of the whole-run tests: a configuration with the run's settings, a run of
// DoIndexing on its own thread, and readers of the index files a run leaves behind.
// Each object belongs to one test and is used from its thread.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/globals.h"
#include "indexer/index_directory.h"
#include "indexer/indexing_task.h"
#include "support/event_counter.h"
#include "support/fake_ximss_server.h"
#include "support/index_file.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"
#include "support/test_globals.h"

namespace Kestrel {
namespace Testing {

// The task reads the method right before it creates the session: the hook runs there.
class RunConfig : public TestConfig {
public:
    std::string GetMethod() const override {
        if (beforeConnect) beforeConnect();
        return method;
    }

    std::function<void()> beforeConnect;  // set before the run starts
};

using RunGlobals = InstalledGlobals<RunConfig, LogRecorder>;

// DoIndexing on a thread of its own, so that a test can act during the run and bound its
// wait. A run still going at destruction is aborted, then joined.
class BackgroundRun {
public:
    explicit BackgroundRun(Indexer::ITask& task) : task_(task) {
        thread_ = std::thread([this] {
            task_.DoIndexing();
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
            finishedCondition_.notify_all();
        });
    }
    ~BackgroundRun() {
        if (!WaitFinished(std::chrono::seconds(0))) task_.Abort();
        thread_.join();
    }
    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;

    bool WaitFinished(std::chrono::milliseconds bound = kWaitBound) {
        std::unique_lock<std::mutex> lock(mutex_);
        return finishedCondition_.wait_for(lock, bound, [this] { return finished_; });
    }

private:
    Indexer::ITask& task_;
    std::mutex mutex_;  // guards finished_
    std::condition_variable finishedCondition_;
    bool finished_ = false;
    std::thread thread_;
};

// Every regular file below dir, as a path relative to it.
inline std::vector<std::string> ListFiles(const std::string& dir, const std::string& prefix = "") {
    std::vector<std::string> files;
    DIR* handle = opendir(dir.c_str());
    if (handle == nullptr) return files;
    std::vector<std::string> names;
    while (const struct dirent* entry = readdir(handle)) names.push_back(entry->d_name);
    closedir(handle);
    for (const std::string& name : names) {
        if (name == "." || name == "..") continue;
        struct stat st;
        const std::string path = dir + "/" + name;
        if (stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            for (const std::string& file : ListFiles(path, prefix + name + "/")) {
                files.push_back(file);
            }
        } else {
            files.push_back(prefix + name);
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A small message whose subject names its UID.
inline FakeMessage WalkMessage(unsigned uid) {
    char date[32];
    std::snprintf(date, sizeof date, "201901%02uT120000", uid % 28 + 1);
    return MakeFakeMessage(uid, date, "Subject " + std::to_string(uid),
                           "Body of message " + std::to_string(uid));
}

inline FakeMailbox WalkMailbox(const std::string& name, int boxSeq,
                               const std::vector<unsigned>& uids) {
    FakeMailbox mailbox;
    mailbox.name = name;
    mailbox.boxSeq = boxSeq;
    for (unsigned uid : uids) mailbox.messages.push_back(WalkMessage(uid));
    return mailbox;
}

// Two domains, three accounts, four mailboxes:
//   main.example  (domains/main.example)   bob   (bob.macnt)   INBOX 1,2,3; Archive/2019 5,9
//                                          carol (carol.macnt) INBOX 1
//   other.example (domains/other.example)  alice (alice.macnt) INBOX 7,8
inline FakeWorld MakeWalkWorld() {
    FakeAccount bob;
    bob.name = "bob";
    bob.location = "bob.macnt";
    bob.mailboxes = {WalkMailbox("INBOX", 1, {1, 2, 3}), WalkMailbox("Archive/2019", 2, {5, 9})};
    FakeAccount carol;
    carol.name = "carol";
    carol.location = "carol.macnt";
    carol.mailboxes = {WalkMailbox("INBOX", 4, {1})};
    FakeAccount alice;
    alice.name = "alice";
    alice.location = "alice.macnt";
    alice.mailboxes = {WalkMailbox("INBOX", 3, {7, 8})};

    FakeWorld world;
    world.mainDomain = "main.example";
    world.domains.push_back(FakeDomain{"main.example", "domains/main.example", {bob, carol}});
    world.domains.push_back(FakeDomain{"other.example", "domains/other.example", {alice}});
    return world;
}

using IndexFiles = std::map<std::string, IndexFile>;  // by path below the base directory

// The index files that indexing the listed accounts ("name@domain") of world must leave.
inline IndexFiles ExpectedIndexFiles(const FakeWorld& world, const std::string& indexDir,
                                     const std::vector<std::string>& accounts) {
    IndexFiles files;
    for (const FakeDomain& domain : world.domains) {
        for (const FakeAccount& account : domain.accounts) {
            const std::string fullName = account.name + "@" + domain.name;
            if (std::find(accounts.begin(), accounts.end(), fullName) == accounts.end()) continue;
            for (const FakeMailbox& mailbox : account.mailboxes) {
                IndexFile state;
                for (const FakeMessage& message : mailbox.messages) {
                    state.uids.push_back(message.uid);
                }
                std::sort(state.uids.begin(), state.uids.end());
                state.uidNext = static_cast<uint32_t>(mailbox.UIDNext());
                state.messages = static_cast<uint32_t>(mailbox.messages.size());
                const std::string path =
                    domain.location + "/" + account.location + "/" + indexDir + "/" +
                    Entity::MakeIndexFileName(mailbox.name, static_cast<uint32_t>(mailbox.boxSeq));
                files[path] = state;
            }
        }
    }
    return files;
}

// The index files below baseDir and what they hold.
inline IndexFiles ActualIndexFiles(const std::string& baseDir) {
    IndexFiles files;
    for (const std::string& path : ListFiles(baseDir)) {
        if (path.size() > 3 && path.compare(path.size() - 3, 3, ".db") == 0) {
            files[path] = ReadIndexFile(baseDir + "/" + path);
        }
    }
    return files;
}

// A fake mail server holding the walk's world, an empty base directory and the globals of a
// run pointing at both.
class IndexingRunTest : public ::testing::Test {
protected:
    IndexingRunTest() {
        config().server = server.Address();
        config().baseDir = dir.Path("base");
        server.SetWorld(MakeWalkWorld());
    }

    RunConfig& config() { return globals.config(); }
    LogRecorder& log() { return globals.log(); }
    const std::string& base() { return config().baseDir; }

    // One whole run of a new task; false when it did not end within the bound.
    bool RunOnce(const Indexer::TaskOptions& options = Indexer::TaskOptions()) {
        Indexer::Task task(options);
        BackgroundRun run(task);
        return run.WaitFinished();
    }

    IndexFiles Expected(const std::vector<std::string>& accounts) {
        FakeWorld world;
        server.EditWorld([&](FakeWorld& current) { world = current; });
        return ExpectedIndexFiles(world, config().indexDir, accounts);
    }

    RunGlobals globals;
    TempDir dir;
    FakeXimssServer server;
};

}  // namespace Testing
}  // namespace Kestrel
