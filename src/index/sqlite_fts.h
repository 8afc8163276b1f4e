// SQLiteFTS: the index of one mailbox in an SQLite database file: an FTS3 table `mail`, one
// row per message, and a key/value table `info` holding the stored UIDNext and message count.
// Owned by the mailbox entity; one thread at a time, no locks of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/directory.h"
#include "index/index.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Kestrel {
namespace BTree {

// The daemon writes an index file while the search program may read it: each connection
// waits a while for the other one's lock instead of failing at once. The rollback journal is
// a file beside the index file, named after it with "-journal" appended: a process killed
// in a transaction leaves it behind, and the next opening rolls the transaction back.
// UIDs and dates are unsigned 32-bit; they are bound and read as 64-bit integers, so values
// of 2^31 and above keep their meaning (a negative UID from an older file reads back as the
// unsigned UID it stood for).
class SQLiteFTS : public IIndex {
public:
    struct Options {
        // Past it the opening, Search and GetUids fail with "interrupted", a statement still
        // running is interrupted and no statement waits longer for another program's lock: a
        // search must not outlive its caller's bound. None: no bound.
        std::optional<std::chrono::steady_clock::time_point> deadline;
        // Asked before every commit, the daemon's test that it is still the file's one writer:
        // an empty text lets the commit go on; any other says why it must not, and the
        // transaction is rolled back and the operation fails with that text, as a failed
        // write. None: no test.
        std::function<std::string()> beforeCommit;
        // What the caller's own look beside the file found: whether a write-ahead log is
        // there. False spares SQLite its own look. None: SQLite looks.
        std::optional<bool> writeAheadLog;
    };

    // Opens or creates the file; a failure shows in IsOk and GetError. A write-ahead log left
    // beside the file is folded into it first, and a schema that none of our statements makes
    // is a damaged file, refused from the file's pages before SQLite parses any of it.
    explicit SQLiteFTS(const std::string& path, const Options& options = Options());
    // Opens or creates the file name in dir. Once GuardIndexFiles has been called, SQLite
    // reaches this file and its journal only through dir and only by OpenPlainFile's rule (no
    // link, no pipe, a regular file of one name), for reading as for writing: nothing planted
    // in the index directory, or swapped for a directory on the way to it, leads elsewhere.
    // A file refused so says why in its error.
    SQLiteFTS(const Utils::Directory& dir, const std::string& name,
              const Options& options = Options());
    // Finalizes what is still prepared and closes the file; an open transaction is rolled
    // back by the close.
    ~SQLiteFTS() override;

    SQLiteFTS(const SQLiteFTS&) = delete;
    SQLiteFTS& operator=(const SQLiteFTS&) = delete;

    // The longest path SQLite opens an index file by: its unix VFS's limit, less the room the
    // journal's suffix takes. A longer one fails "unable to open database file".
    static size_t MostPathBytes();

    bool IsOk() override;
    std::string GetError() override;
    // From the last recorded result code: SQLITE_CORRUPT and SQLITE_NOTADB are a damaged
    // file; SQLITE_FULL, every SQLITE_IOERR, and a file that may not be written
    // (SQLITE_READONLY, SQLITE_PERM, SQLITE_CANTOPEN) a failed write.
    Failure LastFailure() override;
    // PRAGMA quick_check; a damaged file leaves the first problem it found as the error.
    bool Check() override;

    bool BeginTransaction() override;
    bool EndTransaction() override;
    bool PrepareInsert() override;
    bool Finalize() override;

    bool AddMessage(uint32_t uid, uint32_t date, Mail::IEmail* email) override;
    bool RemoveUids(const std::vector<uint32_t>& uids) override;
    const std::vector<uint32_t>& GetUids() override;

    uint32_t GetUidNext() override;
    bool SetUidNext(uint32_t value) override;
    uint32_t GetMessagesCount() override;
    bool SetMessagesCount(uint32_t value) override;

    // The field is accepted only as a column of `mail`, the table's own name or empty (the
    // whole table), or exactly "date" for a date range; the filter is bound to MATCH, so
    // neither can change the statement.
    std::vector<uint32_t> Search(const std::string& filter, const std::string& field) override;

private:
    // Runs one SQL text; on failure keeps sqlite3_exec's message.
    bool Exec(const std::string& sql);
    // The error text after a failed bind, from lastResult.
    void SetBindError();

    // dir null: name is a path.
    SQLiteFTS(const Utils::Directory* dir, const std::string& name, const Options& options);
    bool Open(const Utils::Directory* dir, const std::string& name, std::optional<bool> logSeen);
    // DefendIndexConnection, recorded.
    bool Defend();
    // Steps *look, made anew, to hold a read lock until it is finalized.
    bool TakeReadLock(sqlite3_stmt** look);
    // Folds the write-ahead log the look's lock opened into the file; *look is finalized.
    bool FoldWriteAheadLog(sqlite3_stmt** look);
    // Holds the file's schema against ours, from its pages, before SQLite parses it, under a
    // lock already held; a schema not ours is a damaged file. whole: nothing is missing.
    bool ReadSchemaPages(bool& whole);
    bool SetJournalMode();
    bool ReadCounters();
    // Makes the tables a new file lacks, under the write lock.
    bool MakeTables();
    // After a failure: true, with the refusal as the error, when beforeCommit refused a commit.
    bool TakeCommitRefusal();
    static int OnCommit(void* index);
    bool ReadCounter(const char* sql, uint32_t& counter);
    bool BindText(int index, const std::string& text);
    bool RecordFailure(int result);
    // Runs a SELECT of UIDs, text bound to its one parameter when given. out is replaced once
    // the statement is ready; on a failure, which is recorded, it may hold part of the rows.
    bool SelectUids(const std::string& sql, const std::string* text, std::vector<uint32_t>& out);
    std::vector<uint32_t> SearchDates(const std::string& filter);
    void RollbackOpenTransaction();
    bool PastDeadline() const;
    static int OnProgress(void* index);
    static int OnBusy(void* index, int attempts);

    sqlite3* db = nullptr;
    const std::optional<std::chrono::steady_clock::time_point> deadline;
    const std::function<std::string()> beforeCommit;
    std::string commitRefusal;  // set by OnCommit inside a refused commit
    // The directory part of SQLite's name for the file, registered for this index.
    std::string confinedKey;
    // SQLite's name for the file, whose journal and log only the opening reaches.
    std::string watchedFile;
    // The insert statement from PrepareInsert until Finalize; queries use their own.
    sqlite3_stmt* statement = nullptr;
    int lastResult = 0;
    std::string error;
    uint32_t uidNext = 1;
    uint32_t messages = 0;
    std::vector<uint32_t> uids;
    // The cached list counts only once the table has been read; a stored count of 0 does
    // not prove the table empty (a crash may fall between commit and counter write).
    bool uidsRead = false;
};

// From now on SQLite opens every file (index files and their journals) without following a
// link at its end and without waiting, and only a regular file of one name, for reading as
// for writing; and an index opened in a Directory has every open, stat and removal of its
// files made in that directory. Index files lie in directories that the mail server's user
// may write, where a planted link, pipe or second name would have us write or read another
// file, or wait for ever. Such an opening fails as a file that cannot be opened does. Beside
// an open index, a write-ahead log and its shared-memory index are there for SQLite only
// while the index is opened, and a journal may be rolled back only then: one renamed in later
// would be read without a look at the schema it brings, so it is not there, and a journal
// to roll back fails the statement that finds it. Call it on the main thread before any index
// is opened; it holds for the whole process.
void GuardIndexFiles();

// What every index connection is set to before it reads its file, which may come from anyone
// who can write the index directory: SQLite's defensive mode, no SQL of the file trusted, cells
// checked, nothing memory-mapped, limits no wider than our statements and rows need. For a
// connection of another kind on an index file (a benchmark's); a SQLite result code.
int DefendIndexConnection(sqlite3* db);

// Caps the memory that every index of this process takes together, in bytes: an operation
// that would need more fails with "out of memory". Both programs open files that anyone who may
// write the index directory could have made, and osprey answers untrusted searches; call it on
// the main thread before the first index is opened.
void LimitIndexMemory(int64_t bytes);

}  // namespace BTree
}  // namespace Kestrel
