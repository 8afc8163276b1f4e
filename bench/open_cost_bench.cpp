// What opening index files costs the programs, in instructions of the whole process as
// callgrind counts them (repeatable on a loaded machine, where wall time is not):
//
// 1. osprey's small request: alice's INBOX and Archive, two messages each, one hit.
// 2. kestrel's run over unchanged mailboxes: one account of 2,000 mailboxes whose index files
//    are in step with the server, so that the run opens every file and changes none.
//
// Every build directory named on the command line (default: the one this program is in; name
// builds of older commits beside it to compare) runs both cases under valgrind --tool=callgrind,
// the builds interleaved, --runs times; min / median / max are printed. The index files are
// made once, by this build's indexing engine.
//
// Usage: bench_open_cost_bench [--runs N] [BUILD-DIR...]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "support/search_world.h"

namespace {

using Kestrel::Testing::FakeAccount;
using Kestrel::Testing::FakeMailbox;
using Kestrel::Testing::FakeWorld;
using Kestrel::Testing::SearchWorld;

constexpr char kValgrind[] = "/usr/bin/valgrind";
constexpr char kSession[] = "bench-open-cost-session";
constexpr int kUnchangedMailboxes = 2000;

FakeMailbox Mailbox(const std::string& name, int boxSeq, const std::string& subject) {
    FakeMailbox box;
    box.name = name;
    box.boxSeq = boxSeq;
    box.messages = {Kestrel::Testing::MakeFakeMessage(1, "20240105T093000", subject, "numbers"),
                    Kestrel::Testing::MakeFakeMessage(2, "20240212T141500", "Lunch", "Friday")};
    return box;
}

FakeWorld World(std::vector<FakeMailbox> mailboxes) {
    FakeAccount alice;
    alice.name = "alice";
    alice.location = "alice.macnt";
    alice.mailboxes = std::move(mailboxes);
    return Kestrel::Testing::OneAccountWorld("example.com", "Domains/example.com", alice, kSession);
}

// The instructions callgrind counted in every file it wrote under prefix (a daemon's starter
// and the daemon it forked write one each), which are removed; -1 when it wrote none.
long long Collected(const std::string& directory, const std::string& prefix) {
    long long total = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        std::ifstream file(entry.path());
        for (std::string line; std::getline(file, line);) {
            if (line.rfind("summary: ", 0) == 0) total += std::stoll(line.substr(9));
        }
        std::filesystem::remove(entry.path());
    }
    return total > 0 ? total : -1;
}

std::vector<std::string> UnderCallgrind(const std::string& out, const std::string& program) {
    return {kValgrind, "--tool=callgrind", "--callgrind-out-file=" + out, program};
}

bool WaitFor(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// One osprey request of the small world.
long long OspreyRequest(const SearchWorld& sw, const std::string& build) {
    const std::string prefix = "osprey.cg.";
    const auto run =
        Kestrel::Testing::RunProgram(UnderCallgrind(sw.Path(prefix + "%p"), build + "/osprey"),
                                     {{"HTTP_H_OSPREY_CONFIG", sw.ConfigPath()},
                                      {"REQUEST_METHOD", "GET"},
                                      {"QUERY_STRING", std::string("filter=budget&sessionId=") +
                                                           kSession + "&mailbox=INBOX,Archive"}});
    if (run.status != 0 || run.Body() != "[{\"uid\":1,\"mailbox\":\"INBOX\"}]") {
        std::fprintf(stderr, "%s: osprey answered %d: %s\n", build.c_str(), run.status,
                     run.output.c_str());
        return -1;
    }
    return Collected(sw.Path(""), prefix);
}

// One whole kestrel run of the unchanged world, from its start to its stop; -1 when it failed,
// or fetched a message (fetched counts them): a run over unchanged mailboxes fetches none.
long long KestrelRun(const SearchWorld& sw, const std::string& build,
                     const std::atomic<unsigned>& fetched) {
    const std::string prefix = "kestrel.cg.";
    const std::string log = sw.Path("kestrel.log");
    const std::string pidPath = sw.Path("kestrel.pid");
    std::remove(log.c_str());
    const unsigned fetchedBefore = fetched;
    std::vector<std::string> argv = UnderCallgrind(sw.Path(prefix + "%p"), build + "/kestrel");
    argv.push_back(sw.Path("daemon.cfg"));
    argv.push_back(pidPath);
    const auto started = Kestrel::Testing::RunProgram(argv, {{"TZ", "UTC"}});
    const auto done = [&] {
        return Kestrel::Testing::ReadFile(log).find("[Indexer] Done indexing") != std::string::npos;
    };
    if (started.status != 0 || !WaitFor(done)) {
        std::fprintf(stderr, "%s: kestrel did not run: %s\n", build.c_str(),
                     started.output.c_str());
        return -1;
    }
    const pid_t pid = static_cast<pid_t>(std::atol(Kestrel::Testing::ReadFile(pidPath).c_str()));
    ::kill(pid, SIGTERM);
    WaitFor([pid] { return ::kill(pid, 0) != 0; });
    const long long instructions = Collected(sw.Path(""), prefix);
    if (Kestrel::Testing::ReadFile(log).find("Init index error") != std::string::npos) {
        std::fprintf(stderr, "%s: kestrel failed to open an index file\n", build.c_str());
        return -1;
    }
    if (fetched != fetchedBefore) {
        std::fprintf(stderr, "%s: kestrel fetched %u messages of unchanged mailboxes\n",
                     build.c_str(), fetched - fetchedBefore);
        return -1;
    }
    return instructions;
}

void Print(const char* what, const std::string& build, std::vector<long long> counts) {
    std::sort(counts.begin(), counts.end());
    std::printf("%-26s %-40s %14lld %14lld %14lld\n", what, build.c_str(), counts.front(),
                counts[counts.size() / 2], counts.back());
}

}  // namespace

int main(int argc, char** argv) {
    Kestrel::Bench::BenchArgs args = Kestrel::Bench::ReadBenchArgs(argc, argv, 5);
    if (args.programs.empty()) {
        args.programs.push_back(std::filesystem::canonical("/proc/self/exe").parent_path());
    }
    if (::access(kValgrind, X_OK) != 0) {
        std::fprintf(stderr, "no valgrind at %s\n", kValgrind);
        return 1;
    }

    SearchWorld small;
    small.world = World({Mailbox("INBOX", 1, "Budget plan"), Mailbox("Archive", 2, "Minutes")});
    SearchWorld unchanged;
    std::vector<FakeMailbox> many;
    for (int i = 1; i <= kUnchangedMailboxes; ++i) {
        many.push_back(Mailbox("Folder" + std::to_string(i), i, "Note " + std::to_string(i)));
    }
    unchanged.world = World(std::move(many));
    if (!small.Ok() || !unchanged.Ok() || !small.Publish() || !unchanged.Publish()) {
        std::fprintf(stderr, "the worlds could not be made\n");
        return 1;
    }
    small.WriteConfig();
    // The search world's configuration, for the daemon: its log at level 1, the run's lines.
    std::ifstream searchConfig(unchanged.ConfigPath());
    std::ofstream daemonConfig(unchanged.Path("daemon.cfg"));
    for (std::string line; std::getline(searchConfig, line);) {
        if (line.rfind("indexlog=", 0) == 0) line = "indexlog=" + unchanged.Path("kestrel.log");
        if (line.rfind("loglevel=", 0) == 0) line = "loglevel=1";
        daemonConfig << line << "\n";
    }
    daemonConfig << "indexperiod=100000\n";
    daemonConfig.close();

    std::atomic<unsigned> fetched{0};
    unchanged.Server().SetScript(
        [&fetched](const Kestrel::Testing::FakeRequest& request, Kestrel::Testing::FakeReply&) {
            if (request.name == "folderRead") ++fetched;
            return false;
        });
    std::vector<std::vector<long long>> requests(args.programs.size());
    std::vector<std::vector<long long>> runs(args.programs.size());
    for (int run = 0; run < args.runs; ++run) {
        for (size_t i = 0; i < args.programs.size(); ++i) {
            requests[i].push_back(OspreyRequest(small, args.programs[i]));
            runs[i].push_back(KestrelRun(unchanged, args.programs[i], fetched));
            if (requests[i].back() < 0 || runs[i].back() < 0) {
                std::fprintf(stderr, "run %d of %s measured no figure\n", run + 1,
                             args.programs[i].c_str());
                return 1;
            }
        }
    }
    std::printf("instructions, %d runs      %-40s %14s %14s %14s\n", args.runs, "build", "min",
                "median", "max");
    for (size_t i = 0; i < args.programs.size(); ++i) {
        Print("osprey small request", args.programs[i], requests[i]);
    }
    for (size_t i = 0; i < args.programs.size(); ++i) {
        Print("kestrel unchanged run", args.programs[i], runs[i]);
    }
    return 0;
}
