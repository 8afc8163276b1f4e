// The configuration and log that the benchmarks running the daemon's indexing in process install:
// the daemon's default level, and a log that keeps nothing but counts the failure lines, so that
// a broken run shows rather than giving a figure.
#pragma once

#include <atomic>
#include <string>

#include "foundation/log.h"
#include "support/test_globals.h"

namespace Kestrel::Bench {

// The daemon's default level: nothing is built for lines that it would not write.
class BenchConfig : public Kestrel::Testing::TestConfig {
public:
    int GetLogLevel() const override { return 3; }
};

class CountingLog : public Kestrel::Utils::ILog {
public:
    void SetLevel(unsigned) override {}
    // The configuration's level: the run builds what a log at that level would write.
    unsigned GetLevel() const override { return 3; }
    void SetPath(const std::string&) override {}
    bool IsOpen() const override { return true; }
    void Write(unsigned level, const std::string& message) override {
        if (level == 1 && (message.find("failed") != std::string::npos ||
                           message.find("error") != std::string::npos ||
                           message.find("Damaged") != std::string::npos)) {
            ++errors;
        }
    }
    void ReopenIfMissing() override {}

    std::atomic<int> errors{0};
};

}  // namespace Kestrel::Bench
