// The globals of a test or benchmark of the indexing engine: TestConfig, a configuration
// whose settings the test sets, and InstalledGlobals, which installs a configuration and a
// log as g_config and g_log for its lifetime.
// Each object belongs to one test; set the settings before the code under test reads them.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/globals.h"
#include "support/log_recorder.h"

namespace Kestrel {
namespace Testing {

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

using ScopedGlobals = InstalledGlobals<TestConfig, LogRecorder>;

}  // namespace Testing
}  // namespace Kestrel
