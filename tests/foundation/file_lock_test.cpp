// FileLock on real temporary files: what it takes, what it refuses, and that a lock is held
// against every other open of the file.
#include "foundation/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "support/temp_dir.h"

namespace Kestrel::Utils {
namespace {

using Testing::PathExists;
using Testing::ReadFile;
using Testing::TempDir;

// What one Take gives for each kind of thing a path may name.
TEST(FileLockTest, TakesPlainFilesAndRefusesWhatOthersCouldPlant) {
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> plant;  // makes dir.Path("lock")
        bool followLinks;
        FileLock::Status status;
        const char* cause;
    } cases[] = {
        {"nothing there", [](const TempDir&) {}, false, FileLock::Status::kLocked, ""},
        {"a file", [](const TempDir& dir) { dir.Write("lock", "kept"); }, false,
         FileLock::Status::kLocked, ""},
        {"a link to a file",
         [](const TempDir& dir) {
             ::symlink(dir.Path("target").c_str(), dir.Path("lock").c_str());
         },
         false, FileLock::Status::kNotRegular, "not a regular file"},
        {"a link to nothing",
         [](const TempDir& dir) {
             ::symlink(dir.Path("nowhere").c_str(), dir.Path("lock").c_str());
         },
         false, FileLock::Status::kNotRegular, "not a regular file"},
        {"a link followed where links are the owner's",
         [](const TempDir& dir) {
             ::symlink(dir.Path("target").c_str(), dir.Path("lock").c_str());
         },
         true, FileLock::Status::kLocked, ""},
        {"a directory", [](const TempDir& dir) { ::mkdir(dir.Path("lock").c_str(), 0755); }, false,
         FileLock::Status::kNotRegular, "not a regular file"},
        {"a pipe, which must not hold the open",
         [](const TempDir& dir) { ::mkfifo(dir.Path("lock").c_str(), 0644); }, false,
         FileLock::Status::kNotRegular, "not a regular file"},
        {"a second name of a file",
         [](const TempDir& dir) { ::link(dir.Path("target").c_str(), dir.Path("lock").c_str()); },
         false, FileLock::Status::kLinked, "other links name it"},
        {"a missing directory", [](const TempDir& dir) { ::mkdir(dir.Path("lock").c_str(), 0755); },
         false, FileLock::Status::kCannotOpen, "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.Write("target", "precious");
        c.plant(dir);
        FileLock::Options options;
        options.followLinks = c.followLinks;
        const bool missingDirectory = c.status == FileLock::Status::kCannotOpen;
        const std::string path = missingDirectory ? dir.Path("missing/lock") : dir.Path("lock");
        const FileLock lock = FileLock::Take(path, options);
        EXPECT_EQ(lock.GetStatus(), c.status);
        EXPECT_EQ(lock.Cause(), c.cause);
        EXPECT_EQ(lock.IsLocked(), c.status == FileLock::Status::kLocked);
        EXPECT_EQ(lock.IsLocked(), lock.Descriptor() >= 0);
        EXPECT_EQ(ReadFile(dir.Path("target")), "precious");
        EXPECT_FALSE(PathExists(dir.Path("nowhere")));
        if (lock.IsLocked()) {
            EXPECT_TRUE(lock.Names(path));
        }
    }
}

// The lock belongs to the open file: a second open finds it held, in this process and in
// another one, until the holder lets it go.
TEST(FileLockTest, IsHeldAgainstEveryOtherOpenUntilReleased) {
    TempDir dir;
    const std::string path = dir.Path("lock");
    FileLock held = FileLock::Take(path, FileLock::Options());
    ASSERT_TRUE(held.IsLocked()) << held.Cause();

    const FileLock second = FileLock::Take(path, FileLock::Options());
    EXPECT_EQ(second.GetStatus(), FileLock::Status::kHeld);
    EXPECT_EQ(second.Cause(), "another kestrel holds it");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const FileLock other = FileLock::Take(path, FileLock::Options());
        _exit(other.GetStatus() == FileLock::Status::kHeld ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process took it";

    // Moved, it stays held; released, it is free.
    FileLock moved = std::move(held);
    EXPECT_FALSE(held.IsLocked());
    EXPECT_EQ(FileLock::Take(path, FileLock::Options()).GetStatus(), FileLock::Status::kHeld);
    moved.Release();
    EXPECT_TRUE(FileLock::Take(path, FileLock::Options()).IsLocked());
}

// Names tells whether the path still leads to the locked file: not once it was removed or
// replaced.
TEST(FileLockTest, NamesTheLockedFileOnlyWhileThePathLeadsToIt) {
    TempDir dir;
    const std::string path = dir.Path("lock");
    const FileLock lock = FileLock::Take(path, FileLock::Options());
    ASSERT_TRUE(lock.IsLocked());
    EXPECT_TRUE(lock.Names(path));
    ASSERT_EQ(std::rename(dir.Write("other", "").c_str(), path.c_str()), 0);
    EXPECT_FALSE(lock.Names(path));
    ASSERT_EQ(std::remove(path.c_str()), 0);
    EXPECT_FALSE(lock.Names(path));
    EXPECT_FALSE(FileLock().Names(path));
}

// A holder that removes its lock file and then lets the lock go leaves the lock to whoever
// opened the file before the removal: a lock on a file that no name leads to, beside which a
// third writer would lock a new one. Take finds the name gone and tries again, so every lock it
// gives is one on the file the path names. A second thread removes and lets go as fast as it
// can while this one takes.
TEST(FileLockTest, EveryLockTakenIsOnTheFileThePathNames) {
    TempDir dir;
    const std::string path = dir.Path("lock");
    std::atomic<bool> done{false};
    std::thread remover([&] {
        while (!done) {
            const FileLock lock = FileLock::Take(path, FileLock::Options());
            if (lock.IsLocked()) ::unlink(path.c_str());
        }
    });
    int taken = 0;
    int astray = 0;
    for (int i = 0; i < 20000; ++i) {
        const FileLock lock = FileLock::Take(path, FileLock::Options());
        if (!lock.IsLocked()) continue;
        ++taken;
        // While it holds the lock the remover cannot take it, so cannot remove its name.
        astray += !lock.Names(path);
    }
    done = true;
    remover.join();
    EXPECT_EQ(astray, 0) << "of " << taken << " locks taken";
}

// Where another lock keeps other writers out, what stands under the name and is no plain file
// of its own is replaced by one: only the name goes. A file shared with a copy of the tree
// keeps its content there; the new file holds nothing of it (the second name may be anyone's
// file). A directory that holds something, and a shared file locked elsewhere, are left as
// they are.
TEST(FileLockTest, ReplacesWhatIsNoPlainFileOfItsOwnWhenAsked) {
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> plant;  // makes dir.Path("lock")
        FileLock::Status status;
        const char* replaced;
        const char* content;  // of the lock file afterwards
    } cases[] = {
        {"a link to a file",
         [](const TempDir& dir) {
             ::symlink(dir.Path("target").c_str(), dir.Path("lock").c_str());
         },
         FileLock::Status::kLocked, "not a regular file", ""},
        {"a link to nothing",
         [](const TempDir& dir) {
             ::symlink(dir.Path("nowhere").c_str(), dir.Path("lock").c_str());
         },
         FileLock::Status::kLocked, "not a regular file", ""},
        {"a pipe", [](const TempDir& dir) { ::mkfifo(dir.Path("lock").c_str(), 0644); },
         FileLock::Status::kLocked, "not a regular file", ""},
        {"an empty directory", [](const TempDir& dir) { ::mkdir(dir.Path("lock").c_str(), 0755); },
         FileLock::Status::kLocked, "not a regular file", ""},
        {"a directory holding something",
         [](const TempDir& dir) {
             ::mkdir(dir.Path("lock").c_str(), 0755);
             dir.Write("lock/kept", "kept");
         },
         FileLock::Status::kNotRegular, "", nullptr},
        {"a second name of a file",
         [](const TempDir& dir) { ::link(dir.Path("target").c_str(), dir.Path("lock").c_str()); },
         FileLock::Status::kLocked, "other links name it", ""},
    };
    FileLock::Options options;
    options.replaceLinked = true;
    options.replacePlanted = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.Write("target", "precious");
        c.plant(dir);
        const FileLock lock = FileLock::Take(Directory::Open(dir.Path()), "lock", options);
        EXPECT_EQ(lock.GetStatus(), c.status) << lock.Cause();
        EXPECT_EQ(lock.Replaced(), c.replaced);
        EXPECT_EQ(ReadFile(dir.Path("target")), "precious");
        EXPECT_FALSE(PathExists(dir.Path("nowhere")));
        struct stat info;
        ASSERT_EQ(::stat(dir.Path("target").c_str(), &info), 0);
        EXPECT_EQ(info.st_nlink, 1u);
        if (c.content != nullptr) {
            ASSERT_EQ(::lstat(dir.Path("lock").c_str(), &info), 0);
            EXPECT_TRUE(S_ISREG(info.st_mode));
            EXPECT_EQ(info.st_nlink, 1u);
            EXPECT_EQ(ReadFile(dir.Path("lock")), c.content);
            EXPECT_TRUE(lock.Names(Directory::Open(dir.Path()), "lock"));
        } else {
            EXPECT_EQ(ReadFile(dir.Path("lock/kept")), "kept");
        }
    }

    // What the caller makes of the old file is all the new one holds, from its first moment
    // under the name.
    {
        TempDir dir;
        dir.Write("target", "precious");
        ASSERT_EQ(::link(dir.Path("target").c_str(), dir.Path("lock").c_str()), 0);
        FileLock::Options carrying = options;
        std::string seen;
        carrying.carry = [&](int oldFd) {
            char text[16] = {};
            seen.assign(text, static_cast<size_t>(
                                  std::max<ssize_t>(0, ::pread(oldFd, text, sizeof text, 0))));
            return std::string("read ") + std::to_string(seen.size());
        };
        const FileLock lock = FileLock::Take(Directory::Open(dir.Path()), "lock", carrying);
        ASSERT_TRUE(lock.IsLocked()) << lock.Cause();
        EXPECT_EQ(seen, "precious");
        EXPECT_EQ(ReadFile(dir.Path("lock")), "read 8");
        EXPECT_EQ(ReadFile(dir.Path("target")), "precious");
    }

    // A shared file whose lock another holder has: left alone, found held.
    TempDir dir;
    dir.Write("target", "precious");
    ASSERT_EQ(::link(dir.Path("target").c_str(), dir.Path("lock").c_str()), 0);
    FileLock::Options follow;
    follow.followLinks = true;
    const FileLock holder = FileLock::Take(dir.Path("target"), follow);
    ASSERT_TRUE(holder.IsLocked()) << holder.Cause();
    const FileLock second = FileLock::Take(Directory::Open(dir.Path()), "lock", options);
    EXPECT_EQ(second.GetStatus(), FileLock::Status::kHeld);
    struct stat info;
    ASSERT_EQ(::stat(dir.Path("target").c_str(), &info), 0);
    EXPECT_EQ(info.st_nlink, 2u);
}

}  // namespace
}  // namespace Kestrel::Utils
