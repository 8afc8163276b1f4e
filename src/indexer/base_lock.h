// BaseLock: what makes one daemon the only writer of an index tree: the lock file
// "kestrel.lock" in the base directory, held for as long as the daemon may write below it,
// and the run record kept in that file. Owned by the daemon's entry point and lent to the
// daemon body; used by one thread at a time (the main thread before the work thread starts
// and after it has ended, the work thread in between).
#pragma once

#include <ctime>
#include <string>

#include "foundation/directory.h"
#include "foundation/file_lock.h"

namespace Kestrel::Daemon {

class BaseLock {
public:
    // The file name of the lock in the base directory.
    static constexpr const char* kFileName = "kestrel.lock";

    // Takes the lock of baseDir (made when missing; a relative name counts from "/", as the
    // runs count it once the daemon has detached). False, with *cause, when it is not held.
    bool Take(const std::string& baseDir, std::string* cause);

    // Once the daemon has detached (the record names its process): reads the record left in
    // the file, sets the check of index files that an unclean end calls for, and writes this
    // daemon's record.
    void StartRecord();

    // Before each run, after the configuration was read again: makes sure the lock held is
    // the one of baseDir and that its path still names the file held. When not (a new base
    // directory, a lock file deleted, moved or replaced), takes the lock at the path that is
    // there now, and lets the old one go only once the new one is held. False, with *cause,
    // when it is not held: that run must not happen.
    bool Follow(const std::string& baseDir, std::string* cause);

    // A run has walked to its end: when that ended the check of index files, the record comes
    // to hold this daemon's own start below this base directory.
    void EndRunCheck();

    // A normal stop: the record is emptied, unless a check is still pending.
    void EndRecord();

    // The base directory whose lock is held, opened when the lock was last checked: a run
    // works below it even when the path comes to name another directory meanwhile.
    const Utils::Directory& BaseDirectory() const { return base_; }
    // True while the lock file's name in that directory still leads to the file locked: a
    // lock file deleted or replaced under a running daemon lets a second one in.
    bool StillHeld() const;

private:
    void WriteRecord(std::time_t since);
    void LogFailure(const char* what, int error) const;
    void Adopt(bool sameTree);
    // The lock of kFileName in base; a second name is replaced (a copy of the tree).
    static Utils::FileLock TakeIn(const Utils::Directory& base, std::string* cause);

    Utils::FileLock lock_;
    Utils::Directory base_;
    // When this daemon took the lock of this tree: the files it may leave damaged are those
    // modified since.
    std::time_t taken_ = 0;
    // The <since> of the record: taken_, or the earlier time of a check still pending.
    std::time_t recordSince_ = 0;
};

}  // namespace Kestrel::Daemon
