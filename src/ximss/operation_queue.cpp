// OperationQueue: the sender and dispatcher threads.
//
// Locks: responsesMutex_ before operationsMutex_; the dispatcher never holds either while a
// handler runs, so handlers may enqueue, abort, close or stop the session. Every change the
// threads wait for is notified; the dispatcher also wakes to look for a timed-out request.
// The sender is woken only when it can send: for what other threads queue at once, for what
// handlers queue once a few have run or the dispatcher is about to wait.
#include "ximss/operation_queue.h"

#include <system_error>
#include <utility>

#include "ximss/responses.h"

namespace Kestrel {
namespace XIMSS {

namespace {
// Handlers that may run while operations queued by earlier ones wait for the sender's wake.
constexpr int kHeldRounds = 8;
constexpr auto kTimeoutCheckPeriod = std::chrono::milliseconds(100);
}  // namespace

OperationQueue::OperationQueue(IConnection* connection, LogHandler logHandler,
                               std::chrono::milliseconds requestTimeout, TimeoutHandler onTimeout)
    : connection_(connection),
      requestTimeout_(requestTimeout),
      onTimeout_(std::move(onTimeout)),
      logHandler_(std::move(logHandler)) {}

OperationQueue::~OperationQueue() { StopProcessing(); }

void OperationQueue::Enqueue(std::unique_ptr<Operation> operation, bool immediate) {
    if (!operation) return;
    {
        std::lock_guard<std::mutex> lock(operationsMutex_);
        if (immediate) {
            SendLocked(std::move(operation));
            return;
        }
        pending_.push_back(std::move(operation));
    }
    // Queued by a handler: the dispatcher wakes the sender once it has no answer waiting or
    // a few handlers later. A wake-up costs the dispatcher a system call, and the woken sender
    // tends to take over its processor; answers to a few requests at once pay for one.
    if (std::this_thread::get_id() == dispatcherId_.load()) {
        heldBack_ = true;
        return;
    }
    // Notified after the unlock, so that the sender does not wake into a held lock.
    sendWake_.notify_one();
}

void OperationQueue::AddResponse(std::unique_ptr<Response> response) {
    if (!response) return;
    std::vector<std::unique_ptr<Response>> spent;
    {
        std::lock_guard<std::mutex> lock(responsesMutex_);
        responses_.push_back(std::move(response));
        spent.swap(spent_);
    }
    dispatchWake_.notify_one();
}

void OperationQueue::Start() {
    if (running_.exchange(true)) return;
    {
        std::lock_guard<std::mutex> lock(responsesMutex_);
        dispatcherAlive_ = true;
    }
    nextTimeoutCheck_ = Clock::now() + kTimeoutCheckPeriod;
    sender_ = std::thread(&OperationQueue::SendLoop, this);
    dispatcher_ = std::thread(&OperationQueue::DispatchLoop, this);
}

void OperationQueue::StopProcessing() {
    {
        // Under both locks, so that neither thread can miss the flag between its test and
        // its wait.
        std::lock_guard<std::mutex> responses(responsesMutex_);
        std::lock_guard<std::mutex> operations(operationsMutex_);
        running_ = false;
    }
    sendWake_.notify_all();
    dispatchWake_.notify_all();
    const auto self = std::this_thread::get_id();
    for (std::thread* thread : {&sender_, &dispatcher_}) {
        if (!thread->joinable() || thread->get_id() == self) continue;  // never join oneself
        try {
            thread->join();
        } catch (const std::system_error& error) {
            Log(1, "OperationQueue::StopProcessing exception: " +
                       std::to_string(error.code().value()) + " " + error.what());
            return;
        }
    }
}

void OperationQueue::Shutdown(std::function<void()> last) {
    {
        std::unique_lock<std::mutex> responses(responsesMutex_);
        {
            std::lock_guard<std::mutex> operations(operationsMutex_);
            running_ = false;
        }
        sendWake_.notify_all();
        if (dispatcherAlive_) {
            if (!shutdownLast_) shutdownLast_ = std::move(last);
            dispatchWake_.notify_all();
            return;
        }
    }
    if (last) last();
}

void OperationQueue::AbortAll() {
    {
        std::lock_guard<std::mutex> lock(responsesMutex_);
        if (dispatcherAlive_) {
            // The dispatcher may be using an active operation right now; it aborts them
            // itself between two handlers.
            abortRequested_ = true;
            dispatchWake_.notify_all();
            return;
        }
    }
    AbortNow();
}

void OperationQueue::SetLogger(LogHandler handler) {
    std::lock_guard<std::mutex> lock(logMutex_);
    logHandler_ = std::move(handler);
}

void OperationQueue::SetDispatchedHandler(DispatchedHandler handler) {
    onDispatched_ = std::move(handler);
}

void OperationQueue::SetReceivedLines(ReceivedLines* lines) { receivedLines_ = lines; }

void OperationQueue::SendLocked(std::unique_ptr<Operation> operation) {
    // Sent and made active under one hold of the lock, so that no answer can be looked up
    // before its operation is active.
    connection_->Send(operation->GetRequest()->ToXML());
    active_.push_back(Active{std::move(operation), Clock::now() + requestTimeout_});
}

void OperationQueue::SendLoop() {
    std::unique_lock<std::mutex> lock(operationsMutex_);
    for (;;) {
        sendWake_.wait(lock, [this] {
            return !running_ || (!pending_.empty() && active_.size() <= kMaxActive);
        });
        if (!running_) return;
        // Made active before it is sent, so that no answer can be looked up before its
        // operation is active, but sent without the lock: the dispatcher takes it for every
        // answer and every request its handlers make, and the send may wake the I/O thread.
        // Once the lock is released the operation may be aborted, so its text is made first.
        // Only this thread sends queued operations, so they still go out in their order.
        std::unique_ptr<Operation> operation = std::move(pending_.front());
        pending_.pop_front();
        const std::string text = operation->GetRequest()->ToXML();
        active_.push_back(Active{std::move(operation), Clock::now() + requestTimeout_});
        lock.unlock();
        connection_->Send(text);
        lock.lock();
    }
}

void OperationQueue::DispatchLoop() {
    dispatcherId_ = std::this_thread::get_id();
    std::function<void()> last;
    std::unique_ptr<Response> response;
    for (;;) {
        bool abort = false;
        {
            std::unique_lock<std::mutex> lock(responsesMutex_);
            if (response) spent_.push_back(std::move(response));
            if (heldBack_ && (responses_.empty() || heldRounds_ >= kHeldRounds)) {
                heldBack_ = false;
                heldRounds_ = 0;
                lock.unlock();
                sendWake_.notify_one();
                lock.lock();
            }
            if (dispatchedBytes_ > 0 && responses_.empty()) {
                lock.unlock();
                ReportDispatched();
                lock.lock();
            }
            dispatchWake_.wait_for(lock, kTimeoutCheckPeriod, [this] {
                return !running_ || abortRequested_ || !responses_.empty();
            });
            if (!running_) {
                dispatcherAlive_ = false;
                last = std::move(shutdownLast_);
                break;
            }
            if (abortRequested_) {
                abortRequested_ = false;
                abort = true;
            } else if (!responses_.empty()) {
                response = std::move(responses_.front());
                responses_.pop_front();
            }
        }
        if (abort) {
            AbortNow();
        } else if (response) {
            Dispatch(response.get());
            dispatchedBytes_ += response->GetHeldBytes();
            if (dispatchedBytes_ >= kDispatchedReport) ReportDispatched();
            if (heldBack_) ++heldRounds_;
        }
        CheckTimeout();
    }
    // A thread made later may be given this one's id.
    dispatcherId_ = std::thread::id();
    if (last) last();
}

// Reported in sums, so that a run of small answers costs the owner one call.
void OperationQueue::ReportDispatched() {
    const size_t bytes = dispatchedBytes_;
    dispatchedBytes_ = 0;
    if (onDispatched_) onDispatched_(bytes);
}

void OperationQueue::Dispatch(Response* response) {
    const std::string id = response->GetID();
    Operation* operation = FindActive(id);
    if (!operation) {
        // The id is the server's: it is quoted as any received text is.
        const std::string line =
            "Could not find active operation with ID " + ReceivedLines::Quote(id);
        if (!receivedLines_ || receivedLines_->Admit(3, line)) Log(3, line);
        return;
    }
    // Only this thread removes operations from active_, so the pointer stays valid.
    operation->OnResponse(response);
    // A final answer too large to keep ends the request all the same: no other will come.
    if (dynamic_cast<ResponseResp*>(response) ||
        (dynamic_cast<DroppedResp*>(response) && response->GetName() == "response")) {
        Complete(operation);
    }
}

AnswerLimit OperationQueue::GetAnswerLimit(const std::string& id) {
    std::lock_guard<std::mutex> lock(operationsMutex_);
    for (const Active& active : active_) {
        if (active.operation->GetID() == id) return active.operation->GetAnswerLimit();
    }
    return kDefaultAnswerLimit;
}

Operation* OperationQueue::FindActive(const std::string& id) {
    std::lock_guard<std::mutex> lock(operationsMutex_);
    for (Active& active : active_) {
        if (active.operation->GetID() == id) return active.operation.get();
    }
    return nullptr;
}

void OperationQueue::Complete(Operation* operation) {
    std::unique_ptr<Operation> done;
    bool wakeSender = false;
    {
        std::lock_guard<std::mutex> lock(operationsMutex_);
        for (auto it = active_.begin(); it != active_.end(); ++it) {
            if (it->operation.get() == operation) {
                done = std::move(it->operation);
                active_.erase(it);
                wakeSender = active_.size() == kMaxActive && !pending_.empty();
                break;
            }
        }
    }
    // Only the completion that brings the sent operations down to the limit can let the
    // sender go on; waking it for every other one costs the dispatcher a system call.
    if (wakeSender) sendWake_.notify_one();
    // Destroyed outside the lock: its handlers may own objects with their own destructors.
    if (!done) Log(3, "Could not find active operation to complete with ID " + operation->GetID());
}

void OperationQueue::AbortNow() {
    std::deque<Active> active;
    std::deque<std::unique_ptr<Operation>> pending;
    {
        std::lock_guard<std::mutex> lock(operationsMutex_);
        active.swap(active_);
        pending.swap(pending_);
    }
    pending.clear();
    for (Active& entry : active) {
        entry.operation->Abort();
        entry.operation.reset();
    }
}

void OperationQueue::CheckTimeout() {
    if (timedOut_ || !onTimeout_) return;
    const Clock::time_point now = Clock::now();
    if (now < nextTimeoutCheck_) return;
    nextTimeoutCheck_ = now + kTimeoutCheckPeriod;
    std::string id;
    {
        std::lock_guard<std::mutex> lock(operationsMutex_);
        // active_ is in sending order, so its front has the earliest deadline.
        if (active_.empty() || now < active_.front().deadline) return;
        id = active_.front().operation->GetID();
    }
    timedOut_ = true;
    Log(1, "Operation timed out with ID " + id);
    onTimeout_();
}

void OperationQueue::Log(unsigned int level, const std::string& text) const {
    LogHandler handler;
    {
        std::lock_guard<std::mutex> lock(logMutex_);
        handler = logHandler_;
    }
    if (handler) handler(level, "[OperationQueue] " + text);
}

}  // namespace XIMSS
}  // namespace Kestrel
