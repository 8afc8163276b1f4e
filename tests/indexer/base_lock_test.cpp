// BaseLock on real temporary directories: the lock of a base directory, followed to where
// the configuration and the file system point before each run, and the run record it keeps.
#include "indexer/base_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>

#include "indexer/index_check.h"
#include "support/temp_dir.h"
#include "support/test_globals.h"

namespace Kestrel::Daemon {
namespace {

using Testing::ReadFile;
using Testing::ScopedGlobals;
using Testing::TempDir;
using Utils::FileLock;

class BaseLockTest : public ::testing::Test {
protected:
    void TearDown() override { Entity::StopCheckingIndexFiles(); }

    std::string Dir(const std::string& name) const { return temp_.Path(name); }
    static std::string LockFile(const std::string& dir) { return dir + "/kestrel.lock"; }
    // True when another process could take the lock of dir now.
    static bool Free(const std::string& dir) {
        return FileLock::Take(LockFile(dir), FileLock::Options()).IsLocked();
    }
    // "<our pid> " and the record's <since>; -1 for a record of another form.
    static std::time_t RecordSince(const std::string& dir) {
        const std::string record = ReadFile(LockFile(dir));
        const std::string pid = std::to_string(::getpid()) + " ";
        if (record.rfind(pid, 0) != 0) return -1;
        return std::atoll(record.c_str() + pid.size());
    }
    // Makes dir with the record of a daemon that died an hour ago, and returns the record.
    std::string LeaveDeadRecord(const std::string& dir) const {
        EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir;
        const std::string record = "4321 " + std::to_string(dead_);
        std::ofstream(LockFile(dir)) << record;
        return record;
    }
    // Takes dir's lock for a run, which finds the dead record there and starts the check.
    void TakeOverDeadRecord(BaseLock& lock, const std::string& dir) const {
        std::string cause;
        ASSERT_TRUE(lock.Take(dir, &cause)) << cause;
        lock.StartRecord();
        EXPECT_TRUE(Entity::CheckingIndexFiles());
        EXPECT_EQ(RecordSince(dir), dead_);
    }

    ScopedGlobals globals_;
    TempDir temp_;
    const std::time_t before_ = std::time(nullptr);
    const std::time_t dead_ = before_ - 3600;
};

TEST_F(BaseLockTest, TakesTheLockAndKeepsTheRecordUntilANormalStop) {
    BaseLock lock;
    std::string cause;
    ASSERT_TRUE(lock.Take(Dir("base/deeper"), &cause)) << cause;
    EXPECT_EQ(lock.BaseDirectory().Path(), Dir("base/deeper"));
    EXPECT_FALSE(Free(Dir("base/deeper")));
    EXPECT_EQ(ReadFile(LockFile(Dir("base/deeper"))), "");
    lock.StartRecord();
    EXPECT_GE(RecordSince(Dir("base/deeper")), before_);
    EXPECT_FALSE(Entity::CheckingIndexFiles());
    lock.EndRecord();
    EXPECT_EQ(ReadFile(LockFile(Dir("base/deeper"))), "");

    BaseLock second;
    EXPECT_FALSE(second.Take(Dir("base/deeper"), &cause));
    EXPECT_EQ(cause, "another kestrel holds it");
}

// A record left by a daemon that did not stop normally starts the check, and the record keeps
// its time until a run has walked to its end.
TEST_F(BaseLockTest, ARecordLeftBehindStartsTheCheckUntilARunEndsIt) {
    LeaveDeadRecord(Dir("base"));
    BaseLock lock;
    ASSERT_NO_FATAL_FAILURE(TakeOverDeadRecord(lock, Dir("base")));
    lock.EndRecord();  // a stop before the check is done keeps the record
    EXPECT_EQ(RecordSince(Dir("base")), dead_);
    lock.EndRunCheck();
    EXPECT_FALSE(Entity::CheckingIndexFiles());
    EXPECT_GE(RecordSince(Dir("base")), before_);
}

// Before a run: the same file, however the directory is spelled, is kept; a deleted or
// replaced lock file is taken again at its path, with the record; another base directory
// gets the lock and the record, and the tree left is let go as a stop leaves it.
TEST_F(BaseLockTest, FollowsTheBaseDirectoryAndItsLockFile) {
    BaseLock lock;
    std::string cause;
    ASSERT_TRUE(lock.Take(Dir("base"), &cause)) << cause;
    lock.StartRecord();
    const std::time_t since = RecordSince(Dir("base"));

    EXPECT_TRUE(lock.Follow(Dir("base") + "/", &cause)) << cause;
    EXPECT_TRUE(lock.Follow(Dir("base"), &cause)) << cause;
    EXPECT_FALSE(Free(Dir("base")));

    EXPECT_TRUE(lock.StillHeld());
    ASSERT_EQ(std::remove(LockFile(Dir("base")).c_str()), 0);
    EXPECT_FALSE(lock.StillHeld());
    EXPECT_TRUE(Free(Dir("base"))) << "a new file there is nobody's yet";
    EXPECT_TRUE(lock.Follow(Dir("base"), &cause)) << cause;
    EXPECT_FALSE(Free(Dir("base")));
    EXPECT_TRUE(lock.StillHeld());
    EXPECT_EQ(RecordSince(Dir("base")), since);

    EXPECT_TRUE(lock.Follow(Dir("other"), &cause)) << cause;
    EXPECT_EQ(lock.BaseDirectory().Path(), Dir("other"));
    EXPECT_TRUE(Free(Dir("base")));
    EXPECT_EQ(ReadFile(LockFile(Dir("base"))), "");
    EXPECT_FALSE(Free(Dir("other")));
    EXPECT_GE(RecordSince(Dir("other")), since);
}

// A base directory whose lock another daemon holds, or whose lock file is no plain file,
// is not taken, and the lock held so far stays held.
TEST_F(BaseLockTest, KeepsTheOldLockWhenTheNewOneIsNotHad) {
    BaseLock lock;
    std::string cause;
    ASSERT_TRUE(lock.Take(Dir("base"), &cause)) << cause;
    lock.StartRecord();
    const std::string record = ReadFile(LockFile(Dir("base")));

    ASSERT_EQ(::mkdir(Dir("other").c_str(), 0755), 0);
    FileLock other = FileLock::Take(LockFile(Dir("other")), FileLock::Options());
    ASSERT_TRUE(other.IsLocked());
    EXPECT_FALSE(lock.Follow(Dir("other"), &cause));
    EXPECT_EQ(cause, "another kestrel holds it");

    ASSERT_EQ(::mkdir(Dir("linked").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(LockFile(Dir("base")).c_str(), LockFile(Dir("linked")).c_str()), 0);
    EXPECT_FALSE(lock.Follow(Dir("linked"), &cause));
    EXPECT_EQ(cause, "not a regular file");

    EXPECT_EQ(lock.BaseDirectory().Path(), Dir("base"));
    EXPECT_FALSE(Free(Dir("base")));
    EXPECT_EQ(ReadFile(LockFile(Dir("base"))), record);
}

// Moving onto a tree whose last daemon died starts its check; moving from a tree with a check
// pending leaves that record for the next daemon there.
TEST_F(BaseLockTest, TheCheckFollowsTheTree) {
    LeaveDeadRecord(Dir("dead"));
    BaseLock lock;
    std::string cause;
    ASSERT_TRUE(lock.Take(Dir("base"), &cause)) << cause;
    lock.StartRecord();
    EXPECT_FALSE(Entity::CheckingIndexFiles());

    ASSERT_TRUE(lock.Follow(Dir("dead"), &cause)) << cause;
    EXPECT_TRUE(Entity::CheckingIndexFiles());
    EXPECT_EQ(RecordSince(Dir("dead")), dead_);
    EXPECT_EQ(ReadFile(LockFile(Dir("base"))), "");

    ASSERT_TRUE(lock.Follow(Dir("base"), &cause)) << cause;
    EXPECT_FALSE(Entity::CheckingIndexFiles());
    EXPECT_EQ(RecordSince(Dir("dead")), dead_) << "its files are still to be checked";
    EXPECT_GE(RecordSince(Dir("base")), before_);
}

// A copy of the tree made with hard links (a backup while no daemon ran) shares the lock file:
// it is made a file of its own, keeping the record, and the copy's file stays as it was.
TEST_F(BaseLockTest, ALockFileSharedWithACopyOfTheTreeBecomesOneOfItsOwn) {
    const std::string record = LeaveDeadRecord(Dir("base"));
    ASSERT_EQ(::mkdir(Dir("copy").c_str(), 0755), 0);
    ASSERT_EQ(::link(LockFile(Dir("base")).c_str(), LockFile(Dir("copy")).c_str()), 0);

    BaseLock lock;
    ASSERT_NO_FATAL_FAILURE(TakeOverDeadRecord(lock, Dir("base")));
    EXPECT_TRUE(lock.StillHeld());
    struct stat info;
    ASSERT_EQ(::stat(LockFile(Dir("base")).c_str(), &info), 0);
    EXPECT_EQ(info.st_nlink, 1u);
    EXPECT_EQ(ReadFile(LockFile(Dir("copy"))), record);
    EXPECT_TRUE(Free(Dir("copy")));
    EXPECT_FALSE(Free(Dir("base")));
}

}  // namespace
}  // namespace Kestrel::Daemon
