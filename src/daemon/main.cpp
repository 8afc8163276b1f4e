// kestrel: the indexing daemon. Usage: kestrel [configuration-path [pid-path]]
// Loads the configuration and opens the log, detaches into the background and hands over to
// the daemon body, whose result is the exit status.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "foundation/globals.h"
#include "foundation/process.h"
#include "foundation/text.h"
#include "index/sqlite_fts.h"
#include "indexer/daemon.h"

std::unique_ptr<Kestrel::Utils::IConfig> g_config;
std::unique_ptr<Kestrel::Utils::ILog> g_log;

namespace {

// daemon(3) moves the working directory to "/": a relative path given on the command line
// must keep naming the file it named at start-up, for every reload and the pid file.
std::string Absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char buffer[4096];
    if (getcwd(buffer, sizeof buffer) == nullptr) return path;
    std::string directory = buffer;
    if (directory.empty() || directory.back() != '/') directory += '/';
    return directory + path;
}

}  // namespace

int main(int argc, char** argv) {
    Kestrel::Utils::PrepareProcess();

    // Once, before any thread exists: selecting a locale while threads run is a data race.
    Kestrel::Utils::SelectUTF8Locale();
    Kestrel::BTree::LimitIndexMemory(Kestrel::Daemon::kIndexMemoryBytes);
    Kestrel::BTree::GuardIndexFiles();

    std::string configPath = Kestrel::Utils::kDefaultConfigPath;
    std::string pidPath = "/var/run/kestrel.pid";
    if (argc > 1) configPath = argv[1];
    if (argc > 2) pidPath = argv[2];
    configPath = Absolute(configPath);
    pidPath = Absolute(pidPath);

    g_config = std::make_unique<Kestrel::Utils::Config>(configPath);
    if (!g_config->IsValid()) {
        std::cout << "Error: Load config failed" << std::endl;
        return -1;
    }

    g_log = std::make_unique<Kestrel::Utils::Log>(g_config->GetIndexLog(),
                                                  static_cast<unsigned>(g_config->GetLogLevel()));
    if (!g_log->IsOpen()) {
        std::cout << "Error: Open log failed" << std::endl;
        return -1;
    }

    // Before detaching and before any index file is touched: one daemon per base directory,
    // then one per pid file.
    Kestrel::Daemon::BaseLock baseLock;
    std::string cause;
    if (!baseLock.Take(g_config->GetBaseDir(), &cause)) {
        std::cout << "Error: Lock base directory failed: " << cause << std::endl;
        return -1;
    }
    Kestrel::Utils::FileLock pidFile;
    if (Kestrel::Daemon::LockPidFile(pidPath, &pidFile) == Kestrel::Daemon::PidFileLock::kHeld) {
        std::cout << "Error: Lock pid file failed" << std::endl;
        return -1;
    }

    if (daemon(0, 0) == -1) {
        std::cout << "Error: Start daemon failed" << std::strerror(errno) << std::endl;
        if (pidFile.IsLocked()) std::remove(pidPath.c_str());  // held by us, so no daemon's file
        return -1;
    }
    return Kestrel::Daemon::Run(pidPath, std::move(pidFile), &baseLock);
}
