// What one answer of the mail server can cost the built programs: the peak resident set of a
// whole kestrel run, and of one osprey search, whose server answers one request with the
// costliest answers of its kind within the bounds: nothing but empty nodes at the request's
// bound of nodes; nothing but text at its bound of bytes (or past it, at the 64 MiB one
// element may hold); and what the program keeps of an answer (accounts, domains, mailboxes,
// aliases, MIME parts) as many as the nodes allow, their names as long as the bytes allow.
// Also the dense answers that once passed the bounds. Each is printed beside a run without it,
// and what the answer cost beyond that run, per run (min / median / max) and per byte received.
//
// A listing of entities is not worked through: once its answer has been handled, the first
// request of the first entity it listed drops the link, which ends the run. Everything the
// answer made is held by then, and a million accounts would take the run an hour.
//
// Every pair of programs named on the command line (default: the kestrel and osprey built
// beside this program; name a build of an older commit as well to compare) runs every case,
// the pairs interleaved, --runs times; min / median / max are printed.
//
// Usage: bench_answer_cost_bench [--runs N] [KESTREL OSPREY]...
#include <signal.h>

#include <algorithm>
#include <atomic>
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
#include "index/sqlite_fts.h"
#include "indexer/index_directory.h"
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
// command, the listing of alice's mailboxes ("mailboxList"), or the read of UID 1.
struct Answer {
    std::string what;
    std::string command;  // "" for the read of a message
    std::string content;  // the element's content; the element is made around it
    bool final = false;   // content is the error text of the final answer, without data
    // For the listing of mailboxes: this many mailbox elements of kMailboxElementBytes, in
    // place of content.
    size_t mailboxes = 0;
    // CLI commands or element names: the first such request after the answer drops the link.
    std::vector<std::string> endAt = {};
};

// What the listing of an account's mailboxes may bring a mailbox element on average: 671 bytes.
constexpr size_t kMailboxElementBytes =
    Kestrel::XIMSS::kMaxMailboxListingBytes / Kestrel::XIMSS::kMaxMailboxes;

// Mailbox elements of the listing of alice's mailboxes, each of size bytes as sent (its NUL
// included) and with a name of its own, for request id.
std::string MailboxElements(const std::string& id, size_t count, size_t size) {
    const std::string head = "<mailbox id=\"" + id + "\" mailbox=\"~alice@example.com/";
    const std::string tail = "\" Messages=\"1\" UIDNext=\"2\" BoxSeq=\"1\"/>";
    std::string text;
    text.reserve(count * size);
    for (size_t i = 0; i < count; ++i) {
        const std::string number = std::to_string(i);
        text += head + number;
        text.append(size - 1 - head.size() - number.size() - tail.size(), 'm');
        text += tail;
        text.push_back('\0');
    }
    return text;
}

bool IsRequestFor(const FakeRequest& request, const std::string& what) {
    return request.name == what ||
           (request.name == "cliExecute" && request.Command().rfind(what, 0) == 0);
}

// The bytes of the answer's content, or of its mailbox elements.
size_t AnswerBytes(const Answer& answer) {
    return answer.mailboxes > 0 ? answer.mailboxes * kMailboxElementBytes : answer.content.size();
}

// The answer as the server sends it, or "" when the request is not the one answered.
std::string Element(const Answer& answer, const FakeRequest& request) {
    const bool read = request.name == "folderRead" && request.Attribute("UID") == "1";
    if (answer.mailboxes > 0) {
        if (request.name != "mailboxList") return "";
        // Sent as it is, each element with its NUL.
        return MailboxElements(request.id, answer.mailboxes, kMailboxElementBytes);
    }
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

// Arms server with the answer for one run: it answers the first request the answer takes the
// place of, and no other. The flag tells whether it has; nullptr for a run without an answer.
std::shared_ptr<std::atomic<bool>> Answering(FakeXimssServer& server,
                                             const std::shared_ptr<const Answer>& answer) {
    if (!answer) {
        server.SetScript(nullptr);
        return nullptr;
    }
    auto answered = std::make_shared<std::atomic<bool>>(false);
    server.SetScript([answer, answered](const FakeRequest& request, FakeReply& reply) {
        if (*answered) {
            for (const std::string& what : answer->endAt) {
                if (!IsRequestFor(request, what)) continue;
                reply.Drop();
                return true;
            }
            return false;
        }
        std::string element = Element(*answer, request);
        if (element.empty()) return false;
        *answered = true;
        if (answer->mailboxes > 0) {
            reply.SendBytes(element);
        } else {
            reply.SendRepeated(std::move(element), 1);
        }
        if (!answer->final) reply.Ok();
        return true;
    });
    return answered;
}

// Bytes that show an answer went out: a whole run without one sends some 2 KB.
constexpr unsigned long long kShownSent = 256 * 1024;

// Why the answer did not reach the program in a run that began when the server had sent
// before bytes; "" when it did, or when the run had no answer.
std::string Undelivered(const FakeXimssServer& server, const Answer* answer,
                        const std::atomic<bool>* answered, unsigned long long before) {
    if (!answer) return "";
    const unsigned long long least = std::min<unsigned long long>(AnswerBytes(*answer), kShownSent);
    // The server counts its bytes as its writes return, which may be just after the program
    // has read them.
    server.WaitFor([&] { return *answered && server.SentBytes() - before >= least; },
                   std::chrono::seconds(10));
    if (!*answered) return "the server was never sent the request the answer answers";
    const unsigned long long sent = server.SentBytes() - before;
    if (sent < least) {
        return "the server sent " + std::to_string(sent) + " bytes in the run, not the " +
               std::to_string(least) + " that show the answer went out";
    }
    return "";
}

// Waits until the links of the run before have closed, so that what the server sends from now
// on is for the next run.
bool Quiet(const FakeXimssServer& server) {
    return server.WaitFor([&] { return server.OpenConnections() == 0; }, std::chrono::seconds(30));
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

// One whole run of the kestrel program against server, its peak in MB; 0, with why set, when
// it did not end, or when the run without an answer (withAnswer false) did not index alice's
// three messages. The daemon has gone when it returns.
double KestrelRunPeakMb(const std::string& kestrel, const Kestrel::Testing::TempDir& dir,
                        const FakeXimssServer& server, bool withAnswer, std::string& why) {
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
    const auto readPid = [&] {
        return static_cast<pid_t>(
            std::atoi(Kestrel::Testing::ReadFile(dir.Path("kestrel.pid")).c_str()));
    };
    pid_t pid = 0;
    bool done = false;
    while (Clock::now() < end && !done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (pid == 0) pid = readPid();
        done = LogHas(log, "[Indexer] Done indexing") ||
               LogHas(log, "[Indexer] XIMSS session network error");
    }
    if (pid == 0) pid = readPid();
    const long peakKb = pid > 0 ? ProcPeakKb(pid) : 0;
    if (pid > 0) {
        kill(pid, SIGTERM);
        while (Clock::now() < end + std::chrono::seconds(30) && kill(pid, 0) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (!done) {
        why = "the run did not end";
    } else if (pid <= 0) {
        why = "the daemon wrote no pid file";
    } else if (peakKb <= 0) {
        why = "the daemon had gone before its peak was read";
    } else if (!withAnswer) {
        Kestrel::BTree::SQLiteFTS index(dir.Path("base") +
                                        "/example.com/alice.macnt/account.web/private/index/" +
                                        Kestrel::Entity::MakeIndexFileName("INBOX", 1));
        if (!index.IsOk() || index.GetUids().size() != 3) why = "alice's INBOX was not indexed";
    }
    return why.empty() ? static_cast<double>(peakKb) / 1024 : 0;
}

// One osprey search, its peak in MB; 0, with why set, when it was not measured, or when the
// search without an answer (withAnswer false) did not end well.
double OspreyPeakMb(const std::string& osprey, const SearchWorld& sw, bool withAnswer,
                    std::string& why) {
    const OspreyRun run = Kestrel::Testing::MeasureProgram(
        {osprey},
        {{"HTTP_H_OSPREY_CONFIG", sw.ConfigPath()},
         {"REQUEST_METHOD", "GET"},
         {"QUERY_STRING", std::string("filter=plan&sessionId=") + kSession + "&mailbox=INBOX"}});
    if (run.peakRssKb <= 0) {
        why = "osprey's peak was not measured";
    } else if (!withAnswer && (run.status != 0 || run.Body() != "[]")) {
        why = "the search without an answer failed: " + run.output;
    }
    return why.empty() ? static_cast<double>(run.peakRssKb) / 1024 : 0;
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

// count dictionary entries, each key (made distinct by its number) of size bytes, each with a
// value of valueSize bytes (none: an empty entry).
std::string Entries(size_t count, size_t size, size_t valueSize) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        const std::string number = std::to_string(i);
        text += "<subKey key=\"" + number + std::string(size - number.size(), 'a');
        text += valueSize == 0 ? "\"/>" : "\">" + std::string(valueSize, 'b') + "</subKey>";
    }
    return text;
}

// count array items, each (made distinct by its number) of size bytes.
std::string Items(size_t count, size_t size) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        const std::string number = std::to_string(i);
        text += "<subValue>" + number + std::string(size - number.size(), 'd') + "</subValue>";
    }
    return text;
}

// count MIME parts between open and close, each part's words filling bytes / count.
std::string Parts(size_t count, size_t bytes, const std::string& open, const std::string& close) {
    const size_t size = bytes / count - open.size() - close.size();
    std::string words = Words(size);
    words.append(size - words.size(), 'w');
    return Repeat(open + words + close, count);
}

// What an element of a CLI answer may hold beside the entries: the answer's element and its id
// take two nodes, and its tags and id some 30 bytes.
constexpr size_t kCliElementBytes = 32;

std::vector<Answer> KestrelAnswers() {
    using namespace Kestrel::XIMSS;
    const std::string x = "<x/>";
    const size_t readBytes = FolderReadReq("INBOX", 1, kTotalSizeLimit).GetAnswerLimit().bytes;
    // The element and its id take two nodes; a message's element, its folder and UID, and
    // the EMail and its multipart part with two attributes, eight; 256 bytes hold their tags.
    const std::string mixed = "<EMail><MIME type=\"multipart\" subtype=\"mixed\">";
    const std::string plain = "<MIME type=\"text\" subtype=\"plain\">";
    const std::string nested = "<MIME type=\"message\" subtype=\"rfc822\"><EMail><Subject>";
    // 1,000,000 accounts of three nodes (an entry with a value), their names filling the
    // 64 MiB one element may hold: 42 bytes; 100,000 domains of two nodes, 650 bytes.
    const size_t accountName = (kMaxMessageBytes - kCliElementBytes) / kMaxAccounts - 25;
    const size_t domainName = (kMaxMessageBytes - kCliElementBytes) / kMaxDomains - 21;
    return {
        {"accounts of a domain: empty elements at the bound", "LISTACCOUNTS",
         Repeat(x, kAccountListingNodes - 2)},
        {"accounts of a domain: 1,000,000 named to 64 MiB",
         "LISTACCOUNTS",
         Entries(kMaxAccounts, accountName, 1),
         false,
         0,
         {"GETDOMAINLOCATION", "GETACCOUNTLOCATION", "MAINDOMAINNAME"}},
        {"domains: empty elements at the bound", "LISTDOMAINS", Repeat(x, kDomainListingNodes - 2)},
        {"domains: 100,000 named to 64 MiB",
         "LISTDOMAINS",
         Items(kMaxDomains, domainName),
         false,
         0,
         {"GETDOMAINLOCATION"}},
        {"mailboxes: 100,000 named to 64 MiB", "", "", false, kMaxMailboxes, {"folderOpen"}},
        {"message: empty MIME parts at the bound", "",
         mixed + Repeat("<MIME/>", kMaxMessageNodes - 8) + "</MIME></EMail>"},
        {"message: words at the bound", "",
         "<EMail>" + plain + Words(readBytes - 256) + "</MIME></EMail>"},
        // Four nodes a text part, 60,000 of them; six a nested message, 40,000.
        {"message: text parts at the bounds", "",
         mixed + Parts((kMaxMessageNodes - 8) / 4, readBytes - 256, plain, "</MIME>") +
             "</MIME></EMail>"},
        {"message: nested messages at the bounds", "",
         mixed +
             Parts((kMaxMessageNodes - 8) / 6, readBytes - 256, nested,
                   "</Subject></EMail></MIME>") +
             "</MIME></EMail>"},
        {"message: 63 MB of words", "", "<EMail>" + plain + Words(kMostText) + "</MIME></EMail>"},
        {"other: empty elements at the bound", "GETDOMAINLOCATION", Repeat(x, kMaxAnswerNodes - 2)},
        // Three nodes an entry, the entries' bytes to 1 MB.
        {"other: entries at the bounds", "GETDOMAINLOCATION",
         Entries((kMaxAnswerNodes - 2) / 3,
                 (kDefaultAnswerLimit.bytes - kCliElementBytes) / ((kMaxAnswerNodes - 2) / 3) - 25,
                 1)},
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
    // Entries with a value take three nodes, empty ones two: 11,004 and 16,507 at the bound,
    // their keys (and values) filling the 64 MiB one element may hold.
    const size_t entries = (kAliasListingNodes - 2) / 3;
    const size_t emptyEntries = (kAliasListingNodes - 2) / 2;
    return {
        {"aliases: empty elements at the bound", "GETMAILBOXALIASES",
         Repeat("<x/>", kAliasListingNodes - 2)},
        {"aliases: 10,000 of 2,900-byte names", "GETMAILBOXALIASES",
         Entries(kMaxAliases, 2900, 2900)},
        {"aliases: 11,004 of 2,900-byte names", "GETMAILBOXALIASES", Entries(entries, 2900, 2900)},
        {"aliases: 16,507 empty of 3,900-byte keys", "GETMAILBOXALIASES",
         Entries(emptyEntries, 3900, 0)},
        {"other: empty elements at the bound", "GETSESSION", Repeat("<x/>", kMaxAnswerNodes - 2)},
        {"other: entries at the bounds", "GETSESSION",
         Entries((kMaxAnswerNodes - 2) / 3,
                 (kDefaultAnswerLimit.bytes - kCliElementBytes) / ((kMaxAnswerNodes - 2) / 3) - 25,
                 1)},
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

// Each run's peak beyond the run without the answer in the same round.
std::vector<double> Beyond(const std::vector<double>& peaks, const std::vector<double>& without) {
    std::vector<double> beyond;
    for (size_t run = 0; run < peaks.size() && run < without.size(); ++run) {
        beyond.push_back(peaks[run] - without[run]);
    }
    return beyond;
}

void Print(const char* program, const std::vector<Row>& rows, size_t pairs) {
    std::printf(
        "\n%s: peak RSS MB min / median / max; beyond the run without, and its median "
        "per byte received\n",
        program);
    for (const Row& row : rows) {
        for (size_t p = 0; p < pairs; ++p) {
            std::printf("  %-52s [%zu] %20s", p == 0 ? row.what.c_str() : "", p + 1,
                        Spread(row.peaks[p]).c_str());
            if (row.bytes > 0) {
                const std::vector<double> beyond = Beyond(row.peaks[p], rows[0].peaks[p]);
                std::printf("   %20s MB %7.1f a byte (%zu bytes)", Spread(beyond).c_str(),
                            Median(beyond) * 1048576 / row.bytes, row.bytes);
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
        kestrelRows.push_back({answer.what, AnswerBytes(answer), {}});
    }
    std::vector<Row> ospreyRows{{"search without", 0, {}}};
    for (const Answer& answer : OspreyAnswers()) {
        ospreyRows.push_back({answer.what, AnswerBytes(answer), {}});
    }
    for (Row& row : kestrelRows) row.peaks.resize(pairs);
    for (Row& row : ospreyRows) row.peaks.resize(pairs);

    // Each run of each program is given its answer afresh, and is a figure only when the
    // answer reached it.
    const auto measure = [&](const char* program, FakeXimssServer& on, const Row& row,
                             const std::shared_ptr<const Answer>& answer, size_t pair, int run,
                             const std::function<double(std::string&)>& peakMb) {
        std::string fault;
        if (!Quiet(on)) fault = "the links of the run before did not close";
        double peak = 0;
        if (fault.empty()) {
            const auto answered = Answering(on, answer);
            const unsigned long long before = on.SentBytes();
            peak = peakMb(fault);
            if (fault.empty()) fault = Undelivered(on, answer.get(), answered.get(), before);
        }
        if (!fault.empty()) {
            std::fprintf(stderr, "%s [%zu], %s, run %d: %s\n", program, pair + 1, row.what.c_str(),
                         run + 1, fault.c_str());
        }
        return fault.empty() ? peak : 0;
    };
    for (int run = 0; run < runs; ++run) {
        std::vector<std::shared_ptr<const Answer>> answers{nullptr};
        for (Answer& answer : KestrelAnswers()) {
            answers.push_back(std::make_shared<const Answer>(std::move(answer)));
        }
        for (size_t c = 0; c < answers.size(); ++c) {
            for (size_t p = 0; p < pairs; ++p) {
                const double peak = measure(
                    "kestrel", server, kestrelRows[c], answers[c], p, run, [&](std::string& why) {
                        return KestrelRunPeakMb(programs[2 * p], dir, server, answers[c] != nullptr,
                                                why);
                    });
                if (peak <= 0) return 1;
                kestrelRows[c].peaks[p].push_back(peak);
            }
        }
        answers = {nullptr};
        for (Answer& answer : OspreyAnswers()) {
            answers.push_back(std::make_shared<const Answer>(std::move(answer)));
        }
        for (size_t c = 0; c < answers.size(); ++c) {
            for (size_t p = 0; p < pairs; ++p) {
                const double peak = measure("osprey", sw.Server(), ospreyRows[c], answers[c], p,
                                            run, [&](std::string& why) {
                                                return OspreyPeakMb(programs[2 * p + 1], sw,
                                                                    answers[c] != nullptr, why);
                                            });
                if (peak <= 0) return 1;
                ospreyRows[c].peaks[p].push_back(peak);
            }
        }
    }
    Print("kestrel, one whole run", kestrelRows, pairs);
    Print("osprey, one search", ospreyRows, pairs);
    return 0;
}
