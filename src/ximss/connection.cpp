// TCPConnection: connect with a time-out over every resolved address, one writer on the I/O
// thread, NUL framing of the received stream.
#include "ximss/connection.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <utility>

#include "foundation/text.h"

namespace Kestrel {
namespace XIMSS {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr size_t kReadChunk = 64 * 1024;
const char* const kConnectError = "Socket connect error: ";
const char* const kLogPrefix = "[TCPConnection] ";
// How long Stop lets the queued messages (the bye) reach the socket.
constexpr auto kDrainGrace = std::chrono::seconds(1);
constexpr unsigned kTrafficLevel = 5;

// How a server ends a link: closed after its last answer, or reset, which a write into the
// closed link may meet as a broken pipe.
bool IsEndOfLink(const boost::system::error_code& error) {
    return error == asio::error::eof || error == asio::error::connection_reset ||
           error == asio::error::broken_pipe;
}

// Four dot-separated runs of digits, the whole text: such a host is parsed, never resolved.
bool IsDottedQuad(const std::string& host) {
    int groups = 0;
    size_t digits = 0;
    for (char c : host) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.' && digits > 0 && groups < 3) {
            ++groups;
            digits = 0;
        } else {
            return false;
        }
    }
    return groups == 3 && digits > 0;
}

// The secret of each element that carries one, found between two marks: the login's
// password and the CRAM-MD5 answer we send, the session id (urlID) the server sends back,
// and the web session id that osprey asks the server about, which is shown the way the
// other lines that name a web session show it.
struct Secret {
    const char* element;  // written `<name `
    const char* before;
    const char* after;
    bool showsStart;  // masked with MaskSessionId rather than replaced by stars
};
const Secret kSecrets[] = {
    {"<login ", " password=\"", "\"", false},
    {"<auth ", " value=\"", "\"", false},
    {"<session ", " urlID=\"", "\"", false},
    {"<cliExecute ", ">GETSESSION &quot;", "&quot;", true},
};

// Masks, in place, the secret of the message that starts at from in line, so that the
// traffic log never shows it.
void MaskSecrets(std::string& line, size_t from) {
    for (const Secret& secret : kSecrets) {
        if (line.compare(from, strlen(secret.element), secret.element) != 0) continue;
        const size_t at = line.find(secret.before, from);
        if (at == std::string::npos) return;
        const size_t begin = at + strlen(secret.before);
        const size_t end = line.find(secret.after, begin);
        if (end == std::string::npos) return;
        const std::string masked =
            secret.showsStart ? Utils::MaskSessionId(line.substr(begin, end - begin)) : "***";
        line.replace(begin, end - begin, masked);
        return;
    }
}

}  // namespace

TCPConnection::TCPConnection(LogHandler logHandler, std::chrono::milliseconds connectTimeout,
                             LogLevelSource logLevel, size_t maxMessage)
    : socket_(io_),
      readBuffer_(kReadChunk),
      framer_(maxMessage),
      drainTimer_(io_),
      logHandler_(std::move(logHandler)),
      connectTimeout_(connectTimeout),
      logLevel_(std::move(logLevel)),
      lastActivity_(std::time(nullptr)) {}

TCPConnection::~TCPConnection() { Stop(); }

bool TCPConnection::Connect(const std::string& host, int port) {
    if (port < 1 || port > 65535) {
        const auto error =
            boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
        Log(1, kConnectError + error.message());
        return true;
    }
    std::vector<tcp::endpoint> endpoints;
    const auto deadline = Clock::now() + connectTimeout_;
    asio::steady_timer timer(io_);
    bool timedOut = false;
    auto armTimer = [&](auto onExpiry) {
        timer.expires_at(deadline);
        timer.async_wait([&timedOut, onExpiry](const boost::system::error_code& error) {
            if (error) return;  // cancelled: the step ended in time
            timedOut = true;
            onExpiry();
        });
    };

    if (IsDottedQuad(host)) {
        boost::system::error_code error;
        const auto address = asio::ip::make_address_v4(host, error);
        if (error) {
            Log(1, "Could not parse server IP: " + error.message());
            return true;
        }
        endpoints.emplace_back(address, static_cast<unsigned short>(port));
    } else {
        tcp::resolver resolver(io_);
        boost::system::error_code error;
        armTimer([&resolver] { resolver.cancel(); });
        resolver.async_resolve(
            host, std::to_string(port), tcp::resolver::address_configured,
            [&](const boost::system::error_code& e, const tcp::resolver::results_type& results) {
                error = e;
                for (const auto& entry : results) endpoints.push_back(entry.endpoint());
                timer.cancel();
            });
        io_.run();
        io_.restart();
        if (error || timedOut || endpoints.empty()) {
            Log(1, "Could not resolve host name: " + host);
            return true;
        }
    }

    // Every address in turn: a name may resolve to IPv6 first while the server listens on
    // IPv4 only.
    boost::system::error_code error;
    armTimer([this] {
        boost::system::error_code ignored;
        socket_.close(ignored);
    });
    asio::async_connect(socket_, endpoints,
                        [&](const boost::system::error_code& e, const tcp::endpoint&) {
                            error = e;
                            timer.cancel();
                        });
    io_.run();
    io_.restart();
    if (timedOut) error = asio::error::timed_out;
    if (error) {
        boost::system::error_code ignored;
        socket_.close(ignored);
        Log(1, kConnectError + error.message());
        return true;
    }
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);  // requests are small and awaited
    Touch();
    return false;
}

void TCPConnection::Send(const std::string& text) {
    if (IsStopped()) return;
    LogTraffic("(out) ", text);
    std::string message;
    message.reserve(text.size() + 1);
    message.append(text).push_back('\0');
    asio::post(io_, [this, message = std::move(message)]() mutable {
        if (draining_) return;  // queued after Stop
        outbox_.push_back(std::move(message));
        if (writing_.empty()) StartWrite();
    });
}

void TCPConnection::SetReceiveHandler(ReceiveHandler handler) { onReceive_ = std::move(handler); }

void TCPConnection::SetDroppedHandler(DroppedHandler handler) { onDropped_ = std::move(handler); }

void TCPConnection::SetErrorHandler(ConnectionErrorHandler handler) {
    onError_ = std::move(handler);
}

void TCPConnection::SetLogger(LogHandler handler) {
    std::lock_guard<std::mutex> lock(logMutex_);
    logHandler_ = std::move(handler);
}

void TCPConnection::Start() {
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (ioThread_.joinable() || stopped_) return;
    ioThread_ = std::thread(&TCPConnection::Run, this);
}

void TCPConnection::Stop() {
    if (!stopped_.exchange(true)) {
        // Let what is queued (the bye above all) reach the socket, then end the loop there.
        asio::post(io_, [this] {
            draining_ = true;
            if (writing_.empty()) {
                Shutdown();
                return;
            }
            drainTimer_.expires_after(kDrainGrace);
            drainTimer_.async_wait([this](const boost::system::error_code& error) {
                if (!error) Shutdown();
            });
        });
    }
    if (std::this_thread::get_id() == ioThreadId_.load()) return;  // the destructor joins
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (ioThread_.joinable()) {
        ioThread_.join();
    } else {
        io_.stop();
    }
    boost::system::error_code ignored;
    socket_.close(ignored);
}

bool TCPConnection::IsStopped() const { return stopped_ || io_.stopped(); }

long TCPConnection::GetIdleSeconds() const {
    return static_cast<long>(std::time(nullptr) - lastActivity_.load());
}

void TCPConnection::ExpectEnd() { expectEnd_ = true; }

void TCPConnection::PauseReading() { ++readPauses_; }

void TCPConnection::ResumeReading() {
    asio::post(io_, [this] {
        if (readPauses_ == 0 || --readPauses_ > 0) return;
        if (!draining_) StartRead();
    });
}

void TCPConnection::Run() {
    ioThreadId_ = std::this_thread::get_id();
    // With reading paused and nothing to write the loop has no work, yet must wait for the
    // resume: it ends only when stopped.
    const auto work = asio::make_work_guard(io_);
    StartRead();
    io_.run();
}

void TCPConnection::StartRead() {
    socket_.async_read_some(
        asio::buffer(readBuffer_),
        [this](const boost::system::error_code& error, size_t bytes) { HandleRead(error, bytes); });
}

void TCPConnection::HandleRead(const boost::system::error_code& error, size_t bytes) {
    if (draining_) return;  // stopping: nothing more is delivered or reported
    if (error) {
        Fail(error, "Socket read error: " + error.message());
        return;
    }
    framer_.Feed(
        readBuffer_.data(), bytes,
        [this](std::string message) {
            LogTraffic("(in) ", message);
            if (onReceive_) onReceive_(std::move(message));
        },
        [this](std::string head, size_t size) {
            LogTraffic("(in) ", head + " ... (" + std::to_string(size) + " bytes)");
            if (onDropped_) onDropped_(std::move(head), size);
        });
    // Paused by the receive handler: the bytes wait in the socket until the owner catches up.
    if (readPauses_ == 0) StartRead();
}

void TCPConnection::StartWrite() {
    // Everything queued goes out in one gather write; async_write continues a short write
    // until every byte is on the socket, so messages never interleave or break.
    writing_.clear();
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(outbox_.size());
    while (!outbox_.empty()) {
        writing_.push_back(std::move(outbox_.front()));
        outbox_.pop_front();
    }
    for (const std::string& message : writing_) buffers.push_back(asio::buffer(message));
    asio::async_write(socket_, buffers,
                      [this](const boost::system::error_code& error, size_t bytes) {
                          HandleWrite(error, bytes);
                      });
}

void TCPConnection::HandleWrite(const boost::system::error_code& error, size_t bytes) {
    writing_.clear();
    if (error) {
        if (draining_) {
            Shutdown();
        } else {
            Fail(error, "Socket write error: " + error.message());
        }
        return;
    }
    if (bytes != 0) Touch();
    if (!outbox_.empty()) {
        StartWrite();
    } else if (draining_) {
        Shutdown();
    }
}

void TCPConnection::Fail(const boost::system::error_code& error, const std::string& line) {
    stopped_ = true;  // before the handler runs: sends from now on are dropped
    // The bye may reach the server, and its answer and the end of the link come back, before
    // the owner's Stop has reached this thread.
    if (expectEnd_ && IsEndOfLink(error)) {
        Shutdown();
        return;
    }
    Log(1, line);
    if (onError_) onError_();
    io_.stop();
}

void TCPConnection::Shutdown() {
    boost::system::error_code ignored;
    drainTimer_.cancel();
    socket_.close(ignored);
    io_.stop();
}

LogHandler TCPConnection::CurrentLogHandler() const {
    std::lock_guard<std::mutex> lock(logMutex_);
    return logHandler_;
}

void TCPConnection::Log(unsigned int level, const std::string& text) const {
    const LogHandler handler = CurrentLogHandler();
    if (handler) handler(level, kLogPrefix + text);
}

void TCPConnection::LogTraffic(const char* direction, const std::string& message) const {
    // Every message passes here: the line is one copy of it, and none without a listener.
    if (logLevel_ && logLevel_() < kTrafficLevel) return;
    const LogHandler handler = CurrentLogHandler();
    if (!handler) return;
    std::string line;
    line.reserve(strlen(kLogPrefix) + strlen(direction) + message.size());
    line.append(kLogPrefix).append(direction);
    const size_t start = line.size();
    line.append(message);
    MaskSecrets(line, start);
    handler(5, line);
}

}  // namespace XIMSS
}  // namespace Kestrel
