// LogRecorder: the log of a test. It keeps every line given to it, either as the installed
// g_log or through Handler() as a XIMSS class's log sink, and lets the test read the lines,
// wait for one, or act on each as it is written.
// Owned by the test; safe to use from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/log.h"
#include "support/event_counter.h"

namespace Kestrel {
namespace Testing {

struct LogLine {
    unsigned level = 0;
    std::string text;
    bool operator==(const LogLine& other) const {
        return level == other.level && text == other.text;
    }
};

// What a connection's budget of lines about what it received lets a program write: 256 lines
// that quote 4 KB each with the text around it, and the run's own few lines.
constexpr size_t kBudgetedLogBytes = 256 * (4096 + 128) + 64 * 1024;

inline void PrintTo(const LogLine& line, std::ostream* out) {
    *out << line.level << " " << line.text;
}

class LogRecorder : public Utils::ILog {
public:
    using Hook = std::function<void(unsigned level, const std::string& text)>;

    // Lines of every level are kept; the level is the code's choice, not the log's.
    void SetLevel(unsigned) override {}
    unsigned GetLevel() const override { return std::numeric_limits<unsigned>::max(); }
    void SetPath(const std::string&) override {}
    bool IsOpen() const override { return true; }
    void Write(unsigned level, const std::string& message) override {
        Hook hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back({level, message});
            hook = hook_;
        }
        written_.notify_all();
        if (hook) hook(level, message);
    }
    void ReopenIfMissing() override {}

    // The sink to give to a XIMSS class; the recorder must outlive its use.
    std::function<void(unsigned, const std::string&)> Handler() {
        return [this](unsigned level, const std::string& text) { Write(level, text); };
    }

    // Runs on the writing thread for each later line, after it is kept and without a lock
    // held, so it may read the recorder.
    void SetHook(Hook hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        hook_ = std::move(hook);
    }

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
    // The whole texts of the lines that begin with prefix, whatever their level.
    std::vector<std::string> TextsOf(const std::string& prefix) const {
        std::vector<std::string> texts;
        for (const LogLine& line : Lines()) {
            if (line.text.compare(0, prefix.size(), prefix) == 0) texts.push_back(line.text);
        }
        return texts;
    }
    bool Contains(unsigned level, const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return Holds(level, text);
    }
    // False when no such line was written within bound.
    bool WaitForLine(unsigned level, const std::string& text,
                     std::chrono::milliseconds bound = kWaitBound) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return written_.wait_for(lock, bound, [&] { return Holds(level, text); });
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    bool Holds(unsigned level, const std::string& text) const {
        return std::find(lines_.begin(), lines_.end(), LogLine{level, text}) != lines_.end();
    }

    // Guards lines_ and hook_.
    mutable std::mutex mutex_;
    mutable std::condition_variable written_;
    std::vector<LogLine> lines_;
    Hook hook_;
};

}  // namespace Testing
}  // namespace Kestrel
