// The daemon body: signals, pid file, open-files limit and the work thread that starts one
// indexing run per period. Only the daemon program calls it, from its main thread, after
// the configuration and the log exist; LockPidFile before detaching, Run after.
#pragma once

#include <string>

namespace Kestrel::Daemon {

enum class PidFileLock {
    kLocked,    // the file is open and locked; its descriptor was handed out
    kUnusable,  // it cannot be opened: the daemon runs without a pid file
    kHeld,      // another process holds it: a daemon with this pid file is running
};

// Opens the pid file without truncating it and takes an exclusive flock(2) on it. The lock
// belongs to the open file, so it passes to the child that daemon(3) forks, and it holds for
// the daemon's life: one daemon per pid file.
PidFileLock LockPidFile(const std::string& path, int* fd);

// The whole daemon body. pidFd is the pid file locked by LockPidFile, or -1 for none; Run
// writes the process id into it and removes it on a normal stop. Returns 0 after a stop
// signal, 1 when the work thread could not be started.
int Run(const std::string& pidPath, int pidFd);

}  // namespace Kestrel::Daemon
