// Base directory lock and run record.
//
// Lock: an flock(2) on "<basedir>/kestrel.lock", opened without following a link (the base
// directory belongs to the mail server, whose user could plant one to a file of ours). It is
// never removed, so no later start can lock a file that is gone. The path is found again
// before every run: a reload may name another base directory, and the file may have been
// deleted or replaced, which would let a second daemon in.
//
// Run record: the lock file tells whether a daemon runs there: "<pid> <since>" while one
// does, nothing after a normal stop. <since> is the time from which index files must be
// checked for damage if this daemon dies without stopping: when it took the lock, or, while
// the check called for by an unclean end before it is still pending, that <since> again, so
// that a second kill before the check is done still finds the first one's files. A record
// found means the last daemon was killed, crashed or lost power: until one run has walked to
// its end, every index file modified since <since> is checked before its counters are
// trusted. A record that cannot be read stands for <since> 0: every file; a record that could
// not be written is made unreadable, so that the next start checks every file.
#include "indexer/base_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "foundation/globals.h"
#include "foundation/text.h"
#include "indexer/index_check.h"
#include "indexer/index_directory.h"

namespace Kestrel::Daemon {
namespace {

// More than the longest record: two 64-bit decimal numbers and a blank.
constexpr std::size_t kRecordSize = 64;

std::string FromRoot(const std::string& dir) {
    return !dir.empty() && dir[0] == '/' ? dir : "/" + dir;
}

std::string LockPath(const std::string& dir) { return dir + "/" + BaseLock::kFileName; }

std::string Record(pid_t pid, std::time_t since) {
    return std::to_string(pid) + " " + std::to_string(since);
}

// The record in the lock file fd: false when there is none (a normal stop), else true with
// *since. A time still to come cannot be read: a record cut short of its new length by a crash
// has the old record's last digits behind its own. One that cannot be read stands for 0.
bool ReadRecordFrom(int fd, std::time_t* since) {
    char text[kRecordSize];
    const ssize_t size = pread(fd, text, sizeof text, 0);
    if (size == 0) return false;
    *since = 0;
    if (size < 0) return true;
    const std::string record(text, static_cast<std::size_t>(size));
    const std::size_t blank = record.find(' ');
    uint32_t pid = 0;
    uint32_t value = 0;
    if (blank != std::string::npos && Utils::ParseDigits(record.substr(0, blank), &pid) &&
        pid > 0 && Utils::ParseDigits(record.substr(blank + 1), &value) &&
        static_cast<std::time_t>(value) <= std::time(nullptr)) {
        *since = static_cast<std::time_t>(value);
    }
    return true;
}

// What a replaced lock file passes on: the record read from it, written by us. The old file
// may be a second name of anyone's file, whose bytes must not reach one that others may read.
std::string CarriedRecord(int oldFd) {
    std::time_t since = 0;
    return ReadRecordFrom(oldFd, &since) ? Record(getpid(), since) : std::string();
}

}  // namespace

// A hard-linked copy of the tree (a backup made while the daemon was stopped) shares the lock
// file: it is made a file of its own, with the record read from it, and the copy keeps its own.
Utils::FileLock BaseLock::TakeIn(const Utils::Directory& base, std::string* cause) {
    Utils::FileLock::Options options;
    options.replaceLinked = true;
    options.carry = CarriedRecord;
    Utils::FileLock lock = Utils::FileLock::Take(base, kFileName, options);
    if (!lock.IsLocked()) {
        // A base directory that cannot be opened fails as the lock's own open would.
        *cause = base.IsOpen() ? lock.Cause() : base.Reason();
        return lock;
    }
    if (!lock.Replaced().empty() && g_log) {
        g_log->Write(
            1, "[DAEMON] Lock file replaced: " + LockPath(base.Path()) + ": " + lock.Replaced());
    }
    return lock;
}

bool BaseLock::Take(const std::string& baseDir, std::string* cause) {
    const std::string dir = FromRoot(baseDir);
    Entity::MakePath(dir, 0777);  // the lock's open tells whether it worked
    Utils::Directory base = Utils::Directory::Open(dir);
    Utils::FileLock lock = TakeIn(base, cause);
    if (!lock.IsLocked()) return false;
    lock_ = std::move(lock);
    base_ = std::move(base);
    taken_ = std::time(nullptr);
    recordSince_ = taken_;
    return true;
}

void BaseLock::StartRecord() { Adopt(false); }

// The record found in the file now held decides the check: on another tree it replaces the
// one of the tree left; on the same tree (its lock file replaced under a running daemon, by
// one that may have died since) it can only widen it.
void BaseLock::Adopt(bool sameTree) {
    std::time_t found = 0;
    const bool unclean = ReadRecordFrom(lock_.Descriptor(), &found);
    if (!sameTree) {
        recordSince_ = taken_;
        if (!unclean) Entity::StopCheckingIndexFiles();
    }
    if (unclean) {
        recordSince_ = std::min(recordSince_, found);
        Entity::CheckIndexFilesModifiedSince(recordSince_);
    }
    WriteRecord(recordSince_);
}

bool BaseLock::Follow(const std::string& baseDir, std::string* cause) {
    const std::string dir = FromRoot(baseDir);
    Utils::Directory base = Utils::Directory::Open(dir);
    if (lock_.Names(base, kFileName)) {
        base_ = std::move(base);  // the same file, maybe spelled another way
        return true;
    }
    if (!base.IsOpen()) {
        Entity::MakePath(dir, 0777);
        base = Utils::Directory::Open(dir);
    }
    Utils::FileLock next = TakeIn(base, cause);
    if (!next.IsLocked()) return false;
    const bool sameTree = dir == base_.Path();
    if (!sameTree) EndRecord();  // the tree left is left as a stop leaves it
    lock_ = std::move(next);     // the old lock ends only here
    base_ = std::move(base);
    if (!sameTree) taken_ = std::time(nullptr);
    Adopt(sameTree);
    return true;
}

bool BaseLock::StillHeld() const { return lock_.Names(base_, kFileName); }

void BaseLock::EndRunCheck() {
    if (!Entity::CheckingIndexFiles() || !Entity::EndIndexFileCheckRun()) return;
    recordSince_ = taken_;
    WriteRecord(recordSince_);
}

void BaseLock::EndRecord() {
    if (!lock_.IsLocked() || Entity::CheckingIndexFiles()) return;
    const int fd = lock_.Descriptor();
    if (ftruncate(fd, 0) != 0 || fsync(fd) != 0) LogFailure("Empty run record failed: ", errno);
}

// Written over the old record and then cut to its length, so that the file is never empty on
// the way; synced, since a power loss is one of the ends it is there to tell.
void BaseLock::WriteRecord(std::time_t since) {
    const int fd = lock_.Descriptor();
    const std::string record = Record(getpid(), since);
    const ssize_t written = pwrite(fd, record.data(), record.size(), 0);
    int error = 0;
    if (written != static_cast<ssize_t>(record.size())) {
        error = written < 0 ? errno : ENOSPC;
    } else if (ftruncate(fd, static_cast<off_t>(record.size())) != 0 || fsync(fd) != 0) {
        error = errno;
    }
    if (error == 0) return;
    // Zeros behind whatever is there make it unreadable. Growing a file allocates nothing, so
    // this works on a full disk too, where an empty record would stay empty; where it may not
    // grow, one character of what is there is no record either.
    struct stat info;
    if (ftruncate(fd, static_cast<off_t>(kRecordSize)) == 0 ||
        (fstat(fd, &info) == 0 && info.st_size > 0 && ftruncate(fd, 1) == 0)) {
        fsync(fd);
    }
    LogFailure("Write run record failed: ", error);
}

void BaseLock::LogFailure(const char* what, int error) const {
    if (g_log) {
        g_log->Write(1, std::string("[DAEMON] ") + what + LockPath(base_.Path()) + ": " +
                            Utils::SystemErrorText(error));
    }
}

}  // namespace Kestrel::Daemon
