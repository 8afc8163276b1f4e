#include "indexer/index_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>

namespace Kestrel {
namespace Entity {
namespace {

constexpr int64_t kNoCheck = std::numeric_limits<int64_t>::max();

std::mutex g_mutex;  // guards the three below
// The earliest modification time of a file to check; kNoCheck when none is checked.
int64_t g_checkSince = kNoCheck;
// The files whose check could not be made and that no later check has made since.
std::set<std::string> g_notChecked;
// True once a complete run left files unchecked: only those are checked now.
bool g_onlyNotChecked = false;

}  // namespace

void CheckIndexFilesModifiedSince(std::time_t since) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_checkSince = static_cast<int64_t>(since);
    g_notChecked.clear();
    g_onlyNotChecked = false;
}

void StopCheckingIndexFiles() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_checkSince = kNoCheck;
    g_notChecked.clear();
    g_onlyNotChecked = false;
}

bool CheckingIndexFiles() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_checkSince != kNoCheck;
}

// A second of slack: modification times and the daemon's start time need not be truncated to
// the second alike.
bool IndexFileNeedsCheck(const std::string& path) {
    int64_t since;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_checkSince == kNoCheck) return false;
        if (g_onlyNotChecked && g_notChecked.count(path) == 0) return false;
        since = g_checkSince;
    }
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return false;
    return static_cast<int64_t>(info.st_mtime) >= since - 1;
}

void IndexFileChecked(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_notChecked.erase(path);
}

void IndexFileCheckNotMade(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_checkSince != kNoCheck) g_notChecked.insert(path);
}

bool EndIndexFileCheckRun() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_checkSince == kNoCheck) return true;
    for (auto it = g_notChecked.begin(); it != g_notChecked.end();) {
        struct stat info;
        const bool gone = ::stat(it->c_str(), &info) != 0 && errno == ENOENT;
        it = gone ? g_notChecked.erase(it) : std::next(it);
    }
    if (!g_notChecked.empty()) {
        g_onlyNotChecked = true;
        return false;
    }
    g_checkSince = kNoCheck;
    g_onlyNotChecked = false;
    return true;
}

}  // namespace Entity
}  // namespace Kestrel
