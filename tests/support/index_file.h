// IndexFile: what an SQLite index file holds, read through a connection of its own rather than
// the index store under test, as the search would find it.
// Values and free functions; read a file from a test's thread while nothing writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace Kestrel {
namespace Testing {

struct IndexFile {
    std::vector<uint32_t> uids;  // sorted; a UID stored twice shows twice
    uint32_t uidNext = 1;        // the stored counters; 1 and 0 when none are stored
    uint32_t messages = 0;
    // What PRAGMA integrity_check says; "no file" without one; the error of a read that
    // failed, such as a missing table.
    std::string integrity = "ok";

    bool operator==(const IndexFile& other) const {
        return uids == other.uids && uidNext == other.uidNext && messages == other.messages &&
               integrity == other.integrity;
    }
};

void PrintTo(const IndexFile& file, std::ostream* out);

// Opens the file for writing, so that a journal left by a killed writer is rolled back first,
// as the next opening by either program would.
IndexFile ReadIndexFile(const std::string& path);

// Stores every row of the file's message table a second time, as two writers of one file
// would have. Empty on success, else SQLite's error.
std::string DuplicateRows(const std::string& path);

// Runs sql on the file as any program with SQLite may. Empty on success, else SQLite's error.
std::string RunSql(const std::string& path, const std::string& sql);

// SQL that writes count views straight into a file's schema, as anyone who may write the file
// can, each selecting a text of textBytes (0: a column of the message table). SQLite parses
// them only when the file is next opened.
std::string PlantedViews(size_t count, size_t textBytes);

// Runs sql on the file in write-ahead-log mode and leaves what it wrote in the log, as a tool
// killed before it closed the file leaves it. Empty on success, else what failed.
std::string LeaveInWriteAheadLog(const std::string& path, const std::string& sql);

// The schemas a file may be planted with, the first what any refused file costs.
struct PlantedSchema {
    const char* what;
    size_t views;
    size_t textBytes;
    bool inLog;  // left in a write-ahead log beside the file
};
const std::vector<PlantedSchema>& PlantedSchemas();

// Plants schema into the file at path; empty on success, else what failed.
std::string Plant(const std::string& path, const PlantedSchema& schema);

// Column 0 of the first row of a query on the file, as text; the error when it fails.
std::string FirstValue(const std::string& path, const std::string& sql);

}  // namespace Testing
}  // namespace Kestrel
