// Session: construction order, login, the parser and keep-alive threads, close and teardown.
//
// Threads: the I/O thread (OnData, OnConnectionClosed), the parser (ProcessIncoming, the
// CRAM-MD5 answer, asynchronous messages), keep-alive, and the queue's sender and dispatcher
// (every request handler, the login outcome, a lost connection). Close and the loss of the
// link only set flags, queue work and notify; threads are joined in the destructor alone,
// apart from Close stopping the connection, whose I/O thread never waits for a handler.
#include "ximss/session.h"

#include <strings.h>

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "foundation/crypto.h"
#include "foundation/text.h"
#include "foundation/xml_node.h"
#include "ximss/requests.h"
#include "ximss/responses.h"

namespace Kestrel {
namespace XIMSS {

namespace {

constexpr int kDefaultPort = 11024;
constexpr unsigned kDefaultKeepAliveSeconds = 60;
constexpr auto kKeepAliveCheck = std::chrono::seconds(1);
// Also reported when the link is lost before the login has been answered: the owner has no
// other handler installed by then.
const char* const kCouldNotCreate = "Could not create connection";
// The level of the owners' line of an asynchronous message, which shows the element.
constexpr unsigned kAsyncMessageLevel = 4;
// What received elements may hold, from the I/O thread until their handlers have returned,
// before the connection stops reading: as much as one element may hold, so that the largest
// one is let in whole. A text is counted by its bytes while it waits for the parser; an
// element with an id then by its text, its response object, its parsed tree (which the one
// that keeps part of it, a fetched message, holds) and its indented text when kept, while
// it waits in the queue.
constexpr size_t kMaxHeldBytes = kMaxMessageBytes;
// Parsing makes an element larger than its text: the parser waits while the elements in the
// queue hold more than this, so that texts it has let in cannot take the whole much past the
// ceiling (half as much again at most) while the handlers are busy.
constexpr size_t kMaxQueuedBytes = kMaxHeldBytes / 2;
// What a waiting text costs besides its bytes (its place in the queue, its allocation), so
// that a flood of tiny elements is held to the bound as well.
constexpr size_t kTextOverhead = sizeof(std::string) + 16;
// A response object with its texts' blocks and its place in the queue.
constexpr size_t kResponseOverhead = 256;
// A node of a parsed tree: the node, its shared count, its place among its parent's.
constexpr size_t kNodeBytes = 192;
// An attribute of a parsed tree: its two texts' blocks and its place among its element's
// (110-185 bytes measured beside its bytes, which are counted with the text they came from).
constexpr size_t kAttributeBytes = 160;

// The element name at the start of a text that does not parse, for the log line that
// stands for it: mail text must not reach the log at the usual levels. Empty when the text
// does not start with one.
std::string ElementName(std::string_view text) {
    constexpr size_t kMaxName = 64;
    auto isNameByte = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.' || c == ':';
    };
    if (text.empty() || text[0] != '<') return std::string();
    size_t end = 1;
    while (end < text.size() && isNameByte(text[end])) {
        if (++end > kMaxName + 1) return std::string();
    }
    return std::string(text.substr(1, end - 1));
}

// "<name>, <size> bytes", or "<size> bytes" without a name: what a line shows of a received
// text it does not quote.
std::string NameAndSize(std::string_view text, size_t size) {
    const std::string name = ElementName(text);
    return (name.empty() ? std::string() : name + ", ") + std::to_string(size) + " bytes";
}

// Which of our bounds a received text passed, and by how much: "<name> of <value> <unit>, past
// the bound of <bound> by <excess>".
std::string PastBound(std::string_view text, size_t value, const char* unit, size_t bound) {
    const std::string name = ElementName(text);
    return (name.empty() ? std::string("element") : name) + " of " + std::to_string(value) + " " +
           unit + ", past the bound of " + std::to_string(bound) + " by " +
           std::to_string(value > bound ? value - bound : 0);
}

bool IsXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value of the first attribute named id, in any letter case as a parsed element reads
// it, in the start tag that text begins with; "" when the tag has none, or ends, or stops
// being a tag, before one. Read as written: the ids we send are digits. A declaration or an
// instruction is no start tag: what it holds names no request.
std::string StartTagId(std::string_view text) {
    const size_t size = text.size();
    if (size < 2 || text[0] != '<' || text[1] == '!' || text[1] == '?') return std::string();
    auto skipSpace = [&](size_t at) {
        while (at < size && IsXMLSpace(text[at])) ++at;
        return at;
    };
    auto nameEnd = [&](size_t at) {
        while (at < size && !IsXMLSpace(text[at]) && text[at] != '=' && text[at] != '>' &&
               text[at] != '/') {
            ++at;
        }
        return at;
    };
    size_t at = nameEnd(1);
    for (;;) {
        const size_t name = skipSpace(at);
        const size_t afterName = nameEnd(name);
        if (afterName == name) return std::string();
        at = skipSpace(afterName);
        if (at == size || text[at] != '=') return std::string();
        at = skipSpace(at + 1);
        if (at == size || (text[at] != '"' && text[at] != '\'')) return std::string();
        const size_t close = text.find(text[at], at + 1);
        if (close == std::string::npos) return std::string();
        if (afterName - name == 2 && strncasecmp(text.data() + name, "id", 2) == 0) {
            return std::string(text.substr(at + 1, close - at - 1));
        }
        at = close + 1;
    }
}

SessionConfig Normalized(SessionConfig config) {
    if (config.keepAliveSeconds == 0) config.keepAliveSeconds = kDefaultKeepAliveSeconds;
    return config;
}

}  // namespace

void RegisterSessionResponses() {
    RegisterResponseCreator<ErrorResp>("error");
    RegisterResponseCreator<ChallengeResp>("challenge");
    RegisterResponseCreator<ResponseResp>("response");
    RegisterResponseCreator<SessionResp>("session");
    RegisterResponseCreator<CliResultResp>("cliResult");
    RegisterResponseCreator<MailboxResp>("mailbox");
    RegisterResponseCreator<FolderReportResp>("folderReport");
    RegisterResponseCreator<FolderMessageResp>("folderMessage");
    // The server's own goodbye reaches the owner's asynchronous-message handler as such,
    // not as an unreadable element.
    RegisterResponseCreator<ByeResp>("bye");
}

std::optional<ServerAddress> ParseServerAddress(const std::string& server) {
    ServerAddress address{server, kDefaultPort};
    const size_t colon = server.find(':');
    if (colon == std::string::npos) return address;
    address.host = server.substr(0, colon);
    const std::string portText = server.substr(colon + 1);
    if (portText.empty()) return address;
    // Blanks and a sign before the digits are allowed, anything after them is ignored.
    int32_t port = 0;
    if (!Utils::ParseInt32(portText, &port) || port < 1 || port > 65535) return std::nullopt;
    address.port = port;
    return address;
}

Session::Session(const SessionConfig& config, SessionCreatedHandler onCreated,
                 LogHandler logHandler)
    : config_(Normalized(config)),
      onCreated_(std::move(onCreated)),
      logHandler_(std::make_shared<const LogHandler>(std::move(logHandler))),
      receivedLines_(config_.currentLogLevel) {
    RegisterSessionResponses();
    auto forwardLog = [this](unsigned int level, const std::string& text) { Log(level, text); };
    connection_ = std::make_unique<TCPConnection>(forwardLog, config_.connectTimeout,
                                                  config_.currentLogLevel);

    const std::optional<ServerAddress> address = ParseServerAddress(config_.server);
    if (!address) {
        Log(1, " Invalid server port: " + config_.server.substr(config_.server.find(':') + 1));
    }
    if (!address || connection_->Connect(address->host, address->port)) {
        createdReported_ = true;
        if (onCreated_) onCreated_(nullptr, kCouldNotCreate);
        return;
    }

    std::unique_ptr<LoginOp> login;
    auto onSession = [this](SessionResp* response) { OnSession(response); };
    auto onLogin = [this](Operation* operation) { OnLoginComplete(operation); };
    if (config_.authMethod == 1) {
        login = std::make_unique<LoginOp>("CRAM-MD5", onSession, onLogin);
        loginId_ = login->GetID();
    } else {
        login = std::make_unique<LoginOp>(config_.user, config_.password, onSession, onLogin);
    }

    // Every thread exists before the first byte can arrive, so that a link lost at once is
    // still reported.
    queue_ = std::make_unique<OperationQueue>(connection_.get(), forwardLog, config_.requestTimeout,
                                              [this] { OnRequestTimeout(); });
    queue_->SetDispatchedHandler([this](size_t heldBytes) { Release(heldBytes); });
    queue_->SetReceivedLines(&receivedLines_);
    running_ = true;
    parserThread_ = std::thread(&Session::ProcessIncoming, this);
    queue_->Start();
    connection_->SetReceiveHandler([this](std::string text) { OnData(std::move(text)); });
    connection_->SetDroppedHandler(
        [this](std::string head, size_t size) { OnDropped(std::move(head), size); });
    connection_->SetErrorHandler([this] { OnConnectionClosed(); });
    connection_->Start();
    queue_->Enqueue(std::move(login), true);
}

Session::~Session() {
    destroying_ = true;
    running_ = false;
    WakeThreads();
    {
        // Close may still be running on another thread after its onClosed woke the owner.
        std::unique_lock<std::mutex> lock(closeMutex_);
        closeDone_.wait(lock, [this] { return closeCalls_ == 0; });
    }
    if (parserThread_.joinable()) parserThread_.join();
    if (queue_) queue_->StopProcessing();  // no handler runs from here on
    std::thread keepAlive;
    {
        std::lock_guard<std::mutex> lock(keepAliveMutex_);
        keepAlive.swap(keepAliveThread_);
    }
    if (keepAlive.joinable()) keepAlive.join();
    if (connection_) connection_->Stop();
    queue_.reset();
    connection_.reset();
    // Every thread has ended: no line about a received element can follow this one.
    if (const uint64_t withheld = receivedLines_.Withheld()) {
        Log(1, " Lines about received elements not logged: " + std::to_string(withheld));
    }
}

void Session::StartKeepAlive() {
    if (!queue_ || keepAliveStarted_.exchange(true)) return;
    std::lock_guard<std::mutex> lock(keepAliveMutex_);
    if (destroying_) return;
    keepAliveThread_ = std::thread(&Session::KeepAliveLoop, this);
}

void Session::SendRequest(std::unique_ptr<Request> request, ResponseHandler onResponse,
                          CompletionHandler onComplete) {
    if (!queue_ || !request) return;
    queue_->Enqueue(std::make_unique<Operation>(std::move(request), std::move(onResponse),
                                                std::move(onComplete)),
                    false);
}

void Session::Close(ClosedHandler onClosed) {
    {
        std::lock_guard<std::mutex> lock(closeMutex_);
        ++closeCalls_;
    }
    running_ = false;
    WakeThreads();
    // Whatever is still queued, however much, answers a session that is ending. Shut down
    // before the bye leaves, so that no answer, the bye's included, is dispatched from here on.
    if (queue_) queue_->Shutdown(nullptr);
    if (queue_ && !closed_.exchange(true)) {
        // Set before the bye can leave: the server may answer it and end the link before
        // Stop below reaches the I/O thread.
        connection_->ExpectEnd();
        queue_->Enqueue(std::make_unique<ByeOp>(CompletionHandler()), true);
        connection_->Stop();
    }
    if (onClosed) onClosed();
    // The owner may destroy the session as soon as this lock is released.
    std::lock_guard<std::mutex> lock(closeMutex_);
    --closeCalls_;
    closeDone_.notify_all();
}

void Session::SetAsyncMessageHandler(AsyncMessageHandler handler) {
    std::lock_guard<std::mutex> lock(handlersMutex_);
    onAsyncMessage_ = std::move(handler);
}

void Session::SetNetworkErrorHandler(NetworkErrorHandler handler) {
    std::lock_guard<std::mutex> lock(handlersMutex_);
    onNetworkError_ = std::move(handler);
}

void Session::SetLogger(LogHandler handler) {
    auto shared = std::make_shared<const LogHandler>(std::move(handler));
    std::lock_guard<std::mutex> lock(handlersMutex_);
    logHandler_ = std::move(shared);
}

std::string Session::GetSessionID() const {
    std::lock_guard<std::mutex> lock(sessionInfoMutex_);
    return sessionId_;
}

std::string Session::GetRealName() const {
    std::lock_guard<std::mutex> lock(sessionInfoMutex_);
    return realName_;
}

std::string Session::GetServerVersion() const {
    std::lock_guard<std::mutex> lock(sessionInfoMutex_);
    return serverVersion_;
}

ReceivedLines* Session::GetReceivedLines() { return &receivedLines_; }

bool AdmitReceivedLine(ISession* session, unsigned level, const std::string& line) {
    ReceivedLines* lines = session ? session->GetReceivedLines() : nullptr;
    return !lines || lines->Admit(level, line);
}

void Session::LogReceived(unsigned int level, const std::string& text) {
    if (receivedLines_.Admit(level, text)) Log(level, text);
}

void Session::Log(unsigned int level, const std::string& text) const {
    std::shared_ptr<const LogHandler> handler;
    {
        std::lock_guard<std::mutex> lock(handlersMutex_);
        handler = logHandler_;
    }
    if (handler && *handler) (*handler)(level, "[Session]" + text);
}

void Session::OnData(std::string text) { Receive(ReceivedText{std::move(text), 0}); }

void Session::OnDropped(std::string head, size_t size) {
    Receive(ReceivedText{std::move(head), size});
}

void Session::Receive(ReceivedText received) {
    bool pause = false;
    {
        std::lock_guard<std::mutex> lock(inboundMutex_);
        unparsedBytes_ += received.text.size() + kTextOverhead;
        inbound_.push_back(std::move(received));
        if (!readingPaused_ && unparsedBytes_ + queuedBytes_ > kMaxHeldBytes) {
            readingPaused_ = true;
            pause = true;
        }
    }
    inboundWake_.notify_one();
    // A server that sends faster than we parse and handle would otherwise fill memory
    // without bound. Paused here, on the I/O thread, so that the pause is in force before a
    // resume can reach that thread.
    if (pause) connection_->PauseReading();
}

bool Session::EndPauseLocked() {
    if (!readingPaused_ || unparsedBytes_ + queuedBytes_ > kMaxHeldBytes) return false;
    readingPaused_ = false;
    return true;
}

void Session::Parsed(size_t textCost) {
    bool resume;
    {
        std::lock_guard<std::mutex> lock(inboundMutex_);
        unparsedBytes_ -= textCost;
        resume = EndPauseLocked();
    }
    if (resume) connection_->ResumeReading();
}

void Session::Queued(size_t heldBytes) {
    std::lock_guard<std::mutex> lock(inboundMutex_);
    queuedBytes_ += heldBytes;
}

void Session::WaitForHandlers() {
    std::unique_lock<std::mutex> lock(inboundMutex_);
    parserWaits_ = true;
    inboundWake_.wait(lock, [this] { return !running_ || queuedBytes_ <= kMaxQueuedBytes; });
    parserWaits_ = false;
}

void Session::Release(size_t heldBytes) {
    bool resume;
    bool wakeParser;
    {
        std::lock_guard<std::mutex> lock(inboundMutex_);
        queuedBytes_ -= heldBytes;
        resume = EndPauseLocked();
        wakeParser = parserWaits_ && queuedBytes_ <= kMaxQueuedBytes;
    }
    if (wakeParser) inboundWake_.notify_all();
    if (resume) connection_->ResumeReading();
}

void Session::OnConnectionClosed() {
    if (!running_.exchange(false)) return;  // closing, closed or being destroyed
    WakeThreads();
    // The dispatcher reports it once the handler it may be running has returned; this
    // thread waits for nothing.
    queue_->Shutdown([this] { ReportLostConnection(); });
}

void Session::OnRequestTimeout() {
    if (!running_.exchange(false)) return;
    WakeThreads();
    // On the dispatcher, between two handlers: stopping the connection waits only for the
    // I/O thread.
    connection_->Stop();
    queue_->Shutdown([this] { ReportLostConnection(); });
}

void Session::ReportLostConnection() {
    if (destroying_ || closed_) return;  // the owner has ended the session itself
    const unsigned int idle = static_cast<unsigned int>(connection_->GetIdleSeconds());
    if (!createdReported_.exchange(true)) {
        if (onCreated_) onCreated_(nullptr, kCouldNotCreate);
        return;
    }
    NetworkErrorHandler handler;
    {
        std::lock_guard<std::mutex> lock(handlersMutex_);
        handler = onNetworkError_;
    }
    if (handler) handler(true, idle);
}

void Session::OnSession(SessionResp* response) {
    std::lock_guard<std::mutex> lock(sessionInfoMutex_);
    sessionId_ = response->GetURLID();
    realName_ = response->GetRealName();
    serverVersion_ = response->GetVersion();
}

void Session::OnLoginComplete(Operation* operation) {
    if (!onCreated_ || !dynamic_cast<LoginOp*>(operation)) return;
    if (createdReported_.exchange(true)) return;
    if (operation->GetErrorCode() != 0) {
        onCreated_(nullptr, operation->GetErrorText());
    } else {
        onCreated_(this, "");
    }
}

void Session::OnNoopComplete(Operation* operation) const {
    if (!dynamic_cast<NoopOp*>(operation) || operation->GetErrorCode() == 0) return;
    NetworkErrorHandler handler;
    {
        std::lock_guard<std::mutex> lock(handlersMutex_);
        handler = onNetworkError_;
    }
    if (handler) handler(false, static_cast<unsigned int>(connection_->GetIdleSeconds()));
}

void Session::OnChallenge(ChallengeResp* challenge) {
    if (config_.authMethod != 1) return;
    // RFC 2195: the user, a blank and the HMAC-MD5 of the challenge keyed by the password.
    const std::string bytes = Utils::Base64Decode(challenge->GetValue());
    const std::string digest = Utils::HMACMD5Hex(config_.password, bytes);
    const AuthReq auth(Utils::Base64Encode(config_.user + " " + digest), loginId_);
    connection_->Send(auth.ToXML());
}

void Session::ProcessIncoming() {
    for (;;) {
        std::deque<ReceivedText> batch;
        {
            std::unique_lock<std::mutex> lock(inboundMutex_);
            inboundWake_.wait(lock, [this] { return !running_ || !inbound_.empty(); });
            if (!running_) return;  // texts still waiting are dropped
            batch.swap(inbound_);
        }
        // Parsed without the lock, so that the I/O thread never waits for a handler.
        while (!batch.empty()) {
            if (!running_) return;
            size_t cost;
            {
                // Each text is freed as soon as it has been parsed.
                const ReceivedText received = std::move(batch.front());
                batch.pop_front();
                cost = received.text.size() + kTextOverhead;
                ProcessText(received);
            }
            Parsed(cost);
            // Parsing on would turn texts into larger trees: wait for the handlers.
            if (queuedBytes_.load() > kMaxQueuedBytes) WaitForHandlers();
        }
    }
}

void Session::ProcessText(const ReceivedText& received) {
    const std::string& text = received.text;
    if (received.droppedBytes != 0) {
        FailAnswer(text, received.droppedBytes,
                   " Received message longer than " + std::to_string(kMaxMessageBytes) +
                       " bytes: " + NameAndSize(text, received.droppedBytes),
                   PastBound(text, received.droppedBytes, "bytes", kMaxMessageBytes));
        return;
    }
    // A text whose terminator went missing holds the element that followed it as well: each
    // one is taken as if it had come alone.
    XMLElementSpan span;
    bool found = false;
    for (size_t from = 0; running_ && XMLNode::FindElement(text.data(), text.size(), from, &span);
         from = span.end) {
        // Between two elements of one text; after the last one, once the text is freed.
        if (found && queuedBytes_.load() > kMaxQueuedBytes) {
            WaitForHandlers();
            if (!running_) return;
        }
        found = true;
        ProcessElement(std::string_view(text).substr(span.begin, span.end - span.begin),
                       span.nodes);
    }
    if (!found) {
        LogReceived(1, " xml parsing failed: " + NameAndSize(text, text.size()));
    }
}

void Session::ProcessElement(std::string_view text, size_t nodes) {
    // What nearly every element is within; a larger one is bounded by what the request it
    // answers can legitimately bring: only a listing's or a message's elements may be larger,
    // and no data element larger than the whole answer may be. The final "response" carries
    // an error text at most, whatever the request, and is held to the default's bytes.
    if (nodes > kDefaultAnswerLimit.nodes || text.size() > kDefaultAnswerLimit.bytes) {
        const std::string id = StartTagId(text);
        const AnswerLimit limit = id.empty() ? kDefaultAnswerLimit : queue_->GetAnswerLimit(id);
        const size_t bytes =
            ElementName(text) == "response" ? kDefaultAnswerLimit.bytes : limit.bytes;
        if (text.size() > bytes && !id.empty()) {
            FailAnswer(text, text.size(),
                       " Received message longer than " + std::to_string(bytes) +
                           " bytes: " + NameAndSize(text, text.size()),
                       PastBound(text, text.size(), "bytes", bytes));
            return;
        }
        if (nodes > limit.nodes) {
            FailAnswer(
                text, text.size(),
                " xml parsing failed: " + NameAndSize(text, text.size()) + ": too many elements",
                PastBound(text, nodes, "nodes", limit.nodes));
            return;
        }
    }
    XMLParseResult result;
    XMLNode element = XMLNode::ParseString(text.data(), text.size(), &result);
    if (result.error != 0) {
        // The text itself is in the traffic line just before, at level 5. A malformed text may
        // be anything: no request is failed for it.
        LogReceived(1, " xml parsing failed: " + NameAndSize(text, text.size()));
        return;
    }
    std::unique_ptr<Response> response = CreateResponse(element, LogLevel() >= kAsyncMessageLevel);
    if (!response) {
        LogReceived(1,
                    " XIMSS response parsing failed: " + ReceivedLines::Quote(std::string(text)));
        return;
    }
    if (!response->GetID().empty()) {
        // The response may keep part of the tree (a message's EMail): the rest is released
        // here, so that only the dispatcher uses any of it from now on.
        element = XMLNode();
        const size_t held = text.size() + kTextOverhead + kResponseOverhead +
                            result.nodes * kNodeBytes + result.attributes * kAttributeBytes +
                            response->GetXMLSize();
        response->SetReceipt(text.size(), held);
        // Counted before the queue has it: the dispatcher may release it at once.
        Queued(held);
        queue_->AddResponse(std::move(response));
        return;
    }
    if (response->GetName() == "challenge") {
        if (auto* challenge = dynamic_cast<ChallengeResp*>(response.get())) OnChallenge(challenge);
        return;
    }
    AsyncMessageHandler handler;
    {
        std::lock_guard<std::mutex> lock(handlersMutex_);
        handler = onAsyncMessage_;
    }
    if (handler) handler(response.get());
}

void Session::FailAnswer(std::string_view text, size_t size, const std::string& line,
                         const std::string& bound) {
    const std::string id = StartTagId(text);
    // The final "response" is the request's outcome, never the thing it asked for.
    const bool ownerTells = !id.empty() && ElementName(text) != "response" &&
                            queue_->GetAnswerLimit(id).ownerTellsDropped;
    if (!ownerTells) LogReceived(1, line);
    if (id.empty()) return;
    auto response = std::make_unique<DroppedResp>(ElementName(text), id, bound);
    const size_t held = kResponseOverhead;
    response->SetReceipt(size, held);
    Queued(held);
    queue_->AddResponse(std::move(response));
}

unsigned Session::LogLevel() const {
    return config_.currentLogLevel ? config_.currentLogLevel()
                                   : std::numeric_limits<unsigned>::max();
}

void Session::KeepAliveLoop() {
    const auto keepAlive = static_cast<long>(config_.keepAliveSeconds);
    std::time_t lastNoop = std::time(nullptr);
    while (running_) {
        const std::time_t now = std::time(nullptr);
        if (now - lastNoop >= keepAlive && connection_->GetIdleSeconds() >= keepAlive) {
            lastNoop = now;
            queue_->Enqueue(std::make_unique<NoopOp>(
                                [this](Operation* operation) { OnNoopComplete(operation); }),
                            false);
        }
        std::unique_lock<std::mutex> lock(keepAliveMutex_);
        keepAliveWake_.wait_for(lock, kKeepAliveCheck, [this] { return !running_; });
    }
}

void Session::WakeThreads() {
    // Taking each lock once orders the flag change before a waiter's next test.
    { std::lock_guard<std::mutex> lock(inboundMutex_); }
    inboundWake_.notify_all();
    { std::lock_guard<std::mutex> lock(keepAliveMutex_); }
    keepAliveWake_.notify_all();
}

}  // namespace XIMSS
}  // namespace Kestrel
