// TempDir: a fresh directory under TMPDIR (or /tmp) for one test or benchmark, removed with
// everything in it at the end, also where the test took away its own rights; and the file
// helpers of the tests: ReadFile, PathExists, IsDirectory.
// Owned by its test; used from the test's thread.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Kestrel {
namespace Testing {

// The whole file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool PathExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

inline bool IsDirectory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestrel-test-XXXXXX";
        if (mkdtemp(&pattern[0]) != nullptr) path_ = pattern;
    }
    ~TempDir() { Remove(); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // False when no directory could be made.
    bool Ok() const { return !path_.empty(); }
    const std::string& Path() const { return path_; }
    std::string Path(const std::string& name) const { return path_ + "/" + name; }

    // Writes content to the file name in the directory and returns its path.
    std::string Write(const std::string& name, const std::string& content) const {
        std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << content;
        return Path(name);
    }

    // Removes the directory now; true when nothing of it is left. Later calls do nothing.
    bool Remove() {
        if (path_.empty()) return true;
        RemoveTree(path_);
        struct stat info;
        const bool gone = lstat(path_.c_str(), &info) != 0;
        path_.clear();
        return gone;
    }

private:
    static void RemoveTree(const std::string& path) {
        struct stat info;
        if (lstat(path.c_str(), &info) != 0) return;
        if (!S_ISDIR(info.st_mode)) {
            unlink(path.c_str());
            return;
        }
        chmod(path.c_str(), 0700);
        std::vector<std::string> names;
        if (DIR* dir = opendir(path.c_str())) {
            while (const struct dirent* entry = readdir(dir)) names.push_back(entry->d_name);
            closedir(dir);
        }
        for (const std::string& name : names) {
            if (name != "." && name != "..") RemoveTree(path + "/" + name);
        }
        rmdir(path.c_str());
    }

    std::string path_;
};

}  // namespace Testing
}  // namespace Kestrel
