// LogCapture and EventCounter: what tests of threaded code wait on. A LogCapture records the
// lines given to its LogHandler; an EventCounter counts events and lets the test wait for a
// number of them. Owned by the test; safe to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Kestrel {
namespace Testing {

constexpr std::chrono::milliseconds kWaitBound{10000};

class EventCounter {
public:
    void Add() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    size_t Count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    // False when count was not reached within bound.
    bool WaitFor(size_t count, std::chrono::milliseconds bound = kWaitBound) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return count_ >= count; });
    }

private:
    // Guards count_.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    size_t count_ = 0;
};

struct CapturedLine {
    unsigned level = 0;
    std::string text;
};

class LogCapture {
public:
    // The handler to give to the code under test; the capture must outlive its use.
    std::function<void(unsigned, const std::string&)> Handler() {
        return [this](unsigned level, const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(CapturedLine{level, text});
            changed_.notify_all();
        };
    }
    std::vector<CapturedLine> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Lines that begin with prefix, whatever their level.
    std::vector<CapturedLine> Starting(const std::string& prefix) const {
        std::vector<CapturedLine> found;
        for (const CapturedLine& line : Lines()) {
            if (line.text.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
        }
        return found;
    }
    bool Contains(unsigned level, const std::string& text) const {
        for (const CapturedLine& line : Lines()) {
            if (line.level == level && line.text == text) return true;
        }
        return false;
    }
    bool WaitForLine(unsigned level, const std::string& text,
                     std::chrono::milliseconds bound = kWaitBound) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, bound, [&] {
            for (const CapturedLine& line : lines_) {
                if (line.level == level && line.text == text) return true;
            }
            return false;
        });
    }

private:
    // Guards lines_.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<CapturedLine> lines_;
};

}  // namespace Testing
}  // namespace Kestrel
