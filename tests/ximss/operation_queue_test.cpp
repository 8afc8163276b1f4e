/*
 * Exercises OperationQueue against a connection that only records what it is sent. Operations are
 * enqueued either to wait their turn or to go out at once, and no more than 101 sent operations
 * may wait for an answer. Answers are fed through AddResponse and dispatched on the queue's own
 * thread, which matches each one to an operation by id: data elements go to the response handler
 * and the final element completes the operation. Each test calls Start before anything is sent,
 * and StopProcessing at the end where it started the queue. Also covered are timeouts, AbortAll,
 * handlers that call back into the queue, bounded logging of unmatched ids, and Shutdown.
 */
#include "ximss/operation_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/event_counter.h"
#include "support/log_recorder.h"
#include "ximss/received_element.h"
#include "ximss/requests.h"
#include "ximss/responses.h"

namespace Kestrel {
namespace XIMSS {
namespace {

using ::Kestrel::Testing::EventCounter;
using ::Kestrel::Testing::LogRecorder;
using XIMSS::Testing::Receive;

// Records every text the queue sends; calls a hook with the send's position.
class RecordingConnection : public IConnection {
public:
    // Only Send matters to these tests; the other members are inert.
    bool Connect(const std::string&, int) override { return false; }
    // The text is recorded and onSend is called while the lock is held, so the position seen by
    // the hook matches the vector. count_ is advanced after the lock is released, so WaitForSent
    // wakes only once the text can be read.
    void Send(const std::string& text) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sent_.push_back(text);
            if (onSend) onSend(sent_.size());
        }
        count_.Add();
    }
    void SetReceiveHandler(ReceiveHandler) override {}
    void SetErrorHandler(ConnectionErrorHandler) override {}
    void SetLogger(LogHandler) override {}
    void Start() override {}
    void Stop() override {}
    bool IsStopped() const override { return false; }
    long GetIdleSeconds() const override { return 0; }

    std::vector<std::string> Sent() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    bool WaitForSent(size_t count) const { return count_.WaitFor(count); }

    // Called from the queue's sending threads without a lock, which is why it must be set before
    // Start.
    std::function<void(size_t position)> onSend;  // set before the queue starts

private:
    mutable std::mutex mutex_;  // guards sent_
    std::vector<std::string> sent_;
    EventCounter count_;
};

// The helper takes the completion handler first, but Operation takes the response handler first,
// so the two are swapped here.
std::unique_ptr<Operation> Command(const std::string& text, CompletionHandler onComplete = {},
                                   ResponseHandler onResponse = {}) {
    return std::make_unique<Operation>(std::make_unique<CliExecuteReq>(text), onResponse,
                                       onComplete);
}

// An element named "response" is the final answer that ends the operation with this id; extra
// attributes can carry errorText and errorNum.
std::unique_ptr<Response> Final(const std::string& id, const std::string& attributes = "") {
    return Receive("<response id=\"" + id + "\"" + attributes + "/>");
}

class OperationQueueTest : public ::testing::Test {
protected:
    RecordingConnection connection_;
    LogRecorder log_;
};

TEST_F(OperationQueueTest, ImmediateGoesOutAtOnceOthersInTheirOrder) {
    OperationQueue queue(&connection_, log_.Handler());
    queue.Start();
    for (const char* text : {"A", "B", "C"}) queue.Enqueue(Command(text), false);
    auto now = Command("D");
    // The wire text is captured before the move, so it can be looked for among the sent texts
    // afterwards.
    const std::string sentNow = now->GetRequest()->ToXML();
    queue.Enqueue(std::move(now), true);
    const auto sent = connection_.Sent();
    // The check runs right after Enqueue returns and before any wait, so the immediate operation
    // must have been sent on the caller's thread.
    EXPECT_NE(std::find(sent.begin(), sent.end(), sentNow), sent.end());

    ASSERT_TRUE(connection_.WaitForSent(4));
    std::string order;
    for (const std::string& text : connection_.Sent()) {
        order += XMLNode::ParseString(text).GetText();
    }
    // Only D's position relative to A, B and C is not fixed; with D removed, the rest must keep
    // their enqueue order.
    order.erase(order.find('D'), 1);
    EXPECT_EQ(order, "ABC");
}

// At most 101 sent operations wait for an answer; the next one goes out only after a
// completion, an immediate one at once. Stopping never waits for a free slot.
TEST_F(OperationQueueTest, SenderWaitsForAFreeSlotAndStopEndsTheWait) {
    std::atomic<int> completions{0};
    std::atomic<int> completionsWhenC101Sent{-1};
    connection_.onSend = [&](size_t position) {
        // Sends 1 to 101 are C0 to C100 and send 102 is "now", so send 103 is C101; the hook
        // records how many completions had happened by then.
        if (position == 103) completionsWhenC101Sent = completions.load();
    };
    OperationQueue queue(&connection_, log_.Handler());
    queue.Start();
    std::vector<std::string> ids;
    for (int i = 0; i < 103; ++i) {
        auto operation = Command("C" + std::to_string(i), [&](Operation*) { ++completions; });
        ids.push_back(operation->GetID());
        queue.Enqueue(std::move(operation), false);
    }
    ASSERT_TRUE(connection_.WaitForSent(101));
    auto now = Command("now", [&](Operation*) { ++completions; });
    const std::string nowId = now->GetID();
    // The immediate operation bypasses the limit, which leaves 102 operations waiting for an
    // answer.
    queue.Enqueue(std::move(now), true);  // past the limit, sent all the same
    ASSERT_EQ(connection_.Sent().size(), 102u);
    EXPECT_NE(connection_.Sent()[101].find(">now<"), std::string::npos);

    // 101 active again after the first completion: only the second frees a slot.
    queue.AddResponse(Final(ids[0]));
    queue.AddResponse(Final(nowId));
    ASSERT_TRUE(connection_.WaitForSent(103));
    EXPECT_EQ(completionsWhenC101Sent.load(), 2);
    EXPECT_NE(connection_.Sent()[102].find(">C101<"), std::string::npos);

    // StopProcessing returns while C102 is still waiting for a slot, and C102 is never sent.
    queue.StopProcessing();  // C102 still waits for a slot
    EXPECT_EQ(connection_.Sent().size(), 103u);
}

TEST_F(OperationQueueTest, DataElementsThenTheFinalOneInArrivalOrder) {
    OperationQueue queue(&connection_, log_.Handler());
    queue.Start();
    std::vector<std::string> events;  // dispatcher thread only, until done
    EventCounter done;
    auto operation = Command(
        "LISTDOMAINS",
        [&](Operation* finished) {
            events.push_back("complete " + std::to_string(finished->GetErrorCode()) + " " +
                             finished->GetErrorText());
            done.Add();
        },
        [&](Response* response) { events.push_back("data " + response->GetName()); });
    const std::string id = operation->GetID();
    queue.Enqueue(std::move(operation), false);
    ASSERT_TRUE(connection_.WaitForSent(1));  // a server answers what it was sent
    // Data elements of any kind go to the response handler in arrival order. The final element
    // completes the operation with code 513 and text "Busy", and the element after it matches
    // nothing, so it is logged at level 3 instead of being dispatched.
    queue.AddResponse(Receive("<cliResult id=\"" + id + "\">a</cliResult>"));
    queue.AddResponse(Receive("<mailbox id=\"" + id + "\" mailbox=\"INBOX\"/>"));
    queue.AddResponse(Final(id, " errorText=\"Busy\" errorNum=\"513\""));
    queue.AddResponse(Receive("<cliResult id=\"" + id + "\">late</cliResult>"));
    ASSERT_TRUE(done.WaitFor(1));
    ASSERT_TRUE(
        log_.WaitForLine(3, "[OperationQueue] Could not find active operation with ID " + id));
    queue.StopProcessing();
    const std::vector<std::string> expected = {"data cliResult", "data mailbox",
                                               "complete 513 Busy"};
    EXPECT_EQ(events, expected);
}

// What the dispatched elements were counted for is reported, all of it once the dispatcher
// has nothing left. The id of one that answers nothing is the server's text: its line quotes
// 4 KB of it at most, and past the connection's first 256 such lines the rest are counted.
TEST_F(OperationQueueTest, DispatchedElementsAreReportedAndUnmatchedIdsLoggedWithinBounds) {
    OperationQueue queue(&connection_, log_.Handler());
    // The handlers and ReceivedLines are attached before Start, so they see every element.
    ReceivedLines lines;
    EventCounter dispatchedBytes;  // one event a byte
    queue.SetDispatchedHandler([&](size_t bytes) {
        for (size_t i = 0; i < bytes; ++i) dispatchedBytes.Add();
    });
    queue.SetReceivedLines(&lines);
    queue.Start();
    const std::string longId(5000, '7');
    for (int i = 0; i < 300; ++i) {
        auto element = Receive("<cliResult id=\"" + (i == 0 ? longId : "x" + std::to_string(i)) +
                               "\">a</cliResult>");
        // 300 elements of 10 counted bytes each make the 3000 bytes awaited below.
        element->SetReceipt(0, 10);
        queue.AddResponse(std::move(element));
    }
    ASSERT_TRUE(dispatchedBytes.WaitFor(3000));
    queue.StopProcessing();
    EXPECT_EQ(dispatchedBytes.Count(), 3000u);
    const std::string prefix = "[OperationQueue] Could not find active operation with ID ";
    const std::vector<std::string> texts = log_.TextsOf(prefix);
    // Of the 300 unmatched ids, the first 256 are logged and the other 44 are withheld. The
    // 5000-byte id is cut to 4096 bytes, followed by its full length.
    ASSERT_EQ(texts.size(), 256u);
    EXPECT_EQ(texts[0], prefix + std::string(4096, '7') + " ... (5000 bytes)");
    EXPECT_EQ(texts[255], prefix + "x255");
    EXPECT_EQ(lines.Withheld(), 44u);
}

// Ids repeat after the counter wraps: every answer goes to the older operation.
TEST_F(OperationQueueTest, AnswersGoToTheOlderOfTwoOperationsWithOneID) {
    OperationQueue queue(&connection_, log_.Handler());
    queue.Start();
    std::vector<std::string> order;  // dispatcher thread only, until done
    EventCounter done;
    for (const char* name : {"older", "newer"}) {
        // Both requests carry the explicit id "77", standing in for two operations whose drawn ids
        // repeat.
        queue.Enqueue(std::make_unique<Operation>(std::make_unique<AuthReq>("x", "77"), nullptr,
                                                  [&order, &done, name](Operation*) {
                                                      order.push_back(name);
                                                      done.Add();
                                                  }),
                      false);
    }
    ASSERT_TRUE(connection_.WaitForSent(2));
    queue.AddResponse(Final("77"));
    // Each final "77" goes to the older operation still active, so "older" completes first and
    // then "newer".
    queue.AddResponse(Final("77"));
    ASSERT_TRUE(done.WaitFor(2));
    queue.StopProcessing();
    EXPECT_EQ(order, (std::vector<std::string>{"older", "newer"}));
}

TEST_F(OperationQueueTest, AbortAllEndsSentOperationsAndDropsWaitingOnes) {
    // With the queue not started, an immediate enqueue is still sent at once, while a normal one
    // only waits.
    OperationQueue queue(&connection_, log_.Handler());  // not started: nothing is sent later
    std::vector<std::string> outcomes;
    for (const char* name : {"sent1", "sent2", "waiting1", "waiting2"}) {
        // The two names starting with 's' are enqueued as immediate, so they are already sent and
        // active when AbortAll runs.
        const bool sent = name[0] == 's';
        queue.Enqueue(Command(name,
                              [&outcomes, name](Operation* operation) {
                                  outcomes.push_back(std::string(name) + " " +
                                                     std::to_string(operation->GetErrorCode()) +
                                                     " " + operation->GetErrorText());
                              }),
                      sent);
    }
    // AbortAll completes the sent operations with 404 "Operation aborted" before it returns, and
    // drops the waiting ones without calling their handlers.
    queue.AbortAll();
    const std::vector<std::string> expected = {"sent1 404 Operation aborted",
                                               "sent2 404 Operation aborted"};
    EXPECT_EQ(outcomes, expected);

    queue.Start();
    // "marker" is the third send, after sent1 and sent2, which proves the dropped operations never
    // went out.
    queue.Enqueue(Command("marker"), false);
    ASSERT_TRUE(connection_.WaitForSent(3));
    EXPECT_NE(connection_.Sent()[2].find(">marker<"), std::string::npos);
    queue.StopProcessing();
}

// Handlers may abort and enqueue: the aborts run on the dispatcher once the handler has
// returned, and an aborted operation's handler may send again.
TEST_F(OperationQueueTest, HandlersMayAbortAndEnqueueWithoutDeadlock) {
    OperationQueue queue(&connection_, log_.Handler());
    queue.Start();
    EventCounter resent;
    std::vector<std::string> outcomes;  // dispatcher thread only
    // This completion handler runs on the dispatcher and aborts everything from there, including
    // the still-active "second".
    auto first = Command("first", [&](Operation*) { queue.AbortAll(); });
    const std::string firstId = first->GetID();
    queue.Enqueue(std::move(first), false);
    queue.Enqueue(Command("second",
                          [&](Operation* operation) {
                              outcomes.push_back(operation->GetErrorText());
                              // The aborted operation's handler enqueues a new request, which must
                              // still be sent and answered; its id is read back from the wire
                              // text.
                              queue.Enqueue(Command("again", [&](Operation*) { resent.Add(); }),
                                            false);
                          }),
                  false);
    ASSERT_TRUE(connection_.WaitForSent(2));
    queue.AddResponse(Final(firstId));
    ASSERT_TRUE(connection_.WaitForSent(3));
    const std::string againId = XMLNode::ParseString(connection_.Sent()[2]).GetAttribute("id");
    queue.AddResponse(Final(againId));
    ASSERT_TRUE(resent.WaitFor(1));
    queue.StopProcessing();
    // Only "second" was aborted; "first" had already completed normally.
    EXPECT_EQ(outcomes, std::vector<std::string>{"Operation aborted"});
}

TEST_F(OperationQueueTest, UnansweredOperationTimesOutOnceOnTheDispatcher) {
    EventCounter timeouts;
    std::atomic<bool> onTestThread{true};
    const auto testThread = std::this_thread::get_id();
    // A 50 ms timeout together with a callback for each timeout.
    OperationQueue queue(&connection_, log_.Handler(), std::chrono::milliseconds(50), [&] {
        onTestThread = std::this_thread::get_id() == testThread;
        timeouts.Add();
    });
    queue.Start();
    auto operation = Command("slow");
    const std::string id = operation->GetID();
    queue.Enqueue(std::move(operation), false);
    // Two operations go unanswered, but only one timeout may fire and the callback must run away
    // from the test thread; the log names the first operation's id.
    queue.Enqueue(Command("slower"), false);
    ASSERT_TRUE(timeouts.WaitFor(1));
    ASSERT_TRUE(log_.WaitForLine(1, "[OperationQueue] Operation timed out with ID " + id));
    queue.StopProcessing();
    EXPECT_EQ(timeouts.Count(), 1u);
    EXPECT_FALSE(onTestThread);
}

// Shutdown returns at once, even while a handler runs; its last step runs after that
// handler, on the dispatcher, and nothing is dispatched afterwards.
TEST_F(OperationQueueTest, ShutdownWaitsForNothingAndEndsDispatching) {
    OperationQueue queue(&connection_, log_.Handler());
    queue.Start();
    EventCounter inHandler, shutdownReturned, last;
    std::atomic<bool> secondCompleted{false};
    std::atomic<bool> lastOnTestThread{true};
    // The first handler blocks until Shutdown has returned, so Shutdown is called while a handler
    // is running on the dispatcher.
    auto first = Command("first", [&](Operation*) {
        inHandler.Add();
        shutdownReturned.WaitFor(1);
    });
    auto second = Command("second", [&](Operation*) { secondCompleted = true; });
    const std::string firstId = first->GetID(), secondId = second->GetID();
    queue.Enqueue(std::move(first), false);
    queue.Enqueue(std::move(second), false);
    ASSERT_TRUE(connection_.WaitForSent(2));
    queue.AddResponse(Final(firstId));
    queue.AddResponse(Final(secondId));
    ASSERT_TRUE(inHandler.WaitFor(1));
    const auto testThread = std::this_thread::get_id();
    // Shutdown must return at once. Its callback runs on the dispatcher after the blocked handler
    // returns, and the final answer already queued for "second" is never dispatched.
    queue.Shutdown([&] {
        lastOnTestThread = std::this_thread::get_id() == testThread;
        last.Add();
    });
    shutdownReturned.Add();
    ASSERT_TRUE(last.WaitFor(1));
    EXPECT_FALSE(lastOnTestThread);
    EXPECT_FALSE(secondCompleted);
    queue.StopProcessing();
}

}  // namespace
}  // namespace XIMSS
}  // namespace Kestrel
