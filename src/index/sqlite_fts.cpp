#include "index/sqlite_fts.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/date_time.h"
#include "foundation/text.h"
#include "index/schema_pages.h"
#include "mail/email.h"

namespace Kestrel {
namespace BTree {

namespace {

// Long enough for the other program to finish a statement or a commit, short enough that a
// search request still answers.
constexpr int kBusyTimeoutMs = 2000;
// The pause between two looks at a lock when the wait is bounded by a deadline too.
constexpr int kBusyStepMs = 10;
// VM steps between two looks at the deadline: often enough to stop within milliseconds, seldom
// enough to cost nothing measurable.
constexpr int kProgressSteps = 1000;
// UIDs per DELETE statement of RemoveUids.
constexpr size_t kDeleteBatch = 1000;
// A date filter is two 21-character date texts with one character between them.
constexpr size_t kDateTextLength = 21;
constexpr size_t kDateFilterLength = 2 * kDateTextLength + 1;

// Set by GuardIndexFiles, before any index is opened.
bool g_guarded = false;

// Files SQLite opens for itself, never index files: they keep the system's rules.
bool IsSystemFile(const char* path) {
    return std::strcmp(path, "/dev/urandom") == 0 || std::strcmp(path, "/dev/null") == 0;
}

// SQLite names a file by the path it resolved when it opened the database. An index opened in
// a Directory registers that path's directory part with the Directory's descriptor, and every
// later open, stat, access or removal SQLite makes in it (its journal's) happens by name in
// the directory opened: a directory on the way swapped for a link leads nowhere else.
struct Confined {
    Utils::Directory dir;
    int users = 0;
};
std::mutex g_confinedMutex;
std::map<std::string, Confined> g_confined;  // guarded by g_confinedMutex

// The index being opened on this thread, for the length of its sqlite3_open_v2.
struct Opening {
    const Utils::Directory* dir;
    const std::string* name;
    std::string key;  // the directory part of SQLite's name, once registered
    bool registered = false;
    Utils::FileRefusal refusal = Utils::FileRefusal::kNone;
};
thread_local Opening* t_opening = nullptr;

// The names SQLite gives the files beside a database file: the rollback journal, and the
// write-ahead log with its shared-memory index.
enum class Beside { kNone, kJournal, kLog, kSharedMemory };

// Which of them path is, and the database file's name it was made from.
Beside BesideKind(const char* path, std::string_view* file) {
    const std::string_view name(path);
    for (const auto& [suffix, kind] :
         {std::pair<std::string_view, Beside>{"-journal", Beside::kJournal},
          {"-wal", Beside::kLog},
          {"-shm", Beside::kSharedMemory}}) {
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            *file = name.substr(0, name.size() - suffix.size());
            return kind;
        }
    }
    return Beside::kNone;
}

// SQLite's names of the files open as indexes, each with its connections' count. What stands
// beside one of them is reached only by that index's own opening (Window below): a log or
// journal renamed in after the look at the schema must not be read by any later statement.
std::mutex g_watchedMutex;
std::map<std::string, int, std::less<>> g_watched;  // guarded by g_watchedMutex

void Watch(const std::string& file) {
    std::lock_guard<std::mutex> lock(g_watchedMutex);
    ++g_watched[file];
}

void Unwatch(const std::string& file) {
    std::lock_guard<std::mutex> lock(g_watchedMutex);
    auto it = g_watched.find(file);
    if (it != g_watched.end() && --it->second == 0) g_watched.erase(it);
}

bool Watched(std::string_view file) {
    std::lock_guard<std::mutex> lock(g_watchedMutex);
    return g_watched.find(file) != g_watched.end();
}

// What an index may reach beside its file on this thread, while it looks at the file: the
// journal that a killed writer left, rolled back under the lock of the look that follows; a
// log, folded before that look. Outside it a log is not there, and a journal that would have
// to be rolled back fails the statement: its pages were never looked at.
struct Window {
    const std::string* file;
    bool logs = false;       // a log and its index may be opened (and folded)
    bool noLogSeen = false;  // the caller looked for a log and found none: none is asked for
    bool logOpened = false;  // SQLite opened the log: the file is read through it
};
thread_local Window* t_window = nullptr;

// Sets the thread's window for the length of a scope.
class WindowScope {
public:
    explicit WindowScope(Window* window) : previous_(t_window) { t_window = window; }
    ~WindowScope() { t_window = previous_; }
    WindowScope(const WindowScope&) = delete;
    WindowScope& operator=(const WindowScope&) = delete;

private:
    Window* const previous_;
};

// What SQLite does with a file.
enum class Call { kOpen, kCreate, kLook, kRemove };

// For a name beside a watched index: -1 with errno set when the thread's window keeps it
// out, else 0 (the call goes on). An open of a journal that does not create it is a
// rollback's; SQLite creates the journal of its own transactions.
int KeepOut(const char* path, Call call) {
    std::string_view file;
    const Beside kind = BesideKind(path, &file);
    if (kind == Beside::kNone || !Watched(file)) return 0;
    Window* const window = t_window != nullptr && *t_window->file == file ? t_window : nullptr;
    if (kind == Beside::kJournal) {
        if (call != Call::kOpen || window != nullptr) return 0;
        errno = EACCES;
        return -1;
    }
    if (window == nullptr || !window->logs ||
        (kind == Beside::kLog && window->noLogSeen && call == Call::kLook)) {
        errno = ENOENT;
        return -1;
    }
    if (kind == Beside::kLog && (call == Call::kOpen || call == Call::kCreate)) {
        window->logOpened = true;
    }
    return 0;
}

std::pair<std::string, std::string> SplitPath(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return {std::string(), path};
    return {std::string(path, static_cast<size_t>(slash - path)), slash + 1};
}

bool SameDirectory(const Utils::Directory& a, const Utils::Directory& b) {
    struct stat first;
    struct stat second;
    return ::fstat(a.Descriptor(), &first) == 0 && ::fstat(b.Descriptor(), &second) == 0 &&
           Utils::SameFile(first, second);
}

// False when another directory holds the key: two directories SQLite names alike.
bool Confine(const std::string& key, const Utils::Directory& dir) {
    std::lock_guard<std::mutex> lock(g_confinedMutex);
    Confined& entry = g_confined[key];
    if (entry.users == 0) {
        entry.dir = dir;
    } else if (!SameDirectory(entry.dir, dir)) {
        return false;
    }
    ++entry.users;
    return true;
}

void Unconfine(const std::string& key) {
    std::lock_guard<std::mutex> lock(g_confinedMutex);
    auto it = g_confined.find(key);
    if (it != g_confined.end() && --it->second.users == 0) g_confined.erase(it);
}

// Runs use(directory descriptor, name) for a path in a registered directory, under the lock
// (no index closes the descriptor meanwhile); false when the path lies in none.
template <typename Use>
bool InConfined(const char* path, const Use& use) {
    const auto [dir, name] = SplitPath(path);
    std::lock_guard<std::mutex> lock(g_confinedMutex);
    const auto it = g_confined.find(dir);
    if (it == g_confined.end()) return false;
    use(it->second.dir.Descriptor(), name);
    return true;
}

// SQLite's open: every index file and journal by the one rule for files others may plant
// names among (no link, no wait, a regular file of one name), for reading as for writing.
int GuardedOpen(const char* path, int flags, int mode) {
    if (IsSystemFile(path)) return ::open(path, flags, mode);
    if (KeepOut(path, (flags & O_CREAT) != 0 ? Call::kCreate : Call::kOpen) != 0) return -1;
    if (Opening* opening = t_opening) {
        const auto [dir, name] = SplitPath(path);
        // SQLite resolved a link at the end of the name: not the index file.
        if (name != *opening->name) {
            errno = ELOOP;
            return -1;
        }
        const int fd =
            opening->dir->OpenFile(name, flags, static_cast<mode_t>(mode), &opening->refusal);
        if (fd >= 0 && !opening->registered) {
            if (!Confine(dir, *opening->dir)) {
                ::close(fd);
                errno = EBUSY;
                return -1;
            }
            opening->key = dir;
            opening->registered = true;
        }
        return fd;
    }
    int fd = -1;
    if (InConfined(path, [&](int dirFd, const std::string& name) {
            fd = Utils::OpenPlainFile(dirFd, name.c_str(), flags, static_cast<mode_t>(mode));
        })) {
        return fd;
    }
    return Utils::OpenPlainFile(AT_FDCWD, path, flags, static_cast<mode_t>(mode));
}

int GuardedStat(const char* path, struct stat* info) {
    if (KeepOut(path, Call::kLook) != 0) return -1;
    int result = -1;
    if (InConfined(path, [&](int dirFd, const std::string& name) {
            result = ::fstatat(dirFd, name.c_str(), info, AT_SYMLINK_NOFOLLOW);
        })) {
        return result;
    }
    return ::stat(path, info);
}

int GuardedAccess(const char* path, int mode) {
    if (KeepOut(path, Call::kLook) != 0) return -1;
    int result = -1;
    if (InConfined(path, [&](int dirFd, const std::string& name) {
            result = ::faccessat(dirFd, name.c_str(), mode, 0);
        })) {
        return result;
    }
    return ::access(path, mode);
}

int GuardedUnlink(const char* path) {
    if (KeepOut(path, Call::kRemove) != 0) return -1;
    int result = -1;
    if (InConfined(path, [&](int dirFd, const std::string& name) {
            result = ::unlinkat(dirFd, name.c_str(), 0);
        })) {
        return result;
    }
    return ::unlink(path);
}

bool IsSymbolicLink(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// A statement that lives for one call and is finalized on every path.
class Query {
public:
    Query() = default;
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    ~Query() { sqlite3_finalize(stmt); }

    sqlite3_stmt** Out() { return &stmt; }
    sqlite3_stmt* Get() const { return stmt; }
    int Finalize() {
        int result = sqlite3_finalize(stmt);
        stmt = nullptr;
        return result;
    }

private:
    sqlite3_stmt* stmt = nullptr;
};

// Counters are written as unsigned decimal; any other text keeps the default.
void ParseCounter(const unsigned char* text, uint32_t& counter) {
    if (text != nullptr) Utils::ParseDigits(reinterpret_cast<const char*>(text), &counter);
}

// Older files bound UIDs as signed 32-bit numbers, so 2^31 and above may be stored negative.
uint32_t ReadUid(sqlite3_stmt* query) {
    return static_cast<uint32_t>(sqlite3_column_int64(query, 0));
}

// Steps query to its end, appending column 0 of each row to out, and finalizes it.
// Returns the first failure code, or SQLITE_OK.
int CollectUids(Query& query, std::vector<uint32_t>& out) {
    int stepped;
    while ((stepped = sqlite3_step(query.Get())) == SQLITE_ROW) out.push_back(ReadUid(query.Get()));
    const int finalized = query.Finalize();
    if (finalized != SQLITE_OK) return finalized;
    return stepped == SQLITE_DONE ? SQLITE_OK : stepped;
}

// The names a full-text search may name: the columns of `mail` and the table itself.
bool IsSearchableName(const std::string& name) {
    static const char* const kNames[] = {"uid", "date", "subject", "f",   "t",
                                         "cc",  "bcc",  "body",    "mail"};
    return std::any_of(std::begin(kNames), std::end(kNames),
                       [&name](const char* known) { return name == known; });
}

// The two tables of an index file. IF NOT EXISTS: the other program may have made them
// between our look and our write lock.
constexpr char kCreateMail[] =
    "CREATE VIRTUAL TABLE IF NOT EXISTS mail USING fts3('uid' INTEGER PRIMARY KEY, 'date' "
    "INTEGER NOT NULL, 'subject' TEXT DEFAULT '' COLLATE NOCASE, 'f' TEXT DEFAULT '' COLLATE "
    "NOCASE, 't' TEXT DEFAULT '' COLLATE NOCASE, 'cc' TEXT DEFAULT '' COLLATE NOCASE, 'bcc' "
    "TEXT DEFAULT '' COLLATE NOCASE, 'body' TEXT DEFAULT '' COLLATE NOCASE)";
constexpr char kCreateInfo[] =
    "CREATE TABLE IF NOT EXISTS info('key' TEXT PRIMARY KEY, 'value' TEXT)";
// Writes FTS3's merge setting, in a table of FTS3's own that older files lack.
constexpr char kAutomerge[] = "INSERT INTO mail(mail) VALUES('automerge=8')";

// An index file comes from whoever may write the index directory. SQLite's advice for database
// files from untrusted sources: no SQL of the file's own runs with our rights, no page is
// trusted before its cells are checked, nothing is mapped, and nothing in it is parsed or built
// beyond what our own statements and rows need.
struct Limit {
    int id;
    int value;
};
constexpr Limit kLimits[] = {
    // A message's row, and FTS3's doclist of a common word, one value that grows with the
    // mailbox (some 24 bytes a message for a word met 20 times in each): SQLite's own default.
    {SQLITE_LIMIT_LENGTH, 1000000000},
    // Our longest statement is RemoveUids' DELETE of 1000 UIDs in both forms: 23 KB.
    {SQLITE_LIMIT_SQL_LENGTH, 32 * 1024},
    // FTS3 declares `mail` with 11 columns, its content table has 9.
    {SQLITE_LIMIT_COLUMN, 16},
    {SQLITE_LIMIT_EXPR_DEPTH, 10},
    // FTS3's merges use a compound of two.
    {SQLITE_LIMIT_COMPOUND_SELECT, 3},
    {SQLITE_LIMIT_VDBE_OP, 25000},
    {SQLITE_LIMIT_FUNCTION_ARG, 8},
    {SQLITE_LIMIT_ATTACHED, 0},
    {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 50},
    // FTS3 writes a content row with 9 parameters.
    {SQLITE_LIMIT_VARIABLE_NUMBER, 10},
    // We use no triggers.
    {SQLITE_LIMIT_TRIGGER_DEPTH, 1},
};

// The statement that makes a row of sqlite_master: 0 the FTS3 table with its own tables, 1
// the counters, 2 FTS3's merge setting.
constexpr int kMailPart = 0;
constexpr int kInfoPart = 1;
constexpr int kStatPart = 2;
constexpr int kParts = 3;

// A row of sqlite_master as our statements make it.
struct SchemaRow {
    std::string_view type;
    std::string_view name;
    std::string_view table;
    std::optional<std::string_view> sql;  // an automatic index has none
    int part = 0;
};

// The rows of our three statements as SQLite writes them down: CREATE texts without their IF
// NOT EXISTS, and FTS3's own tables in its words.
constexpr SchemaRow kOurRows[] = {
    {"table", "mail", "mail",
     "CREATE VIRTUAL TABLE mail USING fts3('uid' INTEGER PRIMARY KEY, 'date' INTEGER NOT NULL, "
     "'subject' TEXT DEFAULT '' COLLATE NOCASE, 'f' TEXT DEFAULT '' COLLATE NOCASE, 't' TEXT "
     "DEFAULT '' COLLATE NOCASE, 'cc' TEXT DEFAULT '' COLLATE NOCASE, 'bcc' TEXT DEFAULT '' "
     "COLLATE NOCASE, 'body' TEXT DEFAULT '' COLLATE NOCASE)",
     kMailPart},
    {"table", "mail_content", "mail_content",
     "CREATE TABLE 'mail_content'(docid INTEGER PRIMARY KEY, 'c0uid', 'c1date', 'c2subject', "
     "'c3f', 'c4t', 'c5cc', 'c6bcc', 'c7body')",
     kMailPart},
    {"table", "mail_segments", "mail_segments",
     "CREATE TABLE 'mail_segments'(blockid INTEGER PRIMARY KEY, block BLOB)", kMailPart},
    {"table", "mail_segdir", "mail_segdir",
     "CREATE TABLE 'mail_segdir'(level INTEGER,idx INTEGER,start_block INTEGER,leaves_end_block "
     "INTEGER,end_block INTEGER,root BLOB,PRIMARY KEY(level, idx))",
     kMailPart},
    {"index", "sqlite_autoindex_mail_segdir_1", "mail_segdir", std::nullopt, kMailPart},
    {"table", "info", "info", "CREATE TABLE info('key' TEXT PRIMARY KEY, 'value' TEXT)", kInfoPart},
    {"index", "sqlite_autoindex_info_1", "info", std::nullopt, kInfoPart},
    {"table", "mail_stat", "mail_stat",
     "CREATE TABLE 'mail_stat'(id INTEGER PRIMARY KEY, value BLOB)", kStatPart},
};
constexpr size_t kOurRowCount = std::size(kOurRows);

// True when statement, a CREATE with IF NOT EXISTS, is written down as row.
constexpr bool WrittenAs(std::string_view statement, std::string_view kind, std::string_view row) {
    constexpr std::string_view kIfNotExists = "IF NOT EXISTS ";
    return statement.substr(0, kind.size()) == kind &&
           statement.substr(kind.size(), kIfNotExists.size()) == kIfNotExists &&
           statement.substr(kind.size() + kIfNotExists.size()) == row.substr(kind.size());
}
static_assert(WrittenAs(kCreateMail, "CREATE VIRTUAL TABLE ", *kOurRows[0].sql),
              "the message table's row is its statement's");
static_assert(WrittenAs(kCreateInfo, "CREATE TABLE ", *kOurRows[5].sql),
              "the counter table's row is its statement's");

// What our rows may take in a file's pages: the texts of every row, a root page number of 8
// bytes and a record header of 24, twice over, since another build of SQLite may word FTS3's
// statements a little otherwise.
constexpr uint64_t OurSchemaBytes() {
    uint64_t bytes = 0;
    for (const SchemaRow& row : kOurRows) {
        bytes += row.type.size() + row.name.size() + row.table.size() +
                 (row.sql ? row.sql->size() : 0) + 8 + 24;
    }
    return 2 * bytes;
}

// A list of rows that a file is held against.
struct SchemaRows {
    const SchemaRow* rows;
    size_t count;
};

std::string_view ColumnView(sqlite3_stmt* query, int column) {
    const unsigned char* text = sqlite3_column_text(query, column);
    if (text == nullptr) return std::string_view();
    return std::string_view(reinterpret_cast<const char*>(text),
                            static_cast<size_t>(sqlite3_column_bytes(query, column)));
}

// The rows our statements make in this build's SQLite, made in memory once a file's rows
// differ from kOurRows in the words of their statements alone: a build that words FTS3's
// tables otherwise still finds the files it made its own.
struct BuiltSchema {
    std::vector<std::string> texts;  // what rows view, each row's four in turn
    std::vector<SchemaRow> rows;
    int result = SQLITE_OK;  // a failure to make them leaves kOurRows alone
};

const BuiltSchema& ThisBuildsSchema() {
    static const BuiltSchema built = [] {
        BuiltSchema made;
        sqlite3* db = nullptr;
        made.result = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr);
        const char* const statements[kParts] = {kCreateMail, kCreateInfo, kAutomerge};
        std::vector<int> parts;
        std::vector<bool> hasSql;
        for (int part = 0; part < kParts && made.result == SQLITE_OK; ++part) {
            made.result = sqlite3_exec(db, statements[part], nullptr, nullptr, nullptr);
            Query query;
            if (made.result == SQLITE_OK) {
                made.result = sqlite3_prepare_v2(db,
                                                 "SELECT type, name, tbl_name, sql FROM "
                                                 "sqlite_master",
                                                 -1, query.Out(), nullptr);
            }
            // The rows this statement added are its part.
            while (made.result == SQLITE_OK && sqlite3_step(query.Get()) == SQLITE_ROW) {
                const std::string name(ColumnView(query.Get(), 1));
                bool known = false;
                for (size_t i = 0; i < parts.size(); ++i) known |= made.texts[4 * i + 1] == name;
                if (known) continue;
                for (int column = 0; column < 4; ++column) {
                    made.texts.emplace_back(ColumnView(query.Get(), column));
                }
                parts.push_back(part);
                hasSql.push_back(sqlite3_column_type(query.Get(), 3) != SQLITE_NULL);
            }
            if (made.result == SQLITE_OK) made.result = query.Finalize();
        }
        sqlite3_close(db);
        // Views into texts, which no longer grows.
        for (size_t i = 0; made.result == SQLITE_OK && i < parts.size(); ++i) {
            made.rows.push_back(
                {made.texts[4 * i], made.texts[4 * i + 1], made.texts[4 * i + 2],
                 hasSql[i] ? std::optional<std::string_view>(made.texts[4 * i + 3]) : std::nullopt,
                 parts[i]});
        }
        return made;
    }();
    return built;
}

// What a file's schema shows.
struct SchemaVerdict {
    bool whole = false;   // every table there: nothing to make
    std::string foreign;  // not empty: not the schema we make, and why
    bool worded = false;  // foreign only by the words of statements of ours
};

// A file holds the schema we make, made by some of our statements, each whole: the tables
// that a version of the programs killed between its two statements left, or none. Anything
// else, one more table, index, view or trigger, or one of ours written otherwise, is another's.
// Each row is held against ours where the look at the pages found it, without a copy.
class RowJudge {
public:
    RowJudge(const SchemaRows& ours, SchemaVerdict* verdict)
        : ours_(ours), verdict_(verdict), present_(ours.count, false) {}

    std::string operator()(const SchemaRowView& row, bool complete) {
        const SchemaRow* const end = ours_.rows + ours_.count;
        const SchemaRow* our = std::find_if(
            ours_.rows, end, [&row](const SchemaRow& ours) { return ours.name == row.name; });
        if (our == end) return SchemaEntryKind(row.type);
        const std::string named = std::string(our->type) + " " + std::string(our->name);
        if (!complete || row.type != our->type || row.table != our->table ||
            row.sql.has_value() != our->sql.has_value()) {
            return named;
        }
        if (row.sql && *row.sql != *our->sql) {
            verdict_->worded = true;
            return named;
        }
        // A name twice: SQLite itself refuses such a schema, after parsing both.
        if (present_[static_cast<size_t>(our - ours_.rows)]) return "entry";
        present_[static_cast<size_t>(our - ours_.rows)] = true;
        return std::string();
    }

    // After a look that found every row ours: our statements' rows each all there or all
    // missing, the merge setting's only beside the message table.
    void Settle() {
        bool partPresent[kParts] = {};
        for (size_t i = 0; i < ours_.count; ++i) partPresent[ours_.rows[i].part] |= present_[i];
        for (size_t i = 0; i < ours_.count; ++i) {
            if (partPresent[ours_.rows[i].part] && !present_[i]) {
                verdict_->foreign =
                    "no " + std::string(ours_.rows[i].type) + " " + std::string(ours_.rows[i].name);
                return;
            }
        }
        if (partPresent[kStatPart] && !partPresent[kMailPart]) {
            verdict_->foreign = "no table mail";
            return;
        }
        verdict_->whole = partPresent[kMailPart] && partPresent[kInfoPart];
    }

private:
    const SchemaRows ours_;
    SchemaVerdict* const verdict_;
    std::vector<bool> present_;
};

}  // namespace

SQLiteFTS::SQLiteFTS(const std::string& path, const Options& options)
    : SQLiteFTS(nullptr, path, options) {}

SQLiteFTS::SQLiteFTS(const Utils::Directory& dir, const std::string& name, const Options& options)
    : SQLiteFTS(&dir, name, options) {}

SQLiteFTS::SQLiteFTS(const Utils::Directory* dir, const std::string& name, const Options& options)
    : deadline(options.deadline), beforeCommit(options.beforeCommit) {
    Open(dir, name, options.writeAheadLog);
}

size_t SQLiteFTS::MostPathBytes() {
    const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    const int most = vfs != nullptr ? vfs->mxPathname : 512;
    const int journalSuffix = 8;  // "-journal"
    return most > journalSuffix ? static_cast<size_t>(most - journalSuffix) : 0;
}

SQLiteFTS::~SQLiteFTS() {
    // sqlite3_close refuses a connection with a statement left, keeping the file locked.
    sqlite3_finalize(statement);
    if (db != nullptr) sqlite3_close(db);
    if (!watchedFile.empty()) Unwatch(watchedFile);
    if (!confinedKey.empty()) Unconfine(confinedKey);
}

// The deadline covers the opening as it covers a search: a file slow to open must not spend
// what the other mailboxes of a request have left.
bool SQLiteFTS::Open(const Utils::Directory* dir, const std::string& name,
                     std::optional<bool> logSeen) {
    if (PastDeadline()) {
        lastResult = SQLITE_INTERRUPT;
        error = sqlite3_errstr(lastResult);
        return true;
    }
    if (dir != nullptr && !dir->IsOpen()) {
        lastResult = SQLITE_CANTOPEN;
        error = dir->Cause();
        return true;
    }
    const std::string path = dir != nullptr ? dir->Path() + "/" + name : name;
    // Refused before SQLite resolves the link: it would create the file a dangling one names.
    if (g_guarded && dir == nullptr && IsSymbolicLink(path)) {
        lastResult = SQLITE_CANTOPEN;
        error = sqlite3_errstr(lastResult);
        return true;
    }
    Opening opening{dir, &name, std::string(), false};
    t_opening = g_guarded && dir != nullptr ? &opening : nullptr;
    lastResult =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    t_opening = nullptr;
    if (opening.registered) confinedKey = opening.key;
    if (lastResult != SQLITE_OK) {
        error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(lastResult);
        // SQLite's words do not say why the guard refused the file.
        if (opening.refusal == Utils::FileRefusal::kLinked) {
            error = "index file has other links: " + error;
        } else if (opening.refusal == Utils::FileRefusal::kNotRegular) {
            error = "index file is not a regular file: " + error;
        }
        return true;
    }
    if (g_guarded) {
        const char* file = sqlite3_db_filename(db, "main");
        if (file != nullptr && file[0] != '\0') {
            watchedFile = file;
            Watch(watchedFile);
        }
    }
    if (beforeCommit) sqlite3_commit_hook(db, OnCommit, this);
    if (deadline) {
        sqlite3_busy_handler(db, OnBusy, this);
        sqlite3_progress_handler(db, kProgressSteps, OnProgress, this);
    } else {
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
    }
    if (Defend()) return true;

    // SQLite parses the whole schema on the first statement that needs it, and takes a new
    // lock for each statement outside a transaction, looking again for a journal to roll back
    // and a log to read through. So one lock, the look's, is held from before the file is read
    // until the schema is parsed and the counters read: what is renamed in beside the file
    // meanwhile is not read, and after it only the journal of a killed writer is, which fails
    // the statement that finds it (Window).
    Window window{&watchedFile};
    window.logs = true;
    window.noLogSeen = logSeen.has_value() && !*logSeen;
    WindowScope scope(&window);
    Query look;
    bool whole = false;
    if (TakeReadLock(look.Out()) ||
        (window.logOpened && (FoldWriteAheadLog(look.Out()) || TakeReadLock(look.Out()))) ||
        ReadSchemaPages(whole)) {
        return true;
    }
    // The rollback journal lives on disk: a commit writes pages to the file, and only a
    // journal in a file lets the next opening roll them back after a kill. Not syncing still
    // costs nothing there. Without spilling, a transaction keeps its changed pages in memory
    // until its commit, so it holds only the reserved lock until then and the other
    // program's searches read the last committed state meanwhile. The first of them parses
    // the schema; the journal's mode changes only once the look's lock is let go, when the
    // file was read through a log.
    if (Exec("PRAGMA synchronous = OFF") || (!window.logOpened && SetJournalMode()) ||
        Exec("PRAGMA secure_delete = OFF") || Exec("PRAGMA cache_spill = OFF") ||
        (whole && ReadCounters())) {
        return true;
    }
    look.Finalize();
    if (window.logOpened && SetJournalMode()) return true;
    window.logs = false;
    return !whole && (MakeTables() || ReadCounters());
}

bool SQLiteFTS::Defend() {
    lastResult = DefendIndexConnection(db);
    return lastResult != SQLITE_OK && RecordFailure(lastResult);
}

// A read of the schema's cookie that is not yet reset holds a read lock, at less cost than a
// BEGIN and a COMMIT; taking it rolls back a hot journal and opens a log that is there. Its
// end lets the file go.
bool SQLiteFTS::TakeReadLock(sqlite3_stmt** look) {
    sqlite3_finalize(*look);
    *look = nullptr;
    lastResult = sqlite3_prepare_v2(db, "PRAGMA schema_version", -1, look, nullptr);
    if (lastResult == SQLITE_OK) lastResult = sqlite3_step(*look);
    if (lastResult != SQLITE_ROW) return RecordFailure(lastResult);
    lastResult = SQLITE_OK;
    return false;
}

bool SQLiteFTS::SetJournalMode() { return Exec("PRAGMA journal_mode = DELETE"); }

bool SQLiteFTS::ReadCounters() {
    return ReadCounter("SELECT value FROM info WHERE key='uidnext'", uidNext) ||
           ReadCounter("SELECT value FROM info WHERE key='messages'", messages);
}

// A write-ahead log beside the file (one an administrator's tool left; ours write none) holds
// pages newer than the file's, the schema's among them. Opened by the look's lock, without the
// schema, every page of it is written into the file and the log emptied, so that the file's
// pages are all SQLite reads. A log that cannot be folded whole (another connection reads
// through it) fails the opening.
bool SQLiteFTS::FoldWriteAheadLog(sqlite3_stmt** look) {
    sqlite3_finalize(*look);
    *look = nullptr;
    int logged = -1;
    int folded = -1;
    lastResult =
        sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, &logged, &folded);
    if (lastResult != SQLITE_OK) return RecordFailure(lastResult);
    // -1: the file is not read through a log.
    if (logged == folded) return false;
    lastResult = SQLITE_BUSY;
    error = sqlite3_errstr(lastResult);
    return true;
}

// The schema's pages are read through SQLite's own descriptor of the file, under the read lock
// SQLite then parses them with: the other program's commit cannot change them meanwhile.
bool SQLiteFTS::ReadSchemaPages(bool& whole) {
    sqlite3_file* file = nullptr;
    lastResult = sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file);
    if (lastResult != SQLITE_OK) return RecordFailure(lastResult);
    if (file == nullptr || file->pMethods == nullptr) return false;  // nothing opened yet
    sqlite3_int64 size = 0;
    lastResult = file->pMethods->xFileSize(file, &size);
    if (lastResult != SQLITE_OK) return RecordFailure(lastResult);
    const PageReader read = [file](unsigned char* buffer, size_t bytes, uint64_t offset) {
        // A short read fills the rest with zeros.
        const int result = file->pMethods->xRead(file, buffer, static_cast<int>(bytes),
                                                 static_cast<sqlite3_int64>(offset));
        return result == SQLITE_OK || result == SQLITE_IOERR_SHORT_READ;
    };
    SchemaVerdict verdict;
    const auto look = [&](const SchemaRows& ours) {
        verdict = SchemaVerdict();
        RowJudge judge(ours, &verdict);
        const SchemaLook seen = BTree::LookAtSchemaPages(read, static_cast<uint64_t>(size),
                                                         OurSchemaBytes(), std::ref(judge));
        if (seen.verdict == SchemaLook::Verdict::kWithin) judge.Settle();
        if (seen.verdict == SchemaLook::Verdict::kForeign) verdict.foreign = seen.foreign;
        return seen.verdict;
    };
    SchemaLook::Verdict seen = look({kOurRows, kOurRowCount});
    // A row of ours in other words: perhaps this build's SQLite words it so.
    if (verdict.worded && ThisBuildsSchema().result == SQLITE_OK) {
        seen = look({ThisBuildsSchema().rows.data(), ThisBuildsSchema().rows.size()});
    }
    switch (seen) {
        case SchemaLook::Verdict::kWithin:
        case SchemaLook::Verdict::kForeign:
            whole = verdict.whole;
            if (verdict.foreign.empty()) return false;
            lastResult = SQLITE_CORRUPT;
            error = "unexpected schema: " + verdict.foreign;
            return true;
        case SchemaLook::Verdict::kMalformed:
            lastResult = SQLITE_CORRUPT;
            break;
        case SchemaLook::Verdict::kUnreadable:
            lastResult = SQLITE_IOERR_READ;
            break;
    }
    error = sqlite3_errstr(lastResult);
    return true;
}

// Both programs make a new file's tables, and may meet: the first look comes without a write
// lock, so that a whole file (nearly every opening) costs no wait for the other's writes; the
// making takes the write lock, waiting the busy time-out for the other's, and looks again under
// it. A schema of another's making is a damaged file, whatever it holds.
bool SQLiteFTS::MakeTables() {
    bool whole = false;
    if (Exec("BEGIN IMMEDIATE")) return true;
    if (ReadSchemaPages(whole) || (!whole && (Exec(kCreateMail) || Exec(kCreateInfo))) ||
        Exec("COMMIT TRANSACTION")) {
        RollbackOpenTransaction();
        return true;
    }
    return false;
}

bool SQLiteFTS::ReadCounter(const char* sql, uint32_t& counter) {
    Query query;
    lastResult = sqlite3_prepare_v2(db, sql, -1, query.Out(), nullptr);
    if (lastResult != SQLITE_OK) return RecordFailure(lastResult);
    if (sqlite3_step(query.Get()) == SQLITE_ROW) {
        ParseCounter(sqlite3_column_text(query.Get(), 0), counter);
    }
    lastResult = query.Finalize();
    return lastResult != SQLITE_OK && RecordFailure(lastResult);
}

bool SQLiteFTS::PastDeadline() const {
    return deadline && std::chrono::steady_clock::now() >= *deadline;
}

// The full-text module's own statements on its shadow tables run on this connection too, so
// the bound reaches into a MATCH that is still gathering its terms.
int SQLiteFTS::OnProgress(void* index) {
    return static_cast<const SQLiteFTS*>(index)->PastDeadline() ? 1 : 0;
}

// The busy time-out's wait, ended early by the deadline: the other program's lock must not
// hold a search past its bound either.
int SQLiteFTS::OnBusy(void* index, int attempts) {
    if (attempts >= kBusyTimeoutMs / kBusyStepMs ||
        static_cast<const SQLiteFTS*>(index)->PastDeadline()) {
        return 0;
    }
    sqlite3_sleep(kBusyStepMs);
    return 1;
}

// A commit that beforeCommit refused was rolled back; its reason is the error.
int SQLiteFTS::OnCommit(void* index) {
    auto* self = static_cast<SQLiteFTS*>(index);
    self->commitRefusal = self->beforeCommit();
    return self->commitRefusal.empty() ? 0 : 1;
}

bool SQLiteFTS::TakeCommitRefusal() {
    if (commitRefusal.empty()) return false;
    lastResult = SQLITE_CONSTRAINT_COMMITHOOK;
    error = std::move(commitRefusal);
    commitRefusal.clear();
    return true;
}

bool SQLiteFTS::RecordFailure(int result) {
    if (TakeCommitRefusal()) return true;
    lastResult = result;
    error = sqlite3_errmsg(db);
    return true;
}

bool SQLiteFTS::Exec(const std::string& sql) {
    char* message = nullptr;
    lastResult = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    if (lastResult == SQLITE_OK) return false;
    if (!TakeCommitRefusal()) error = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return true;
}

void SQLiteFTS::SetBindError() {
    switch (lastResult) {
        case SQLITE_TOOBIG:
            error = "SQLITE_TOOBIG";
            break;
        case SQLITE_RANGE:
            error = "SQLITE_RANGE";
            break;
        case SQLITE_NOMEM:
            error = "SQLITE_NOMEM";
            break;
        default:
            error = std::to_string(lastResult);
            break;
    }
}

bool SQLiteFTS::IsOk() { return lastResult == SQLITE_OK; }

IIndex::Failure SQLiteFTS::LastFailure() {
    // Not written because this process may no longer write the file.
    if (lastResult == SQLITE_CONSTRAINT_COMMITHOOK) return Failure::kWriteFailed;
    switch (lastResult & 0xff) {  // the primary code of an extended one
        case SQLITE_OK:
            return Failure::kNone;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return Failure::kDamaged;
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_CANTOPEN:
            return Failure::kWriteFailed;
        default:
            return Failure::kOther;
    }
}

std::string SQLiteFTS::GetError() { return error; }

// quick_check reads every page of the file and checks its structure, not the order of the
// keys in it; that is enough to catch pages that never reached the disk or were overwritten.
bool SQLiteFTS::Check() {
    Query query;
    lastResult = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, query.Out(), nullptr);
    if (lastResult != SQLITE_OK) return RecordFailure(lastResult);
    // Damage that stops the check itself fails its step; damage it can go past is listed,
    // one problem a row, "ok" alone when there is none.
    const int stepped = sqlite3_step(query.Get());
    if (stepped != SQLITE_ROW) {
        return RecordFailure(stepped == SQLITE_DONE ? SQLITE_ERROR : stepped);
    }
    const unsigned char* text = sqlite3_column_text(query.Get(), 0);
    const std::string first = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    if (first != "ok") {
        // The first problem, on one line of the log.
        lastResult = SQLITE_CORRUPT;
        error.clear();
        for (char c : first) {
            if (c == '\n') c = ' ';
            if (c != ' ' || (!error.empty() && error.back() != ' ')) error += c;
        }
        return true;
    }
    lastResult = query.Finalize();
    return lastResult != SQLITE_OK && RecordFailure(lastResult);
}

bool SQLiteFTS::BeginTransaction() { return Exec("BEGIN TRANSACTION"); }

bool SQLiteFTS::EndTransaction() { return Exec("END TRANSACTION"); }

bool SQLiteFTS::PrepareInsert() {
    // A second prepare without Finalize would otherwise leak the first statement.
    sqlite3_finalize(statement);
    statement = nullptr;
    // Segments merged a few at a time as text is added. FTS3's own merge of sixteen segments
    // into one rewrites ever larger parts of the index as it grows, inside one transaction,
    // whose pages all stay in memory until its commit (nothing is spilled): 180 MB at once
    // for a mailbox of 256 MB of text, 320 MB for one of four million small messages, more
    // for larger ones. Kept in the file; set here for older files too. Not recorded: a file
    // that cannot be written fails the first addition, with the line of any failed write.
    sqlite3_exec(db, kAutomerge, nullptr, nullptr, nullptr);
    lastResult = sqlite3_prepare_v3(db, "INSERT INTO mail VALUES(?,?,?,?,?,?,?,?)", -1,
                                    SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    return lastResult != SQLITE_OK && RecordFailure(lastResult);
}

bool SQLiteFTS::Finalize() {
    lastResult = sqlite3_finalize(statement);
    statement = nullptr;
    return lastResult != SQLITE_OK && RecordFailure(lastResult);
}

bool SQLiteFTS::BindText(int index, const std::string& text) {
    const std::string lower = Utils::ToLowerUTF8(text);
    lastResult = sqlite3_bind_text64(statement, index, lower.data(), lower.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
    if (lastResult == SQLITE_OK) return false;
    SetBindError();
    sqlite3_clear_bindings(statement);
    return true;
}

bool SQLiteFTS::AddMessage(uint32_t uid, uint32_t date, Mail::IEmail* email) {
    if (uid == 0 || email == nullptr || statement == nullptr) {
        lastResult = SQLITE_MISUSE;  // recorded for LastFailure; the error text stays
        return true;
    }

    lastResult = sqlite3_bind_int64(statement, 1, uid);
    if (lastResult == SQLITE_OK) lastResult = sqlite3_bind_int64(statement, 2, date);
    if (lastResult != SQLITE_OK) {
        SetBindError();
        sqlite3_clear_bindings(statement);
        return true;
    }
    // Each getter runs only once the text before it is bound.
    if (BindText(3, email->GetSubject()) || BindText(4, email->GetFrom()) ||
        BindText(5, email->GetTo()) || BindText(6, email->GetCc()) ||
        BindText(7, email->GetBcc()) || BindText(8, email->GetBody())) {
        return true;
    }

    const int stepped = sqlite3_step(statement);
    if (stepped != SQLITE_DONE) {
        RecordFailure(stepped);
        // Ready the statement for the next message; the reset repeats the step's code.
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        return true;
    }
    lastResult = sqlite3_clear_bindings(statement);
    if (lastResult == SQLITE_OK) lastResult = sqlite3_reset(statement);
    return lastResult != SQLITE_OK && RecordFailure(lastResult);
}

void SQLiteFTS::RollbackOpenTransaction() {
    // Not recorded: the failure that led here keeps its code and text.
    if (sqlite3_get_autocommit(db) == 0) {
        sqlite3_exec(db, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
    }
}

bool SQLiteFTS::RemoveUids(const std::vector<uint32_t>& list) {
    if (list.empty()) return false;
    if (BeginTransaction()) return true;
    for (size_t start = 0; start < list.size(); start += kDeleteBatch) {
        const size_t end = std::min(list.size(), start + kDeleteBatch);
        std::string sql = "DELETE FROM mail WHERE uid IN(";
        for (size_t i = start; i < end; ++i) {
            if (i != start) sql += ',';
            sql += std::to_string(list[i]);
            if (list[i] > INT32_MAX) {
                // The form an older file may hold the same UID in.
                sql += ',';
                sql += std::to_string(static_cast<int32_t>(list[i]));
            }
        }
        sql += ')';
        if (Exec(sql)) {
            RollbackOpenTransaction();
            return true;
        }
    }
    if (EndTransaction()) {
        RollbackOpenTransaction();
        return true;
    }
    return false;
}

bool SQLiteFTS::SelectUids(const std::string& sql, const std::string* text,
                           std::vector<uint32_t>& out) {
    // The progress handler looks only every kProgressSteps steps: a short query begun late
    // would still answer.
    if (PastDeadline()) {
        lastResult = SQLITE_INTERRUPT;
        error = sqlite3_errstr(SQLITE_INTERRUPT);
        return true;
    }
    Query query;
    lastResult = sqlite3_prepare_v2(db, sql.c_str(), -1, query.Out(), nullptr);
    if (lastResult != SQLITE_OK) return RecordFailure(lastResult);
    if (text != nullptr) {
        lastResult = sqlite3_bind_text64(query.Get(), 1, text->data(), text->size(), SQLITE_STATIC,
                                         SQLITE_UTF8);
        if (lastResult != SQLITE_OK) return RecordFailure(lastResult);
    }
    out.clear();
    lastResult = CollectUids(query, out);
    return lastResult != SQLITE_OK && RecordFailure(lastResult);
}

const std::vector<uint32_t>& SQLiteFTS::GetUids() {
    if (uidsRead && uids.size() == messages) return uids;
    if (!SelectUids("SELECT uid FROM mail", nullptr, uids)) uidsRead = true;
    return uids;
}

uint32_t SQLiteFTS::GetUidNext() { return uidNext; }

bool SQLiteFTS::SetUidNext(uint32_t value) {
    uidNext = value;
    return Exec("INSERT OR REPLACE INTO info(rowid,'key','value') VALUES(1,'uidnext','" +
                std::to_string(value) + "')");
}

uint32_t SQLiteFTS::GetMessagesCount() { return messages; }

bool SQLiteFTS::SetMessagesCount(uint32_t value) {
    messages = value;
    return Exec("INSERT OR REPLACE INTO info(rowid,'key','value') VALUES(2,'messages','" +
                std::to_string(value) + "')");
}

std::vector<uint32_t> SQLiteFTS::Search(const std::string& filter, const std::string& field) {
    std::vector<uint32_t> found;
    if (field == "date") return SearchDates(filter);

    // The name goes into the statement, so only known names pass.
    const std::string name = field.empty() ? "mail" : Utils::ToLowerUTF8(field);
    if (!IsSearchableName(name)) {
        lastResult = SQLITE_ERROR;
        error = "no such column: " + name;
        return found;
    }
    const std::string lower = Utils::ToLowerUTF8(filter);
    SelectUids("SELECT uid FROM mail WHERE " + name + " MATCH ?", &lower, found);
    return found;
}

std::vector<uint32_t> SQLiteFTS::SearchDates(const std::string& filter) {
    std::vector<uint32_t> found;
    uint32_t from = 0;
    uint32_t till = 0;
    if (filter.size() >= kDateFilterLength) {
        from = Utils::ParseDateTime(filter.substr(0, kDateTextLength));
        till = Utils::ParseDateTime(filter.substr(kDateTextLength + 1, kDateTextLength));
    }
    if (from == 0 || till == 0) {
        lastResult = SQLITE_ERROR;
        error = "incorrect date filter format";
        return found;
    }
    SelectUids("SELECT uid FROM mail WHERE date >= " + std::to_string(from) +
                   " AND date <= " + std::to_string(till),
               nullptr, found);
    return found;
}

int DefendIndexConnection(sqlite3* db) {
    for (const Limit& limit : kLimits) sqlite3_limit(db, limit.id, limit.value);
    int result = sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    if (result == SQLITE_OK) {
        result = sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    }
    if (result == SQLITE_OK) {
        result = sqlite3_exec(db, "PRAGMA cell_size_check = ON; PRAGMA mmap_size = 0", nullptr,
                              nullptr, nullptr);
    }
    return result;
}

void GuardIndexFiles() {
    sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr) return;
    const struct {
        const char* name;
        sqlite3_syscall_ptr call;
    } calls[] = {
        {"open", reinterpret_cast<sqlite3_syscall_ptr>(&GuardedOpen)},
        {"stat", reinterpret_cast<sqlite3_syscall_ptr>(&GuardedStat)},
        {"access", reinterpret_cast<sqlite3_syscall_ptr>(&GuardedAccess)},
        {"unlink", reinterpret_cast<sqlite3_syscall_ptr>(&GuardedUnlink)},
    };
    for (const auto& call : calls) {
        if (vfs->xSetSystemCall(vfs, call.name, call.call) != SQLITE_OK) {
            // All or nothing: a half-guarded SQLite would be worse than a plain one.
            for (const auto& each : calls) vfs->xSetSystemCall(vfs, each.name, nullptr);
            return;
        }
    }
    g_guarded = true;
}

void LimitIndexMemory(int64_t bytes) {
    // The cap holds only while SQLite counts its memory, which a build may leave off by
    // default; switching it on fails harmlessly once SQLite is in use.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1);
    sqlite3_hard_heap_limit64(bytes);
}

}  // namespace BTree
}  // namespace Kestrel
