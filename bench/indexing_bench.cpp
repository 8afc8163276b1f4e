// Whole indexing runs against the fake mail server beside plain SQLite inserts of the same
// texts, in the same order, with the same connection settings, in the same process.
//
// The mailbox holds the shared mail corpus replicated to 20,000 messages, each with its own
// INTERNALDATE in UID order, so the run (which adds messages in the folder's INTERNALDATE
// order) and the plain inserts (UID order) add the same rows in the same order; every run
// is checked to have stored exactly that order. FTS3 inserts copies of one text faster when
// they follow each other, so two orders would not compare.
//
// One round times, in rotating order:
//   whole run      login to closed session at the daemon's default log level: fetching,
//                  parsing, lower-casing and indexing, committed every thousand messages
//   plain, 1000s   the lower-cased texts, bound and stepped with bare SQLite calls on a
//                  connection the index store opened (so with its settings), committed as
//                  often as the run commits
//   plain, one     the same in one transaction: what SQLite alone allows
//   store          the index store's calling order on the parsed messages, lower-casing
//                  included, committed as the run commits: the run without the XIMSS side
//   unchanged      a run over 2,000 mailboxes of another account, each indexed before and
//                  unchanged since: what every mailbox costs when there is nothing to do
//                  (opening, locking and reading its index file, the session's requests)
// and prints min / median / max over the rounds of each rate and of the ratios of the
// run's rate to the plain rates of the same round.
//
// Usage: bench_indexing_bench [rounds [whole|plain1000|plain|store|unchanged]]
//   rounds  how many interleaved rounds (default 5)
//   the second argument times only that kind, for a profiler.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_run_log.h"
#include "bench_stats.h"
#include "foundation/date_time.h"
#include "foundation/globals.h"
#include "foundation/text.h"
#include "foundation/xml_node.h"
#include "index/sqlite_fts.h"
#include "indexer/base_lock.h"
#include "indexer/index_directory.h"
#include "indexer/indexing_task.h"
#include "indexer/message_batch.h"
#include "mail/email.h"
#include "mail/mime_registry.h"
#include "support/fake_ximss_server.h"
#include "support/plain_inserts.h"
#include "support/temp_dir.h"
#include "support/test_globals.h"
#include "ximss/requests.h"
#include "ximss/session.h"

namespace {

using Kestrel::Bench::PrintLoad;
using Kestrel::Bench::Spread;
using Kestrel::Bench::SpreadOf;

using Clock = std::chrono::steady_clock;
using Kestrel::Testing::FakeMessage;

constexpr unsigned kMessages = 20000;
constexpr unsigned kUnchangedMailboxes = 2000;
constexpr int kCorpusFiles = 320;
constexpr int kDefaultRounds = 5;
constexpr int kRoundTrips = 5000;
constexpr int kWindow = 16;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using Kestrel::Bench::BenchConfig;
using Kestrel::Bench::CountingLog;

// "YYYYMMDDTHHMMSS" one minute after the one of the UID before; 20,000 minutes stay within
// January 2020.
std::string InternalDateOf(unsigned uid) {
    char text[32];
    std::snprintf(text, sizeof text, "202001%02uT%02u%02u00", 1 + uid / 1440, uid / 60 % 24,
                  uid % 60);
    return text;
}

// The texts of one row as the index store binds them.
using Row = Kestrel::Testing::PlainRow;

Row Compose(uint32_t uid, uint32_t date, Kestrel::Mail::IEmail& email) {
    using Kestrel::Utils::ToLowerUTF8;
    return Row{
        uid,
        date,
        {ToLowerUTF8(email.GetSubject()), ToLowerUTF8(email.GetFrom()), ToLowerUTF8(email.GetTo()),
         ToLowerUTF8(email.GetCc()), ToLowerUTF8(email.GetBcc()), ToLowerUTF8(email.GetBody())}};
}

// Hands over the connection that the next opening in this process makes, so that the plain
// inserts run on a connection that the index store itself opened and set up.
std::atomic<bool> g_capture{false};
std::atomic<sqlite3*> g_captured{nullptr};

int CaptureConnection(sqlite3* db, const char**, const sqlite3_api_routines*) {
    if (g_capture.exchange(false)) g_captured = db;
    return SQLITE_OK;
}

// True when the file holds exactly UIDs 1 to kMessages, in that order.
bool HoldsEveryMessageInOrder(const std::string& path) {
    Kestrel::BTree::SQLiteFTS index(path);
    const std::vector<uint32_t>& uids = index.GetUids();
    if (!index.IsOk() || uids.size() != kMessages) return false;
    for (size_t i = 0; i < uids.size(); ++i) {
        if (uids[i] != i + 1) return false;
    }
    return true;
}

// A run as the daemon makes it: the base directory's lock taken, the directory opened once
// and handed to the run with the test of its lock, which each mailbox and each commit make.
// False when the lock could not be taken.
bool RunAsTheDaemon(const std::string& baseDir) {
    Kestrel::Daemon::BaseLock lock;
    std::string cause;
    if (!lock.Take(baseDir, &cause)) {
        std::printf("lock of %s failed: %s\n", baseDir.c_str(), cause.c_str());
        return false;
    }
    Kestrel::Indexer::TaskOptions options;
    options.baseDirectory = lock.BaseDirectory();
    options.baseLockTest = [&lock] { return lock.StillHeld(); };
    Kestrel::Indexer::Task task(options);
    task.DoIndexing();
    return true;
}

// One whole run into a fresh base directory: seconds, or a negative number when the index
// does not hold every message in UID order afterwards.
double TimeWholeRun(Kestrel::Testing::TestConfig& config, const std::string& baseDir) {
    config.baseDir = baseDir;
    const auto start = Clock::now();
    const bool ran = RunAsTheDaemon(baseDir);
    const double seconds = Seconds(start);
    const std::string path = baseDir + "/domains/main.example/bench.macnt/" + config.indexDir +
                             "/" + Kestrel::Entity::MakeIndexFileName("INBOX", 1);
    return ran && HoldsEveryMessageInOrder(path) ? seconds : -1;
}

// A run of the account "many" into baseDir: seconds, or a negative number when the run
// logged a failure or did not fetch exactly `fetches` messages (none into a base directory an
// earlier run filled: there is nothing to do).
double TimeUnchangedRun(Kestrel::Testing::TestConfig& config, const std::string& server,
                        const std::string& baseDir, const CountingLog& log,
                        const std::atomic<unsigned>& fetched, unsigned fetches) {
    const Kestrel::Testing::TestConfig saved = config;
    config.server = server;
    config.userList = {"many"};
    config.baseDir = baseDir;
    const int errors = log.errors.load();
    const unsigned fetchedBefore = fetched.load();
    const auto start = Clock::now();
    const bool ran = RunAsTheDaemon(baseDir);
    const double seconds = Seconds(start);
    config = saved;
    const unsigned fetchedNow = fetched.load() - fetchedBefore;
    if (fetchedNow != fetches) {
        std::printf("the run over the %u mailboxes fetched %u messages, not %u\n",
                    kUnchangedMailboxes, fetchedNow, fetches);
    }
    return ran && log.errors.load() == errors && fetchedNow == fetches ? seconds : -1;
}

// The rows through one prepared insert with bare SQLite calls, committed every
// commitEvery rows (0: one transaction). Opening and closing the file are timed, as in the
// run.
double TimePlainInserts(const std::vector<Row>& rows, const std::string& path,
                        uint32_t commitEvery) {
    const auto start = Clock::now();
    g_capture = true;
    Kestrel::BTree::SQLiteFTS index(path);
    sqlite3* db = g_captured.exchange(nullptr);
    if (!index.IsOk() || db == nullptr) return -1;
    const bool ok = Kestrel::Testing::InsertPlainRows(db, rows, commitEvery);
    if (!ok) std::printf("plain inserts failed: %s\n", sqlite3_errmsg(db));
    return ok ? Seconds(start) : -1;
}

// The seconds of a measurement that wrote path, or a negative number when the file does not
// hold every message in UID order.
double Wrote(const std::string& path, double seconds) {
    return seconds >= 0 && HoldsEveryMessageInOrder(path) ? seconds : -1;
}

// The parsed messages through the index store as a mailbox adds them.
double TimeStoreInserts(const std::vector<std::unique_ptr<Kestrel::Mail::Email>>& emails,
                        const std::vector<uint32_t>& dates, const std::string& path) {
    const auto start = Clock::now();
    Kestrel::BTree::SQLiteFTS index(path);
    bool failed = !index.IsOk();
    Kestrel::Entity::MessageBatch batch(
        [&failed](unsigned, const std::string&) { failed = true; },
        [&failed](Kestrel::BTree::IIndex::Failure) { failed = true; });
    if (failed || batch.Begin(&index)) return -1;
    for (uint32_t i = 0; i < emails.size(); ++i) {
        if (batch.Add(i + 1, dates[i], emails[i].get()) !=
            Kestrel::Entity::MessageBatch::Result::kAdded) {
            return -1;
        }
    }
    if (batch.End() || failed) return -1;
    return Seconds(start);
}

// Requests through a logged-in session, each sent when an earlier one has ended, with at
// most window of them in flight: with a window of 1, the floor under a run that fetches its
// messages one by one.
class RoundTrips {
public:
    // Seconds per request, or a negative number when the session could not log in or a
    // request failed.
    double Measure(const std::string& server, int count, int window) {
        Kestrel::XIMSS::SessionConfig config;
        config.server = server;
        config.user = "indexer";
        config.password = "secret";
        auto session = std::make_unique<Kestrel::XIMSS::Session>(
            config,
            [this](Kestrel::XIMSS::ISession* created, const std::string&) {
                std::lock_guard<std::mutex> lock(mutex_);
                session_ = created;
                settled_ = true;
                condition_.notify_all();
            },
            nullptr);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            condition_.wait(lock, [this] { return settled_; });
            if (session_ == nullptr) return -1;
            unsent_ = count;
            unfinished_ = count;
        }
        const auto start = Clock::now();
        for (int i = 0; i < window; ++i) SendNext();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            condition_.wait(lock, [this] { return unfinished_ == 0; });
        }
        const double seconds = Seconds(start);
        session.reset();
        return failed_ == 0 ? seconds / count : -1;
    }

private:
    void SendNext() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (unsent_ == 0) return;
            --unsent_;
        }
        session_->SendRequest(std::make_unique<Kestrel::XIMSS::SetSessionOptionReq>("x", "y"),
                              nullptr, [this](Kestrel::XIMSS::Operation* operation) {
                                  {
                                      std::lock_guard<std::mutex> lock(mutex_);
                                      if (operation->GetErrorCode() != 0) ++failed_;
                                      --unfinished_;
                                      condition_.notify_all();
                                  }
                                  SendNext();
                              });
    }

    std::mutex mutex_;  // guards the fields below
    std::condition_variable condition_;
    Kestrel::XIMSS::ISession* session_ = nullptr;
    bool settled_ = false;
    int unsent_ = 0;
    int unfinished_ = 0;
    int failed_ = 0;
};

// One kind of measurement: its label, how to take it, and the seconds of each round.
struct Kind {
    const char* name;  // as given on the command line
    const char* label;
    std::function<double(int round)> measure;
    std::vector<double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRounds;
    const std::string only = argc > 2 ? argv[2] : "";
    // As both programs do: every run and every store below works on guarded files.
    Kestrel::BTree::GuardIndexFiles();

    std::vector<FakeMessage> messages;
    for (unsigned uid = 1; uid <= kMessages; ++uid) {
        auto message = Kestrel::Testing::FakeMessageFromCorpus((uid - 1) % kCorpusFiles + 1, uid);
        if (!message) {
            std::printf("corpus not found at %s\n", KESTREL_CORPUS_DIR);
            return 0;
        }
        message->internalDate = InternalDateOf(uid);
        messages.push_back(std::move(*message));
    }

    // The same texts, parsed as the message entity parses them.
    Kestrel::Mail::RegisterIndexingMimeCreators();
    std::vector<std::unique_ptr<Kestrel::Mail::Email>> emails;
    std::vector<uint32_t> dates;
    std::vector<Row> rows;
    const auto parseStart = Clock::now();
    for (const FakeMessage& message : messages) {
        auto email = std::make_unique<Kestrel::Mail::Email>();
        std::string warnings;
        email->Parse(XMLNode::ParseString(message.email), warnings);
        emails.push_back(std::move(email));
    }
    const double parse = Seconds(parseStart);
    for (const FakeMessage& message : messages) {
        dates.push_back(Kestrel::Utils::ParseDateTime(message.internalDate));
        rows.push_back(Compose(message.uid, dates.back(), *emails[rows.size()]));
    }

    Kestrel::Testing::FakeMailbox inbox;
    inbox.name = "INBOX";
    inbox.boxSeq = 1;
    inbox.messages = messages;
    Kestrel::Testing::FakeXimssServer server;
    server.SetRecording(false);
    server.SetWorld(Kestrel::Testing::OneAccountWorld(
        "main.example", "domains/main.example",
        Kestrel::Testing::FakeAccount{"bench", "bench.macnt", {std::move(inbox)}, {}}));

    // Many small mailboxes for the unchanged runs.
    Kestrel::Testing::FakeAccount many{"many", "many.macnt", {}, {}};
    for (unsigned i = 0; i < kUnchangedMailboxes; ++i) {
        Kestrel::Testing::FakeMailbox mailbox;
        mailbox.name = "Box" + std::to_string(i);
        mailbox.messages = {messages[i % kCorpusFiles]};
        mailbox.messages[0].uid = 1;
        many.mailboxes.push_back(std::move(mailbox));
    }
    Kestrel::Testing::FakeXimssServer manyServer;
    manyServer.SetRecording(false);
    // The messages the runs over the many mailboxes fetch: all at first, none once indexed.
    std::atomic<unsigned> manyFetched{0};
    manyServer.SetScript(
        [&manyFetched](const Kestrel::Testing::FakeRequest& request, Kestrel::Testing::FakeReply&) {
            if (request.name == "folderRead") ++manyFetched;
            return false;
        });
    manyServer.SetWorld(
        Kestrel::Testing::OneAccountWorld("main.example", "domains/main.example", many));

    Kestrel::Testing::InstalledGlobals<BenchConfig, CountingLog> globals;
    BenchConfig& config = globals.config();
    CountingLog& log = globals.log();
    config.server = server.Address();
    config.userList = {"bench"};

    const Kestrel::Testing::TempDir scratchDir;
    if (!scratchDir.Ok()) {
        std::printf("no scratch directory\n");
        return 1;
    }
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(CaptureConnection));

    const std::string manyBase = scratchDir.Path("many");
    if (TimeUnchangedRun(config, manyServer.Address(), manyBase, log, manyFetched,
                         kUnchangedMailboxes) < 0) {
        std::printf("indexing the unchanged mailboxes failed\n");
        return 1;
    }

    // Each measurement writes a new file, removed at once: the page cache holds no more
    // than one round's files.
    const auto file = [&scratchDir](const char* name, int round) {
        return scratchDir.Path(name + std::to_string(round) + ".db");
    };
    std::vector<Kind> kinds = {
        {"whole",
         "whole run, login to close",
         [&](int round) {
             const std::string base = scratchDir.Path("run" + std::to_string(round));
             const double seconds = TimeWholeRun(config, base);
             std::filesystem::remove_all(base);
             return seconds;
         },
         {}},
        {"plain1000",
         "plain SQLite, commit every 1000",
         [&](int round) {
             const double seconds = Wrote(file("plain1000-", round),
                                          TimePlainInserts(rows, file("plain1000-", round),
                                                           Kestrel::Entity::MessageBatch::kLimit));
             std::filesystem::remove(file("plain1000-", round));
             return seconds;
         },
         {}},
        {"plain",
         "plain SQLite, one transaction",
         [&](int round) {
             const double seconds =
                 Wrote(file("plain-", round), TimePlainInserts(rows, file("plain-", round), 0));
             std::filesystem::remove(file("plain-", round));
             return seconds;
         },
         {}},
        {"store",
         "index store, parsed messages",
         [&](int round) {
             const double seconds = Wrote(file("store-", round),
                                          TimeStoreInserts(emails, dates, file("store-", round)));
             std::filesystem::remove(file("store-", round));
             return seconds;
         },
         {}},
        {"unchanged",
         "unchanged mailboxes",
         [&](int) {
             return TimeUnchangedRun(config, manyServer.Address(), manyBase, log, manyFetched, 0);
         },
         {}},
    };
    std::vector<Kind*> chosen;
    for (Kind& kind : kinds) {
        if (only.empty() || only == kind.name) chosen.push_back(&kind);
    }
    if (chosen.empty()) {
        std::printf("unknown kind %s: whole, plain1000, plain, store or unchanged\n", only.c_str());
        return 2;
    }

    std::printf(
        "%u messages in one mailbox (the %d corpus messages, replicated), each with its\n"
        "own INTERNALDATE, so the run and the inserts below add them in the same order.\n"
        "whole run: login to closed session against the fake server in this process\n"
        "plain SQLite: bare SQLite calls on lower-cased texts made beforehand, on a\n"
        "  connection the index store opened, so with the store's settings\n"
        "index store: the store's calls on parsed messages, lower-casing included\n"
        "The machine's other load spreads the figures; compare within one output.\n",
        kMessages, kCorpusFiles);
    PrintLoad("at start");
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < chosen.size(); ++i) {
            Kind& kind = *chosen[(i + round) % chosen.size()];
            const double seconds = kind.measure(round);
            if (seconds < 0) {
                std::printf("%s failed in round %d (%d failure lines)\n", kind.label, round + 1,
                            log.errors.load());
                return 1;
            }
            kind.seconds.push_back(seconds);
        }
    }
    PrintLoad("at end");

    std::printf("\n%d interleaved rounds                              min   median      max\n",
                rounds);
    for (const Kind* kind : chosen) {
        if (std::string(kind->name) == "unchanged") continue;
        std::vector<double> rates;
        for (double seconds : kind->seconds) rates.push_back(kMessages / seconds);
        const Spread spread = SpreadOf(rates);
        std::printf("%-36s %8.0f %8.0f %8.0f messages/s\n", kind->label, spread.min, spread.median,
                    spread.max);
    }
    for (const Kind* kind : chosen) {
        if (std::string(kind->name) != "unchanged") continue;
        std::vector<double> perMailbox;
        for (double seconds : kind->seconds) {
            perMailbox.push_back(seconds * 1e6 / kUnchangedMailboxes);
        }
        const Spread spread = SpreadOf(perMailbox);
        std::printf("%-36s %8.1f %8.1f %8.1f us per mailbox (%u mailboxes)\n", kind->label,
                    spread.min, spread.median, spread.max, kUnchangedMailboxes);
    }
    if (only.empty()) {
        std::printf("\nwhole run's rate / rate in the same round   min   median      max\n");
        for (const Kind* plain : {&kinds[1], &kinds[2], &kinds[3]}) {
            std::vector<double> ratios;
            for (int round = 0; round < rounds; ++round) {
                ratios.push_back(plain->seconds[round] / kinds[0].seconds[round]);
            }
            const Spread spread = SpreadOf(ratios);
            std::printf("  / %-36s %8.2f %8.2f %8.2f\n", plain->label, spread.min, spread.median,
                        spread.max);
        }

        const double oneAtATime = RoundTrips().Measure(server.Address(), kRoundTrips, 1);
        const double inFlight = RoundTrips().Measure(server.Address(), kRoundTrips, kWindow);
        if (oneAtATime < 0 || inFlight < 0) {
            std::printf("the round trips failed\n");
            return 1;
        }
        std::printf("\nparse XML text to Email             %9.0f messages/s\n", kMessages / parse);
        std::printf("requests one at a time              %9.1f us per request (%d requests)\n",
                    oneAtATime * 1e6, kRoundTrips);
        std::printf("requests %2d in flight               %9.1f us per request\n", kWindow,
                    inFlight * 1e6);
    }
    std::printf("failure lines logged                %9d\n", log.errors.load());
    return 0;
}
