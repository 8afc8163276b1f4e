// What a whole run of the built kestrel costs over one large mailbox: the first run, which
// indexes 200,000 small messages into a new index file, and an incremental run, which browses
// the same mailbox with a few new messages and fetches only those, from an index file that a
// first run left (one copy, the same for every program and round).
//
// Every program named on the command line (default: the kestrel built beside this program;
// name a build of another commit as well to compare) runs against the same fake server in
// this process, with the same messages, the same order and the same settings; the programs
// take turns within each round, the first one rotating. A run is timed from the server's
// receipt of the login to its receipt of the bye, and must leave every message indexed with
// the folder's counters; the CPU time the daemon used from its start to its end is taken as
// well (where this process can reap it: Linux), which other programs on the same cores
// disturb less. Printed: min / median / max of each, and of each program's figure over the
// first program's in the same round.
//
// Usage: bench_large_mailbox_bench [--runs N] [KESTREL]...
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "bench_stats.h"
#include "index/sqlite_fts.h"
#include "indexer/index_directory.h"
#include "support/fake_ximss_server.h"
#include "support/search_world.h"
#include "support/temp_dir.h"

namespace {

using Kestrel::Bench::PrintLoad;
using Kestrel::Bench::Spread;
using Kestrel::Bench::SpreadOf;

using Clock = std::chrono::steady_clock;
using Kestrel::Testing::FakeMessage;
using Kestrel::Testing::FakeXimssServer;

constexpr unsigned kMessages = 200000;
constexpr unsigned kNewMessages = 5;
constexpr auto kRunBound = std::chrono::minutes(10);

// One second per UID from the start of 2020: the view lists the messages in UID order.
std::string DateOf(unsigned uid) {
    char date[32];
    std::snprintf(date, sizeof date, "202001%02uT%02u%02u%02u", 1 + uid / 86400, uid / 3600 % 24,
                  uid / 60 % 60, uid % 60);
    return date;
}

Kestrel::Testing::FakeWorld World(unsigned messages) {
    Kestrel::Testing::FakeMailbox inbox;
    inbox.name = "INBOX";
    for (unsigned uid = 1; uid <= messages; ++uid) {
        inbox.messages.push_back(Kestrel::Testing::MakeFakeMessage(
            uid, DateOf(uid), "Message " + std::to_string(uid),
            "A short note, number " + std::to_string(uid) + ", about the weekly plan"));
    }
    return Kestrel::Testing::OneAccountWorld("main.example", "main.example",
                                             {"bench", "bench.macnt", {std::move(inbox)}, {}});
}

// Times the logins and byes the server receives and counts the messages read; every request
// goes on to the world.
struct Sessions {
    std::atomic<unsigned> byes{0};
    std::atomic<unsigned> reads{0};
    std::atomic<Clock::rep> login{0};
    std::atomic<Clock::rep> bye{0};
};

class Bench {
public:
    Bench() : sessions_(std::make_shared<Sessions>()) {
#ifdef __linux__
        // The daemon detaches from its starter; as subreaper this process inherits it and
        // waits for its end, after which its locks are free for the next run.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
        server_.SetRecording(false);
        server_.SetScript([sessions = sessions_](const Kestrel::Testing::FakeRequest& request,
                                                 Kestrel::Testing::FakeReply&) {
            const Clock::rep now = Clock::now().time_since_epoch().count();
            if (request.name == "login") sessions->login = now;
            if (request.name == "folderRead") ++sessions->reads;
            if (request.name == "bye") {
                sessions->bye = now;
                ++sessions->byes;
            }
            return false;
        });
    }

    bool Ok() const { return dir_.Ok(); }
    std::string Path(const std::string& name) const { return dir_.Path(name); }

    void SetWorld(Kestrel::Testing::FakeWorld world) { server_.SetWorld(std::move(world)); }

    struct Figures {
        double seconds = -1;  // login to bye; negative when the run failed
        double cpu = 0;       // the daemon's user and system time; 0 when not known
    };

    // One whole run of kestrel over the base directory base, which reads `reads` messages; a
    // failed run did not end, read other messages than those, or left the index short of
    // messages.
    Figures Run(const std::string& kestrel, const std::string& base, unsigned messages,
                unsigned reads) {
        const std::string config = Path("kestrel.cfg");
        const std::string pidPath = Path("kestrel.pid");
        std::ofstream(config, std::ios::trunc)
            << "server=" << server_.Address()
            << "\nusername=indexer\npassword=secret\nbasedir=" << base
            << "\nindexlog=" << Path("kestrel.log") << "\nloglevel=3\nindexperiod=100000\n";
        const unsigned byes = sessions_->byes;
        const unsigned readsBefore = sessions_->reads;
        Kestrel::Testing::RunProgram({kestrel, config, pidPath}, {{"TZ", "UTC"}});
        const bool ended =
            server_.WaitFor([&] { return sessions_->byes > byes; },
                            std::chrono::duration_cast<std::chrono::milliseconds>(kRunBound));
        const Clock::duration took(sessions_->bye - sessions_->login);
        Figures figures;
        figures.cpu = Stop(pidPath);
        if (!ended) return figures;
        if (sessions_->reads - readsBefore != reads) {
            std::printf("the run read %u messages, not %u\n", sessions_->reads - readsBefore,
                        reads);
            return figures;
        }
        const std::string index = base + "/main.example/bench.macnt/account.web/private/index/" +
                                  Kestrel::Entity::MakeIndexFileName("INBOX", 1);
        Kestrel::BTree::SQLiteFTS file(index);
        if (!file.IsOk() || file.GetUids().size() != messages ||
            file.GetMessagesCount() != messages || file.GetUidNext() != messages + 1) {
            return figures;
        }
        figures.seconds = std::chrono::duration<double>(took).count();
        return figures;
    }

private:
    // Ends the daemon and waits until it has gone; the CPU seconds it used, when it was
    // reaped here.
    static double Stop(const std::string& pidPath) {
        const pid_t pid = std::atoi(Kestrel::Testing::ReadFile(pidPath).c_str());
        if (pid <= 0) return 0;
        kill(pid, SIGTERM);
        const auto end = Clock::now() + std::chrono::minutes(1);
        while (Clock::now() < end) {
            int status = 0;
            struct rusage usage {};
            const pid_t done = wait4(pid, &status, WNOHANG, &usage);
            if (done == pid) {
                const auto seconds = [](const timeval& time) {
                    return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6;
                };
                return seconds(usage.ru_utime) + seconds(usage.ru_stime);
            }
            if (done < 0 && kill(pid, 0) != 0) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::printf("kestrel %d did not stop\n", static_cast<int>(pid));
        return 0;
    }

    Kestrel::Testing::TempDir dir_;
    FakeXimssServer server_;
    std::shared_ptr<Sessions> sessions_;
};

}  // namespace

int main(int argc, char** argv) {
    Kestrel::Bench::BenchArgs args = Kestrel::Bench::ReadBenchArgs(argc, argv, 5);
    std::vector<std::string>& programs = args.programs;
    if (programs.empty()) programs = {KESTREL_BINARY_DIR "/kestrel"};
    const size_t count = programs.size();

    Bench bench;
    if (!bench.Ok()) return 1;
    const Kestrel::Testing::FakeWorld first = World(kMessages);
    const Kestrel::Testing::FakeWorld incremental = World(kMessages + kNewMessages);

    std::printf(
        "kestrel over one mailbox of %u small messages: a first run, and an incremental\n"
        "run with %u new messages; %d rounds, the programs interleaved\n",
        kMessages, kNewMessages, args.runs);
    for (size_t p = 0; p < count; ++p) std::printf("  [%zu] %s\n", p + 1, programs[p].c_str());

    // The index file every incremental run starts from, made by a first run of the first
    // program; a first run of each program before the rounds warms what they read.
    const std::string seed = bench.Path("seed");
    bench.SetWorld(first);
    for (size_t p = 0; p < count; ++p) {
        const std::string base = p == 0 ? seed : bench.Path("warm");
        if (bench.Run(programs[p], base, kMessages, kMessages).seconds < 0) {
            std::printf("the first run of [%zu] failed\n", p + 1);
            return 1;
        }
        if (p != 0) std::filesystem::remove_all(base);
    }

    PrintLoad("at start");
    std::vector<std::vector<double>> firstRuns(count), incrementalRuns(count);
    std::vector<std::vector<double>> firstCpu(count), incrementalCpu(count);
    const std::string base = bench.Path("base");
    for (int round = 0; round < args.runs; ++round) {
        for (size_t i = 0; i < count; ++i) {
            const size_t p = (i + round) % count;
            std::filesystem::remove_all(base);
            bench.SetWorld(first);
            const Bench::Figures firstRun = bench.Run(programs[p], base, kMessages, kMessages);
            std::filesystem::remove_all(base);
            std::filesystem::copy(seed, base, std::filesystem::copy_options::recursive);
            bench.SetWorld(incremental);
            const Bench::Figures incrementalRun =
                bench.Run(programs[p], base, kMessages + kNewMessages, kNewMessages);
            if (firstRun.seconds < 0 || incrementalRun.seconds < 0) {
                std::printf("a run of [%zu] failed in round %d\n", p + 1, round + 1);
                return 1;
            }
            firstRuns[p].push_back(firstRun.seconds);
            incrementalRuns[p].push_back(incrementalRun.seconds);
            firstCpu[p].push_back(firstRun.cpu);
            incrementalCpu[p].push_back(incrementalRun.cpu);
        }
    }
    std::filesystem::remove_all(base);
    PrintLoad("at end");

    std::printf("\nseconds                                  min     median        max\n");
    const auto print = [&](const char* what, const std::vector<std::vector<double>>& runs) {
        for (size_t p = 0; p < count; ++p) {
            const Spread spread = SpreadOf(runs[p]);
            std::printf("%-28s [%zu]  %10.3f %10.3f %10.3f\n", p == 0 ? what : "", p + 1,
                        spread.min, spread.median, spread.max);
        }
        for (size_t p = 1; p < count; ++p) {
            std::vector<double> ratios;
            for (size_t r = 0; r < runs[p].size(); ++r) ratios.push_back(runs[p][r] / runs[0][r]);
            const Spread spread = SpreadOf(ratios);
            std::printf("%-28s [%zu]/[1] %8.3f %10.3f %10.3f\n", "", p + 1, spread.min,
                        spread.median, spread.max);
        }
    };
    print("first run, login to bye", firstRuns);
    print("incremental, login to bye", incrementalRuns);
    if (firstCpu[0].front() > 0) {
        print("first run, kestrel's CPU", firstCpu);
        print("incremental, kestrel's CPU", incrementalCpu);
    }
    return 0;
}
