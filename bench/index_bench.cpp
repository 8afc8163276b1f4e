// Indexing, check and search figures of the SQLite mailbox index over the shared mail corpus,
// replicated with new UIDs to 20,000 messages. Every file written is checked to hold every row,
// every search to have found hits, and every removal to have removed its UIDs, before a figure
// is printed; a failed check ends the bench with an error.
// Usage: bench_index_bench [directory]: the files are written to (and kept in) directory,
// else to a scratch directory that is removed afterwards.

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/date_time.h"
#include "foundation/text.h"
#include "foundation/xml_node.h"
#include "index/sqlite_fts.h"
#include "indexer/message_batch.h"
#include "mail/email.h"
#include "mail/mime.h"
#include "mail/mime_registry.h"
#include "support/plain_inserts.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using Kestrel::BTree::SQLiteFTS;

constexpr size_t kMessages = 20000;
constexpr int kSearchRuns = 200;
constexpr int kIndexRounds = 2;  // each measurement is the best of this many
constexpr int kCheckRuns = 5;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Message {
    uint32_t uid;
    uint32_t date;
    std::unique_ptr<Kestrel::Mail::Email> email;
};

// The eight values of one row as the index composes them, for the raw limit.
using Row = Kestrel::Testing::PlainRow;

std::vector<std::string> ReadCorpus(const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".xml") files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> texts;
    for (const std::string& file : files) texts.push_back(Kestrel::Testing::ReadFile(file));
    return texts;
}

std::vector<Message> ParseReplicas(const std::vector<std::string>& corpus) {
    std::vector<Message> messages;
    messages.reserve(kMessages);
    for (size_t i = 0; i < kMessages; ++i) {
        const XMLNode root = XMLNode::ParseString(corpus[i % corpus.size()]);
        Message m{static_cast<uint32_t>(i + 1),
                  Kestrel::Utils::ParseDateTime(root.GetAttribute("INTERNALDATE")),
                  std::make_unique<Kestrel::Mail::Email>()};
        std::string warnings;
        m.email->Parse(root, warnings);
        messages.push_back(std::move(m));
    }
    return messages;
}

std::vector<Row> Compose(const std::vector<Message>& messages) {
    using Kestrel::Utils::ToLowerUTF8;
    std::vector<Row> rows;
    rows.reserve(messages.size());
    for (const Message& m : messages) {
        const Kestrel::Mail::IEmail& e = *m.email;
        rows.push_back(
            {m.uid,
             m.date,
             {ToLowerUTF8(e.GetSubject()), ToLowerUTF8(e.GetFrom()), ToLowerUTF8(e.GetTo()),
              ToLowerUTF8(e.GetCc()), ToLowerUTF8(e.GetBcc()), ToLowerUTF8(e.GetBody())}});
    }
    return rows;
}

// True when the file at path holds UIDs 1 to count.
bool HoldsMessages(const std::string& path, size_t count) {
    SQLiteFTS index(path);
    std::vector<uint32_t> uids = index.GetUids();
    std::sort(uids.begin(), uids.end());
    if (!index.IsOk() || uids.size() != count) return false;
    for (size_t i = 0; i < count; ++i) {
        if (uids[i] != i + 1) return false;
    }
    return true;
}

bool Check(bool failed, SQLiteFTS& index, const char* what) {
    if (failed) std::printf("  %s failed: %s\n", what, index.GetError().c_str());
    return failed;
}

// The calling order of one synchronisation, through the mailbox's batch (a commit every
// thousand messages); returns seconds, or a negative value on failure.
double IndexThroughInterface(const std::string& path, std::vector<Message>& messages) {
    std::filesystem::remove(path);
    SQLiteFTS index(path);
    if (Check(!index.IsOk(), index, "open")) return -1;
    bool failed = false;
    Kestrel::Entity::MessageBatch batch(
        [&failed](unsigned, const std::string& line) {
            std::printf("  %s\n", line.c_str());
            failed = true;
        },
        [&failed](Kestrel::BTree::IIndex::Failure) { failed = true; });
    const Clock::time_point start = Clock::now();
    if (batch.Begin(&index)) return -1;
    for (Message& m : messages) {
        if (batch.Add(m.uid, m.date, m.email.get()) !=
            Kestrel::Entity::MessageBatch::Result::kAdded) {
            Check(true, index, "AddMessage");
            return -1;
        }
    }
    if (batch.End() || failed) return -1;
    const double seconds = Seconds(start);
    if (index.SetMessagesCount(static_cast<uint32_t>(messages.size())) ||
        index.SetUidNext(static_cast<uint32_t>(messages.size() + 1))) {
        Check(true, index, "the counters");
        return -1;
    }
    return seconds;
}

// The same rows through one prepared statement of a bare connection with the same schema
// and settings but the journal mode given, in one transaction, or in transactions of batch
// rows: what SQLite alone allows.
double IndexRaw(const std::string& path, const std::vector<Row>& rows, const char* journalMode,
                size_t batch = 0) {
    std::filesystem::remove(path);
    {
        SQLiteFTS schema(path);  // the same tables
        if (!schema.IsOk()) return -1;
    }
    sqlite3* db = nullptr;
    double seconds = -1;
    const std::string pragmas = std::string("PRAGMA synchronous = OFF; PRAGMA journal_mode = ") +
                                journalMode +
                                "; PRAGMA secure_delete = OFF; PRAGMA cache_spill = OFF";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        Kestrel::BTree::DefendIndexConnection(db) == SQLITE_OK &&
        sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) {
        const Clock::time_point start = Clock::now();
        const bool ok = Kestrel::Testing::InsertPlainRows(db, rows, batch);
        if (ok) seconds = Seconds(start);
    }
    if (seconds < 0) std::printf("  raw insert failed: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return seconds;
}

// Times one way of indexing; a negative number when it failed or its file does not hold every
// row afterwards.
double Written(const char* label, const std::string& path, size_t rows, double seconds) {
    if (seconds < 0) return seconds;
    if (!HoldsMessages(path, rows)) {
        std::printf("  %s: the file does not hold the %zu rows\n", label, rows);
        return -1;
    }
    return seconds;
}

double Percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const size_t at = static_cast<size_t>(fraction * (values.size() - 1) + 0.5);
    return values[at];
}

// False, with nothing printed, when a run failed or found no hits: each filter finds some.
bool TimeSearch(SQLiteFTS& index, const char* label, const std::string& filter,
                const std::string& field) {
    std::vector<double> ms;
    size_t hits = 0;
    for (int i = 0; i < kSearchRuns; ++i) {
        const Clock::time_point start = Clock::now();
        hits = index.Search(filter, field).size();
        ms.push_back(Seconds(start) * 1000);
        if (hits == 0 || !index.GetError().empty()) {
            std::printf("  search of '%s' found no hits: %s\n", filter.c_str(),
                        index.GetError().c_str());
            return false;
        }
    }
    std::printf("  %-12s %-48s %6zu hits  median %8.3f ms  p95 %8.3f ms\n", label,
                ("'" + filter + "'" + (field.empty() ? "" : " in " + field)).c_str(), hits,
                Percentile(ms, 0.5), Percentile(ms, 0.95));
    return true;
}

// What one CGI search does per mailbox: open the file, search once, close. False as above.
bool TimeOpenAndSearch(const std::string& path, const std::string& filter) {
    std::vector<double> ms;
    for (int i = 0; i < kSearchRuns; ++i) {
        const Clock::time_point start = Clock::now();
        SQLiteFTS index(path);
        const size_t hits = index.Search(filter, "").size();
        ms.push_back(Seconds(start) * 1000);
        if (hits == 0 || !index.GetError().empty()) {
            std::printf("  open and search of '%s' found no hits: %s\n", filter.c_str(),
                        index.GetError().c_str());
            return false;
        }
    }
    std::printf("  %-12s %-48s              median %8.3f ms  p95 %8.3f ms\n", "open+search",
                ("'" + filter + "'").c_str(), Percentile(ms, 0.5), Percentile(ms, 0.95));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string corpusDir = KESTREL_CORPUS_DIR;
    if (!std::filesystem::is_directory(corpusDir)) {
        std::printf("index_bench: skipped, no corpus at %s\n", corpusDir.c_str());
        return 0;
    }
    const std::vector<std::string> corpus = ReadCorpus(corpusDir);
    if (corpus.empty()) {
        std::printf("index_bench: skipped, no messages in %s\n", corpusDir.c_str());
        return 0;
    }
    std::optional<Kestrel::Testing::TempDir> scratchDir;
    if (argc <= 1) scratchDir.emplace();
    const std::string scratch = scratchDir ? scratchDir->Path() : argv[1];
    if (scratchDir && !scratchDir->Ok()) {
        std::printf("index_bench: cannot create a scratch directory\n");
        return 1;
    }
    const std::string path = scratch + "/INBOX-1.db";
    const std::string rawPath = scratch + "/raw.db";

    Kestrel::Mail::RegisterIndexingMimeCreators();
    Clock::time_point start = Clock::now();
    std::vector<Message> messages = ParseReplicas(corpus);
    const double parseSeconds = Seconds(start);
    start = Clock::now();
    const std::vector<Row> rows = Compose(messages);
    const double composeSeconds = Seconds(start);
    size_t textBytes = 0;
    for (const Row& row : rows) {
        for (const std::string& text : row.texts) textBytes += text.size();
    }
    std::printf(
        "corpus: %zu files replicated to %zu messages, %.1f MB of text "
        "(parsed in %.2f s)\n",
        corpus.size(), messages.size(), textBytes / 1e6, parseSeconds);
    // The share of indexing that lies outside SQLite: the getters and the lower-casing.
    std::printf("composing the texts: %.2f s, %.0f messages/s\n", composeSeconds,
                messages.size() / composeSeconds);

    // The index store keeps its journal in a file (DELETE); the others are for comparison:
    // TRUNCATE, the other on-disk mode, and MEMORY, which a killed process leaves corrupt.
    struct Variant {
        const char* label;
        const char* journalMode;  // nullptr: the index store's calling order
        size_t batch;
        double seconds;
    } variants[] = {
        {"calling order, journal on disk (DELETE)", nullptr, 0, 0},
        {"raw limit, same settings, one transaction", "DELETE", 0, 0},
        {"raw, DELETE, commit per 1000", "DELETE", 1000, 0},
        {"raw, TRUNCATE, commit per 1000", "TRUNCATE", 1000, 0},
        {"raw, journal in memory, one transaction", "MEMORY", 0, 0},
    };
    for (int round = 0; round < kIndexRounds; ++round) {
        for (Variant& v : variants) {
            const double seconds =
                v.journalMode == nullptr
                    ? Written(v.label, path, messages.size(), IndexThroughInterface(path, messages))
                    : Written(v.label, rawPath, rows.size(),
                              IndexRaw(rawPath, rows, v.journalMode, v.batch));
            if (seconds < 0) return 1;
            v.seconds = round == 0 ? seconds : std::min(v.seconds, seconds);
        }
    }
    const double rate = messages.size() / variants[0].seconds;
    const double rawRate = messages.size() / variants[1].seconds;
    const double memoryRate = messages.size() / variants[4].seconds;
    std::printf("indexing (best of %d):\n", kIndexRounds);
    for (const Variant& v : variants) {
        std::printf("  %-44s %8.0f messages/s  (%.2f s)\n", v.label, messages.size() / v.seconds,
                    v.seconds);
    }
    std::printf("  calling order / raw limit                    %8.1f %%  (target >= 80 %%)\n",
                100 * rate / rawRate);
    std::printf("  calling order / raw with journal in memory   %8.1f %%\n",
                100 * rate / memoryRate);

    struct stat info {};
    stat(path.c_str(), &info);
    std::printf("file: %lld bytes, %.0f bytes per message\n", static_cast<long long>(info.st_size),
                static_cast<double>(info.st_size) / messages.size());

    // What a daemon pays per file after an unclean stop: the opening and the check, with the
    // file in the page cache (after a power loss the first read comes from the disk).
    {
        std::vector<double> seconds;
        for (int i = 0; i < kCheckRuns; ++i) {
            start = Clock::now();
            SQLiteFTS index(path);
            if (index.Check()) {
                std::printf("check failed: %s\n", index.GetError().c_str());
                return 1;
            }
            seconds.push_back(Seconds(start));
        }
        std::sort(seconds.begin(), seconds.end());
        const double gb = info.st_size / 1e9;
        std::printf(
            "check (PRAGMA quick_check, %d runs): %.3f / %.3f / %.3f s, "
            "%.2f / %.2f / %.2f s per GB (min / median / max)\n",
            kCheckRuns, seconds.front(), seconds[seconds.size() / 2], seconds.back(),
            seconds.front() / gb, seconds[seconds.size() / 2] / gb, seconds.back() / gb);
    }

    std::printf("search over %zu messages, %d runs each (target: one word < 5 ms):\n",
                messages.size(), kSearchRuns);
    {
        SQLiteFTS index(path);
        if (!TimeSearch(index, "one word", "maildir", "") ||
            !TimeSearch(index, "one word", "preliminary", "") ||
            !TimeSearch(index, "three words", "remove unnecessary semicolons", "") ||
            !TimeSearch(index, "phrase", "\"top level messages\"", "") ||
            !TimeSearch(index, "prefix", "semicol*", "") ||
            !TimeSearch(index, "one column", "cifs", "subject") ||
            !TimeSearch(index, "date range", "#T01-01-2010_00:00:00 #T31-12-2010_00:00:00",
                        "date")) {
            return 1;
        }
    }
    if (!TimeOpenAndSearch(path, "maildir")) return 1;

    std::printf("RemoveUids (one transaction each, on the same file):\n");
    {
        SQLiteFTS index(path);
        uint32_t next = 1;
        size_t left = messages.size();
        for (size_t count : {size_t(1), size_t(1000), size_t(10000)}) {
            std::vector<uint32_t> uids;
            for (size_t i = 0; i < count; ++i) uids.push_back(next++);
            start = Clock::now();
            const bool failed = index.RemoveUids(uids);
            const double seconds = Seconds(start);
            left -= count;
            if (failed || SQLiteFTS(path).GetUids().size() != left) {
                std::printf("  removing %zu UIDs failed: %s\n", count, index.GetError().c_str());
                return 1;
            }
            std::printf("  %6zu UIDs  %9.1f ms\n", count, seconds * 1000);
        }
    }

    return 0;
}
