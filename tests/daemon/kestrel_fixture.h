// KestrelTest: the fixture of the daemon's process-level tests. It starts the built kestrel
// program with a temporary configuration and pid file against the fake mail server and
// observes it through its log file, its pid file, its index files and its exit status.
// Owned by one test; used from the test's thread.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/build_cost.h"
#include "support/event_counter.h"
#include "support/fake_ximss_server.h"
#include "support/search_world.h"
#include "support/temp_dir.h"

namespace Kestrel::Testing {

inline const std::string kKestrel = std::string(KESTREL_BINARY_DIR) + "/kestrel";

// Re-tests condition every 20 ms until it holds or bound passes.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::steady_clock::duration bound = kWaitBound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A figure of a running process in KiB from /proc: "VmHWM:" its peak resident set, "VmRSS:"
// the present one; 0 where there is none.
inline long ProcStatusKb(pid_t pid, const std::string& field) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
    }
    return 0;
}

inline long PeakRssKb(pid_t pid) { return ProcStatusKb(pid, "VmHWM:"); }

// Whether this system shows a process's resident set (Linux's /proc); elsewhere memory goes
// unchecked.
inline bool HavePeakRss() { return PathExists("/proc/self/status"); }

// A peak resident set from PeakRssKb stays below megabytes, times what the build's sanitizer
// adds per byte of its own.
inline void ExpectPeakBelowMb(long peakKb, long megabytes) {
    if (!HavePeakRss()) return;
    EXPECT_GT(peakKb, 0);
    EXPECT_LT(peakKb, megabytes * 1024 * kMemoryPerByte) << "KB";
}

inline FakeWorld SmallWorld() {
    FakeMailbox inbox;
    inbox.name = "INBOX";
    inbox.messages = {
        MakeFakeMessage(1, "20240105T093000", "Quarterly report", "numbers"),
        MakeFakeMessage(2, "20240212T141500", "Lunch", "on Friday"),
    };
    return OneAccountWorld("example.com", "example.com",
                           FakeAccount{"alice", "alice.macnt", {inbox}, {}});
}

// One daemon under test: its scratch directory, configuration, pid file and log.
class KestrelTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef __linux__
        // The daemon detaches from its starter; as subreaper this test process inherits it
        // and so can read its exit status.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
        ASSERT_TRUE(dir_.Ok());
        server_.SetWorld(SmallWorld());
    }

    void TearDown() override {
        const pid_t pid = Pid();
        if (pid > 0 && ::kill(pid, 0) == 0) {
            ::kill(pid, SIGKILL);
            Reap(pid);
        }
        EXPECT_TRUE(dir_.Remove());
    }

    std::string Path(const std::string& name) const { return dir_.Path(name); }
    std::string ConfigPath() const { return Path("kestrel.cfg"); }
    std::string PidPath() const { return Path("kestrel.pid"); }
    std::string LogPath() const { return Path("kestrel.log"); }
    // The base directory's lock file, with the daemon's run record.
    std::string LockPath() const { return Path("base/kestrel.lock"); }

    void WriteConfig(const std::string& extra = "", const std::string& server = "") const {
        std::ofstream file(ConfigPath(), std::ios::trunc);
        file << "server=" << (server.empty() ? server_.Address() : server) << "\n"
             << "username=indexer\npassword=secret\n"
             << "basedir=" << Path("base") << "\n"
             << "indexlog=" << LogPath() << "\n"
             << "loglevel=4\n"
             << extra;
    }

    // Starts kestrel as a shell would, as runAs_ when it is set, with environment_ added;
    // returns the starter's output and exit status.
    OspreyRun Start(std::vector<std::string> arguments = {}) const {
        if (arguments.empty()) arguments = {ConfigPath(), PidPath()};
        arguments.insert(arguments.begin(), kKestrel);
        std::map<std::string, std::string> environment = environment_;
        environment["TZ"] = "UTC";
        return runAs_ ? RunProgramAs(*runAs_, arguments, environment)
                      : RunProgram(arguments, environment);
    }

    // Starts the daemon and waits until it has written its pid file and "[DAEMON] Started".
    pid_t StartDaemon() {
        const auto run = Start();
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output, "");
        EXPECT_TRUE(Eventually([&] { return LogCount("[DAEMON] Started") == 1; }));
        return Pid();
    }

    pid_t Pid() const {
        const std::string text = ReadFile(PidPath());
        return text.empty() ? -1 : static_cast<pid_t>(std::atol(text.c_str()));
    }

    // Lines of the log whose text, after "<time> <level> ", begins with text; level -1
    // matches any level.
    int LogCount(const std::string& text, int level = -1) const {
        int count = 0;
        for (const std::string& line : LogTexts(level)) count += line.rfind(text, 0) == 0;
        return count;
    }

    // Messages of the log in order, without time and level; level -1 takes every level.
    std::vector<std::string> LogTexts(int level = -1) const {
        std::vector<std::string> texts;
        for (const LogLine& line : ReadLogFile(LogPath())) {
            if (level < 0 || line.level == static_cast<unsigned>(level)) texts.push_back(line.text);
        }
        return texts;
    }

    // Waits for the daemon to end; its exit status, or -1 when it is not ours to reap.
    static int Reap(pid_t pid) {
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + kWaitBound;
        while (std::chrono::steady_clock::now() < end) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (done < 0) {
                // Not our child: it has ended once it no longer exists.
                if (::kill(pid, 0) != 0) return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -2;
    }

    static bool Reapable() {
#ifdef __linux__
        return true;
#else
        return false;
#endif
    }

    void Stop(pid_t pid) {
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        ExpectStatus(pid, 0);
    }

    // A stop that must not wait on the work in hand: the daemon ends within a margin of its
    // start-up cost and says so.
    void ExpectStopsAtOnce(pid_t pid) {
        const auto signalled = std::chrono::steady_clock::now();
        Stop(pid);
        const std::chrono::duration<double> stopping = std::chrono::steady_clock::now() - signalled;
        EXPECT_LT(stopping.count(), 2.0 * kSlowdown);
        EXPECT_EQ(LogCount("[DAEMON] Stopped", 1), 1);
    }

    void ExpectStatus(pid_t pid, int status) {
        const int got = Reap(pid);
        EXPECT_NE(got, -2) << "the daemon did not end";
        if (Reapable()) {
            EXPECT_EQ(got, status);
        }
    }

    TempDir dir_;
    FakeXimssServer server_;
    std::optional<ProgramUser> runAs_;
    std::map<std::string, std::string> environment_;
};

}  // namespace Kestrel::Testing
