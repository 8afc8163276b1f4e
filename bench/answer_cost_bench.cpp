// What one answer of the mail server can cost the built programs: the peak resident set of a
// whole kestrel run, and of one osprey search, whose server answers one request with the
// costliest answer of its kind within the bounds: an element of nothing but empty nodes at the
// request's bound of nodes, or of nothing but text at the 64 MiB one element may hold. Also
// the dense answers that once passed the bounds. Each is printed beside a run without it, and
// what the answer cost beyond that run per byte received.
//
// Every pair of programs named on the command line (default: the kestrel and osprey built
// beside this program; name a build of an older commit as well to compare) runs every case,
// the pairs interleaved, --runs times; min / median / max are printed.
//
// Usage: bench_answer_cost_bench [--runs N] [KESTREL OSPREY]...
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "support/fake_ximss_server.h"
#include "support/search_world.h"
#include "support/temp_dir.h"
#include "ximss/listing_bounds.h"
#include "ximss/message.h"
#include "ximss/requests.h"

namespace {

using Kestrel::Testing::FakeReply;
using Kestrel::Testing::FakeRequest;
using Kestrel::Testing::FakeXimssServer;
using Kestrel::Testing::OspreyRun;
using Kestrel::Testing::SearchWorld;
using Clock = std::chrono::steady_clock;

const char kSession[] = "bench-web-session-0123456789";
// The size limit of kestrel's reads.
constexpr unsigned kTotalSizeLimit = 1048576;

std::string Repeat(const std::string& part, size_t times) {
    std::string text;
    text.reserve(part.size() * times);
    for (size_t i = 0; i < times; ++i) text += part;
    return text;
}

// Words of text, bytes of them, rounded down to whole words.
std::string Words(size_t bytes) {
    const std::string words = "lorem ipsum dolor sit amet consectetur ";
    return Repeat(words, bytes / words.size());
}
// Some 63 MB: within the 64 MiB of one element with the element around it.
constexpr size_t kMostText = 63000000;

// The request an answer takes the place of: the first cliExecute whose command begins with
// command, or the read of UID 1.
struct Answer {
    std::string what;
    std::string command;  // "" for the read of a message
    std::string content;  // the element's content; the element is made around it
    bool final = false;   // content is the error text of the final answer, without data
};

// The answer as the server sends it, or "" when the request is not the one answered.
std::string Element(const Answer& answer, const FakeRequest& request) {
    const bool read = request.name == "folderRead" && request.Attribute("UID") == "1";
    if (answer.final) {
        if (answer.command.empty() ? !read : request.Command().rfind(answer.command, 0) != 0) {
            return "";
        }
        return "<response id=\"" + request.id + "\" errorNum=\"1\" errorText=\"" + answer.content +
               "\"/>";
    }
    if (answer.command.empty()) {
        if (request.name != "folderRead" || request.Attribute("UID") != "1") return "";
        return "<folderMessage id=\"" + request.id + "\" folder=\"" + request.Attribute("folder") +
               "\" UID=\"1\">" + answer.content + "</folderMessage>";
    }
    if (request.Command().rfind(answer.command, 0) != 0) return "";
    return "<cliResult id=\"" + request.id + "\">" + answer.content + "</cliResult>";
}

void Answering(FakeXimssServer& server, const std::shared_ptr<const Answer>& answer) {
    if (!answer) {
        server.SetScript(nullptr);
        return;
    }
    server.SetScript([answer](const FakeRequest& request, FakeReply& reply) {
        std::string element = Element(*answer, request);
        if (element.empty()) return false;
        reply.SendRepeated(std::move(element), 1);
        if (!answer->final) reply.Ok();
        return true;
    });
}

long ProcPeakKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

bool LogHas(const std::string& path, const std::string& text) {
    for (const auto& line : Kestrel::Testing::ReadLogFile(path)) {
        if (line.text.rfind(text, 0) == 0) return true;
    }
    return false;
}

// One whole run of the kestrel program against server, its peak in MB; 0 when it did not end.
double KestrelRunPeakMb(const std::string& kestrel, const Kestrel::Testing::TempDir& dir,
                        const FakeXimssServer& server) {
    std::error_code error;
    std::filesystem::remove_all(dir.Path("base"), error);
    const std::string log = dir.Path("kestrel.log");
    std::remove(log.c_str());
    std::remove(dir.Path("kestrel.pid").c_str());
    std::ofstream(dir.Path("kestrel.cfg"), std::ios::trunc)
        << "server=" << server.Address()
        << "\nusername=indexer\npassword=secret\nbasedir=" << dir.Path("base")
        << "\nindexlog=" << log << "\nloglevel=3\nindexperiod=100000\n";
    Kestrel::Testing::RunProgram({kestrel, dir.Path("kestrel.cfg"), dir.Path("kestrel.pid")},
                                 {{"TZ", "UTC"}});
    const auto end = Clock::now() + std::chrono::minutes(5);
    pid_t pid = 0;
    bool done = false;
    while (Clock::now() < end && !done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (pid == 0) pid = std::atoi(Kestrel::Testing::ReadFile(dir.Path("kestrel.pid")).c_str());
        done = LogHas(log, "[Indexer] Done indexing") ||
               LogHas(log, "[Indexer] XIMSS session network error");
    }
    const long peakKb = pid > 0 ? ProcPeakKb(pid) : 0;
    if (pid > 0) {
        kill(pid, SIGTERM);
        while (Clock::now() < end + std::chrono::seconds(30) && kill(pid, 0) == 0 &&
               !LogHas(log, "[DAEMON] Stopped")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return done ? static_cast<double>(peakKb) / 1024 : 0;
}

double OspreyPeakMb(const std::string& osprey, const SearchWorld& sw) {
    const OspreyRun run = Kestrel::Testing::MeasureProgram(
        {osprey},
        {{"HTTP_H_OSPREY_CONFIG", sw.ConfigPath()},
         {"REQUEST_METHOD", "GET"},
         {"QUERY_STRING", std::string("filter=plan&sessionId=") + kSession + "&mailbox=INBOX"}});
    return static_cast<double>(run.peakRssKb) / 1024;
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string Spread(std::vector<double> values) {
    if (values.empty()) return "-";
    std::sort(values.begin(), values.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.0f / %.0f / %.0f", values.front(), Median(values),
                  values.back());
    return text;
}

// count aliases, each name (made distinct by its number) of size bytes.
std::string Aliases(size_t count, size_t size) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        const std::string number = std::to_string(i);
        text += "<subKey key=\"" + number + std::string(size - number.size(), 'a') + "\">" +
                std::string(size, 'b') + "</subKey>";
    }
    return text;
}

std::vector<Answer> KestrelAnswers() {
    using namespace Kestrel::XIMSS;
    const std::string x = "<x/>";
    // The element and its id take two nodes; a message's element, its folder and UID, and
    // the EMail and its multipart part with two attributes, eight.
    return {
        {"accounts of a domain: empty elements at the bound", "LISTACCOUNTS",
         Repeat(x, kAccountListingNodes - 2)},
        {"domains: empty elements at the bound", "LISTDOMAINS", Repeat(x, kDomainListingNodes - 2)},
        {"message: empty MIME parts at the bound", "",
         "<EMail><MIME type=\"multipart\" subtype=\"mixed\">" +
             Repeat("<MIME/>", kMaxMessageNodes - 8) + "</MIME></EMail>"},
        {"message: words at the bound", "",
         "<EMail><MIME type=\"text\" subtype=\"plain\">" +
             Words(FolderReadReq("INBOX", 1, kTotalSizeLimit).GetAnswerLimit().bytes - 256) +
             "</MIME></EMail>"},
        {"message: 63 MB of words", "",
         "<EMail><MIME type=\"text\" subtype=\"plain\">" + Words(kMostText) + "</MIME></EMail>"},
        {"other: empty elements at the bound", "GETDOMAINLOCATION", Repeat(x, kMaxAnswerNodes - 2)},
        {"other: 63 MB of text", "GETDOMAINLOCATION", Words(kMostText)},
        {"final answer of a read: 63 MB of error text", "", Words(kMostText), true},
        {"message: 2,000,000 empty elements", "", "<EMail>" + Repeat(x, 2000000) + "</EMail>"},
        {"message: 5,000,000 empty CDATA sections", "",
         "<EMail>" + Repeat("<![CDATA[]]>", 5000000) + "</EMail>"},
        {"accounts: 5,500,000 empty CDATA sections", "LISTACCOUNTS",
         Repeat("<![CDATA[]]>", 5500000)},
    };
}

std::vector<Answer> OspreyAnswers() {
    using namespace Kestrel::XIMSS;
    return {
        {"aliases: empty elements at the bound", "GETMAILBOXALIASES",
         Repeat("<x/>", kAliasListingNodes - 2)},
        {"aliases: 10,000 of 2,900-byte names", "GETMAILBOXALIASES", Aliases(10000, 2900)},
        {"other: empty elements at the bound", "GETSESSION", Repeat("<x/>", kMaxAnswerNodes - 2)},
        {"location: 63 MB of text", "GETACCOUNTLOCATION", Words(kMostText)},
        {"final answer of a location: 63 MB of error text", "GETACCOUNTLOCATION", Words(kMostText),
         true},
        {"aliases: 5,500,000 empty CDATA sections", "GETMAILBOXALIASES",
         Repeat("<![CDATA[]]>", 5500000)},
    };
}

struct Row {
    std::string what;
    size_t bytes = 0;                        // of the answer's content
    std::vector<std::vector<double>> peaks;  // [pair][run]
};

void Print(const char* program, const std::vector<Row>& rows, size_t pairs) {
    std::printf("\n%s: peak RSS MB min / median / max; beyond the run without, per byte received\n",
                program);
    for (const Row& row : rows) {
        for (size_t p = 0; p < pairs; ++p) {
            const double beyond = Median(row.peaks[p]) - Median(rows[0].peaks[p]);
            std::printf("  %-52s [%zu] %22s", p == 0 ? row.what.c_str() : "", p + 1,
                        Spread(row.peaks[p]).c_str());
            if (row.bytes > 0) {
                std::printf("   %6.1f MB %7.1f a byte", beyond, beyond * 1048576 / row.bytes);
            }
            std::printf("\n");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Kestrel::Bench::BenchArgs args = Kestrel::Bench::ReadBenchArgs(argc, argv, 3);
    const int runs = args.runs;
    std::vector<std::string>& programs = args.programs;
    if (programs.empty()) {
        programs = {KESTREL_BINARY_DIR "/kestrel", KESTREL_BINARY_DIR "/osprey"};
    }
    if (programs.size() % 2 != 0) {
        std::fprintf(stderr, "name programs in pairs: KESTREL OSPREY\n");
        return 2;
    }
    const size_t pairs = programs.size() / 2;

    Kestrel::Testing::TempDir dir;
    FakeXimssServer server;
    server.SetRecording(false);
    {
        Kestrel::Testing::FakeMailbox inbox;
        inbox.name = "INBOX";
        for (unsigned uid = 1; uid <= 3; ++uid) {
            inbox.messages.push_back(Kestrel::Testing::MakeFakeMessage(
                uid, "2020010" + std::to_string(uid) + "T120000", "Plan " + std::to_string(uid),
                "A message of a few words"));
        }
        server.SetWorld(Kestrel::Testing::OneAccountWorld("example.com", "example.com",
                                                          {"alice", "alice.macnt", {inbox}, {}}));
    }
    SearchWorld sw;
    if (!dir.Ok() || !sw.Ok()) return 1;
    sw.world = Kestrel::Testing::OneAccountWorld(
        "example.com", "Domains/example.com",
        {"alice", "alice.macnt", {{"INBOX", 1, 0, {}, {}}}, {}}, kSession);
    if (!sw.Publish()) return 1;
    sw.WriteConfig("loglevel=3\n");

    std::printf("answer cost: %d runs, program pairs interleaved\n", runs);
    for (size_t p = 0; p < pairs; ++p) {
        std::printf("  [%zu] %s, %s\n", p + 1, programs[2 * p].c_str(),
                    programs[2 * p + 1].c_str());
    }

    std::vector<Row> kestrelRows{{"run without", 0, {}}};
    for (const Answer& answer : KestrelAnswers()) {
        kestrelRows.push_back({answer.what, answer.content.size(), {}});
    }
    std::vector<Row> ospreyRows{{"search without", 0, {}}};
    for (const Answer& answer : OspreyAnswers()) {
        ospreyRows.push_back({answer.what, answer.content.size(), {}});
    }
    for (Row& row : kestrelRows) row.peaks.resize(pairs);
    for (Row& row : ospreyRows) row.peaks.resize(pairs);

    for (int run = 0; run < runs; ++run) {
        std::vector<std::shared_ptr<const Answer>> answers{nullptr};
        for (Answer& answer : KestrelAnswers()) {
            answers.push_back(std::make_shared<const Answer>(std::move(answer)));
        }
        for (size_t c = 0; c < answers.size(); ++c) {
            Answering(server, answers[c]);
            for (size_t p = 0; p < pairs; ++p) {
                kestrelRows[c].peaks[p].push_back(KestrelRunPeakMb(programs[2 * p], dir, server));
            }
        }
        answers = {nullptr};
        for (Answer& answer : OspreyAnswers()) {
            answers.push_back(std::make_shared<const Answer>(std::move(answer)));
        }
        for (size_t c = 0; c < answers.size(); ++c) {
            Answering(sw.Server(), answers[c]);
            for (size_t p = 0; p < pairs; ++p) {
                ospreyRows[c].peaks[p].push_back(OspreyPeakMb(programs[2 * p + 1], sw));
            }
        }
    }
    Print("kestrel, one whole run", kestrelRows, pairs);
    Print("osprey, one search", ospreyRows, pairs);
    return 0;
}
