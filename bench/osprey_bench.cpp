// Wall time of one osprey request, from process start to exit, searching three mailboxes of
// 20,000 indexed messages each against the fake mail server; beside it, the sqlite3
// command-line tool running the same MATCH queries on the same index files in one process.
// Prints the median of 20 runs of each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "indexer/index_directory.h"
#include "support/search_world.h"

namespace {

using Kestrel::Testing::FakeMailbox;
using Kestrel::Testing::OspreyRun;
using Kestrel::Testing::SearchWorld;

// Each of the three mailboxes gets this many messages, cycling through corpus entries 1 to 320;
// 20,000 = 62 × 320 + 160, so entries 1 to 160 appear 63 times and the rest 62 times.
constexpr int kMessagesPerMailbox = 20000;
// MedianMs averages the two middle times of the sorted list, so this count must stay even and at
// least 2.
constexpr int kRuns = 20;
// The same session id goes into the world built in main and into every request's sessionId
// parameter, so each request matches the account's session.
const char kSession[] = "bench-web-session-0123456789";
const char* const kMailboxes[] = {"INBOX", "Archive", "Lists"};

// The uids run from 1 to kMessagesPerMailbox. fromCorpus is cleared by the first message the
// corpus cannot supply and is never set back, so one flag shared by all three calls reports
// whether every message came from the corpus.
FakeMailbox MakeMailbox(const std::string& name, int boxSeq, bool& fromCorpus) {
    FakeMailbox box;
    box.name = name;
    box.boxSeq = boxSeq;
    for (int i = 0; i < kMessagesPerMailbox; ++i) {
        const unsigned uid = static_cast<unsigned>(i) + 1;
        // Entry numbers wrap from 320 back to 1: i = 319 gives 320 and i = 320 gives 1.
        auto message = Kestrel::Testing::FakeMessageFromCorpus(i % 320 + 1, uid);
        if (!message) {
            fromCorpus = false;
            char date[16];
            // Month is i % 12 + 1 and day is i % 28 + 1; for example, i = 13 gives
            // "20200214T120000". The 15 characters and the NUL fit in 16 bytes.
            std::snprintf(date, sizeof date, "2020%02d%02dT120000", i % 12 + 1, i % 28 + 1);
            // In the synthetic set, every 50th message (400 per mailbox) carries "freebsd port"
            // and the others carry "thread of the day N", so both hit-finding filters in main
            // still have words to match.
            message = Kestrel::Testing::MakeFakeMessage(
                uid, date, "Message " + std::to_string(i),
                i % 50 == 0 ? "freebsd port" : "thread of the day " + std::to_string(i));
        }
        box.messages.push_back(std::move(*message));
    }
    return box;
}

double Seconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// Median wall time of run(), in milliseconds; last is what the last run gave.
template <class Run>
double MedianMs(const Run& run, OspreyRun& last) {
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        // The time covers the whole run() call, so for osprey it includes process start and exit.
        // last is overwritten on each pass and ends up holding the final run's result.
        last = run();
        times.push_back(Seconds(std::chrono::steady_clock::now() - start) * 1000);
    }
    std::sort(times.begin(), times.end());
    // With kRuns = 20, the sorted entries 9 and 10 are averaged.
    return (times[kRuns / 2 - 1] + times[kRuns / 2]) / 2;
}

// Counts newline characters only, so a final line without a trailing newline is not counted.
// sqlite3 prints one uid per line.
size_t CountLines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

int main() {
    SearchWorld sw;
    if (!sw.Ok()) {
        std::fprintf(stderr, "no scratch directory\n");
        return 1;
    }
    // The search logs as a production server would.
    sw.WriteConfig("loglevel=3\n");

    // Starts true; only MakeMailbox clears it. It decides the corpus label in the heading.
    bool fromCorpus = true;
    Kestrel::Testing::FakeAccount alice;
    alice.name = "alice";
    alice.location = "alice.macnt";
    for (int i = 0; i < 3; ++i)
        alice.mailboxes.push_back(MakeMailbox(kMailboxes[i], i + 1, fromCorpus));
    sw.world =
        Kestrel::Testing::OneAccountWorld("example.com", "Domains/example.com", alice, kSession);

    std::printf("osprey request: 3 mailboxes x %d messages (%s), median of %d runs\n",
                kMessagesPerMailbox, fromCorpus ? "shared corpus" : "synthetic, corpus absent",
                kRuns);
    // Only Publish is timed here, which covers building the three indexes.
    const auto indexStart = std::chrono::steady_clock::now();
    if (!sw.Publish()) {
        std::fprintf(stderr, "indexing failed\n");
        return 1;
    }
    std::printf("  indexing through the indexing engine: %.1f s\n",
                Seconds(std::chrono::steady_clock::now() - indexStart));

    std::vector<std::string> files;
    for (int i = 0; i < 3; ++i) {
        // The path joins the base directory, the domain directory given to OneAccountWorld, the
        // account location and the index file name.
        files.push_back(sw.BaseDir() + "/Domains/example.com/alice.macnt/" +
                        SearchWorld::IndexDir() + "/" +
                        Kestrel::Entity::MakeIndexFileName(kMailboxes[i], i + 1));
    }

    // sqlite3 counts as present only if "sqlite3 -version" exits with status 0. When it does not,
    // each row shows a placeholder instead of a comparison.
    const bool haveSqlite = Kestrel::Testing::RunProgram({"sqlite3", "-version"}, {}).status == 0;
    std::printf("  %-10s %8s %12s %14s %8s\n", "filter", "hits", "osprey ms", "sqlite3 ms",
                "ratio");
    // Each filter with whether it finds hits in the three mailboxes.
    const std::pair<std::string, bool> filters[] = {
        {"freebsd", true}, {"thread", true}, {"nomatchword", false}};
    for (const auto& [filter, findsHits] : filters) {
        OspreyRun last;
        const double ospreyMs = MedianMs(
            [&] {
                // The filter is placed in the query unencoded, which works because all three
                // filters are single plain words.
                return sw.Search("filter=" + filter + "&sessionId=" + kSession +
                                 "&mailbox=INBOX,Archive,Lists");
            },
            last);
        // Only the last run's status and answer are checked; earlier runs count only for timing.
        if (last.status != 0) {
            std::fprintf(stderr, "osprey failed: %s\n", last.output.c_str());
            return 1;
        }
        const size_t hits = Kestrel::Testing::CountHits(last.Body());
        // The test is whether any hits were found, not how many: "nomatchword" finding even 1 hit,
        // or "freebsd" finding 0, stops the bench.
        if ((hits > 0) != findsHits) {
            std::fprintf(stderr, "osprey found %zu hits of \"%s\", which finds %s\n", hits,
                         filter.c_str(), findsHits ? "some" : "none");
            return 1;
        }

        if (!haveSqlite) {
            std::printf("  %-10s %8zu %12.2f %14s %8s\n", filter.c_str(), hits, ospreyMs,
                        "(no sqlite3)", "-");
            continue;
        }
        // One process, the three files opened in turn, as osprey does.
        std::vector<std::string> argv = {"sqlite3", ":memory:"};
        for (const std::string& file : files) {
            argv.push_back(".open " + file);
            // The filter is quoted as an SQL string literal; none of the filters contains a quote.
            argv.push_back("SELECT uid FROM mail WHERE mail MATCH '" + filter + "';");
        }
        OspreyRun sqlite;
        const double sqliteMs =
            MedianMs([&] { return Kestrel::Testing::RunProgram(argv, {}); }, sqlite);
        // sqlite3's uid lines across all three files must equal osprey's hit count. For example,
        // 1,200 osprey hits need 1,200 printed lines.
        if (sqlite.status != 0 || CountLines(sqlite.output) != hits) {
            std::fprintf(stderr, "sqlite3 disagrees on \"%s\": %zu lines, status %d\n",
                         filter.c_str(), CountLines(sqlite.output), sqlite.status);
            return 1;
        }
        // A ratio above 1 means the osprey request took longer than sqlite3.
        std::printf("  %-10s %8zu %12.2f %14.2f %7.2fx\n", filter.c_str(), hits, ospreyMs, sqliteMs,
                    ospreyMs / sqliteMs);
    }
    return 0;
}
