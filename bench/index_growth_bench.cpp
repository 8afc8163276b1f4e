// How an index file grows when its mailbox turns over, and what compacts it.
//
// A mailbox of 1,000 messages (the shared mail corpus, replicated) is indexed by whole runs as
// the daemon makes them, against the fake mail server in this process. Between two runs the
// oldest 500 messages leave the mailbox and 500 new ones arrive, so every run replaces half of
// it. After the turnover runs the file is compacted as an administrator would, with kestrel
// stopped: FTS3's 'optimize', then VACUUM (and, on a copy, VACUUM alone); then the turnover
// goes on to show how the file grows back. Each run is checked to leave exactly the mailbox's
// UIDs in the file, each compaction to leave the same UIDs and a file whose integrity check
// passes.
//
// Usage: bench_index_growth_bench [rounds [turnover-runs]]
//   rounds         independent repetitions, each in a fresh base directory (default 3)
//   turnover-runs  runs that replace half the mailbox, before and after compaction (default 40)
// Prints the file's size after the first run, the first three turnover runs, every tenth and
// the last, and after each step of compaction (min / median / max over the rounds), and the
// seconds that compaction took.

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_run_log.h"
#include "bench_stats.h"
#include "foundation/globals.h"
#include "index/sqlite_fts.h"
#include "indexer/base_lock.h"
#include "indexer/index_directory.h"
#include "indexer/indexing_task.h"
#include "support/fake_ximss_server.h"
#include "support/temp_dir.h"
#include "support/test_globals.h"

namespace {

using Kestrel::Bench::Spread;
using Kestrel::Bench::SpreadOf;
using Kestrel::Testing::FakeMessage;
using Clock = std::chrono::steady_clock;

constexpr unsigned kMailboxSize = 1000;
constexpr unsigned kReplaced = 500;
constexpr int kCorpusFiles = 320;
constexpr int kDefaultRounds = 3;
constexpr int kDefaultTurnover = 40;

using Kestrel::Bench::BenchConfig;
using Kestrel::Bench::CountingLog;

// "YYYYMMDDTHHMMSS", one minute after the UID before: the folder's date order is UID order.
std::string InternalDateOf(unsigned uid) {
    char text[32];
    std::snprintf(text, sizeof text, "2020%02u%02uT%02u%02u00", 1 + uid / 40320 % 12,
                  1 + uid / 1440 % 28, uid / 60 % 24, uid % 60);
    return text;
}

// The mailbox when its oldest UID is first: kMailboxSize messages in UID order.
bool MailboxFrom(unsigned first, std::vector<FakeMessage>* messages) {
    messages->clear();
    for (unsigned uid = first; uid < first + kMailboxSize; ++uid) {
        auto message = Kestrel::Testing::FakeMessageFromCorpus((uid - 1) % kCorpusFiles + 1, uid);
        if (!message) return false;
        message->internalDate = InternalDateOf(uid);
        messages->push_back(std::move(*message));
    }
    return true;
}

void Serve(Kestrel::Testing::FakeXimssServer& server, std::vector<FakeMessage> messages) {
    Kestrel::Testing::FakeMailbox inbox;
    inbox.name = "INBOX";
    inbox.messages = std::move(messages);
    server.SetWorld(Kestrel::Testing::OneAccountWorld(
        "main.example", "domains/main.example",
        Kestrel::Testing::FakeAccount{"bench", "bench.macnt", {std::move(inbox)}, {}}));
}

// A run as the daemon makes it: the base directory locked, opened once and handed over.
void RunAsTheDaemon(const std::string& baseDir) {
    Kestrel::Daemon::BaseLock lock;
    std::string cause;
    if (!lock.Take(baseDir, &cause)) {
        std::printf("lock of %s failed: %s\n", baseDir.c_str(), cause.c_str());
        return;
    }
    Kestrel::Indexer::TaskOptions options;
    options.baseDirectory = lock.BaseDirectory();
    options.baseLockTest = [&lock] { return lock.StillHeld(); };
    Kestrel::Indexer::Task task(options);
    task.DoIndexing();
}

// True when the file holds exactly the UIDs first .. first + kMailboxSize - 1.
bool HoldsMailboxFrom(const std::string& path, unsigned first) {
    Kestrel::BTree::SQLiteFTS index(path);
    std::vector<uint32_t> uids = index.GetUids();
    if (!index.IsOk() || uids.size() != kMailboxSize) return false;
    std::sort(uids.begin(), uids.end());
    for (size_t i = 0; i < uids.size(); ++i) {
        if (uids[i] != first + i) return false;
    }
    return true;
}

double Megabytes(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<double>(info.st_size) / 1e6 : -1;
}

// Runs sql on the file as the sqlite3 tool would (no settings of ours), then checks it.
bool Exec(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
              sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    std::string check;
    ok = ok && sqlite3_exec(
                   db, "PRAGMA integrity_check",
                   [](void* out, int, char** values, char**) {
                       *static_cast<std::string*>(out) += values[0] ? values[0] : "";
                       return 0;
                   },
                   &check, nullptr) == SQLITE_OK;
    if (!ok) std::printf("%s on %s failed: %s\n", sql, path.c_str(), sqlite3_errmsg(db));
    sqlite3_close(db);
    if (ok && check != "ok")
        std::printf("integrity check of %s: %s\n", path.c_str(), check.c_str());
    return ok && check == "ok";
}

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRounds;
    const int turnover = argc > 2 ? std::max(1, std::atoi(argv[2])) : kDefaultTurnover;
    Kestrel::BTree::GuardIndexFiles();

    std::vector<FakeMessage> messages;
    if (!MailboxFrom(1, &messages)) {
        std::printf("corpus not found at %s\n", KESTREL_CORPUS_DIR);
        return 0;
    }
    Kestrel::Testing::FakeXimssServer server;
    server.SetRecording(false);
    Kestrel::Testing::InstalledGlobals<BenchConfig, CountingLog> globals;
    BenchConfig& config = globals.config();
    config.server = server.Address();
    config.userList = {"bench"};

    const Kestrel::Testing::TempDir scratchDir;
    if (!scratchDir.Ok()) {
        std::printf("no scratch directory\n");
        return 1;
    }

    // Labels in the order printed, each with its sizes over the rounds.
    std::vector<std::string> order;
    // The turnover runs printed: the first three, every tenth and the last.
    const auto shown = [turnover](int run) { return run <= 3 || run % 10 == 0 || run == turnover; };
    std::map<std::string, std::vector<double>> sizes;
    std::map<std::string, std::vector<double>> seconds;
    const auto note = [&](const std::string& label, double value) {
        if (sizes.find(label) == sizes.end()) order.push_back(label);
        sizes[label].push_back(value);
    };

    for (int round = 0; round < rounds; ++round) {
        const std::string base = scratchDir.Path("base" + std::to_string(round));
        config.baseDir = base;
        const std::string file = base + "/domains/main.example/bench.macnt/" + config.indexDir +
                                 "/" + Kestrel::Entity::MakeIndexFileName("INBOX", 1);
        unsigned first = 1;
        const auto run = [&](const std::string& label, bool show) {
            if (!MailboxFrom(first, &messages)) return false;
            Serve(server, messages);
            RunAsTheDaemon(base);
            if (!HoldsMailboxFrom(file, first)) {
                std::printf("round %d, %s: the file does not hold the mailbox\n", round + 1,
                            label.c_str());
                return false;
            }
            if (show) note(label, Megabytes(file));
            return true;
        };

        if (!run("first run, 1,000 messages", true)) return 1;
        for (int i = 1; i <= turnover; ++i) {
            first += kReplaced;
            if (!run("turnover run " + std::to_string(i), shown(i))) return 1;
        }

        const std::string copy = file + ".vacuum-only";
        std::filesystem::copy_file(file, copy);
        auto start = Clock::now();
        if (!Exec(copy, "VACUUM")) return 1;
        seconds["VACUUM alone"].push_back(Seconds(start));
        note("VACUUM alone (a copy)", Megabytes(copy));
        std::filesystem::remove(copy);

        start = Clock::now();
        if (!Exec(file, "INSERT INTO mail(mail) VALUES('optimize')")) return 1;
        seconds["optimize"].push_back(Seconds(start));
        note("after optimize", Megabytes(file));
        start = Clock::now();
        if (!Exec(file, "VACUUM")) return 1;
        seconds["VACUUM after optimize"].push_back(Seconds(start));
        note("after optimize and VACUUM", Megabytes(file));
        if (!HoldsMailboxFrom(file, first)) {
            std::printf("round %d: compaction lost messages\n", round + 1);
            return 1;
        }

        for (int i = 1; i <= turnover; ++i) {
            first += kReplaced;
            if (!run("turnover run " + std::to_string(i) + " after compaction", shown(i))) return 1;
        }
        std::filesystem::remove_all(base);
    }

    std::printf(
        "One mailbox of %u messages (the %d corpus messages, replicated); each turnover run\n"
        "follows the removal of the oldest %u and the arrival of %u new ones. %d rounds,\n"
        "each in a fresh base directory; every run checked to leave exactly the mailbox's "
        "UIDs.\n\n",
        kMailboxSize, kCorpusFiles, kReplaced, kReplaced, rounds);
    std::printf("%-44s %8s %8s %8s\n", "index file size (MB)", "min", "median", "max");
    for (const std::string& label : order) {
        const Spread spread = SpreadOf(sizes[label]);
        std::printf("%-44s %8.2f %8.2f %8.2f\n", label.c_str(), spread.min, spread.median,
                    spread.max);
    }
    std::printf("\n%-44s %8s %8s %8s\n", "compaction (s)", "min", "median", "max");
    for (const char* label : {"optimize", "VACUUM after optimize", "VACUUM alone"}) {
        const Spread spread = SpreadOf(seconds[label]);
        std::printf("%-44s %8.3f %8.3f %8.3f\n", label, spread.min, spread.median, spread.max);
    }
    std::printf("failure lines logged %d\n", globals.log().errors.load());
    return globals.log().errors.load() == 0 ? 0 : 1;
}
