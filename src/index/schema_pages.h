// The schema table of an SQLite database file, looked at in its pages before SQLite reads it.
// SQLite parses a file's whole schema on the first statement, whatever it holds, before any
// check of ours can refuse it: a planted file of 200,000 views costs a minute and a hundred
// megabytes there. This look reads the table's pages itself and stops at the first entry that
// none of our statements makes and at the first byte past what they hold, whatever the file
// claims. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace Kestrel {
namespace BTree {

// An entry our statements make in a schema: its type, name and table.
struct SchemaEntry {
    std::string_view type;
    std::string_view name;
    std::string_view table;
};

// What a file's schema may hold: each of the entries at most once, and at most bytes of
// records in all.
struct SchemaBound {
    const SchemaEntry* entries;
    size_t count;
    uint64_t bytes;
};

// Reads size bytes at offset into buffer, those past the end of the file as zeros; false
// when the read failed.
using PageReader = std::function<bool(unsigned char* buffer, size_t size, uint64_t offset)>;

struct SchemaLook {
    enum class Verdict {
        kWithin,      // no entry but ours, none twice, no byte past the bound
        kForeign,     // foreign says what is not ours
        kMalformed,   // pages no database holds: SQLite would find the file damaged too
        kUnreadable,  // a read failed
    };
    Verdict verdict = Verdict::kWithin;
    // The kind of the first entry that is not ours ("trigger", "view", "table", "index",
    // "entry"), or the type and name of ours written otherwise or larger ("table info"). Words
    // of ours: never the file's own text.
    std::string foreign;
};

// Looks at the schema table of the database file of fileSize bytes that read reads, entry by
// entry in the order SQLite lists them. A file SQLite refuses before it reads any schema (too
// short, another header, a page size it does not take) is kWithin: SQLite says why.
SchemaLook LookAtSchemaPages(const PageReader& read, uint64_t fileSize, const SchemaBound& bound);

// The kind of a schema entry as a word of ours: "table", "index", "view", "trigger", or
// "entry" for any other type.
std::string SchemaEntryKind(std::string_view type);

}  // namespace BTree
}  // namespace Kestrel
