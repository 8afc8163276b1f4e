// Process-level tests of the kestrel daemon: the built program is started with a temporary
// configuration and pid file against the fake mail server, driven with signals and observed
// through its log file, its pid file and its exit status.
#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "daemon/kestrel_fixture.h"
#include "support/build_cost.h"
#include "support/loopback_socket.h"

namespace Kestrel::Testing {
namespace {

TEST_F(KestrelTest, StartUpErrorsPrintOneLineAndExit255) {
    const std::string missingDir = Path("no/such/dir/kestrel.log");
    struct Case {
        const char* name;
        std::string config;  // empty: no file at all
        const char* output;
    } cases[] = {
        {"no file", "", "Error: Load config failed\n"},
        {"no password", "server=127.0.0.1:1\nusername=indexer\n", "Error: Load config failed\n"},
        {"no server", "username=indexer\npassword=secret\n", "Error: Load config failed\n"},
        {"log directory missing",
         "server=127.0.0.1:1\nusername=indexer\npassword=secret\nindexlog=" + missingDir + "\n",
         "Error: Open log failed\n"},
    };
    for (const auto& c : cases) {
        std::remove(ConfigPath().c_str());
        if (!c.config.empty()) std::ofstream(ConfigPath()) << c.config;
        const auto run = Start();
        EXPECT_EQ(run.output, c.output) << c.name;
        EXPECT_EQ(run.status, 255) << c.name;
        EXPECT_FALSE(PathExists(PidPath())) << c.name;
    }
}

TEST_F(KestrelTest, DetachesWritesPidFileRunsAtOnceAndStopsOnSigterm) {
    WriteConfig();
    const pid_t pid = StartDaemon();
    ASSERT_GT(pid, 0);
    EXPECT_NE(pid, getpid());
    const std::string pidText = ReadFile(PidPath());
    EXPECT_EQ(pidText, std::to_string(pid)) << "digits only, no line end";

    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }));
    EXPECT_TRUE(PathExists(Path("base/example.com/alice.macnt/account.web/private/index")));
    EXPECT_EQ(LogCount("[Indexer] Start indexing", 0), 1);

    Stop(pid);
    EXPECT_EQ(LogCount("[DAEMON] Stopped", 1), 1);
    EXPECT_FALSE(PathExists(PidPath()));
    const auto texts = LogTexts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "[DAEMON] Started");
    EXPECT_EQ(texts.back(), "[DAEMON] Stopped");
}

// One writer per base directory, whatever its pid file, and one daemon per pid file: a daemon
// refused prints one line and ends with status 255 before it touches anything. The running
// daemon, its pid file, its run record and its index file stay as they are.
TEST_F(KestrelTest, ASecondDaemonOnTheSameBaseDirectoryOrPidFileIsRefused) {
    WriteConfig("indexperiod=100000\n");
    const pid_t pid = StartDaemon();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }));
    const std::string index = Path("base/example.com/alice.macnt/account.web/private/index");
    const std::string indexFile = index + "/INBOX-1.db";
    const std::string indexBytes = ReadFile(indexFile);
    ASSERT_NE(indexBytes, "");
    const std::string record = ReadFile(LockPath());
    ASSERT_EQ(record.rfind(std::to_string(pid) + " ", 0), 0u) << record;

    // Another base directory, the rest as before.
    const std::string otherConfig = Path("other.cfg");
    std::ofstream(otherConfig) << ReadFile(ConfigPath()) << "basedir=" << Path("other") << "\n";
    const std::string otherPid = Path("other.pid");
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        const char* output;
    } cases[] = {
        {"another pid file",
         {ConfigPath(), otherPid},
         "Error: Lock base directory failed: another kestrel holds it\n"},
        {"a pid file in a missing directory",
         {ConfigPath(), Path("missing/kestrel.pid")},
         "Error: Lock base directory failed: another kestrel holds it\n"},
        {"the same pid file, another base directory",
         {otherConfig, PidPath()},
         "Error: Lock pid file failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto second = Start(c.arguments);
        EXPECT_EQ(second.output, c.output);
        EXPECT_EQ(second.status, 255);
        EXPECT_FALSE(PathExists(otherPid));
        EXPECT_EQ(ReadFile(PidPath()), std::to_string(pid));
        EXPECT_EQ(ReadFile(LockPath()), record);
        EXPECT_EQ(ReadFile(indexFile), indexBytes);
        EXPECT_EQ(::kill(pid, 0), 0);
        EXPECT_EQ(LogCount("[DAEMON] Started"), 1);
        EXPECT_EQ(LogCount("[Indexer] Start indexing"), 1);
    }
    EXPECT_FALSE(PathExists(Path("other/example.com"))) << "the refused daemon indexed";

    // The lock file stays, empty after the normal stop, and the next daemon takes it.
    Stop(pid);
    EXPECT_FALSE(PathExists(PidPath()));
    EXPECT_TRUE(PathExists(LockPath()));
    EXPECT_EQ(ReadFile(LockPath()), "");
    std::remove(LogPath().c_str());
    const pid_t next = StartDaemon();
    EXPECT_GT(next, 0);
    EXPECT_NE(next, pid);
    EXPECT_EQ(ReadFile(LockPath()).rfind(std::to_string(next) + " ", 0), 0u);
    EXPECT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }));
}

// A pid path that names a directory or a FIFO is not used: the daemon runs without a pid file,
// says so in one line and leaves the name as it found it when it stops. (Without the line it
// ran all the same, and nothing said why there was no pid file.)
TEST_F(KestrelTest, APidPathThatIsNoRegularFileGetsOneLine) {
    WriteConfig("indexperiod=100000\n");
    struct Case {
        const char* what;
        int (*make)(const char* path);
        mode_t type;
    };
    const Case cases[] = {
        {"a directory", [](const char* path) { return ::mkdir(path, 0700); }, S_IFDIR},
        {"a FIFO", [](const char* path) { return ::mkfifo(path, 0600); }, S_IFIFO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(LogPath().c_str());
        ASSERT_EQ(c.make(PidPath().c_str()), 0);
        // Whatever fails below: the fixture's end reads the pid file, which a FIFO would hold.
        struct Cleanup {
            std::string path;
            pid_t daemon = -1;
            ~Cleanup() {
                if (daemon > 0 && ::kill(daemon, 0) == 0) {
                    ::kill(daemon, SIGKILL);
                    Reap(daemon);
                }
                ::remove(path.c_str());
            }
        } cleanup{PidPath()};

        const auto run = Start();
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output, "");
        // No pid file: the run record names the daemon.
        ASSERT_TRUE(Eventually([&] { return LogTexts().size() >= 2; }));
        cleanup.daemon = static_cast<pid_t>(std::atol(ReadFile(LockPath()).c_str()));
        ASSERT_GT(cleanup.daemon, 0);
        const std::vector<std::string> texts = LogTexts();
        EXPECT_EQ(texts[0], "[DAEMON] Started");
        EXPECT_EQ(texts[1],
                  "[DAEMON] Write pid file failed: " + PidPath() + ": not a regular file");
        EXPECT_EQ(LogCount(texts[1], 1), 1);

        Stop(cleanup.daemon);
        EXPECT_EQ(LogCount("[DAEMON] Write pid file failed"), 1);
        struct stat info;
        ASSERT_EQ(::lstat(PidPath().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & S_IFMT, c.type);
    }
}

// Started under umask 000, the daemon still creates nothing that others may write: not its
// log, its pid file, the index directories or the index files. Read access stays as the
// inherited mask gives it, since the web server may run as another user.
TEST_F(KestrelTest, NothingCreatedIsWritableByOthers) {
    WriteConfig();
    const mode_t saved = ::umask(0);
    const pid_t pid = StartDaemon();
    ::umask(saved);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }));

    std::vector<std::string> created = {LogPath(), PidPath()};
    std::string dir = Path("base");
    for (const char* part :
         {"", "/example.com", "/alice.macnt", "/account.web", "/private", "/index"}) {
        dir += part;
        created.push_back(dir);
    }
    DIR* index = ::opendir(dir.c_str());
    ASSERT_NE(index, nullptr);
    size_t files = 0;
    while (const dirent* entry = ::readdir(index)) {
        if (entry->d_name[0] == '.') continue;
        created.push_back(dir + "/" + entry->d_name);
        ++files;
    }
    ::closedir(index);
    EXPECT_GE(files, 1u);
    for (const std::string& path : created) {
        struct stat info;
        ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & S_IWOTH, 0u) << path;
        EXPECT_EQ(info.st_mode & S_IROTH, S_IROTH) << path;
    }
    Stop(pid);
}

TEST_F(KestrelTest, RelativePathsKeepNamingTheStartingDirectory) {
    WriteConfig();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir_.Path().c_str()), 0);
    const auto run = Start({"kestrel.cfg", "kestrel.pid"});
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(run.status, 0) << run.output;
    ASSERT_TRUE(Eventually([&] { return Pid() > 0; })) << "pid file in the starting directory";
    const pid_t pid = Pid();
    // Each run reloads the configuration by the path given at start-up.
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing") == 1; }));
    Stop(pid);
    EXPECT_FALSE(PathExists(PidPath()));
}

TEST_F(KestrelTest, RunsOncePerPeriod) {
    WriteConfig("indexperiod=1\n");
    const pid_t pid = StartDaemon();
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing") >= 3; }));
    Stop(pid);
}

// The period is kept on the steady clock: a wall clock set back an hour after a run holds
// back neither the next run nor a forced one. The log keeps the wall clock's time. The
// period is shortened to 3 s only once the clock is set back, so that the next run cannot
// come before that, however long the test takes.
TEST_F(KestrelTest, AWallClockSetBackHoldsBackNoRun) {
    const std::string shim = std::string(KESTREL_BINARY_DIR) + "/libwall_clock_shift.so";
    if (!PathExists(shim)) GTEST_SKIP() << "no wall-clock shim on this platform";
    const std::string shift = Path("wall-clock-shift");
    std::ofstream(shift) << "0";
    environment_ = {{"LD_PRELOAD", shim}, {"KESTREL_WALL_CLOCK_SHIFT", shift}};
    // The sanitizer's run-time comes after the preloaded library.
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment_["ASAN_OPTIONS"] =
        std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    WriteConfig("indexperiod=100000\n");
    const pid_t pid = StartDaemon();
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }));

    std::ofstream(shift, std::ios::trunc) << "-3600";
    WriteConfig("indexperiod=3\n");
    ASSERT_EQ(::kill(pid, SIGUSR1), 0);
    EXPECT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 2; }));
    ASSERT_EQ(::kill(pid, SIGUSR2), 0);
    EXPECT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) >= 3; }));
    Stop(pid);

    // "<date>_<time> 0 [Indexer] Start indexing": the later runs are dated an hour earlier.
    std::vector<std::string> starts;
    std::istringstream log(ReadFile(LogPath()));
    for (std::string line; std::getline(log, line);) {
        if (line.find(" 0 [Indexer] Start indexing") != std::string::npos) {
            starts.push_back(line.substr(0, line.find(' ')));
        }
    }
    ASSERT_GE(starts.size(), 2u);
    EXPECT_LT(starts[1], starts[0]);
}

TEST_F(KestrelTest, NegativePeriodNeverRuns) {
    WriteConfig("indexperiod=-1\n");
    const pid_t pid = StartDaemon();
    // SIGUSR2 makes the work thread check again; with a period of 2^32-1 seconds nothing is due.
    ASSERT_EQ(::kill(pid, SIGUSR2), 0);
    ASSERT_TRUE(Eventually([&] { return LogCount("[DAEMON] Force reindexing", 1) == 1; }));
    Stop(pid);
    EXPECT_EQ(LogCount("[Indexer] Start indexing"), 0);
}

TEST_F(KestrelTest, Sigusr2StartsTheNextRunWhenIdle) {
    WriteConfig("indexperiod=100000\n");
    const pid_t pid = StartDaemon();
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing") == 1; }));
    ASSERT_EQ(::kill(pid, SIGUSR2), 0);
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing") == 2; }));
    EXPECT_EQ(LogCount("[DAEMON] Force reindexing", 1), 1);
    Stop(pid);
}

TEST_F(KestrelTest, Sigusr2DuringARunStartsAnotherRightAfterIt) {
    WriteConfig("indexperiod=100000\n");
    server_.PauseAnswers();
    const pid_t pid = StartDaemon();
    ASSERT_TRUE(server_.WaitForRequests("login", 1));
    ASSERT_EQ(::kill(pid, SIGUSR2), 0);
    ASSERT_TRUE(Eventually([&] { return LogCount("[DAEMON] Force reindexing") == 1; }));
    server_.ResumeAnswers();
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing") == 2; }));
    Stop(pid);
}

TEST_F(KestrelTest, Sigusr1ReloadsLogSettings) {
    WriteConfig("indexperiod=100000\n");
    const pid_t pid = StartDaemon();
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing") == 1; }));

    // The new file takes the lines from the reload on; the old one keeps the reload line.
    const std::string newLog = Path("second.log");
    {
        std::ofstream file(ConfigPath(), std::ios::trunc);
        file << "server=" << server_.Address() << "\nusername=indexer\npassword=secret\n"
             << "basedir=" << Path("base") << "\nindexlog=" << newLog
             << "\nloglevel=1\nindexperiod=100000\n";
    }
    ASSERT_EQ(::kill(pid, SIGUSR1), 0);
    ASSERT_TRUE(Eventually([&] { return LogCount("[DAEMON] Reload configuration", 1) == 1; }));
    Stop(pid);
    const std::string second = ReadFile(newLog);
    EXPECT_NE(second.find(" 1 [DAEMON] Stopped\n"), std::string::npos) << second;
    EXPECT_EQ(LogCount("[DAEMON] Stopped"), 0);
}

// The level is what an admin raises to see what a slow run is doing: a reload during the run
// holds for the rest of that run, for its traffic lines and for the text of the asynchronous
// messages it logs.
TEST_F(KestrelTest, Sigusr1RaisesTheLevelOfTheRunInProgress) {
    WriteConfig("loglevel=3\nindexperiod=100000\n");
    server_.PauseAnswers();
    const pid_t pid = StartDaemon();
    // Logged in, and the walk has asked its first question: the asynchronous-message
    // handler is installed.
    ASSERT_TRUE(server_.WaitForRequests("login", 1));
    server_.ReleaseAnswers(1);
    ASSERT_TRUE(server_.WaitForRequests("cliExecute", 1));

    WriteConfig("loglevel=5\nindexperiod=100000\n");
    ASSERT_EQ(::kill(pid, SIGUSR1), 0);
    // The reload line comes before the new level is set: elements pushed until one of them
    // is logged show when it holds; the one pushed after that is received under it.
    const std::string pushed = "<mailbox mailbox=\"Pushed\"/>";
    const std::string asyncLine = "[Indexer] Async message received: ";
    ASSERT_TRUE(Eventually([&] {
        server_.Send(pushed);
        return LogCount(asyncLine, 4) > 0;
    }));
    server_.Send(pushed);
    server_.ResumeAnswers();
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing", 0) == 1; }));

    const auto texts = LogTexts();
    const auto done = std::find(texts.begin(), texts.end(), "[Indexer] Done indexing");
    const auto before = [&](const std::string& start) {
        return std::count_if(texts.begin(), done,
                             [&](const std::string& text) { return text.rfind(start, 0) == 0; });
    };
    EXPECT_GT(before(asyncLine + pushed), 0);
    EXPECT_GT(before("[Session][TCPConnection] (in) " + pushed), 0);
    EXPECT_GT(before("[Session][TCPConnection] (in) <response id="), 0);
    EXPECT_GT(before("[Session][TCPConnection] (out) <cliExecute id="), 0);
    Stop(pid);
}

TEST_F(KestrelTest, StopSignalsEndTheDaemonIdleAndDuringARun) {
    struct Case {
        int signal;
        bool duringRun;
    } cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGQUIT, false},
                 {SIGTERM, true},  {SIGINT, true},  {SIGQUIT, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.duringRun ? " during a run" : " idle"));
        std::remove(LogPath().c_str());
        WriteConfig("indexperiod=100000\n");
        const size_t logins = server_.CountRequests("login");
        if (c.duringRun) server_.PauseAnswers();
        const pid_t pid = StartDaemon();
        if (c.duringRun) {
            // Logged in, then held in the middle of the walk.
            ASSERT_TRUE(server_.WaitForRequests("login", logins + 1));
            server_.ReleaseAnswers(1);
            ASSERT_TRUE(
                Eventually([&] { return LogCount("[Indexer] XIMSS session created") == 1; }));
        } else {
            ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing") == 1; }));
        }
        ASSERT_EQ(::kill(pid, c.signal), 0);
        ExpectStatus(pid, 0);
        server_.ResumeAnswers();
        EXPECT_EQ(LogCount("[DAEMON] Stopped", 1), 1);
        EXPECT_FALSE(PathExists(PidPath()));
        if (c.duringRun) {
            const auto texts = LogTexts();
            ASSERT_GE(texts.size(), 2u);
            EXPECT_EQ(LogCount("[Indexer] Abort indexing", 0), 1) << ReadFile(LogPath());
            EXPECT_EQ(texts.back(), "[DAEMON] Stopped");
        }
    }
}

TEST_F(KestrelTest, SigtermEndsTheDaemonWhenTheServerNeverAnswers) {
    // A listening socket that never accepts: the connect completes in the kernel, the login
    // is never answered.
    const LoopbackSocket listener(8);
    ASSERT_TRUE(listener.Ok());
    WriteConfig("", listener.Address());

    const pid_t pid = StartDaemon();
    // Connected: from here on the run waits on a server that never answers.
    ASSERT_TRUE(listener.WaitForPendingConnection(kWaitBound));
    // ExpectStatus fails when the daemon has not ended within its generous bound.
    Stop(pid);
    EXPECT_EQ(LogCount("[DAEMON] Stopped", 1), 1);
}

// A server that answers the listing of an account's mailboxes with mailbox elements carrying
// the request's id, without end. The listing fails at its answer limit, once it has brought
// more than an account can hold, what still comes is dropped as it comes, and the next
// account's answers wait behind the flood. A stop then ends the daemon at once, its memory
// bounded. (Without the answer limit each element became a mailbox entity: gigabytes, and
// many seconds to stop.) The ceiling on what waits for the handlers has a test of its own.
TEST_F(KestrelTest, AListingPastItsAnswerLimitFailsAndSigtermEndsTheDaemonAtOnce) {
    FakeWorld world = SmallWorld();
    world.domains[0].accounts.push_back(FakeAccount{"bob", "bob.macnt", {}, {}});
    server_.SetWorld(world);
    const std::string name = "~alice@example.com/Flood" + std::string(1000, 'x');
    server_.SetScript([name](const FakeRequest& request, FakeReply& reply) {
        if (request.name != "mailboxList" || request.Attribute("filter") != "~alice@example.com/*")
            return false;
        reply.Flood("<mailbox id=\"" + request.id + "\" mailbox=\"" + name +
                    "\" Messages=\"1\" BoxSeq=\"7\" UIDNext=\"2\"/>");
        return true;
    });
    WriteConfig("indexperiod=100000\n");
    const pid_t pid = StartDaemon();
    // The handlers count the listing's answers, behind the elements that wait for them: what
    // the server has sent does not tell that they have reached the limit.
    const std::string failed =
        "[Entity][User] (alice@example.com) XIMSS mailboxList request failed: Answer too large";
    ASSERT_TRUE(Eventually([&] { return LogCount(failed, 1) > 0; })) << ReadFile(LogPath());
    // Four times the listing's limit; twice under ThreadSanitizer, whose build took 31 s for
    // four on two loaded cores.
    const unsigned long long flooded = (kThreadSanitizer ? 128ull : 256ull) << 20;
    ASSERT_TRUE(server_.WaitFor([&] { return server_.SentBytes() >= flooded; }));
    const long peakKb = PeakRssKb(pid);
    ExpectStopsAtOnce(pid);
    EXPECT_EQ(LogCount(failed, 1), 1);
    ExpectPeakBelowMb(peakKb, 512);
}

TEST_F(KestrelTest, FatalSignalsLogAndExitWithStatusOneKeepingThePidFile) {
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        SCOPED_TRACE(strsignal(signal));
        std::remove(LogPath().c_str());
        WriteConfig("indexperiod=100000\n");
        const pid_t pid = StartDaemon();
        ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing") == 1; }));
        ASSERT_EQ(::kill(pid, signal), 0);
        ExpectStatus(pid, 1);
        EXPECT_EQ(LogCount(std::string("[DAEMON] Signal: ") + strsignal(signal), 2), 1);
        EXPECT_EQ(LogCount("[DAEMON] Stopped", 4), 1);
        EXPECT_EQ(LogCount("[DAEMON] Stopped", 1), 0);
        EXPECT_TRUE(PathExists(PidPath()));
        std::remove(PidPath().c_str());
    }
}

}  // namespace
}  // namespace Kestrel::Testing
