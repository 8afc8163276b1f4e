// Process-level tests of the kestrel daemon: the built program is started with a temporary
// configuration and pid file against the fake mail server, driven with signals and observed
// through its log file, its pid file and its exit status.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_ximss_server.h"
#include "support/search_world.h"

namespace {

using Kestrel::Testing::FakeAccount;
using Kestrel::Testing::FakeDomain;
using Kestrel::Testing::FakeMailbox;
using Kestrel::Testing::FakeWorld;
using Kestrel::Testing::FakeXimssServer;

const std::string kKestrel = std::string(KESTREL_BINARY_DIR) + "/kestrel";
constexpr auto kBound = std::chrono::seconds(20);

// Re-tests condition every 20 ms until it holds or bound passes.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::steady_clock::duration bound = kBound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool Exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

FakeWorld SmallWorld() {
    FakeMailbox inbox;
    inbox.name = "INBOX";
    inbox.messages = {
        Kestrel::Testing::MakeFakeMessage(1, "20240105T093000", "Quarterly report", "numbers"),
        Kestrel::Testing::MakeFakeMessage(2, "20240212T141500", "Lunch", "on Friday"),
    };
    FakeAccount account;
    account.name = "alice";
    account.location = "alice.macnt";
    account.mailboxes = {inbox};
    FakeDomain domain;
    domain.name = "example.com";
    domain.location = "example.com";
    domain.accounts = {account};
    FakeWorld world;
    world.mainDomain = "example.com";
    world.domains = {domain};
    return world;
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
        char pattern[] = "/tmp/kestrel-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        server_.SetWorld(SmallWorld());
    }

    void TearDown() override {
        const pid_t pid = Pid();
        if (pid > 0 && ::kill(pid, 0) == 0) {
            ::kill(pid, SIGKILL);
            Reap(pid);
        }
        const std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string ConfigPath() const { return Path("kestrel.cfg"); }
    std::string PidPath() const { return Path("kestrel.pid"); }
    std::string LogPath() const { return Path("kestrel.log"); }

    void WriteConfig(const std::string& extra = "", const std::string& server = "") const {
        std::ofstream file(ConfigPath(), std::ios::trunc);
        file << "server=" << (server.empty() ? server_.Address() : server) << "\n"
             << "username=indexer\npassword=secret\n"
             << "basedir=" << Path("base") << "\n"
             << "indexlog=" << LogPath() << "\n"
             << "loglevel=4\n"
             << extra;
    }

    // Starts kestrel as a shell would; returns the starter's output and exit status.
    Kestrel::Testing::OspreyRun Start(std::vector<std::string> arguments = {}) const {
        if (arguments.empty()) arguments = {ConfigPath(), PidPath()};
        arguments.insert(arguments.begin(), kKestrel);
        return Kestrel::Testing::RunProgram(arguments, {{"TZ", "UTC"}});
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

    // Lines of the log holding text after "<time> <level> "; level -1 matches any level.
    int LogCount(const std::string& text, int level = -1) const {
        std::istringstream lines(ReadFile(LogPath()));
        std::string line;
        int count = 0;
        while (std::getline(lines, line)) {
            const auto first = line.find(' ');
            if (first == std::string::npos) continue;
            const auto second = line.find(' ', first + 1);
            if (second == std::string::npos) continue;
            const int lineLevel = std::atoi(line.substr(first + 1, second - first - 1).c_str());
            if ((level < 0 || level == lineLevel) &&
                line.compare(second + 1, text.size(), text) == 0) {
                ++count;
            }
        }
        return count;
    }

    // Messages of the log in order, without time and level.
    std::vector<std::string> LogTexts() const {
        std::istringstream lines(ReadFile(LogPath()));
        std::vector<std::string> texts;
        std::string line;
        while (std::getline(lines, line)) {
            const auto first = line.find(' ');
            const auto second = first == std::string::npos ? first : line.find(' ', first + 1);
            if (second != std::string::npos) texts.push_back(line.substr(second + 1));
        }
        return texts;
    }

    // Waits for the daemon to end; its exit status, or -1 when it is not ours to reap.
    static int Reap(pid_t pid) {
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + kBound;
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

    void ExpectStatus(pid_t pid, int status) {
        const int got = Reap(pid);
        EXPECT_NE(got, -2) << "the daemon did not end";
        if (Reapable()) {
            EXPECT_EQ(got, status);
        }
    }

    std::string dir_;
    FakeXimssServer server_;
};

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
        EXPECT_FALSE(Exists(PidPath())) << c.name;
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
    EXPECT_TRUE(Exists(Path("base/example.com/alice.macnt/account.web/private/index")));
    EXPECT_EQ(LogCount("[Indexer] Start indexing", 0), 1);

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ExpectStatus(pid, 0);
    EXPECT_EQ(LogCount("[DAEMON] Stopped", 1), 1);
    EXPECT_FALSE(Exists(PidPath()));
    const auto texts = LogTexts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "[DAEMON] Started");
    EXPECT_EQ(texts.back(), "[DAEMON] Stopped");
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
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ExpectStatus(pid, 0);
}

TEST_F(KestrelTest, RelativePathsKeepNamingTheStartingDirectory) {
    WriteConfig();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    const auto run = Start({"kestrel.cfg", "kestrel.pid"});
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(run.status, 0) << run.output;
    ASSERT_TRUE(Eventually([&] { return Pid() > 0; })) << "pid file in the starting directory";
    const pid_t pid = Pid();
    // Each run reloads the configuration by the path given at start-up.
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing") == 1; }));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ExpectStatus(pid, 0);
    EXPECT_FALSE(Exists(PidPath()));
}

TEST_F(KestrelTest, RunsOncePerPeriod) {
    WriteConfig("indexperiod=1\n");
    const pid_t pid = StartDaemon();
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing") >= 3; }));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ExpectStatus(pid, 0);
}

TEST_F(KestrelTest, NegativePeriodNeverRuns) {
    WriteConfig("indexperiod=-1\n");
    const pid_t pid = StartDaemon();
    // SIGUSR2 makes the work thread check again; with a period of 2^32-1 seconds nothing is due.
    ASSERT_EQ(::kill(pid, SIGUSR2), 0);
    ASSERT_TRUE(Eventually([&] { return LogCount("[DAEMON] Force reindexing", 1) == 1; }));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ExpectStatus(pid, 0);
    EXPECT_EQ(LogCount("[Indexer] Start indexing"), 0);
}

TEST_F(KestrelTest, Sigusr2StartsTheNextRunWhenIdle) {
    WriteConfig("indexperiod=100000\n");
    const pid_t pid = StartDaemon();
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing") == 1; }));
    ASSERT_EQ(::kill(pid, SIGUSR2), 0);
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Done indexing") == 2; }));
    EXPECT_EQ(LogCount("[DAEMON] Force reindexing", 1), 1);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ExpectStatus(pid, 0);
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
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ExpectStatus(pid, 0);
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
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ExpectStatus(pid, 0);
    const std::string second = ReadFile(newLog);
    EXPECT_NE(second.find(" 1 [DAEMON] Stopped\n"), std::string::npos) << second;
    EXPECT_EQ(LogCount("[DAEMON] Stopped"), 0);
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
        EXPECT_FALSE(Exists(PidPath()));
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
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    WriteConfig("", "127.0.0.1:" + std::to_string(ntohs(address.sin_port)));

    const pid_t pid = StartDaemon();
    ASSERT_TRUE(Eventually([&] { return LogCount("[Indexer] Start indexing") == 1; }));
    // ExpectStatus fails when the daemon has not ended within its generous bound.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ExpectStatus(pid, 0);
    EXPECT_EQ(LogCount("[DAEMON] Stopped", 1), 1);
    ::close(listener);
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
        EXPECT_TRUE(Exists(PidPath()));
        std::remove(PidPath().c_str());
    }
}

}  // namespace
