// What one costly osprey request takes: wall time and peak resident set of the whole process,
// on mailboxes of 32,000 indexed messages (the shared corpus's 320 messages, each 100 times).
//
// 1. Filters on one mailbox: the 1,024 one-letter prefix terms that a 4 KB request can hold
//    (refused for their number before any search), the costliest filters of 64 terms found,
//    and an ordinary word.
// 2. The time limit: the costliest 64-term filter over twelve such mailboxes, which together
//    take longer than osprey's time limit.
// 3. In this process, how far past a deadline that falls inside a running search the search
//    still runs.
//
// Every osprey program named on the command line (default: the one built beside this program;
// name a build of an older commit beside it to compare) runs every case, the programs
// interleaved, --runs times; min / median / max are printed. Each mailbox has its own copy of
// the index file. A run that did not do the work its case names (a filter that must find hits
// found none, the twelve mailboxes did not reach the time limit, an index file was refused)
// ends the bench with an error before any figure is printed.
//
// Usage: bench_osprey_cost_bench [--runs N] [OSPREY...]
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_args.h"
#include "index/sqlite_fts.h"
#include "support/search_world.h"

namespace {

using Kestrel::Testing::FakeAccount;
using Kestrel::Testing::FakeMailbox;
using Kestrel::Testing::LogLine;
using Kestrel::Testing::OspreyRun;
using Kestrel::Testing::SearchWorld;
using Clock = std::chrono::steady_clock;

constexpr unsigned kMessages = 32000;
constexpr int kMailboxes = 12;
const char kSession[] = "bench-web-session-0123456789";

// What a run of a case must show to be a figure of the work the case names.
enum class Expect {
    kHits,       // hits found
    kSearched,   // every mailbox searched to the end, hits or not
    kTimeLimit,  // the search stopped at osprey's time limit
    kRefused,    // refused for its terms before any search ("Error: bad params")
};

struct Filter {
    const char* name;
    std::string text;
    Expect expect;
};

// n terms made by term(i), joined by separator.
template <class Term>
std::string Terms(int n, const std::string& separator, const Term& term) {
    std::string joined;
    for (int i = 0; i < n; ++i) joined += (i ? separator : "") + term(i);
    return joined;
}

std::string Letter(int i) { return std::string(1, static_cast<char>('a' + i % 26)); }

std::vector<Filter> Filters() {
    const auto prefix = [](int i) { return Letter(i) + "*"; };
    const auto same = [](const char* term) { return [term](int) { return std::string(term); }; };
    return {
        {"1,024 prefixes a* b* ...", Terms(1024, " ", prefix), Expect::kRefused},
        {"64 x s*", Terms(64, " ", same("s*")), Expect::kHits},
        {"64 x c*", Terms(64, " ", same("c*")), Expect::kHits},
        {"64 prefixes a* b* ...", Terms(64, " ", prefix), Expect::kSearched},
        {"phrase of 64 x s*", "\"" + Terms(64, " ", same("s*")) + "\"", Expect::kSearched},
        {"21 x (s* OR t*)", Terms(21, " ", same("(s* OR t*)")), Expect::kHits},
        {"ordinary: notmuch thread", "notmuch thread", Expect::kHits},
    };
}

// The query form of a filter: blanks as '+', every other byte that is not a letter or digit
// percent-encoded.
std::string Encode(const std::string& text) {
    std::string encoded;
    for (const char c : text) {
        if (c == ' ') {
            encoded += '+';
        } else if (std::isalnum(static_cast<unsigned char>(c))) {
            encoded += c;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            encoded += escaped;
        }
    }
    return encoded;
}

struct Samples {
    std::vector<double> seconds;
    std::vector<double> rssMb;
    std::string outcome;  // of the last run: its hits, or that it timed out
};

// "min / median / max" of values.
std::string Spread(std::vector<double> values, const char* format) {
    if (values.empty()) return "-";
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    char text[96];
    const std::string spec = std::string(format) + " / " + format + " / " + format;
    std::snprintf(text, sizeof text, spec.c_str(), values.front(), median, values.back());
    return text;
}

struct Case {
    std::string what;
    std::string query;
    Expect expect;
};

bool HasLine(const std::vector<LogLine>& log, const std::string& text) {
    return std::any_of(log.begin(), log.end(),
                       [&](const LogLine& line) { return line.text == text; });
}

// Why a run is no figure of its case's work, from its answer and its log; "" when it is one.
std::string Fault(const Case& c, const OspreyRun& run, const std::vector<LogLine>& log) {
    const std::string body = run.Body();
    if (c.expect == Expect::kRefused) {
        return run.status != 0 && body.rfind("Error: bad params", 0) == 0
                   ? ""
                   : "osprey did not refuse the filter: " + body.substr(0, body.find('\n'));
    }
    if (run.status != 0) {
        return "osprey exited with " + std::to_string(run.status) + ": " +
               body.substr(0, body.find('\n'));
    }
    const auto ends = [](const std::string& text, const std::string& end) {
        return text.size() >= end.size() &&
               text.compare(text.size() - end.size(), end.size(), end) == 0;
    };
    for (const LogLine& line : log) {
        // An index file refused or a search that failed: the run timed something else. Only
        // the time limit may interrupt a search.
        const bool interrupted =
            c.expect == Expect::kTimeLimit && ends(line.text, " error: interrupted");
        if (!interrupted && (line.text.find("error") != std::string::npos ||
                             line.text.find("failed") != std::string::npos)) {
            return "osprey logged \"" + line.text + "\"";
        }
    }
    const bool timedOut = HasLine(log, "[Searcher] Search timed out");
    if (c.expect == Expect::kTimeLimit) {
        return timedOut ? "" : "the search ended before the time limit";
    }
    if (timedOut) return "the search timed out";
    if (!HasLine(log, "[Searcher] Done searching"))
        return "osprey did not log the end of its search";
    if (c.expect == Expect::kHits && Kestrel::Testing::CountHits(body) == 0) {
        return "no hits, though the filter must find some";
    }
    return "";
}

// One run of the case; "" when it measured the case's work, else why not.
std::string Measure(const SearchWorld& sw, const std::string& osprey, const Case& c,
                    long& firstHits, Samples& samples) {
    std::remove(sw.LogPath().c_str());
    const auto start = Clock::now();
    const OspreyRun run =
        Kestrel::Testing::MeasureProgram({osprey}, {{"HTTP_H_OSPREY_CONFIG", sw.ConfigPath()},
                                                    {"REQUEST_METHOD", "GET"},
                                                    {"QUERY_STRING", c.query}});
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string fault = Fault(c, run, sw.ReadLog());
    if (!fault.empty()) return fault;
    const long hits = static_cast<long>(Kestrel::Testing::CountHits(run.Body()));
    if (firstHits < 0) firstHits = hits;
    if (hits != firstHits) {
        return std::to_string(hits) + " hits, where an earlier run found " +
               std::to_string(firstHits);
    }
    samples.seconds.push_back(seconds);
    samples.rssMb.push_back(static_cast<double>(run.peakRssKb) / 1024);
    samples.outcome = c.expect == Expect::kTimeLimit ? "timed out"
                      : c.expect == Expect::kRefused ? "refused"
                                                     : std::to_string(hits) + " hits";
    return "";
}

std::string MailboxName(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "Box%02d", i + 1);
    return name;
}

// How far past its deadline the 1,024-prefix search of the index still runs, in ms; false when
// a search was not interrupted by its deadline.
bool MeasureOvershoot(const std::string& file, int runs) {
    const std::string filter = Filters()[0].text;
    std::printf("\nA deadline inside the search of \"%s\" on one mailbox, in this process:\n",
                Filters()[0].name);
    std::printf("  %-16s %28s\n", "deadline after", "runs on past it, ms");
    for (const double after : {0.25, 1.0, 4.0}) {
        std::vector<double> overshoot;
        for (int run = 0; run < runs; ++run) {
            Kestrel::BTree::SQLiteFTS::Options options;
            options.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(after));
            Kestrel::BTree::SQLiteFTS index(file, options);
            index.Search(filter, "");
            overshoot.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - *options.deadline)
                    .count());
            if (index.GetError() != "interrupted") {
                std::fprintf(stderr, "the search with a deadline after %.2f s ended with \"%s\"\n",
                             after, index.GetError().c_str());
                return false;
            }
        }
        std::printf("  %-16.2f %28s\n", after, Spread(overshoot, "%.0f").c_str());
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Kestrel::Bench::BenchArgs args = Kestrel::Bench::ReadBenchArgs(argc, argv, 3);
    const int runs = args.runs;
    std::vector<std::string>& programs = args.programs;
    if (programs.empty()) programs.push_back(KESTREL_BINARY_DIR "/osprey");

    const auto indexStart = Clock::now();
    const std::string file = Kestrel::Testing::CorpusIndexFile(kMessages);
    if (file.empty()) {
        std::fprintf(stderr, "no corpus or the indexing failed\n");
        return 1;
    }
    std::printf(
        "osprey cost: mailboxes of %u messages (the shared corpus, each 100 times), "
        "indexed in %.1f s; %d runs, programs interleaved\n",
        kMessages, std::chrono::duration<double>(Clock::now() - indexStart).count(), runs);

    SearchWorld sw;
    if (!sw.Ok()) return 1;
    sw.WriteConfig("loglevel=3\n");  // as a production server logs
    FakeAccount alice;
    alice.name = "alice";
    alice.location = "alice.macnt";
    for (int i = 0; i < kMailboxes; ++i) {
        FakeMailbox box;
        box.name = MailboxName(i);
        box.boxSeq = i + 1;
        alice.mailboxes.push_back(box);
    }
    sw.world =
        Kestrel::Testing::OneAccountWorld("example.com", "Domains/example.com", alice, kSession);
    sw.Server().SetWorld(sw.world);
    // A copy each: both programs refuse an index file that has more than one name.
    for (int i = 0; i < kMailboxes; ++i) {
        if (!sw.InstallIndex(file, "alice@example.com", MailboxName(i))) {
            std::fprintf(stderr, "cannot copy the index file for %s\n", MailboxName(i).c_str());
            return 1;
        }
    }
    std::vector<std::string> names;
    for (int i = 0; i < kMailboxes; ++i) names.push_back(MailboxName(i));
    std::vector<Case> cases;
    for (const Filter& filter : Filters()) {
        cases.push_back(
            {std::string(filter.name) + ", 1 mailbox",
             "filter=" + Encode(filter.text) + "&sessionId=" + kSession + "&mailbox=" + names[0],
             filter.expect});
    }
    std::string all;
    for (const std::string& name : names) all += (all.empty() ? "" : ",") + name;
    cases.push_back(
        {std::string(Filters()[1].name) + ", " + std::to_string(kMailboxes) + " mailboxes",
         "filter=" + Encode(Filters()[1].text) + "&sessionId=" + kSession + "&mailbox=" + all,
         Expect::kTimeLimit});

    // samples[case][program]
    std::vector<std::vector<Samples>> samples(cases.size(), std::vector<Samples>(programs.size()));
    // The hits of each case's first run: every later run, of every program, finds as many.
    std::vector<long> firstHits(cases.size(), -1);
    for (int run = 0; run < runs; ++run) {
        for (size_t c = 0; c < cases.size(); ++c) {
            for (size_t p = 0; p < programs.size(); ++p) {
                const std::string fault =
                    Measure(sw, programs[p], cases[c], firstHits[c], samples[c][p]);
                if (!fault.empty()) {
                    std::fprintf(stderr, "%s, run %d of %s: %s\n", cases[c].what.c_str(), run + 1,
                                 programs[p].c_str(), fault.c_str());
                    return 1;
                }
            }
        }
    }

    for (size_t p = 0; p < programs.size(); ++p) {
        std::printf("  [%zu] %s\n", p + 1, programs[p].c_str());
    }
    std::printf("  %-36s %3s %-30s %24s %24s\n", "filter", "", "outcome (last run)",
                "wall s: min / med / max", "peak RSS MB: min/med/max");
    for (size_t c = 0; c < cases.size(); ++c) {
        for (size_t p = 0; p < programs.size(); ++p) {
            const Samples& s = samples[c][p];
            std::printf("  %-36s [%zu] %-30s %24s %24s\n", p == 0 ? cases[c].what.c_str() : "",
                        p + 1, s.outcome.substr(0, 30).c_str(), Spread(s.seconds, "%.2f").c_str(),
                        Spread(s.rssMb, "%.0f").c_str());
        }
    }

    return MeasureOvershoot(file, runs) ? 0 : 1;
}
