// Daemon body.
//
// Threads: the main thread takes the five control signals with sigwait (they are blocked
// before any thread exists, so every later thread inherits the mask); the work thread
// checks once a second whether a run is due and blocks in DoIndexing while one runs.
//
// Fatal signals: the handler runs on whichever thread faulted, possibly one the work thread
// is waiting for, with locks in any state. It therefore only does what is async-signal-safe:
// it formats its two lines by hand from values prepared in advance (a descriptor on the log
// file, the level threshold, the local time's UTC offset, the signal texts) and ends the
// process with _exit(1), joining no thread and running no destructor.
//
// Pid file: locked by the entry point before it detaches, so that a second daemon is refused
// before it touches anything; written here, after detaching; its lock ends with the process.
//
// Period: measured on the steady clock, so that a wall clock set back or forth changes
// neither the period nor a forced run. The first run and a forced one count from the epoch
// instead, as a last run at time 0 would: so a period of 2^31 seconds or more, which a
// negative setting gives, never runs, not even the first.
//
// Base directory: before each run the work thread makes sure the daemon holds the lock of the
// base directory that run walks (BaseLock); a run whose lock another daemon holds does not
// happen, and the next period tries again.
#include "indexer/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/globals.h"
#include "foundation/text.h"
#include "indexer/indexing_task.h"

namespace Kestrel::Daemon {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The work thread loops while set; cleared by StopIndexing.
std::atomic<bool> g_running{false};
// Steady-clock start of the last run, in the clock's ticks; kNoRun counts from the epoch.
constexpr SteadyClock::rep kNoRun = std::numeric_limits<SteadyClock::rep>::min();
std::atomic<SteadyClock::rep> g_lastRun{kNoRun};
// The work thread; joined by StopIndexing on the main thread.
std::thread g_thread;
// The task of the run in progress, owned by the work thread; null between runs.
Indexer::ITask* g_task = nullptr;
// Guards g_task and the task it names: the work thread clears g_task under it before it
// destroys the task, so an Abort made under it never reaches a task being destroyed.
std::mutex g_taskMutex;

// Wakes the idle work thread early when the daemon stops.
std::mutex g_wakeMutex;  // guards nothing but the wait itself
std::condition_variable g_wake;

// The base directory's lock, lent by Run: used by the main thread before the work thread
// starts and after it has ended, by the work thread in between.
BaseLock* g_baseLock = nullptr;

// What the fatal-signal handler may read. Written by the main and work threads.
std::atomic<int> g_fatalLogFd{-1};
std::atomic<unsigned> g_fatalLogLevel{3};
std::atomic<long> g_utcOffset{0};

const int kFatalSignals[] = {SIGFPE, SIGILL, SIGSEGV, SIGBUS};
constexpr std::size_t kSignalTextSize = 128;
char g_signalText[std::size(kFatalSignals)]
                 [kSignalTextSize];  // filled before the handlers are installed

void RefreshUtcOffset() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) != nullptr) g_utcOffset.store(local.tm_gmtoff);
}

// Points the handler's descriptor at the log file now configured, which the log has opened
// (or found missing: a reload does not recreate it, the next run start does). dup2 replaces
// the file under the same descriptor number, so a handler running meanwhile never writes
// to a descriptor that was closed and reused.
void RefreshFatalLog() {
    g_fatalLogLevel.store(static_cast<unsigned>(g_config->GetLogLevel()));
    RefreshUtcOffset();
    const std::string path = g_config->GetIndexLog();
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    const int current = g_fatalLogFd.load();
    if (current < 0) {
        g_fatalLogFd.store(fd);
    } else {
        ::dup2(fd, current);
        ::close(fd);
    }
}

// Async-signal-safe: digits into a buffer.
char* PutNumber(char* out, unsigned long value, int width) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = n; i < width; ++i) *out++ = '0';
    while (n > 0) *out++ = digits[--n];
    return out;
}

char* PutText(char* out, const char* end, const char* text) {
    while (*text != '\0' && out < end) *out++ = *text++;
    return out;
}

// One log line in the log's own format, written with one write(2).
void WriteFatalLine(unsigned level, const char* first, const char* second) {
    const int fd = g_fatalLogFd.load();
    if (fd < 0 || level > g_fatalLogLevel.load()) return;

    // Civil date of the local time, from days since the epoch.
    const long long local = static_cast<long long>(std::time(nullptr)) + g_utcOffset.load();
    long long days = local / 86400;
    long long seconds = local % 86400;
    if (seconds < 0) {
        seconds += 86400;
        days -= 1;
    }
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    char line[512];
    char* const end = line + sizeof line - 1;
    char* out = line;
    out = PutNumber(out, static_cast<unsigned long>(year), 4);
    *out++ = '-';
    out = PutNumber(out, static_cast<unsigned long>(month), 2);
    *out++ = '-';
    out = PutNumber(out, static_cast<unsigned long>(day), 2);
    *out++ = '_';
    out = PutNumber(out, static_cast<unsigned long>(seconds / 3600), 2);
    *out++ = ':';
    out = PutNumber(out, static_cast<unsigned long>(seconds / 60 % 60), 2);
    *out++ = ':';
    out = PutNumber(out, static_cast<unsigned long>(seconds % 60), 2);
    *out++ = ' ';
    out = PutNumber(out, level, 1);
    *out++ = ' ';
    out = PutText(out, end, first);
    out = PutText(out, end, second);
    *out++ = '\n';
    const ssize_t ignored = ::write(fd, line, static_cast<std::size_t>(out - line));
    (void)ignored;
}

sigset_t ControlSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    return set;
}

void ApplyLogSettings() {
    g_log->SetPath(g_config->GetIndexLog());
    g_log->SetLevel(static_cast<unsigned>(g_config->GetLogLevel()));
}

bool RunIsDue() {
    const long long period = static_cast<uint32_t>(g_config->GetIndexPeriod());
    const SteadyClock::rep last = g_lastRun.load();
    if (last == kNoRun) return static_cast<long long>(std::time(nullptr)) > period;
    const SteadyClock::duration elapsed =
        SteadyClock::now().time_since_epoch() - SteadyClock::duration(last);
    return elapsed > std::chrono::seconds(period);
}

void IndexingThreadMain() {
    g_lastRun.store(kNoRun);
    while (g_running.load()) {
        RefreshUtcOffset();
        if (!RunIsDue()) {
            std::unique_lock<std::mutex> lock(g_wakeMutex);
            g_wake.wait_for(lock, std::chrono::seconds(1), [] { return !g_running.load(); });
            continue;
        }

        g_config->Reload("");
        ApplyLogSettings();
        g_log->ReopenIfMissing();
        RefreshFatalLog();
        g_lastRun.store(SteadyClock::now().time_since_epoch().count());
        std::string cause;
        if (!g_baseLock->Follow(g_config->GetBaseDir(), &cause)) {
            g_log->Write(1, "[DAEMON] Lock base directory failed: " + cause);
            continue;
        }

        Indexer::TaskOptions options;
        options.baseDirectory = g_baseLock->BaseDirectory();
        options.baseLockTest = [] { return g_baseLock->StillHeld(); };
        auto task = std::make_unique<Indexer::Task>(options);
        {
            // A stop that came before this point finds no task and must not miss this one.
            std::lock_guard<std::mutex> lock(g_taskMutex);
            if (!g_running.load()) break;
            g_task = task.get();
        }
        task->DoIndexing();
        {
            std::lock_guard<std::mutex> lock(g_taskMutex);
            g_task = nullptr;
        }
        const bool walkedToEnd = task->WalkedToEnd();
        task.reset();
        if (walkedToEnd) g_baseLock->EndRunCheck();
    }
}

int StartIndexingThread() {
    g_running.store(true);
    std::thread thread;
    try {
        thread = std::thread(IndexingThreadMain);
    } catch (const std::system_error&) {
        return 1;
    }
    g_thread = std::move(thread);
    return g_thread.joinable() ? 0 : 1;
}

void StopIndexing() {
    {
        std::lock_guard<std::mutex> lock(g_taskMutex);
        g_running.store(false);
        if (g_task != nullptr) g_task->Abort();
    }
    {
        std::lock_guard<std::mutex> lock(g_wakeMutex);
        g_wake.notify_all();
    }
    if (g_thread.joinable() && g_thread.get_id() != std::this_thread::get_id()) g_thread.join();
}

[[noreturn]] void OnFatalSignal(int signal, siginfo_t* /*info*/, void* /*context*/) {
    const char* text = "Unknown signal";
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
        if (kFatalSignals[i] == signal) text = g_signalText[i];
    }
    WriteFatalLine(2, "[DAEMON] Signal: ", text);
    WriteFatalLine(4, "[DAEMON] Stopped", "");
    _exit(1);
}

// Truncated only now that the lock is held: a daemon refused by the lock leaves the running
// one's file as it is.
void WritePidFile(int fd) {
    if (fd < 0) return;
    const std::string pid = std::to_string(getpid());
    if (ftruncate(fd, 0) == 0) {
        const ssize_t ignored = pwrite(fd, pid.data(), pid.size(), 0);
        (void)ignored;
    }
}

int SetOpenFilesLimit(int limit) {
    struct rlimit value;
    value.rlim_cur = static_cast<rlim_t>(limit);
    value.rlim_max = static_cast<rlim_t>(limit);
    return setrlimit(RLIMIT_NOFILE, &value);
}

}  // namespace

PidFileLock LockPidFile(const std::string& path, Utils::FileLock* lock) {
    // The pid file's directory is the admin's, so a link there is the admin's choice.
    Utils::FileLock::Options options;
    options.followLinks = true;
    *lock = Utils::FileLock::Take(path, options);
    if (lock->IsLocked()) return PidFileLock::kLocked;
    return lock->GetStatus() == Utils::FileLock::Status::kHeld ? PidFileLock::kHeld
                                                               : PidFileLock::kUnusable;
}

int Run(const std::string& pidPath, Utils::FileLock pidFile, BaseLock* baseLock) {
    {
        std::lock_guard<std::mutex> lock(g_taskMutex);
        g_task = nullptr;
    }

    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
        const char* text = strsignal(kFatalSignals[i]);
        std::snprintf(g_signalText[i], kSignalTextSize, "%s", text ? text : "Unknown signal");
    }
    RefreshFatalLog();
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = OnFatalSignal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (int signal : kFatalSignals) sigaction(signal, &action, nullptr);

    const sigset_t control = ControlSignals();
    sigprocmask(SIG_BLOCK, &control, nullptr);

    SetOpenFilesLimit(10240);
    g_baseLock = baseLock;
    g_baseLock->StartRecord();
    WritePidFile(pidFile.Descriptor());
    g_log->Write(0, "[DAEMON] Started");
    // Something else at the path is an admin's mistake that nothing else would show.
    if (pidFile.GetStatus() == Utils::FileLock::Status::kNotRegular) {
        g_log->Write(1, "[DAEMON] Write pid file failed: " + pidPath + ": " + pidFile.Cause());
    }

    int result = 0;
    if (StartIndexingThread() != 0) {
        g_log->Write(1, "[DAEMON] Create work thread failed");
        result = 1;
    } else {
        for (;;) {
            int signal = 0;
            if (sigwait(&control, &signal) != 0) continue;
            if (signal == SIGUSR1) {
                g_log->Write(1, "[DAEMON] Reload configuration");
                g_config->Reload("");
                ApplyLogSettings();
                RefreshFatalLog();
            } else if (signal == SIGUSR2) {
                g_log->Write(1, "[DAEMON] Force reindexing");
                g_lastRun.store(kNoRun);
            } else {
                break;
            }
        }
        StopIndexing();
    }

    g_log->Write(1, "[DAEMON] Stopped");
    g_baseLock->EndRecord();
    // Removed while still locked: a daemon starting now finds the lock or no file at all.
    if (pidFile.IsLocked()) {
        std::remove(pidPath.c_str());
        pidFile.Release();
    }
    return result;
}

}  // namespace Kestrel::Daemon
