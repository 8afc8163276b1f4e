// The transport under a XIMSS session: one TCP connection, NUL-framed in both directions,
// with its own I/O thread. Owned by the session; Send may be called from any thread, every
// other operation from the owner's thread (see each one). Handlers run on the I/O thread.
#pragma once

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

// The largest message a connection takes: far above any real mail (a fetched message comes
// whole in one element), and a bound on what one hostile element can make us hold.
constexpr size_t kMaxMessageBytes = 64 * 1024 * 1024;

// Splits a byte stream into NUL-terminated messages. Empty messages are skipped; the bytes
// after the last NUL wait for the next Feed. Used by one thread at a time.
class MessageFramer {
public:
    // maxMessage is kMaxMessageBytes but in tests of the framer itself.
    explicit MessageFramer(size_t maxMessage = kMaxMessageBytes) : maxMessage_(maxMessage) {}

    // False, with nothing kept, once a message grows past maxMessage: the stream cannot be
    // framed any more, and the messages before it have been delivered.
    template <class Deliver>
    bool Feed(const char* bytes, size_t size, Deliver&& deliver) {
        const char* end = bytes + size;
        while (bytes < end) {
            const char* nul = static_cast<const char*>(memchr(bytes, '\0', end - bytes));
            const size_t length = static_cast<size_t>((nul ? nul : end) - bytes);
            if (length > maxMessage_ - carry_.size()) {
                std::string().swap(carry_);
                return false;
            }
            if (!nul) {
                carry_.append(bytes, end);
                return true;
            }
            if (carry_.empty()) {
                if (nul > bytes) deliver(std::string(bytes, nul));
            } else {
                carry_.append(bytes, nul);
                std::string message;
                message.swap(carry_);
                deliver(std::move(message));
            }
            bytes = nul + 1;
        }
        return true;
    }

    size_t CarriedBytes() const { return carry_.size(); }
    size_t MaxMessage() const { return maxMessage_; }

private:
    const size_t maxMessage_;
    std::string carry_;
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
