// Index files read with SQLite alone.
#include "support/index_file.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Kestrel {
namespace Testing {
namespace {

// The first column of every row as text. A statement that fails, also part way through,
// puts its error in *error (the first one wins) rather than passing for a table without rows.
std::vector<std::string> Column(sqlite3* db, const char* sql, std::string* error) {
    std::vector<std::string> values;
    sqlite3_stmt* statement = nullptr;
    // A failed prepare leaves status at its error code and statement null, so the check after the
    // loop records the error; sqlite3_finalize accepts a null statement.
    int status = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    if (status == SQLITE_OK) {
        while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
            const unsigned char* value = sqlite3_column_text(statement, 0);
            // A NULL value is kept as an empty string, so a stored NULL counter later reads as 0
            // through atol.
            values.push_back(value != nullptr ? reinterpret_cast<const char*>(value) : "");
        }
    }
    // The loop ends with SQLITE_DONE only when every row was read; any other status, also one met
    // part way through, counts as a failure.
    if (status != SQLITE_DONE && error->empty()) {
        *error = std::string(sql) + ": " + sqlite3_errmsg(db);
    }
    sqlite3_finalize(statement);
    return values;
}

// A stored counter; fallback when it is not stored.
uint32_t Counter(sqlite3* db, const char* sql, uint32_t fallback, std::string* error) {
    const std::vector<std::string> values = Column(db, sql, error);
    // Only the first row counts; text without leading digits reads as 0.
    return values.empty() ? fallback : static_cast<uint32_t>(std::atol(values[0].c_str()));
}

}  // namespace

// GoogleTest calls this overload to show an IndexFile in a failed assertion.
void PrintTo(const IndexFile& file, std::ostream* out) {
    *out << "{uids";
    for (uint32_t uid : file.uids) *out << " " << uid;
    *out << "; uidNext " << file.uidNext << "; messages " << file.messages << "; " << file.integrity
         << "}";
}

IndexFile ReadIndexFile(const std::string& path) {
    IndexFile file;
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file fails here rather than being created; the handle
    // may still be allocated on failure, so it is closed either way.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        file.integrity = "no file";
        sqlite3_close(db);
        return file;
    }
    std::string error;
    // The check runs first, but its verdict is used only when every later read succeeded.
    const std::vector<std::string> check = Column(db, "PRAGMA integrity_check", &error);
    for (const std::string& uid : Column(db, "SELECT uid FROM mail", &error)) {
        file.uids.push_back(static_cast<uint32_t>(std::atol(uid.c_str())));
    }
    // Sorted so that two files compare equal whatever order the rows come back in; duplicate UIDs
    // stay.
    std::sort(file.uids.begin(), file.uids.end());
    file.uidNext = Counter(db, "SELECT value FROM info WHERE key='uidnext'", 1, &error);
    file.messages = Counter(db, "SELECT value FROM info WHERE key='messages'", 0, &error);
    sqlite3_close(db);
    // A read error outranks the check's verdict; both are cut to 300 characters, and an empty
    // check result leaves integrity empty rather than "ok".
    if (!error.empty()) {
        file.integrity = error.substr(0, 300);
    } else {
        file.integrity = check.empty() ? "" : check[0].substr(0, 300);
    }
    return file;
}

std::string DuplicateRows(const std::string& path) {
    // Each row is inserted again, so ReadIndexFile then lists every UID twice.
    return RunSql(path, "INSERT INTO mail SELECT * FROM mail");
}

std::string RunSql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string error;
    char* message = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        // sqlite3_exec fills message when it fails; after a failed open it stays null and the
        // handle's error is used.
        error = message != nullptr ? message : sqlite3_errmsg(db);
    }
    sqlite3_free(message);
    sqlite3_close(db);
    return error;
}

std::string PlantedViews(size_t count, size_t textBytes) {
    const std::string selected =
        textBytes == 0 ? "uid FROM mail" : "''" + std::string(textBytes, 'x') + "''";
    // writable_schema lets the INSERTs write sqlite_master rows directly; all count views go in
    // one transaction.
    std::string sql = "PRAGMA writable_schema=ON; BEGIN;";
    for (size_t i = 0; i < count; ++i) {
        const std::string name = "planted" + std::to_string(i);
        sql += "INSERT INTO sqlite_master VALUES('view','" + name + "','" + name +
               "',0,'CREATE VIEW " + name + " AS SELECT " + selected + "');";
    }
    return sql + "COMMIT";
}

std::string LeaveInWriteAheadLog(const std::string& path, const std::string& sql) {
    // A child that never closes the file: the last connection's close would fold the log back.
    const pid_t child = ::fork();
    if (child < 0) return std::strerror(errno);
    // wal_autocheckpoint=0 keeps SQLite from copying frames into the file while writing, and _exit
    // leaves without closing the handle.
    if (child == 0) {
        sqlite3* db = nullptr;
        const bool written =
            sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(db,
                         ("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;" + sql).c_str(),
                         nullptr, nullptr, nullptr) == SQLITE_OK;
        ::_exit(written ? 0 : 1);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    // A child that exits 1 or is killed by a signal both count as a failed writer.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "the writer failed";
}

const std::vector<PlantedSchema>& PlantedSchemas() {
    static const std::vector<PlantedSchema> schemas = {
        {"one view", 1, 0, false},
        {"200,000 views", 200000, 0, false},
        {"2,000 views of 25 KB", 2000, 25000, false},
        {"200,000 views in a write-ahead log", 200000, 0, true},
    };
    return schemas;
}

std::string Plant(const std::string& path, const PlantedSchema& schema) {
    const std::string views = PlantedViews(schema.views, schema.textBytes);
    // A log schema goes through the forked writer; any other runs in one exec.
    return schema.inLog ? LeaveInWriteAheadLog(path, views) : RunSql(path, views);
}

std::string FirstValue(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string error;
    std::vector<std::string> values;
    // Opened read-only, so no rollback or write happens here, unlike ReadIndexFile.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        values = Column(db, sql.c_str(), &error);
    } else {
        error = sqlite3_errmsg(db);
    }
    sqlite3_close(db);
    // The error is returned in place of a value; a query with no rows gives an empty string.
    if (!error.empty()) return error;
    return values.empty() ? std::string() : values[0];
}

}  // namespace Testing
}  // namespace Kestrel
