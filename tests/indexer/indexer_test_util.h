// Test helpers of the indexing engine's tests: a log that records its lines, a configuration
// whose settings a test sets, temporary directories, and the globals installed for one test.
// Each object belongs to one test; RecordingLog may be written from the dispatcher thread.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/globals.h"

namespace Kestrel {
namespace Testing {

struct LogLine {
    unsigned level;
    std::string text;
    bool operator==(const LogLine& other) const {
        return level == other.level && text == other.text;
    }
};

class RecordingLog : public Utils::ILog {
public:
    void SetLevel(unsigned) override {}
    void SetPath(const std::string&) override {}
    bool IsOpen() const override { return true; }
    void Write(unsigned level, const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({level, message});
    }
    void ReopenIfMissing() override {}

    std::vector<LogLine> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // The lines whose text begins with prefix, the prefix cut off.
    std::vector<LogLine> LinesOf(const std::string& prefix) const {
        std::vector<LogLine> found;
        for (const LogLine& line : Lines()) {
            if (line.text.compare(0, prefix.size(), prefix) == 0) {
                found.push_back({line.level, line.text.substr(prefix.size())});
            }
        }
        return found;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;  // guards lines_
    std::vector<LogLine> lines_;
};

class TestConfig : public Utils::IConfig {
public:
    bool IsValid() const override { return true; }
    void Reload(const std::string&) override {}
    std::string GetServer() const override { return server; }
    std::string GetUsername() const override { return "indexer"; }
    std::string GetPassword() const override { return "secret"; }
    std::string GetBaseDir() const override { return baseDir; }
    std::string GetIndexDir() const override { return indexDir; }
    std::string GetIndexLog() const override { return std::string(); }
    std::string GetMethod() const override { return method; }
    int GetLogLevel() const override { return 5; }
    int GetIndexPeriod() const override { return 3600; }
    std::vector<std::string> GetUserList() const override { return userList; }
    std::vector<std::string> GetDomainList() const override { return domainList; }

    // Set before the code under test reads them; read by its threads.
    std::string server;
    std::string method;
    std::string baseDir = Utils::kDefaultBaseDir;
    std::string indexDir = "account.web/private/index";
    std::vector<std::string> userList;
    std::vector<std::string> domainList;
};

// Installs a new Config and Log as g_config and g_log for its lifetime.
template <class Config, class Log>
class InstalledGlobals {
public:
    InstalledGlobals() {
        auto config = std::make_unique<Config>();
        auto log = std::make_unique<Log>();
        config_ = config.get();
        log_ = log.get();
        g_config = std::move(config);
        g_log = std::move(log);
    }
    ~InstalledGlobals() {
        g_log.reset();
        g_config.reset();
    }
    InstalledGlobals(const InstalledGlobals&) = delete;
    InstalledGlobals& operator=(const InstalledGlobals&) = delete;

    Config& config() { return *config_; }
    Log& log() { return *log_; }

private:
    Config* config_;
    Log* log_;
};

using ScopedGlobals = InstalledGlobals<TestConfig, RecordingLog>;

inline void RemoveTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), 0700);
        if (DIR* dir = opendir(path.c_str())) {
            std::vector<std::string> names;
            while (const struct dirent* entry = readdir(dir)) names.push_back(entry->d_name);
            closedir(dir);
            for (const std::string& name : names) {
                if (name != "." && name != "..") RemoveTree(path + "/" + name);
            }
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// A fresh directory under TMPDIR (or /tmp), removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestrel-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
    }
    ~TempDir() {
        if (!path_.empty()) RemoveTree(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace Testing
}  // namespace Kestrel
