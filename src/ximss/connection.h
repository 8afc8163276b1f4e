// The transport under a XIMSS session: one TCP connection, NUL-framed in both directions,
// with its own I/O thread. Owned by the session; Send may be called from any thread, every
// other operation from the owner's thread (see each one). Handlers run on the I/O thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Kestrel {
namespace XIMSS {

// Called with each complete incoming message, without its NUL byte; the handler may keep it.
using ReceiveHandler = std::function<void(std::string message)>;
// Called in place of the receive handler for a message longer than the connection keeps:
// its first bytes (at most kDroppedHeadBytes) and its size. Its other bytes were not kept.
using DroppedHandler = std::function<void(std::string head, size_t size)>;
// Called once after a failed read or write (the server closing the link included).
using ConnectionErrorHandler = std::function<void()>;
// The sink of every log line of the XIMSS classes.
using LogHandler = std::function<void(unsigned int level, const std::string& text)>;
// The highest level the owner's log writes at this moment; asked once per message, so that a
// level changed while a session runs holds from the next message on. Any thread.
using LogLevelSource = std::function<unsigned int()>;

class IConnection {
public:
    virtual ~IConnection() {}
    // Blocking; true on failure, the cause already logged.
    virtual bool Connect(const std::string& host, int port) = 0;
    virtual void Send(const std::string& text) = 0;
    virtual void SetReceiveHandler(ReceiveHandler handler) = 0;
    virtual void SetErrorHandler(ConnectionErrorHandler handler) = 0;
    virtual void SetLogger(LogHandler handler) = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual bool IsStopped() const = 0;
    // Seconds since the connect or the last send that completed.
    virtual long GetIdleSeconds() const = 0;
};

// The largest message a connection keeps: far above any real mail (a fetched message comes
// whole in one element), and a bound on what one hostile element can make us hold. A longer
// one is read to its end all the same, so that the link goes on with the next message.
constexpr size_t kMaxMessageBytes = 64 * 1024 * 1024;
// What is kept of a longer message: enough for its start tag (name and id) in any real one.
constexpr size_t kDroppedHeadBytes = 4096;

// Splits a byte stream into NUL-terminated messages. Empty messages are skipped; the bytes
// after the last NUL wait for the next Feed. A message longer than maxMessage is not kept:
// only its first kDroppedHeadBytes are, until its end. Used by one thread at a time.
class MessageFramer {
public:
    // maxMessage is kMaxMessageBytes but in tests of the framer itself.
    explicit MessageFramer(size_t maxMessage = kMaxMessageBytes) : maxMessage_(maxMessage) {}

    // Hands each message that ends in bytes to deliver (std::string), in order; one longer
    // than maxMessage goes to dropped (std::string head, size_t size) instead, once its end has
    // arrived.
    template <class Deliver, class Dropped>
    void Feed(const char* bytes, size_t size, Deliver&& deliver, Dropped&& dropped) {
        const char* end = bytes + size;
        while (bytes < end) {
            const char* nul = static_cast<const char*>(memchr(bytes, '\0', end - bytes));
            const size_t length = static_cast<size_t>((nul ? nul : end) - bytes);
            if (!dropping_ && length > maxMessage_ - carry_.size()) {
                // Past the bound: from here on only its head is kept. A new string, so that
                // the one that held up to maxMessage is freed.
                dropping_ = true;
                droppedBytes_ = carry_.size();
                carry_ = std::string(carry_, 0, std::min(carry_.size(), kDroppedHeadBytes));
            }
            if (dropping_) {
                droppedBytes_ += length;
                if (carry_.size() < kDroppedHeadBytes) {
                    carry_.append(bytes, std::min(length, kDroppedHeadBytes - carry_.size()));
                }
            } else if (!nul) {
                carry_.append(bytes, end);
                return;
            } else if (carry_.empty()) {
                if (nul > bytes) deliver(std::string(bytes, nul));
            } else {
                carry_.append(bytes, nul);
                std::string message;
                message.swap(carry_);
                deliver(std::move(message));
            }
            if (!nul) return;
            if (dropping_) {
                std::string head;
                head.swap(carry_);
                dropping_ = false;
                dropped(std::move(head), droppedBytes_);
            }
            bytes = nul + 1;
        }
    }

    // The bytes kept of a message not yet ended.
    size_t CarriedBytes() const { return carry_.size(); }

private:
    const size_t maxMessage_;
    std::string carry_;
    bool dropping_ = false;    // the message being read is past the bound
    size_t droppedBytes_ = 0;  // its size so far, when it is
};

class TCPConnection : public IConnection {
public:
    // logLevel: no "(in) "/"(out) " line is built while it gives less than the traffic's
    // level; empty, every line is. maxMessage is kMaxMessageBytes but in tests.
    explicit TCPConnection(LogHandler logHandler,
                           std::chrono::milliseconds connectTimeout = std::chrono::seconds(30),
                           LogLevelSource logLevel = LogLevelSource(),
                           size_t maxMessage = kMaxMessageBytes);
    // As Stop, and then waits for the I/O thread, which must not be the calling thread.
    ~TCPConnection() override;

    TCPConnection(const TCPConnection&) = delete;
    TCPConnection& operator=(const TCPConnection&) = delete;

    // Tries every address of the host in turn within the connect time-out. Called once,
    // before Start, on the owner's thread.
    bool Connect(const std::string& host, int port) override;
    // Any thread. Queues text and a NUL behind the messages queued before it; the I/O thread
    // writes them one at a time, each whole. Dropped once the connection has stopped.
    void Send(const std::string& text) override;
    // The setters are called before Start.
    void SetReceiveHandler(ReceiveHandler handler) override;
    // Before Start; without one, a message too long to keep is skipped unseen.
    void SetDroppedHandler(DroppedHandler handler);
    void SetErrorHandler(ConnectionErrorHandler handler) override;
    void SetLogger(LogHandler handler) override;
    void Start() override;
    // Any thread, any number of times. Writes what is queued (for at most a short grace
    // period), stops the I/O thread and closes the socket; waits for the I/O thread to end
    // unless called on it. The error handler is not called.
    void Stop() override;
    bool IsStopped() const override;
    long GetIdleSeconds() const override;

    // Any thread, before the owner says goodbye: from now on the server ending the link (end
    // of file, reset, broken pipe) is the end the owner expects, and is neither logged nor
    // reported. Other failures still are.
    void ExpectEnd();
    // From the receive handler only: no more bytes are read from the socket once the current
    // read has been delivered. The link stays up; writes go on.
    void PauseReading();
    // Any thread: undoes one PauseReading. Reading goes on, on the I/O thread, once every
    // pause has been undone, so a resume that reaches it after a later pause changes nothing.
    void ResumeReading();

private:
    using Clock = std::chrono::steady_clock;

    void Run();
    void StartRead();
    void HandleRead(const boost::system::error_code& error, size_t bytes);
    void StartWrite();
    void HandleWrite(const boost::system::error_code& error, size_t bytes);
    // Logs line at level 1, reports the loss and stops; quietly stops instead when the owner
    // expects the server to end the link and error is such an end.
    void Fail(const boost::system::error_code& error, const std::string& line);
    void Shutdown();
    LogHandler CurrentLogHandler() const;
    void Log(unsigned int level, const std::string& text) const;
    // The level-5 "(in) "/"(out) " line of a message, its secret masked.
    void LogTraffic(const char* direction, const std::string& message) const;
    void Touch() { lastActivity_.store(std::time(nullptr)); }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    std::vector<char> readBuffer_;
    MessageFramer framer_;                  // I/O thread only
    std::deque<std::string> outbox_;        // I/O thread only: messages not yet written
    std::vector<std::string> writing_;      // I/O thread only: the write in flight
    bool draining_ = false;                 // I/O thread only: Stop waits for the outbox
    unsigned readPauses_ = 0;               // I/O thread only: not undone; no read meanwhile
    boost::asio::steady_timer drainTimer_;  // I/O thread only (Connect: its time-out)
    ReceiveHandler onReceive_;
    DroppedHandler onDropped_;
    ConnectionErrorHandler onError_;
    // Guards logHandler_, which SetLogger may replace while other threads log.
    mutable std::mutex logMutex_;
    LogHandler logHandler_;
    const std::chrono::milliseconds connectTimeout_;
    const LogLevelSource logLevel_;
    std::atomic<std::time_t> lastActivity_;
    std::atomic<bool> stopped_{false};    // Stop was called, or a read or write failed
    std::atomic<bool> expectEnd_{false};  // the owner is saying goodbye
    // Guards ioThread_: Stop may be called from several threads.
    std::mutex threadMutex_;
    std::thread ioThread_;
    std::atomic<std::thread::id> ioThreadId_{};
};

}  // namespace XIMSS
}  // namespace Kestrel
