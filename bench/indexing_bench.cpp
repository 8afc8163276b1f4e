// Whole indexing runs against the fake mail server, which serves the shared mail corpus
// replicated to 20,000 messages in one mailbox: messages per second from login to the
// closed session, beside the raw FTS3 insert rate of the same texts, measured in the same
// process. Prints figures; checks only that every message reached the index.
// Usage: bench_indexing_bench

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/date_time.h"
#include "foundation/globals.h"
#include "foundation/xml_node.h"
#include "index/sqlite_fts.h"
#include "indexer/index_directory.h"
#include "indexer/indexing_task.h"
#include "mail/email.h"
#include "support/fake_ximss_server.h"
#include "support/temp_dir.h"
#include "support/test_globals.h"
#include "ximss/requests.h"
#include "ximss/session.h"

namespace {

using Clock = std::chrono::steady_clock;
using Kestrel::Testing::FakeMessage;
using Kestrel::Testing::TestConfig;

constexpr unsigned kMessages = 20000;
constexpr int kCorpusFiles = 320;
constexpr int kRounds = 2;  // each figure is the best of this many
constexpr int kRoundTrips = 5000;
constexpr int kWindow = 16;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Keeps nothing, but counts the failure lines so that a broken run shows in the figures.
class CountingLog : public Kestrel::Utils::ILog {
public:
    void SetLevel(unsigned) override {}
    // The level TestConfig gives: the run builds what a log at that level would write.
    unsigned GetLevel() const override { return 5; }
    void SetPath(const std::string&) override {}
    bool IsOpen() const override { return true; }
    void Write(unsigned level, const std::string& message) override {
        if (level == 1 && (message.find("failed") != std::string::npos ||
                           message.find("error") != std::string::npos)) {
            ++errors;
        }
    }
    void ReopenIfMissing() override {}

    std::atomic<int> errors{0};
};

// One whole run into a fresh base directory; the seconds it took, or a negative number when
// the index does not hold every message afterwards.
double TimeWholeRun(TestConfig& config, const std::string& scratch, int round) {
    config.baseDir = scratch + "/run" + std::to_string(round);
    const auto start = Clock::now();
    {
        Kestrel::Indexer::Task task;
        task.DoIndexing();
    }
    const double seconds = Seconds(start);
    const std::string path = config.baseDir + "/domains/main.example/bench.macnt/" +
                             config.indexDir + "/" + Kestrel::Entity::MakeIndexFileName("INBOX", 1);
    Kestrel::BTree::SQLiteFTS index(path);
    if (index.GetUids().size() != kMessages) return -1;
    return seconds;
}

// Adds the parsed messages to a fresh index file in one transaction: the raw rate, without
// the commits a mailbox makes every thousand messages.
double TimeRawInserts(const std::vector<std::unique_ptr<Kestrel::Mail::Email>>& emails,
                      const std::vector<FakeMessage>& messages, const std::string& path) {
    std::vector<uint32_t> dates;
    for (const FakeMessage& message : messages) {
        dates.push_back(Kestrel::Utils::ParseDateTime(message.internalDate));
    }
    const auto start = Clock::now();
    Kestrel::BTree::SQLiteFTS index(path);
    if (index.PrepareInsert() || index.BeginTransaction()) return -1;
    for (size_t i = 0; i < emails.size(); ++i) {
        if (index.AddMessage(messages[i].uid, dates[i], emails[i].get())) return -1;
    }
    if (index.EndTransaction() || index.Finalize()) return -1;
    return Seconds(start);
}

// Requests through a logged-in session, each sent when an earlier one has ended, with at
// most window of them in flight: with a window of 1, the floor under a run that fetches its
// messages one by one.
class RoundTrips {
public:
    // Seconds per request, or a negative number when the session could not log in.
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
        return seconds / count;
    }

private:
    void SendNext() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (unsent_ == 0) return;
            --unsent_;
        }
        session_->SendRequest(std::make_unique<Kestrel::XIMSS::SetSessionOptionReq>("x", "y"),
                              nullptr, [this](Kestrel::XIMSS::Operation*) {
                                  {
                                      std::lock_guard<std::mutex> lock(mutex_);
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
};

}  // namespace

int main() {
    std::vector<FakeMessage> messages;
    for (unsigned uid = 1; uid <= kMessages; ++uid) {
        auto message = Kestrel::Testing::FakeMessageFromCorpus((uid - 1) % kCorpusFiles + 1, uid);
        if (!message) {
            std::printf("corpus not found at %s\n", KESTREL_CORPUS_DIR);
            return 0;
        }
        messages.push_back(std::move(*message));
    }

    Kestrel::Testing::FakeMailbox inbox;
    inbox.name = "INBOX";
    inbox.boxSeq = 1;
    inbox.messages = messages;
    Kestrel::Testing::FakeXimssServer server;
    server.SetWorld(Kestrel::Testing::OneAccountWorld(
        "main.example", "domains/main.example",
        Kestrel::Testing::FakeAccount{"bench", "bench.macnt", {std::move(inbox)}, {}}));

    Kestrel::Testing::InstalledGlobals<TestConfig, CountingLog> globals;
    TestConfig& configRef = globals.config();
    CountingLog& logRef = globals.log();
    configRef.server = server.Address();
    configRef.userList = {"bench"};

    const Kestrel::Testing::TempDir scratchDir;
    const std::string& scratch = scratchDir.Path();
    if (!scratchDir.Ok()) {
        std::printf("no scratch directory\n");
        return 1;
    }

    double wholeRun = -1;
    for (int round = 0; round < kRounds; ++round) {
        const double seconds = TimeWholeRun(configRef, scratch, round);
        if (seconds < 0) {
            std::printf("run %d did not index every message (%d error lines)\n", round,
                        logRef.errors.load());
            return 1;
        }
        if (wholeRun < 0 || seconds < wholeRun) wholeRun = seconds;
    }

    // The same texts, parsed as the message entity parses them (the first task registered
    // the MIME part classes), then only inserted.
    std::vector<std::unique_ptr<Kestrel::Mail::Email>> emails;
    const auto parseStart = Clock::now();
    for (const FakeMessage& message : messages) {
        auto email = std::make_unique<Kestrel::Mail::Email>();
        std::string warnings;
        email->Parse(XMLNode::ParseString(message.email), warnings);
        emails.push_back(std::move(email));
    }
    const double parse = Seconds(parseStart);
    double raw = -1;
    for (int round = 0; round < kRounds; ++round) {
        const double seconds =
            TimeRawInserts(emails, messages, scratch + "/raw" + std::to_string(round) + ".db");
        if (seconds < 0) {
            std::printf("raw inserts failed\n");
            return 1;
        }
        if (raw < 0 || seconds < raw) raw = seconds;
    }

    const double oneAtATime = RoundTrips().Measure(server.Address(), kRoundTrips, 1);
    const double inFlight = RoundTrips().Measure(server.Address(), kRoundTrips, kWindow);

    const double wholeRate = kMessages / wholeRun;
    const double rawRate = kMessages / raw;
    std::printf("messages                      %u in one mailbox (corpus x %.1f)\n", kMessages,
                static_cast<double>(kMessages) / kCorpusFiles);
    std::printf("whole run, login to close     %8.3f s  %9.0f messages/s\n", wholeRun, wholeRate);
    std::printf("raw FTS3 inserts, same texts  %8.3f s  %9.0f messages/s\n", raw, rawRate);
    std::printf("parse XML text to Email       %8.3f s  %9.0f messages/s\n", parse,
                kMessages / parse);
    std::printf("whole run / raw inserts       %8.1f %%\n", 100.0 * wholeRate / rawRate);
    std::printf("requests one at a time        %8.1f us per request (%d requests)\n",
                oneAtATime * 1e6, kRoundTrips);
    std::printf("requests %2d in flight         %8.1f us per request\n", kWindow, inFlight * 1e6);
    std::printf("failure lines logged          %d\n", logRef.errors.load());
    return 0;
}
