// What one costly osprey request takes: wall time and peak resident set of the whole process,
// on mailboxes of 32,000 indexed messages (the shared corpus's 320 messages, each 100 times).
//
// 1. Filters on one mailbox: the 1,024 one-letter prefix terms that a 4 KB request can hold,
//    the costliest filters of 64 terms found, and an ordinary word.
// 2. The time limit: the costliest 64-term filter over twelve such mailboxes, which together
//    take longer than osprey's time limit.
// 3. In this process, how far past a deadline that falls inside a running search the search
//    still runs.
//
// Every osprey program named on the command line (default: the one built beside this program;
// name a build of an older commit beside it to compare) runs every case, the programs
// interleaved, --runs times; min / median / max are printed.
//
// Usage: bench_osprey_cost_bench [--runs N] [OSPREY...]
#include <unistd.h>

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
#include "indexer/index_directory.h"
#include "support/search_world.h"

namespace {

using Kestrel::Testing::FakeAccount;
using Kestrel::Testing::FakeMailbox;
using Kestrel::Testing::OspreyRun;
using Kestrel::Testing::SearchWorld;
using Clock = std::chrono::steady_clock;

constexpr unsigned kMessages = 32000;
constexpr int kMailboxes = 12;
const char kSession[] = "bench-web-session-0123456789";

struct Filter {
    const char* name;
    std::string text;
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
        {"1,024 prefixes a* b* ...", Terms(1024, " ", prefix)},
        {"64 x s*", Terms(64, " ", same("s*"))},
        {"64 x c*", Terms(64, " ", same("c*"))},
        {"64 prefixes a* b* ...", Terms(64, " ", prefix)},
        {"phrase of 64 x s*", "\"" + Terms(64, " ", same("s*")) + "\""},
        {"21 x (s* OR t*)", Terms(21, " ", same("(s* OR t*)"))},
        {"ordinary: notmuch thread", "notmuch thread"},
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
    std::string outcome;  // of the last run: hit count, error line or status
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

std::string Outcome(const OspreyRun& run) {
    const std::string body = run.Body();
    if (run.status != 0) {
        return "status " + std::to_string(run.status) + ": " + body.substr(0, body.find('\n'));
    }
    return std::to_string(Kestrel::Testing::CountHits(body)) + " hits";
}

void Measure(const SearchWorld& sw, const std::string& osprey, const std::string& query,
             Samples& samples) {
    const auto start = Clock::now();
    const OspreyRun run =
        Kestrel::Testing::MeasureProgram({osprey}, {{"HTTP_H_OSPREY_CONFIG", sw.ConfigPath()},
                                                    {"REQUEST_METHOD", "GET"},
                                                    {"QUERY_STRING", query}});
    samples.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    samples.rssMb.push_back(static_cast<double>(run.peakRssKb) / 1024);
    samples.outcome = Outcome(run);
}

std::string MailboxName(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "Box%02d", i + 1);
    return name;
}

// How far past its deadline the 1,024-prefix search of the index still runs, in ms.
void MeasureOvershoot(const std::string& file, int runs) {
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
                std::printf("  (the search ended with \"%s\")\n", index.GetError().c_str());
            }
        }
        std::printf("  %-16.2f %28s\n", after, Spread(overshoot, "%.0f").c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    Kestrel::Bench::BenchArgs args = Kestrel::Bench::ReadBenchArgs(argc, argv, 5);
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
    // Links, not copies: a search does not write the file.
    const std::string indexDir =
        sw.BaseDir() + "/Domains/example.com/alice.macnt/" + SearchWorld::IndexDir();
    if (Kestrel::Entity::MakePath(indexDir, 0700) != 0) return 1;
    for (int i = 0; i < kMailboxes; ++i) {
        const std::string name =
            indexDir + "/" + Kestrel::Entity::MakeIndexFileName(MailboxName(i), i + 1);
        if (link(file.c_str(), name.c_str()) != 0) {
            std::fprintf(stderr, "cannot link %s\n", name.c_str());
            return 1;
        }
    }

    std::vector<std::string> names;
    for (int i = 0; i < kMailboxes; ++i) names.push_back(MailboxName(i));
    struct Case {
        std::string what;
        std::string query;
    };
    std::vector<Case> cases;
    for (const Filter& filter : Filters()) {
        cases.push_back(
            {std::string(filter.name) + ", 1 mailbox",
             "filter=" + Encode(filter.text) + "&sessionId=" + kSession + "&mailbox=" + names[0]});
    }
    std::string all;
    for (const std::string& name : names) all += (all.empty() ? "" : ",") + name;
    cases.push_back(
        {std::string(Filters()[1].name) + ", " + std::to_string(kMailboxes) + " mailboxes",
         "filter=" + Encode(Filters()[1].text) + "&sessionId=" + kSession + "&mailbox=" + all});

    // samples[case][program]
    std::vector<std::vector<Samples>> samples(cases.size(), std::vector<Samples>(programs.size()));
    for (int run = 0; run < runs; ++run) {
        for (size_t c = 0; c < cases.size(); ++c) {
            for (size_t p = 0; p < programs.size(); ++p) {
                Measure(sw, programs[p], cases[c].query, samples[c][p]);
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

    MeasureOvershoot(file, runs);
    return 0;
}
