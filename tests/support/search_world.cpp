// SearchWorld and the osprey runner.
#include "support/search_world.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "foundation/config.h"
#include "foundation/globals.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "indexer/index_directory.h"
#include "indexer/indexing_task.h"

namespace Kestrel {
namespace Testing {
namespace {

// Variables a sanitizer build needs in the child to report the way this process does.
const char* const kPassedVariables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                        "TSAN_OPTIONS"};

}  // namespace

// Strips osprey's fixed CGI header; any other header, or none, leaves the output as it is.
std::string OspreyRun::Body() const {
    const std::string header = "Content-Type: text/plain;charset=utf-8\n\n";
    // The comparison fails for output shorter than the header too, so a short output is returned
    // whole.
    if (output.compare(0, header.size(), header) != 0) return output;
    return output.substr(header.size());
}

namespace {

// Starts argv[0], looked up in PATH, with its standard output on out, in a process group of
// its own, so that a kill reaches whatever it started too. 0 on success.
int Spawn(char* const* argv, char* const* envp, int out, pid_t* pid) {
    // Used when neither a user nor inherited signals are given, since posix_spawn can set the
    // process group and standard output without a fork.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A process group of 0 makes the child the leader of a new group whose ID is its own PID.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int spawned = posix_spawnp(pid, argv[0], &actions, &attributes, argv, envp);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return spawned;
}

// The same as user (when given), with the signals of inherited (when given) ignored and
// blocked: only a fork can change these before the exec. Other threads run in this process,
// so the child makes nothing but async-signal-safe calls until then.
int ForkAs(const ProgramUser* user, const sigset_t* inherited, char* const* argv, char* const* envp,
           int out, pid_t* pid) {
    *pid = fork();
    // Child side: any failure before the exec ends it with status 127, the value a shell gives for
    // a program that could not be run.
    if (*pid == 0) {
        if (setpgid(0, 0) != 0 || dup2(out, STDOUT_FILENO) < 0) _exit(127);
        if (user != nullptr) {
            const gid_t group = user->gid;
            // The groups and the group ID are set before the user ID, since a process that has
            // given up root can no longer change them.
            if (setgroups(1, &group) != 0 || setgid(user->gid) != 0 || setuid(user->uid) != 0) {
                _exit(127);
            }
        }
        if (inherited != nullptr) {
            struct sigaction ignore;
            std::memset(&ignore, 0, sizeof ignore);
            ignore.sa_handler = SIG_IGN;
            // Each signal in the set gets SIG_IGN; the exec keeps both the ignored dispositions
            // and the blocked mask.
            for (int signal = 1; signal < NSIG; ++signal) {
                if (sigismember(inherited, signal) == 1) sigaction(signal, &ignore, nullptr);
            }
            if (sigprocmask(SIG_BLOCK, inherited, nullptr) != 0) _exit(127);
        }
        // execve does not search PATH, so argv[0] must be a path.
        execve(argv[0], argv, envp);
        _exit(127);
    }
    // Parent and child both call setpgid, so the group exists whichever runs first.
    if (*pid > 0) setpgid(*pid, *pid);  // a kill before the child's own call reaches it too
    return *pid > 0 ? 0 : -1;
}

// Runs the program as RunProgram says, as user and with the signals of inherited ignored and
// blocked when they are given.
OspreyRun Run(const ProgramUser* user, const sigset_t* inherited,
              const std::vector<std::string>& arguments, std::vector<std::string> variables,
              std::chrono::milliseconds bound) {
    // A run that cannot start keeps status -1 and no output.
    OspreyRun run;
    // Each sanitizer variable of this process is passed on unless the caller gave one of that
    // name.
    for (const char* name : kPassedVariables) {
        const std::string prefix = std::string(name) + "=";
        bool given = false;
        for (const std::string& variable : variables) given |= variable.rfind(prefix, 0) == 0;
        if (given) continue;
        if (const char* value = std::getenv(name)) variables.push_back(prefix + value);
    }
    std::vector<char*> envp;
    // The pointers point into the by-value copy `variables`, which lives until Run returns.
    for (std::string& variable : variables) envp.push_back(&variable[0]);
    envp.push_back(nullptr);

    int pipeFds[2];
    if (pipe(pipeFds) != 0) return run;
    // Only the child's standard output may hold the write end, or the read never ends.
    fcntl(pipeFds[0], F_SETFD, FD_CLOEXEC);
    fcntl(pipeFds[1], F_SETFD, FD_CLOEXEC);

    // The copies give the non-const char* that the exec calls take.
    std::vector<std::string> argumentCopies = arguments;
    std::vector<char*> argv;
    for (std::string& argument : argumentCopies) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    // An argv holding only the terminating null means no program was named.
    const int spawned = argv.size() < 2 ? -1
                        : user == nullptr && inherited == nullptr
                            ? Spawn(argv.data(), envp.data(), pipeFds[1], &pid)
                            : ForkAs(user, inherited, argv.data(), envp.data(), pipeFds[1], &pid);
    // The parent drops its write end at once, so the read sees end of file when the child and its
    // descendants close theirs.
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        return run;
    }

    // One deadline bounds the whole run, however many reads it takes.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool killed = false;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{pipeFds[0], POLLIN, 0};
        // When no time is left, poll is skipped and ready is 0, which leads to the kill below.
        const int ready = left.count() > 0 ? poll(&readable, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        // Out of time, or unable to wait any more: the wait for its exit must not hang.
        if (ready <= 0) {
            // The negative PID sends SIGKILL to the whole process group, descendants included.
            kill(-pid, SIGKILL);  // its output ends with it
            killed = true;
            break;
        }
        const ssize_t count = read(pipeFds[0], buffer, sizeof buffer);
        if (count > 0) {
            run.output.append(buffer, static_cast<size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipeFds[0]);

    int status = 0;
    // The child is always reaped, also after a kill, so no zombie stays behind.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A killed run, or one ended by a signal, keeps status -1 even when it exited just before the
    // kill.
    if (WIFEXITED(status) && !killed) run.status = WEXITSTATUS(status);
    return run;
}

// The map gives each name once, in sorted order.
std::vector<std::string> Variables(const std::map<std::string, std::string>& environment) {
    std::vector<std::string> variables;
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    return variables;
}

}  // namespace

OspreyRun RunProgram(const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment,
                     std::chrono::milliseconds bound) {
    return Run(nullptr, nullptr, arguments, Variables(environment), bound);
}

OspreyRun RunProgramWithVariables(const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& variables,
                                  std::chrono::milliseconds bound) {
    return Run(nullptr, nullptr, arguments, variables, bound);
}

OspreyRun RunProgramAs(const ProgramUser& user, const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& environment,
                       std::chrono::milliseconds bound) {
    return Run(&user, nullptr, arguments, Variables(environment), bound);
}

OspreyRun RunProgramInheriting(const sigset_t& ignoredAndBlocked,
                               const std::vector<std::string>& arguments,
                               const std::map<std::string, std::string>& environment,
                               std::chrono::milliseconds bound) {
    return Run(nullptr, &ignoredAndBlocked, arguments, Variables(environment), bound);
}

OspreyRun MeasureProgram(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& environment,
                         std::chrono::milliseconds bound) {
    TempDir dir;
    // peak-rss takes its result file first, then the program and its arguments.
    std::vector<std::string> measured = {KESTREL_BINARY_DIR "/peak-rss", dir.Path("rss")};
    measured.insert(measured.end(), argv.begin(), argv.end());
    std::map<std::string, std::string> variables = environment;
#ifdef __SANITIZE_ADDRESS__
    // Freed memory that AddressSanitizer holds back to catch late uses would count as the
    // program's own: the measured run holds none back.
    if (!variables.count("ASAN_OPTIONS")) {
        const char* inherited = std::getenv("ASAN_OPTIONS");
        // The option is appended to this process's ASAN_OPTIONS, so its other settings still hold
        // in the measured run.
        variables["ASAN_OPTIONS"] =
            std::string(inherited ? inherited : "") + ":quarantine_size_mb=0";
    }
#endif
    OspreyRun run = RunProgram(measured, variables, bound);
    // A missing or unreadable result file leaves peakRssKb at 0.
    std::istringstream(ReadFile(dir.Path("rss"))) >> run.peakRssKb;
    return run;
}

OspreyRun RunOsprey(const std::map<std::string, std::string>& environment,
                    std::chrono::milliseconds bound) {
    return RunProgram({KESTREL_BINARY_DIR "/osprey"}, environment, bound);
}

bool OspreyBuilt() { return access(KESTREL_BINARY_DIR "/osprey", X_OK) == 0; }

// Each object opening with {"uid" counts once; searching from at + 1 moves past the match just
// found.
size_t CountHits(const std::string& json) {
    size_t count = 0;
    for (size_t at = json.find("{\"uid\""); at != std::string::npos;
         at = json.find("{\"uid\"", at + 1)) {
        ++count;
    }
    return count;
}

SearchWorld::SearchWorld() {
    // Without a scratch directory nothing is set up, and Ok stays false for the test to check.
    if (!Ok()) return;
    mkdir(BaseDir().c_str(), 0700);
    FakeLogin login;
    login.user = kUser;
    login.password = kPassword;
    server_.SetLogin(login);
    // The configuration is written at once, so Search works before any call of WriteConfig.
    WriteConfig();
}

SearchWorld::~SearchWorld() = default;

std::string SearchWorld::ConfigText(const std::string& logPath) const {
    return "server=" + server_.Address() + "\nusername=" + kUser + "\npassword=" + kPassword +
           "\nbasedir=" + BaseDir() + "\nindexdir=" + IndexDir() + "\nindexlog=" + logPath +
           "\nloglevel=5\n";
}

void SearchWorld::WriteConfig(const std::string& extra) const {
    std::ofstream(ConfigPath(), std::ios::trunc) << ConfigText(LogPath()) << extra;
}

bool SearchWorld::Publish(const std::vector<std::string>& accounts) {
    server_.SetWorld(world);
    std::vector<std::string> names = accounts;
    // No names given: every account of every domain, as "name@domain".
    if (names.empty()) {
        for (const FakeDomain& domain : world.domains) {
            for (const FakeAccount& account : domain.accounts) {
                names.push_back(account.name + "@" + domain.name);
            }
        }
    }
    // An empty world has nothing to index and counts as published.
    if (names.empty()) return true;

    // The indexing runs in this process, with a configuration of its own and its own log.
    const std::string indexingConfig = Path("indexing.cfg");
    std::ofstream(indexingConfig, std::ios::trunc)
        << ConfigText(Path("indexing.log")) << "userlist=" << Utils::Join(names, ",") << "\n";
    // The indexing engine reads its configuration and log through these globals, so they are set
    // only around it.
    g_config = std::make_unique<Utils::Config>(indexingConfig);
    g_log = std::make_unique<Utils::Log>(Path("indexing.log"), 5);
    {
        // The inner scope destroys the task before the globals it used are reset.
        Indexer::Task indexing;
        indexing.DoIndexing();
    }
    g_log.reset();
    g_config.reset();

    for (const std::string& name : names) {
        const size_t at = name.find('@');
        FakeDomain* domain = world.FindDomain(name.substr(at + 1));
        FakeAccount* account = domain ? domain->FindAccount(name.substr(0, at)) : nullptr;
        if (!account) return false;
        const std::string indexDir =
            BaseDir() + "/" + domain->location + "/" + account->location + "/" + IndexDir();
        // An account counts as indexed only when its index directory exists.
        if (!IsDirectory(indexDir)) return false;
    }
    return true;
}

OspreyRun SearchWorld::Search(const std::string& query) const {
    // The configuration path arrives the way a web server would pass a request header named
    // Osprey-Config.
    return RunOsprey({{"HTTP_H_OSPREY_CONFIG", ConfigPath()},
                      {"REQUEST_METHOD", "GET"},
                      {"QUERY_STRING", query}});
}

namespace {

bool CopyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    // True when both streams are still good after the copy.
    return in.good() && out.good();
}

}  // namespace

std::string CorpusIndexFile(unsigned messages) {
    // Made once, removed when the program ends.
    static TempDir kept;
    static std::map<unsigned, std::string> files;
    const auto known = files.find(messages);
    if (known != files.end()) return known->second;

    FakeAccount account;
    account.name = "corpus";
    account.location = "corpus.macnt";
    FakeMailbox box;
    box.name = "INBOX";
    for (unsigned uid = 1; uid <= messages; ++uid) {
        // The corpus repeats every 320 messages: UID 321 gets corpus message 1, UID 640 message
        // 320.
        std::optional<FakeMessage> message = FakeMessageFromCorpus((uid - 1) % 320 + 1, uid);
        if (!message) return std::string();
        box.messages.push_back(std::move(*message));
    }
    account.mailboxes.push_back(std::move(box));
    // The SearchWorld and its scratch directory go when the function returns, so the index is
    // copied into the kept directory first.
    SearchWorld sw;
    sw.world = OneAccountWorld("example.com", "example.com", std::move(account));
    const std::string file = kept.Path("corpus-" + std::to_string(messages) + ".db");
    if (!kept.Ok() || !sw.Ok() || !sw.Publish() ||
        !CopyFile(sw.BaseDir() + "/example.com/corpus.macnt/" + SearchWorld::IndexDir() + "/" +
                      Entity::MakeIndexFileName("INBOX", 1),
                  file)) {
        return std::string();
    }
    files[messages] = file;
    return file;
}

bool SearchWorld::InstallIndex(const std::string& file, const std::string& account,
                               const std::string& mailbox) {
    // The account must have the form "user@domain".
    const size_t at = account.find('@');
    if (at == std::string::npos) return false;
    FakeDomain* domain = world.FindDomain(account.substr(at + 1));
    FakeAccount* found = domain ? domain->FindAccount(account.substr(0, at)) : nullptr;
    FakeMailbox* box = found ? found->FindMailbox(mailbox) : nullptr;
    if (!box) return false;
    const std::string indexDir =
        BaseDir() + "/" + domain->location + "/" + found->location + "/" + IndexDir();
    // The file's name comes from the mailbox name and the mailbox's boxSeq in the world, so it is
    // the file osprey opens for that mailbox.
    return Entity::MakePath(indexDir, 0700) == 0 &&
           CopyFile(file,
                    indexDir + "/" +
                        Entity::MakeIndexFileName(mailbox, static_cast<uint32_t>(box->boxSeq)));
}

OspreyRun SearchWorld::MeasuredSearch(const std::string& query) const {
    return MeasureProgram({KESTREL_BINARY_DIR "/osprey"}, {{"HTTP_H_OSPREY_CONFIG", ConfigPath()},
                                                           {"REQUEST_METHOD", "GET"},
                                                           {"QUERY_STRING", query}});
}

std::vector<LogLine> ReadLogFile(const std::string& path) {
    std::vector<LogLine> lines;
    std::istringstream in(ReadFile(path));
    std::string line;
    while (std::getline(in, line)) {
        // "<date>_<time> <level> <text>"
        const size_t first = line.find(' ');
        // The level lies between the first and the second space.
        const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        // Lines with fewer than two spaces are skipped.
        if (second == std::string::npos) continue;
        LogLine entry;
        entry.level = Utils::ToUInt32(line.substr(first + 1, second - first - 1));
        entry.text = line.substr(second + 1);
        lines.push_back(entry);
    }
    return lines;
}

std::vector<LogLine> SearchWorld::ReadLog() const { return ReadLogFile(LogPath()); }

// Text and level must both match exactly; a line that only contains the text does not count.
bool SearchWorld::LogHas(unsigned level, const std::string& text) const {
    for (const LogLine& line : ReadLog()) {
        if (line.level == level && line.text == text) return true;
    }
    return false;
}

std::string SearchWorld::LogText() const { return ReadFile(LogPath()); }

}  // namespace Testing
}  // namespace Kestrel
