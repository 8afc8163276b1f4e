// Plain SQLite inserts of prepared rows into an index file's table: what SQLite alone allows,
// for the benchmarks that set the index store and the whole run beside it. Free functions;
// the caller owns the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

namespace Kestrel {
namespace Testing {

// One message as the index stores it: UID, date, and the six texts already lower-cased
// (subject, from, to, cc, bcc, body).
struct PlainRow {
    uint32_t uid;
    uint32_t date;
    std::string texts[6];
};

// Inserts the rows into `mail` through one prepared statement, binding as the index store
// does, in transactions of commitEvery rows (0: one transaction). False when a call failed;
// sqlite3_errmsg tells why.
bool InsertPlainRows(sqlite3* db, const std::vector<PlainRow>& rows, size_t commitEvery);

}  // namespace Testing
}  // namespace Kestrel
