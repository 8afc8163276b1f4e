// The schema table of an SQLite database file, looked at in its pages before SQLite reads it.
// SQLite parses a file's whole schema on the first statement, whatever it holds, before any
// check of ours can refuse it: a planted file of 200,000 views costs a minute and a hundred
// megabytes there. This look reads the table's pages itself, row by row, and stops at the first
// row its judge refuses and at the first byte past what our statements write, whatever the file
// claims. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Kestrel {
namespace BTree {

// A row of a schema table: its type, name, table and SQL (none for an automatic index). Views
// into what the look read, valid for the length of the call that is given them.
struct SchemaRowView {
    std::string_view type;
    std::string_view name;
    std::string_view table;
    std::optional<std::string_view> sql;
};

// Holds a row against what a schema may hold, in the order SQLite lists them: empty to go on,
// else the words that say what is not ours, which end the look. complete is false for a row
// past the bytes left, of which only what names it may be there (and no SQL): it must end the
// look.
using SchemaJudge = std::function<std::string(const SchemaRowView& row, bool complete)>;

// Reads size bytes at offset into buffer, those past the end of the file as zeros; false
// when the read failed.
using PageReader = std::function<bool(unsigned char* buffer, size_t size, uint64_t offset)>;

struct SchemaLook {
    enum class Verdict {
        kWithin,      // every row held and found ours
        kForeign,     // foreign says what is not ours
        kMalformed,   // pages no database holds: SQLite would find the file damaged too
        kUnreadable,  // a read failed
    };
    Verdict verdict = Verdict::kWithin;
    std::string foreign;  // the judge's words, or "entry" for a row it could not be given
};

// Looks at the schema table of the database file of fileSize bytes that read reads, handing
// each row to judge, at most mostBytes of records in all. A file SQLite refuses before it reads
// any schema (too short, another header, a page size it does not take) is kWithin with no row
// judged: SQLite says why.
SchemaLook LookAtSchemaPages(const PageReader& read, uint64_t fileSize, uint64_t mostBytes,
                             const SchemaJudge& judge);

// The kind of a schema entry as a word of ours: "table", "index", "view", "trigger", or
// "entry" for any other type.
std::string SchemaEntryKind(std::string_view type);

}  // namespace BTree
}  // namespace Kestrel
