// The daemon body: signals, pid file, open-files limit and the work thread that starts one
// indexing run per period. Only the daemon program calls it, from its main thread, after
// the configuration and the log exist; LockPidFile before detaching, Run after.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/file_lock.h"
#include "indexer/base_lock.h"

namespace Kestrel::Daemon {

// What the index files of the daemon may hold in memory together. A batch keeps its pages until
// it commits (up to some 100 MB for 32 MB of text), and FTS3 merges its segments inside a
// commit: 283 MB at once for a mailbox that reached 300,000 messages of 1.5 KB, and no more
// than that up to 2,000,000 (6 GB of index). Past the cap an operation fails with "out of
// memory" and its mailbox is tried again by the next run; what a planted file makes SQLite
// read stays under it.
constexpr int64_t kIndexMemoryBytes = int64_t{1} << 30;

enum class PidFileLock {
    kLocked,    // the file is open and locked; the lock was handed out
    kUnusable,  // it cannot be opened: the daemon runs without a pid file
    kHeld,      // another process holds it: a daemon with this pid file is running
};

// Opens the pid file without truncating it and takes an exclusive flock(2) on it. The lock
// belongs to the open file, so it passes to the child that daemon(3) forks, and it holds for
// the daemon's life: one daemon per pid file. A file removed or replaced before it was
// locked (by a daemon stopping just then) is let go and the path opened again.
PidFileLock LockPidFile(const std::string& path, Utils::FileLock* lock);

// The whole daemon body. pidFile is the pid file locked by LockPidFile, or holds nothing; Run
// writes the process id into it and removes it on a normal stop. A path that names something
// other than a regular file is logged once; the daemon runs without a pid file then. baseLock holds
// the base directory's lock, which Run keeps the run record in and the work thread follows to the
// base directory of each run. Returns 0 after a stop signal, 1 when the work thread could
// not be started.
int Run(const std::string& pidPath, Utils::FileLock pidFile, BaseLock* baseLock);

}  // namespace Kestrel::Daemon
