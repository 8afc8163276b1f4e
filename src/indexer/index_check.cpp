#include "indexer/index_check.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <limits>

namespace Kestrel {
namespace Entity {
namespace {

constexpr int64_t kNoCheck = std::numeric_limits<int64_t>::max();

// The earliest modification time of a file to check; kNoCheck when none is checked.
std::atomic<int64_t> g_checkSince{kNoCheck};

}  // namespace

void CheckIndexFilesModifiedSince(std::time_t since) {
    g_checkSince.store(static_cast<int64_t>(since));
}

void StopCheckingIndexFiles() { g_checkSince.store(kNoCheck); }

bool CheckingIndexFiles() { return g_checkSince.load() != kNoCheck; }

// A second of slack: modification times and the daemon's start time need not be truncated to
// the second alike.
bool IndexFileNeedsCheck(const std::string& path) {
    const int64_t since = g_checkSince.load();
    if (since == kNoCheck) return false;
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return false;
    return static_cast<int64_t>(info.st_mtime) >= since - 1;
}

}  // namespace Entity
}  // namespace Kestrel
