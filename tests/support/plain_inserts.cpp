/*
 * Binds each PlainRow to one reused INSERT statement and steps it, grouping the rows into
 * transactions so that the cost measured is that of SQLite's own inserts. The caller's connection
 * must already hold the `mail` table with eight columns in the order UID, date, then the six
 * texts.
 */
#include "support/plain_inserts.h"

#include <sqlite3.h>

namespace Kestrel {
namespace Testing {

bool InsertPlainRows(sqlite3* db, const std::vector<PlainRow>& rows, size_t commitEvery) {
    sqlite3_stmt* insert = nullptr;
    // Everything below runs only when both the prepare and the first BEGIN succeeded.
    bool ok = sqlite3_prepare_v3(db, "INSERT INTO mail VALUES(?,?,?,?,?,?,?,?)", -1,
                                 SQLITE_PREPARE_PERSISTENT, &insert, nullptr) == SQLITE_OK &&
              sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (size_t i = 0; ok && i < rows.size(); ++i) {
        const PlainRow& row = rows[i];
        sqlite3_bind_int64(insert, 1, row.uid);
        sqlite3_bind_int64(insert, 2, row.date);
        // Texts go to columns 3 to 8; SQLITE_TRANSIENT has SQLite copy each one, so the row's
        // strings need not outlive the step.
        for (int c = 0; c < 6; ++c) {
            sqlite3_bind_text64(insert, c + 3, row.texts[c].data(), row.texts[c].size(),
                                SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        ok = sqlite3_step(insert) == SQLITE_DONE;
        // Clearing and resetting make the statement ready for the next row.
        sqlite3_clear_bindings(insert);
        sqlite3_reset(insert);
        // With commitEvery 1000, rows 1000, 2000 and so on each close a transaction and open the
        // next in one sqlite3_exec call.
        if (ok && commitEvery != 0 && (i + 1) % commitEvery == 0) {
            ok = sqlite3_exec(db, "END TRANSACTION; BEGIN TRANSACTION", nullptr, nullptr,
                              nullptr) == SQLITE_OK;
        }
    }
    // The last transaction is closed only when every row and every intermediate commit succeeded.
    ok = ok && sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK;
    // The statement is finalized on every path, also when a step failed.
    return sqlite3_finalize(insert) == SQLITE_OK && ok;
}

}  // namespace Testing
}  // namespace Kestrel
