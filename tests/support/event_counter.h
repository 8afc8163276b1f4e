// EventCounter: counts events of threaded code and lets a test wait for a number of them,
// and kWaitBound, the bound of every such wait. Owned by the test; safe to use from any
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace Kestrel {
namespace Testing {

// Generous: a wait that ends by its bound has failed, also under a sanitizer on a loaded
// machine: three runs over listings of 100,001 names take 10 s together under ThreadSanitizer
// on a quiet one, and one of them alone took past 30 s with every core busy. Passing tests
// never wait it out.
constexpr std::chrono::milliseconds kWaitBound{120000};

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

}  // namespace Testing
}  // namespace Kestrel
