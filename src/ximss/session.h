// One logged-in XIMSS session to the mail server: connect, login (plain or CRAM-MD5),
// requests with their handlers, keep-alive, asynchronous messages and close.
// Owned by its creator through ISession. SendRequest and Close may be called from any thread,
// handlers included; the destructor runs on the owner's thread, never inside a handler.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "ximss/connection.h"
#include "ximss/message.h"
#include "ximss/operation.h"
#include "ximss/operation_queue.h"
#include "ximss/received_lines.h"

namespace Kestrel {
namespace XIMSS {

class ISession;
class ChallengeResp;

struct SessionConfig {
    std::string server;  // host, or host ":" port; port 11024 when none is given
    std::string user;
    std::string password;
    int authMethod = 0;             // 1: CRAM-MD5; anything else: plain password
    unsigned keepAliveSeconds = 0;  // 0 stands for 60
    // Resolving and connecting give up after this long.
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
    // A request without its final answer after this long counts as a lost connection.
    std::chrono::milliseconds requestTimeout = OperationQueue::kDefaultRequestTimeout;
    // The highest level that the owner's log handler writes, asked for each message; empty,
    // every level. Texts made only for lines above it are not made at all: the level-5
    // traffic lines, and below level 4 (at which owners log asynchronous messages) the
    // indented text of received elements (Response::ToXML gives "").
    LogLevelSource currentLogLevel;
};

// Called once: (session, "") after the login; (null, error text) when the connection or the
// login failed.
using SessionCreatedHandler = std::function<void(ISession* session, const std::string& error)>;
// (true, idle seconds) once when the connection is lost or a request times out; (false, idle
// seconds) when a keep-alive noop fails.
using NetworkErrorHandler = std::function<void(bool connectionLost, unsigned int idleSeconds)>;
// Called with each received element that carries no id (other than the login challenge); the
// element is borrowed for the call and the result is ignored.
using AsyncMessageHandler = std::function<Message*(Message* message)>;
using ClosedHandler = std::function<void()>;

class ISession {
public:
    virtual ~ISession() {}
    virtual void StartKeepAlive() = 0;
    virtual void SendRequest(std::unique_ptr<Request> request, ResponseHandler onResponse,
                             CompletionHandler onComplete) = 0;
    virtual void Close(ClosedHandler onClosed) = 0;
    virtual void SetAsyncMessageHandler(AsyncMessageHandler handler) = 0;
    virtual void SetNetworkErrorHandler(NetworkErrorHandler handler) = 0;
    virtual void SetLogger(LogHandler handler) = 0;
    virtual std::string GetSessionID() const = 0;
    virtual std::string GetRealName() const = 0;
    virtual std::string GetServerVersion() const = 0;
    // The budget of lines about what the connection received, which the owner's handlers
    // share for their own such lines; null for a session without one. Any thread.
    virtual ReceivedLines* GetReceivedLines() = 0;
};

// Whether line, at level, about something session received (an element a handler cannot
// read, a request the server failed, an asynchronous message) is to be written now: past its
// connection's first few hundred such lines or half a megabyte of them, the rest are only
// counted and reported once when the session ends.
// Without a session or a budget every line is.
bool AdmitReceivedLine(ISession* session, unsigned level, const std::string& line);

// Registers the response classes of every element a session reads; the constructor calls
// it, and calling it again changes nothing.
void RegisterSessionResponses();

// The host and port of a "server" setting: the text before the first colon and the number
// after it (11024 without one). Empty when the port cannot be read or is no TCP port.
struct ServerAddress {
    std::string host;
    int port = 0;
};
std::optional<ServerAddress> ParseServerAddress(const std::string& server);

class Session : public ISession {
public:
    // Connects and sends the login. A failed connect calls onCreated(null, "Could not create
    // connection") before the constructor returns; the login's outcome arrives later, on the
    // dispatcher thread.
    Session(const SessionConfig& config, SessionCreatedHandler onCreated, LogHandler logHandler);
    // Waits for Close calls still running on other threads, then stops and joins every
    // thread of the session. No handler runs after it has returned.
    ~Session() override;

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void StartKeepAlive() override;
    // Queues the request; the sender thread sends it. Never calls a handler itself.
    void SendRequest(std::unique_ptr<Request> request, ResponseHandler onResponse,
                     CompletionHandler onComplete) override;
    // Sends "bye", stops the connection (no handler of it runs afterwards) and calls onClosed
    // on the calling thread before returning. Elements received and not yet handled are
    // dropped: a handler that is running finishes, and no other request handler runs.
    void Close(ClosedHandler onClosed) override;
    void SetAsyncMessageHandler(AsyncMessageHandler handler) override;
    void SetNetworkErrorHandler(NetworkErrorHandler handler) override;
    void SetLogger(LogHandler handler) override;
    // Set on the dispatcher thread before onCreated reports the login.
    std::string GetSessionID() const override;
    std::string GetRealName() const override;
    std::string GetServerVersion() const override;
    ReceivedLines* GetReceivedLines() override;

private:
    // A text from the connection: an element, or the first bytes of one too long to keep.
    struct ReceivedText {
        std::string text;
        size_t droppedBytes = 0;  // the size of the element that text begins, when dropped
    };

    void Log(unsigned int level, const std::string& text) const;
    // Log of a line about what the connection received: it shares receivedLines_.
    void LogReceived(unsigned int level, const std::string& text);
    void OnData(std::string text);
    void OnDropped(std::string head, size_t size);
    // I/O thread: hands received to the parser, and pauses reading past the ceiling.
    void Receive(ReceivedText received);
    void OnConnectionClosed();
    void OnRequestTimeout();
    void OnSession(SessionResp* response);
    void OnLoginComplete(Operation* operation);
    void OnNoopComplete(Operation* operation) const;
    void OnChallenge(ChallengeResp* challenge);
    void ReportLostConnection();
    void ProcessIncoming();
    void ProcessText(const ReceivedText& received);
    // One top-level element of a received text, of at most nodes nodes: to the queue, to the
    // challenge's answer or to the asynchronous-message handler, or dropped with one line.
    void ProcessElement(std::string_view text, size_t nodes);
    // For an element that was not kept (size bytes, text its start): line says so, unless the
    // owner of the request it answers tells of it (see AnswerLimit), and that request, named
    // by the id in its start tag, fails.
    // bound: which of ours text passed, and by how much, for the request's owner.
    void FailAnswer(std::string_view text, size_t size, const std::string& line,
                    const std::string& bound);
    // A text counted with textCost has been parsed.
    void Parsed(size_t textCost);
    // An element counted with heldBytes is about to wait in the queue for dispatch.
    void Queued(size_t heldBytes);
    void WaitForHandlers();
    // Under inboundMutex_: ends a pause of reading once what is held is within the ceiling,
    // and says whether the connection is to be told.
    bool EndPauseLocked();
    // The dispatcher is done with elements that were counted with heldBytes.
    void Release(size_t heldBytes);
    unsigned LogLevel() const;
    void KeepAliveLoop();
    void WakeThreads();

    const SessionConfig config_;
    const SessionCreatedHandler onCreated_;
    std::atomic<bool> createdReported_{false};  // onCreated has been called

    // Guards the three handlers and logHandler_, which setters may replace while the
    // session's threads call them; a handler is copied out and called without the lock.
    mutable std::mutex handlersMutex_;
    NetworkErrorHandler onNetworkError_;
    AsyncMessageHandler onAsyncMessage_;
    std::shared_ptr<const LogHandler> logHandler_;

    // Written once on the dispatcher thread before onCreated; read by the owner afterwards.
    mutable std::mutex sessionInfoMutex_;  // guards the three texts below
    std::string sessionId_;
    std::string realName_;
    std::string serverVersion_;

    // The connection's budget of lines about elements it could not use; the queue's too.
    ReceivedLines receivedLines_;

    std::atomic<bool> running_{false};  // parser and keep-alive go on; loss is reported
    std::atomic<bool> closed_{false};   // Close has sent its bye
    std::atomic<bool> destroying_{false};
    std::string loginId_;  // id of the CRAM-MD5 login; set before any thread

    // Guards closeCalls_: Close calls in progress, which the destructor waits for.
    std::mutex closeMutex_;
    std::condition_variable closeDone_;
    int closeCalls_ = 0;

    // Guards inbound_, the two counts and the two flags below: texts received on the I/O
    // thread and not yet parsed; what those and the parser's batch cost, and what the
    // elements waiting in the queue for dispatch cost; whether the connection has been told to
    // stop reading until the parser and the handlers have caught up, and whether the parser
    // waits for the handlers.
    std::mutex inboundMutex_;
    std::condition_variable inboundWake_;
    std::deque<ReceivedText> inbound_;
    size_t unparsedBytes_ = 0;
    // Written under the lock; the parser reads it without, to see at no cost that it need
    // not wait (only it adds to it).
    std::atomic<size_t> queuedBytes_{0};
    bool readingPaused_ = false;
    bool parserWaits_ = false;
    std::thread parserThread_;

    // Guards keepAliveThread_, which a handler may start while the owner destroys the
    // session, and the keep-alive thread's wait, so that a stop wakes it at once.
    std::mutex keepAliveMutex_;
    std::condition_variable keepAliveWake_;
    std::atomic<bool> keepAliveStarted_{false};
    std::thread keepAliveThread_;

    std::unique_ptr<TCPConnection> connection_;
    std::unique_ptr<OperationQueue> queue_;  // absent when the connection failed
};

}  // namespace XIMSS
}  // namespace Kestrel
