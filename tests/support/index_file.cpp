// Index files read with SQLite alone.
#include "support/index_file.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>

namespace Kestrel {
namespace Testing {
namespace {

// The first column of the first row as text; fallback when there is no row.
std::string QueryText(sqlite3* db, const char* sql, const std::string& fallback) {
    sqlite3_stmt* statement = nullptr;
    std::string text = fallback;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        text = sqlite3_errmsg(db);
    } else if (sqlite3_step(statement) == SQLITE_ROW) {
        const unsigned char* value = sqlite3_column_text(statement, 0);
        text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    }
    sqlite3_finalize(statement);
    return text;
}

}  // namespace

void PrintTo(const IndexFile& file, std::ostream* out) {
    *out << "{uids";
    for (uint32_t uid : file.uids) *out << " " << uid;
    *out << "; uidNext " << file.uidNext << "; messages " << file.messages << "; " << file.integrity
         << "}";
}

IndexFile ReadIndexFile(const std::string& path) {
    IndexFile file;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        file.integrity = "no file";
        sqlite3_close(db);
        return file;
    }
    file.integrity = QueryText(db, "PRAGMA integrity_check", "").substr(0, 300);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT uid FROM mail", -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            file.uids.push_back(static_cast<uint32_t>(sqlite3_column_int64(statement, 0)));
        }
    }
    sqlite3_finalize(statement);
    std::sort(file.uids.begin(), file.uids.end());
    file.uidNext = static_cast<uint32_t>(
        std::atol(QueryText(db, "SELECT value FROM info WHERE key='uidnext'", "1").c_str()));
    file.messages = static_cast<uint32_t>(
        std::atol(QueryText(db, "SELECT value FROM info WHERE key='messages'", "0").c_str()));
    sqlite3_close(db);
    return file;
}

}  // namespace Testing
}  // namespace Kestrel
