// The daemon body: signals, pid file, open-files limit and the work thread that starts one
// indexing run per period. Only the daemon program calls it, from its main thread, after
// the configuration and the log exist; LockBaseDirectory and LockPidFile before detaching,
// Run after.
#pragma once

#include <string>

namespace Kestrel::Daemon {

// Opens the lock file "kestrel.lock" in baseDir (made first when missing; a relative name
// counts from "/", as the runs count it once the daemon has detached) and takes an exclusive
// flock(2) on it, for the daemon's life: one writer of the index files below baseDir,
// whatever its pid file. The file is never removed, so no later start can lock a file that
// is gone. Returns its descriptor, or -1 when it cannot be made or is locked by another
// process.
int LockBaseDirectory(const std::string& baseDir);

enum class PidFileLock {
    kLocked,    // the file is open and locked; its descriptor was handed out
    kUnusable,  // it cannot be opened: the daemon runs without a pid file
    kHeld,      // another process holds it: a daemon with this pid file is running
};

// Opens the pid file without truncating it and takes an exclusive flock(2) on it. The lock
// belongs to the open file, so it passes to the child that daemon(3) forks, and it holds for
// the daemon's life: one daemon per pid file. A file removed or replaced before it was
// locked (by a daemon stopping just then) is let go and the path opened again.
PidFileLock LockPidFile(const std::string& path, int* fd);

// The whole daemon body. pidFd is the pid file locked by LockPidFile, or -1 for none; Run
// writes the process id into it and removes it on a normal stop. lockFd is the base
// directory's lock file from LockBaseDirectory, which Run keeps its run record in. Returns
// 0 after a stop signal, 1 when the work thread could not be started.
int Run(const std::string& pidPath, int pidFd, int lockFd);

}  // namespace Kestrel::Daemon
