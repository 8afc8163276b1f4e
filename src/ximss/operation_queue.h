// The operation queue of a XIMSS session: sends requests in order (at most 100 waiting for
// their final answer) and hands each received element with an id to its operation.
// Owned by the session. Enqueue, AddResponse, AbortAll and Shutdown may be called from any
// thread, handlers included; every response and completion handler runs on the dispatcher.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ximss/connection.h"
#include "ximss/operation.h"
#include "ximss/received_lines.h"

namespace Kestrel {
namespace XIMSS {

class IOperationQueue {
public:
    virtual ~IOperationQueue() {}
    // Takes ownership. immediate: sent at once on the calling thread, whatever the number of
    // operations waiting for an answer; otherwise sent later by the sender thread, in order.
    virtual void Enqueue(std::unique_ptr<Operation> operation, bool immediate) = 0;
    // Takes ownership of a received element that carries an id.
    virtual void AddResponse(std::unique_ptr<Response> response) = 0;
    virtual void Start() = 0;
    // Ends sending and dispatching and waits for both threads, except for the calling
    // thread itself; operations still queued never complete.
    virtual void StopProcessing() = 0;
    // Drops every operation not yet sent and ends every sent one with 404 "Operation
    // aborted"; the completion handlers run on the dispatcher thread while it runs.
    virtual void AbortAll() = 0;
    virtual void SetLogger(LogHandler handler) = 0;
};

class OperationQueue : public IOperationQueue {
public:
    // Called on the dispatcher thread when the oldest sent operation has had no final answer
    // for the request time-out; once per queue.
    using TimeoutHandler = std::function<void()>;
    // Called on the dispatcher thread, without a lock of the queue, with the sum of
    // GetHeldBytes of the responses dispatched (their handlers have returned) since the last
    // call: once that sum reaches kDispatchedReport, and before the dispatcher waits for more.
    using DispatchedHandler = std::function<void(size_t heldBytes)>;
    static constexpr size_t kDispatchedReport = 1024 * 1024;

    // The sender waits while more than this many sent operations wait for their answer.
    static constexpr size_t kMaxActive = 100;
    static constexpr std::chrono::milliseconds kDefaultRequestTimeout = std::chrono::seconds(300);

    OperationQueue(IConnection* connection, LogHandler logHandler,
                   std::chrono::milliseconds requestTimeout = kDefaultRequestTimeout,
                   TimeoutHandler onTimeout = TimeoutHandler());
    // Stops and joins both threads; remaining operations are destroyed without handlers.
    // Must not run on the sender or dispatcher thread.
    ~OperationQueue() override;

    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    // What a handler queues is sent once the dispatcher has no answer waiting or a few
    // handlers later, so that a run of handlers wakes the sender once.
    void Enqueue(std::unique_ptr<Operation> operation, bool immediate) override;
    // Also destroys, on the calling thread, the responses dispatched since the last call.
    void AddResponse(std::unique_ptr<Response> response) override;
    void Start() override;
    // Must not be called from a thread that a handler may be waiting for (the connection's
    // I/O thread); Shutdown serves there.
    void StopProcessing() override;
    void AbortAll() override;
    void SetLogger(LogHandler handler) override;
    // Before Start: the handler told of each dispatched response, and the connection's
    // budget of lines about received elements (by default every such line is written).
    void SetDispatchedHandler(DispatchedHandler handler);
    void SetReceivedLines(ReceivedLines* lines);

    // Any thread: what the sent request with this id may be answered with (see AnswerLimit);
    // kDefaultAnswerLimit when no sent request has it.
    AnswerLimit GetAnswerLimit(const std::string& id);

    // Any thread, without waiting: nothing more is sent or dispatched (responses still
    // waiting are dropped), and last runs once as the dispatcher's final act (at once, on the
    // calling thread, when the dispatcher has already ended). A handler that is running
    // finishes first. Once one call has given a last, a later one's is dropped.
    void Shutdown(std::function<void()> last);

private:
    using Clock = std::chrono::steady_clock;

    struct Active {
        std::unique_ptr<Operation> operation;
        Clock::time_point deadline;
    };

    void SendLoop();
    void DispatchLoop();
    void Dispatch(Response* response);
    // Dispatcher thread, without the responses lock: hands dispatchedBytes_ to onDispatched_.
    void ReportDispatched();
    void SendLocked(std::unique_ptr<Operation> operation);
    Operation* FindActive(const std::string& id);
    void Complete(Operation* operation);
    void AbortNow();
    void CheckTimeout();
    void Log(unsigned int level, const std::string& text) const;

    IConnection* const connection_;
    const std::chrono::milliseconds requestTimeout_;
    const TimeoutHandler onTimeout_;
    DispatchedHandler onDispatched_;          // set before Start
    ReceivedLines* receivedLines_ = nullptr;  // set before Start; borrowed
    // Guards logHandler_, which SetLogger may replace while other threads log.
    mutable std::mutex logMutex_;
    LogHandler logHandler_;
    std::atomic<bool> running_{false};

    // Guards active_ and pending_. Taken after responsesMutex_ where both are needed.
    std::mutex operationsMutex_;
    std::condition_variable sendWake_;  // pending work, a free slot or the stop
    std::deque<Active> active_;         // sent, oldest first
    std::deque<std::unique_ptr<Operation>> pending_;
    std::thread sender_;

    // Guards responses_, spent_, the dispatcher's flags below and shutdownLast_.
    std::mutex responsesMutex_;
    std::condition_variable dispatchWake_;
    std::deque<std::unique_ptr<Response>> responses_;
    // Dispatched responses, destroyed by the next AddResponse on its own thread: a received
    // element is many small blocks from the parser thread's allocator, and freeing them on
    // the dispatcher would make the two threads take turns at that allocator's lock.
    std::vector<std::unique_ptr<Response>> spent_;
    bool dispatcherAlive_ = false;
    bool abortRequested_ = false;
    std::function<void()> shutdownLast_;
    std::thread dispatcher_;

    std::atomic<std::thread::id> dispatcherId_{};  // while the dispatcher runs
    // Dispatcher thread only: handlers queued operations without waking the sender, and the
    // handlers run since.
    bool heldBack_ = false;
    int heldRounds_ = 0;
    bool timedOut_ = false;               // dispatcher thread only
    size_t dispatchedBytes_ = 0;          // dispatcher thread only: not yet reported
    Clock::time_point nextTimeoutCheck_;  // dispatcher thread only
};

}  // namespace XIMSS
}  // namespace Kestrel
