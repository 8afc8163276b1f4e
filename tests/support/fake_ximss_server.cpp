// FakeXimssServer: an Asio acceptor and its connections on one thread; the world, the
// scripts and the transcript behind one mutex shared with the test's thread.
#include "support/fake_ximss_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "foundation/crypto.h"
#include "support/temp_dir.h"
#include "ximss/connection.h"

namespace Kestrel {
namespace Testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Each answer is built as a tree so that attribute values and texts are escaped.
class Builder {
public:
    // The id attribute is added only when id is non-empty, so the CRAM-MD5 challenge, built with
    // an empty id, carries none.
    Builder(const std::string& name, const std::string& id) : node_(XMLNode::CreateTopNode(name)) {
        if (!id.empty()) node_.AddAttribute("id", id);
    }
    Builder& Attr(const std::string& name, const std::string& value) {
        node_.AddAttribute(name, value);
        return *this;
    }
    // Numbers become their decimal text, so counts, UIDs and error numbers go through the same
    // escaping path as strings.
    Builder& Attr(const std::string& name, long long value) {
        return Attr(name, std::to_string(value));
    }
    XMLNode& node() { return node_; }
    std::string Text() const { return node_.CreateXMLString(false); }

private:
    XMLNode node_;
};

// Used where an answer is assembled by hand instead of through Builder (CliResult and folderRead).
// Tab, newline and carriage return become character references because an XML parser's
// attribute-value normalization would otherwise turn them into plain spaces. The apostrophe is
// left alone, which only works because every hand-built value sits inside double quotes.
std::string EscapeAttribute(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\t':
                out += "&#9;";
                break;
            case '\n':
                out += "&#10;";
                break;
            case '\r':
                out += "&#13;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// A mailbox's messages as (UID, INTERNALDATE), sorted by date as folderOpen sorts them,
// without the hidden ones.
std::vector<std::pair<unsigned, std::string>> ViewOf(const FakeMailbox& mailbox) {
    // Hidden messages are left out of the view, but they still count toward UIDNext and toward the
    // Size that mailboxList reports.
    std::vector<std::pair<unsigned, std::string>> view;
    view.reserve(mailbox.messages.size());
    for (const FakeMessage& message : mailbox.messages) {
        if (!message.hidden) view.emplace_back(message.uid, message.internalDate);
    }
    // Dates are compared as strings, which sorts fixed-width stamps such as "20090310T093000" by
    // time. The sort is stable, so equal dates keep list order. For example, uid 1 at "2009…" and
    // uid 2 at "2008…" give the view (2, "2008…"), (1, "2009…").
    std::stable_sort(view.begin(), view.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    return view;
}

// A non-zero claimedMessages replaces the real count, so a mailbox can report more or fewer
// messages than it holds. Zero means the count of messages that are not hidden.
long long ClaimedCount(const FakeMailbox& mailbox) {
    if (mailbox.claimedMessages != 0) return static_cast<long long>(mailbox.claimedMessages);
    return std::count_if(mailbox.messages.begin(), mailbox.messages.end(),
                         [](const FakeMessage& message) { return !message.hidden; });
}

// Glob of mailboxList filters: * matches anything, % anything but "/".
bool Matches(const char* pattern, const char* text) {
    // For a wildcard, every split of the text is tried recursively and the result returns at once.
    // The character comparison below is reached only for literal pattern characters. For example,
    // "%" against "Lists/Dev" fails at the slash, while "*" and "Lists/%" match it. An empty
    // pattern matches only empty text.
    for (; *pattern; ++pattern) {
        if (*pattern == '*' || *pattern == '%') {
            const bool crossesSlash = *pattern == '*';
            for (const char* t = text;; ++t) {
                if (Matches(pattern + 1, t)) return true;
                if (!*t || (!crossesSlash && *t == '/')) return false;
            }
        }
        if (*pattern != *text) return false;
        ++text;
    }
    return *text == '\0';
}

// The words and quoted arguments of a CLI command; quotes are not part of an argument.
std::vector<std::string> SplitCommand(const std::string& command) {
    // Runs of spaces are skipped. A quoted argument may contain spaces, and an unterminated quote
    // takes the rest of the command. For example, GETMAILBOXRIGHTS demo MAILBOX "Lists/Dev" AUTH x
    // gives six words with Lists/Dev fourth, and "" gives one empty word.
    std::vector<std::string> words;
    size_t i = 0;
    while (i < command.size()) {
        if (command[i] == ' ') {
            ++i;
        } else if (command[i] == '"') {
            const size_t end = command.find('"', i + 1);
            const size_t stop = end == std::string::npos ? command.size() : end;
            words.push_back(command.substr(i + 1, stop - i - 1));
            i = stop + 1;
        } else {
            // When find returns npos, min turns it into the end of the command.
            const size_t end = std::min(command.find(' ', i), command.size());
            words.push_back(command.substr(i, end - i));
            i = end;
        }
    }
    return words;
}

}  // namespace

// ---- World -----------------------------------------------------------------------------

unsigned long long FakeMailbox::UIDNext() const {
    // A non-zero uidNext overrides the computed value. Otherwise the value is the largest UID plus
    // one, with hidden messages included. An empty mailbox gives 1.
    if (uidNext != 0) return uidNext;
    unsigned long long largest = 0;
    for (const FakeMessage& message : messages)
        largest = std::max<unsigned long long>(largest, message.uid);
    return largest + 1;
}

// When two mailboxes share a name, the first in the list wins. The same holds for accounts and
// domains below.
FakeMailbox* FakeAccount::FindMailbox(const std::string& mailbox) {
    for (FakeMailbox& candidate : mailboxes) {
        if (candidate.name == mailbox) return &candidate;
    }
    return nullptr;
}

FakeAccount* FakeDomain::FindAccount(const std::string& account) {
    for (FakeAccount& candidate : accounts) {
        if (candidate.name == account) return &candidate;
    }
    return nullptr;
}

FakeDomain* FakeWorld::FindDomain(const std::string& domain) {
    for (FakeDomain& candidate : domains) {
        if (candidate.name == domain) return &candidate;
    }
    return nullptr;
}

FakeAccount* FakeWorld::FindAccount(const std::string& fullName) {
    const size_t at = fullName.find('@');
    FakeDomain* domain = FindDomain(at == std::string::npos ? mainDomain : fullName.substr(at + 1));
    return domain ? domain->FindAccount(fullName.substr(0, at)) : nullptr;
}

// The session entry copies account.name before the account is moved into the domain. Swapping
// these two steps would record an empty or moved-from name.
FakeWorld OneAccountWorld(const std::string& domain, const std::string& domainLocation,
                          FakeAccount account, const std::string& webSession) {
    FakeWorld world;
    world.mainDomain = domain;
    if (!webSession.empty()) world.webSessions[webSession] = {account.name, domain};
    world.domains.push_back(FakeDomain{domain, domainLocation, {std::move(account)}});
    return world;
}

std::optional<FakeMessage> FakeMessageFromCorpus(int number, unsigned uid) {
    // The number is zero-padded to five digits, so 7 reads "/00007.xml" in the corpus directory.
    char name[32];
    std::snprintf(name, sizeof name, "/%05d.xml", number);
    const std::string text = ReadFile(std::string(KESTREL_CORPUS_DIR) + name);
    // Empty text ends the corpus here. The demo server stops filling mailboxes at the first such
    // number.
    if (text.empty()) return std::nullopt;
    FakeMessage message;
    message.uid = uid;
    message.email = text;
    const std::string key = "INTERNALDATE=\"";
    const size_t at = text.find(key);
    // The date is taken from the first INTERNALDATE="…" in the text. Without a closing quote, find
    // gives npos and the date runs to the end of the text. Without the key at all, the date stays
    // empty.
    if (at != std::string::npos) {
        const size_t begin = at + key.size();
        message.internalDate = text.substr(begin, text.find('"', begin) - begin);
    }
    return message;
}

FakeMessage MakeFakeMessage(unsigned uid, const std::string& internalDate,
                            const std::string& subject, const std::string& body) {
    // The message is built as a tree, so the subject and body are escaped. The same date goes both
    // into the EMail element and into the FakeMessage's own date used for sorting.
    XMLNode email = XMLNode::CreateTopNode("EMail");
    email.AddAttribute("INTERNALDATE", internalDate);
    email.AddChild("From").AddText("sender@example.com");
    email.AddChild("Subject").AddText(subject);
    email.AddChild("To").AddText("reader@example.com");
    XMLNode part = email.AddChild("MIME");
    part.AddAttribute("type", "text");
    part.AddAttribute("subtype", "plain");
    part.AddAttribute("partID", "1");
    part.AddText(body);
    return FakeMessage{uid, internalDate, email.CreateXMLString(false)};
}

// The flag is held by shared_ptr inside the closure, so it lives as long as every copy of the
// script does. The flag is shared by all copies and all connections, so across them only the first
// cliExecute gets the 256 extra mailbox elements. Those elements come before whatever then adds.
// If then returns false, the built-in answer follows them as usual.
FakeScript AfterSpendingTheLineBudget(FakeScript then) {
    // Owned by the script, which the server may still call after a test has ended.
    auto spent = std::make_shared<std::atomic<bool>>(false);
    return [spent, then](const FakeRequest& request, FakeReply& reply) {
        if (request.name == "cliExecute" && !spent->exchange(true)) {
            reply.SendRepeated("<mailbox mailbox=\"spent\"/>", 256);
        }
        return then(request, reply);
    };
}

// ---- Reply -----------------------------------------------------------------------------

void FakeReply::Send(std::string message) {
    // The NUL is the terminator that frames each message on the wire. SendBytes adds none, so a
    // test can send a message in pieces or leave one unterminated.
    message.push_back('\0');
    actions_.push_back(Action{Action::kBytes, std::move(message)});
}

void FakeReply::SendBytes(const std::string& bytes) {
    actions_.push_back(Action{Action::kBytes, bytes});
}

// The message is stored once and sent times times when written. A count of zero is dropped by
// Apply, and repeated actions never enter the transcript.
void FakeReply::SendRepeated(std::string message, size_t times) {
    message.push_back('\0');
    actions_.push_back(Action{Action::kBytes, std::string(),
                              std::make_shared<const std::string>(std::move(message)), times});
}

// Example: a 30-character message plus its NUL is 31 bytes, and 2115 copies (65,565 bytes) is the
// first count to reach 64 KB. The block is then sent endlessly, so nothing queued after it ever
// goes out.
void FakeReply::Flood(std::string message) {
    message.push_back('\0');
    // Copies of the message in one block of 64 KB or more: one write call sends many.
    std::string block;
    block.reserve(64 * 1024 + message.size());
    while (block.size() < 64 * 1024) block += message;
    actions_.push_back(Action{Action::kBytes, std::string(),
                              std::make_shared<const std::string>(std::move(block)),
                              Action::kEndless});
}

// The content is inserted as is, so callers pass ready-made XML. Only the id is escaped.
void FakeReply::CliResult(const std::string& content) {
    Send("<cliResult id=\"" + EscapeAttribute(id_) + "\">" + content + "</cliResult>");
}

void FakeReply::Ok() { Send(Builder("response", id_).Text()); }

// Fail always carries errorNum, which defaults to whatever the header declares when the caller
// gives none.
void FakeReply::Fail(const std::string& errorText, int errorNum) {
    Send(Builder("response", id_).Attr("errorText", errorText).Attr("errorNum", errorNum).Text());
}

// Apply stops at a drop, so actions after it in the same reply are discarded. The connection
// closes once its outbox has drained.
void FakeReply::Drop() { actions_.push_back(Action{Action::kDrop, std::string()}); }

// ---- Server ----------------------------------------------------------------------------

class FakeXimssServer::Impl {
public:
    Impl();
    ~Impl();

    // A folder holds the view taken when it was opened. The view changes later only when
    // viewsFollowWorld is set, at the next browse.
    struct Folder {
        std::string account;  // full name
        std::string mailbox;
        std::vector<std::pair<unsigned, std::string>> view;  // (UID, INTERNALDATE) by date
    };

    struct Connection {
        // Each read takes up to 64 KB. The framer joins messages split across reads.
        explicit Connection(asio::io_context& io) : socket(io), buffer(64 * 1024) {}
        int number = 0;
        tcp::socket socket;
        std::vector<char> buffer;
        XIMSS::MessageFramer framer;
        // A message sent times times, held once (FakeReply::Action::kEndless: without end).
        struct Out {
            std::shared_ptr<const std::string> bytes;
            size_t times;
        };
        // Data queued but not yet handed to async_write, in order.
        std::deque<Out> outbox;
        // The buffers given to async_write only point into these strings. Keeping the shared
        // pointers here keeps the strings alive after their outbox entries are popped, until the
        // write completes.
        std::vector<std::shared_ptr<const std::string>> sending;  // the write in flight
        // At most one async_write is in flight per connection. Write returns early while this is
        // set, and the completion handler starts the next write.
        bool writing = false;
        // Set by a drop action: the connection is closed once everything queued before the drop
        // has been written.
        bool dropping = false;
        // Handlers that complete after Close return early on this flag, so Close runs its
        // bookkeeping once.
        bool closed = false;
        bool loggedIn = false;
        // The id of a CRAM-MD5 login that is waiting for its auth answer. Empty when none is
        // pending.
        std::string cramLoginId;
        // Keyed by the folder name the client chose in folderOpen. Reopening a name replaces the
        // earlier folder.
        std::map<std::string, Folder> folders;
    };
    using ConnectionPtr = std::shared_ptr<Connection>;

    void Accept();
    void Read(const ConnectionPtr& connection);
    void OnMessage(const ConnectionPtr& connection, const std::string& text);
    void Answer(Connection& connection, const FakeRequest& request, FakeReply& reply);
    void AnswerLogin(Connection& connection, const FakeRequest& request, FakeReply& reply);
    void AnswerAuth(Connection& connection, const FakeRequest& request, FakeReply& reply);
    void AnswerCli(const FakeRequest& request, FakeReply& reply);
    void AnswerMailboxList(const FakeRequest& request, FakeReply& reply);
    void AnswerFolderOpen(Connection& connection, const FakeRequest& request, FakeReply& reply);
    void AnswerFolderBrowse(Connection& connection, const FakeRequest& request, FakeReply& reply);
    void AnswerFolderRead(Connection& connection, const FakeRequest& request, FakeReply& reply);
    void SessionElement(const std::string& id, FakeReply& reply);
    void Apply(const ConnectionPtr& connection, std::vector<FakeReply::Action> actions);
    void Write(const ConnectionPtr& connection);
    void Close(const ConnectionPtr& connection);
    ConnectionPtr Find(int number);
    void Notify();  // with mutex held

    asio::io_context io;
    tcp::acceptor acceptor;
    std::thread thread;
    int port = 0;
    // Checked by the accept and read handlers so that, once the destructor's job has run, nothing
    // new is queued and io.run() can return.
    bool shuttingDown = false;                 // server thread only
    std::map<int, ConnectionPtr> connections;  // server thread only
    int lastConnection = 0;                    // server thread only

    // Guards everything below, which the test's thread reads and sets.
    mutable std::mutex mutex;
    mutable std::condition_variable event;
    // Bumped by every Notify. WaitFor compares it with an earlier value to tell that something
    // changed.
    unsigned long long events = 0;
    FakeWorld world;
    FakeLogin login;
    FakeScript script;
    bool closeAfterBye = true;
    bool viewsFollowWorld = false;
    bool strictBrowse = false;
    // The errorNum sent when strict browsing rejects an index past the view.
    int strictBrowseError = 500;
    bool reportPositions = true;
    // While false, neither requests nor replies are kept, though they are still answered and
    // counted.
    bool recording = true;
    bool paused = false;
    // Counted up by ResumeAnswers at once and down when its posted flush has run. While the count
    // is above zero, new answers go to held so they cannot overtake the flushed ones.
    int pendingFlushes = 0;  // resumes whose answers the server thread has not yet sent
    // Answers kept while paused, as (connection number, actions) in the order they were made.
    std::deque<std::pair<int, std::vector<FakeReply::Action>>> held;
    std::vector<FakeRequest> requests;
    std::vector<FakeTraffic> transcript;
    // The messages of each mailbox by UID, made on first use: a long benchmark run reads
    // every message once, and a search through the list each time would be the server's
    // whole cost. Emptied whenever the world changes.
    std::map<const FakeMailbox*, std::unordered_map<unsigned, const FakeMessage*>> messageIndex;
    // Connections are numbered from 1 in accept order. Accepted never goes down, while open drops
    // at each Close.
    int accepted = 0;
    int open = 0;
    // Includes bytes from writes that ended in an error.
    unsigned long long sent = 0;  // bytes written to clients
};

// Binding port 0 lets the system choose a free port. The first error stops the chain and leaves
// port at 0. Accept is armed before the thread starts, so io.run() has pending work and does not
// return at once.
FakeXimssServer::Impl::Impl() : acceptor(io) {
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    boost::system::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) port = acceptor.local_endpoint(error).port();
    Accept();
    thread = std::thread([this] { io.run(); });
}

// The shutdown runs as a job on the server thread, because connections and the acceptor belong to
// it. Closing them makes pending accepts and reads complete with errors. Their handlers then queue
// nothing new, so run() returns and join can finish.
FakeXimssServer::Impl::~Impl() {
    asio::post(io, [this] {
        shuttingDown = true;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        for (auto& entry : connections) entry.second->socket.close(ignored);
        connections.clear();
    });
    thread.join();  // run() ends once every operation has completed
}

void FakeXimssServer::Impl::Accept() {
    // A fresh connection object waits for each accept. Exactly one accept is pending at a time,
    // because the handler re-arms it only after storing the previous connection.
    auto connection = std::make_shared<Connection>(io);
    acceptor.async_accept(connection->socket,
                          [this, connection](const boost::system::error_code& error) {
                              if (shuttingDown || error) return;
                              boost::system::error_code ignored;
                              connection->socket.set_option(tcp::no_delay(true), ignored);
                              {
                                  std::lock_guard<std::mutex> lock(mutex);
                                  // The number is taken under the mutex because the test's thread
                                  // reads accepted and open. The map and lastConnection belong to
                                  // the server thread alone.
                                  connection->number = ++accepted;
                                  ++open;
                                  Notify();
                              }
                              lastConnection = connection->number;
                              connections[connection->number] = connection;
                              Read(connection);
                              Accept();
                          });
}

void FakeXimssServer::Impl::Read(const ConnectionPtr& connection) {
    connection->socket.async_read_some(
        asio::buffer(connection->buffer),
        [this, connection](const boost::system::error_code& error, size_t bytes) {
            // A connection closed by a drop or a failed write may still have had a read pending.
            // Its result is ignored here.
            if (connection->closed) return;
            if (error) {
                Close(connection);
                return;
            }
            // Feed calls back once per complete message, in order. OnMessage may close the
            // connection through a drop, so the closed flag is checked before each message and
            // again before the next read is armed. The second callback's arguments are ignored.
            connection->framer.Feed(
                connection->buffer.data(), bytes,
                [&](const std::string& text) {
                    if (!connection->closed) OnMessage(connection, text);
                },
                [](std::string, size_t) {});  // no client sends 64 MB
            if (!connection->closed && !shuttingDown) Read(connection);
        });
}

// Text that does not parse leaves name and id empty. It is still recorded in the requests and
// transcript, but it gets no answer.
void FakeXimssServer::Impl::OnMessage(const ConnectionPtr& connection, const std::string& text) {
    FakeRequest request;
    request.connection = connection->number;
    request.text = text;
    XMLParseResult result;
    request.element = XMLNode::ParseString(text, &result);
    if (result.error == 0) {
        request.name = request.element.GetName();
        request.id = request.element.GetAttribute("id");
    }
    FakeScript current;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (recording) {
            requests.push_back(request);
            transcript.push_back(FakeTraffic{connection->number, true, text});
        }
        current = script;
        Notify();
    }
    if (request.name.empty()) return;  // not XML: a real server would ignore it too

    FakeReply reply(request.id);
    // A script that is unset or returns false leaves the reply to the built-in answer. The
    // built-in answer adds to whatever the script has already put in the reply.
    if (!current || !current(request, reply)) Answer(*connection, request, reply);
    if (reply.actions().empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Behind answers that a resume is still sending, too, so that answers keep their order.
        if (paused || pendingFlushes > 0) {
            held.emplace_back(connection->number, std::move(reply.actions()));
            Notify();
            return;
        }
    }
    Apply(connection, std::move(reply.actions()));
}

// Login and auth are answered before the logged-in check. Every other request on a connection that
// has not logged in fails.
void FakeXimssServer::Impl::Answer(Connection& connection, const FakeRequest& request,
                                   FakeReply& reply) {
    const std::string& name = request.name;
    if (name == "login") return AnswerLogin(connection, request, reply);
    if (name == "auth") return AnswerAuth(connection, request, reply);
    if (!connection.loggedIn) return reply.Fail("Not logged in");
    if (name == "noop" || name == "setSessionOption") return reply.Ok();
    // The Ok is queued before the drop, so it is written before the socket closes. closeAfterBye
    // is read under the lock because the test's thread sets it.
    if (name == "bye") {
        reply.Ok();
        bool close;
        {
            std::lock_guard<std::mutex> lock(mutex);
            close = closeAfterBye;
        }
        if (close) reply.Drop();
        return;
    }
    if (name == "cliExecute") return AnswerCli(request, reply);
    if (name == "mailboxList") return AnswerMailboxList(request, reply);
    if (name == "folderOpen") return AnswerFolderOpen(connection, request, reply);
    if (name == "folderBrowse") return AnswerFolderBrowse(connection, request, reply);
    if (name == "folderRead") return AnswerFolderRead(connection, request, reply);
    if (name == "folderClose") {
        if (connection.folders.erase(request.Attribute("folder")) == 0) {
            return reply.Fail("Unknown folder");
        }
        return reply.Ok();
    }
    reply.Fail("Unknown request");
}

// This takes the mutex itself, so callers must not hold it. AnswerLogin and AnswerAuth release
// their copy's lock before calling here.
void FakeXimssServer::Impl::SessionElement(const std::string& id, FakeReply& reply) {
    std::lock_guard<std::mutex> lock(mutex);
    reply.Send(Builder("session", id)
                   .Attr("urlID", login.urlID)
                   .Attr("userName", login.user)
                   .Attr("realName", login.realName)
                   .Attr("version", login.version)
                   .Text());
}

void FakeXimssServer::Impl::AnswerLogin(Connection& connection, const FakeRequest& request,
                                        FakeReply& reply) {
    // The login is copied under the lock and used unlocked, so a SetLogin during the exchange does
    // not change the values being compared.
    FakeLogin account;
    {
        std::lock_guard<std::mutex> lock(mutex);
        account = login;
    }
    const std::string method = request.Attribute("method");
    // A CRAM-MD5 login only records its id and sends the Base64 challenge. The actual check waits
    // for an auth request carrying the same id.
    if (method == "CRAM-MD5") {
        connection.cramLoginId = request.id;
        reply.Send(
            Builder("challenge", "").Attr("value", Utils::Base64Encode(account.challenge)).Text());
        return;
    }
    // Any other named method fails. No method means a plain login, checked by comparing authData
    // and password.
    if (!method.empty()) return reply.Fail("Unsupported login method");
    if (request.Attribute("authData") != account.user ||
        request.Attribute("password") != account.password) {
        return reply.Fail("Incorrect password or account name");
    }
    connection.loggedIn = true;
    SessionElement(request.id, reply);
    reply.Ok();
}

void FakeXimssServer::Impl::AnswerAuth(Connection& connection, const FakeRequest& request,
                                       FakeReply& reply) {
    // The auth answer must carry the id of the pending CRAM-MD5 login. The id is cleared before
    // the check, so a wrong answer spends the challenge and a second auth fails.
    if (connection.cramLoginId.empty() || request.id != connection.cramLoginId) {
        return reply.Fail("No login is waiting for this answer");
    }
    connection.cramLoginId.clear();
    FakeLogin account;
    {
        std::lock_guard<std::mutex> lock(mutex);
        account = login;
    }
    const std::string answer = Utils::Base64Decode(request.Attribute("value"));
    // The expected answer is the user name, a space, and HMACMD5Hex of the password and the
    // challenge. For example, user "indexer" answers "indexer " followed by the hex digest, all
    // Base64-encoded.
    const std::string expected =
        account.user + " " + Utils::HMACMD5Hex(account.password, account.challenge);
    if (answer != expected) return reply.Fail("Incorrect password or account name");
    connection.loggedIn = true;
    SessionElement(request.id, reply);
    reply.Ok();
}

void FakeXimssServer::Impl::AnswerCli(const FakeRequest& request, FakeReply& reply) {
    const std::vector<std::string> words = SplitCommand(request.Command());
    const std::string verb = words.empty() ? std::string() : words[0];
    const auto argument = [&](size_t i) { return i < words.size() ? words[i] : std::string(); };
    Builder result("cliResult", request.id);
    XMLNode& node = result.node();
    const auto entry = [&](const std::string& key, const std::string& value) {
        XMLNode child = node.AddChild("subKey");
        child.AddAttribute("key", key);
        child.AddText(value);
    };

    // The lock is held to the end, covering every return. This is safe because reply.Send and
    // reply.Fail do not take the mutex.
    std::lock_guard<std::mutex> lock(mutex);
    if (verb == "LISTDOMAINS") {
        for (const FakeDomain& domain : world.domains)
            node.AddChild("subValue").AddText(domain.name);
    } else if (verb == "MAINDOMAINNAME") {
        node.AddText(world.mainDomain);
    } else if (verb == "LISTACCOUNTS" || verb == "GETDOMAINLOCATION") {
        const FakeDomain* domain = world.FindDomain(argument(1));
        if (!domain) return reply.Fail("Unknown domain name");
        if (verb == "GETDOMAINLOCATION") {
            node.AddText(domain->location);
        } else {
            // Each account is listed as a subKey whose text is "macnt".
            for (const FakeAccount& account : domain->accounts) entry(account.name, "macnt");
        }
    } else if (verb == "GETACCOUNTLOCATION" || verb == "GETMAILBOXALIASES") {
        const FakeAccount* account = world.FindAccount(argument(1));
        if (!account) return reply.Fail("Unknown account name");
        if (verb == "GETACCOUNTLOCATION") {
            node.AddText(account->location);
        } else {
            for (const auto& alias : account->aliases) entry(alias.first, alias.second);
        }
    } else if (verb == "GETSESSION") {
        const auto found = world.webSessions.find(argument(1));
        if (found == world.webSessions.end()) return reply.Fail("Unknown session");
        entry("accountName", found->second.first);
        entry("domainName", found->second.second);
        entry("address", "[127.0.0.1]");
    } else if (verb == "GETMAILBOXRIGHTS" && argument(2) == "MAILBOX" && argument(4) == "AUTH") {
        FakeAccount* owner = world.FindAccount(argument(1));
        const FakeMailbox* mailbox = owner ? owner->FindMailbox(argument(3)) : nullptr;
        if (!mailbox) return reply.Fail("Unknown mailbox");
        const std::string ownerName = argument(1).find('@') == std::string::npos
                                          ? argument(1) + "@" + world.mainDomain
                                          : argument(1);
        if (argument(5) == ownerName) {
            node.AddText("lrswipkxtea");
        } else {
            const auto rights = mailbox->rights.find(argument(5));
            node.AddText(rights == mailbox->rights.end() ? std::string() : rights->second);
        }
    } else {
        return reply.Fail("Unknown command");
    }
    reply.Send(result.Text());
    reply.Ok();
}

void FakeXimssServer::Impl::AnswerMailboxList(const FakeRequest& request, FakeReply& reply) {
    std::string filter = request.Attribute("filter");
    std::lock_guard<std::mutex> lock(mutex);
    std::string owner = login.user;
    std::string prefix;
    if (!filter.empty() && filter[0] == '~') {
        const size_t slash = filter.find('/');
        owner = filter.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        prefix = "~" + owner + "/";
        filter = slash == std::string::npos ? std::string() : filter.substr(slash + 1);
    } else if (filter.empty()) {
        filter = "*";
    }
    const FakeAccount* account = world.FindAccount(owner);
    if (!account) return reply.Fail("Unknown account name");
    for (const FakeMailbox& mailbox : account->mailboxes) {
        if (!Matches(filter.c_str(), mailbox.name.c_str())) continue;
        // Size adds the length of every message's text, hidden ones included, while Messages
        // counts only those shown unless claimedMessages overrides it.
        long long size = 0;
        for (const FakeMessage& message : mailbox.messages) size += message.email.size();
        reply.Send(Builder("mailbox", request.id)
                       .Attr("mailbox", prefix + mailbox.name)
                       .Attr("Messages", ClaimedCount(mailbox))
                       .Attr("BoxSeq", mailbox.boxSeq)
                       .Attr("UIDNext", static_cast<long long>(mailbox.UIDNext()))
                       .Attr("Size", size)
                       .Text());
    }
    reply.Ok();
}

void FakeXimssServer::Impl::AnswerFolderOpen(Connection& connection, const FakeRequest& request,
                                             FakeReply& reply) {
    std::string name = request.Attribute("mailbox");
    std::lock_guard<std::mutex> lock(mutex);
    std::string owner = login.user;
    // "~owner/box" opens another account's mailbox. "~owner" without a slash names no mailbox and
    // fails.
    if (!name.empty() && name[0] == '~') {
        const size_t slash = name.find('/');
        if (slash == std::string::npos) return reply.Fail("Unknown mailbox");
        owner = name.substr(1, slash - 1);
        name = name.substr(slash + 1);
    }
    FakeAccount* account = world.FindAccount(owner);
    FakeMailbox* mailbox = account ? account->FindMailbox(name) : nullptr;
    if (!mailbox) return reply.Fail("Unknown mailbox");
    const std::string handle = request.Attribute("folder");
    Builder report("folderReport", request.id);
    report.Attr("folder", handle).Attr("mode", "init");
    // openOmits drops one attribute from the init report, for clients that must cope without it.
    if (mailbox->openOmits != "messages") report.Attr("messages", ClaimedCount(*mailbox));
    if (mailbox->openOmits != "UIDNext") {
        report.Attr("UIDNext", static_cast<long long>(mailbox->UIDNext()));
    }
    // The changes that come right after this answer, before any browse.
    if (!mailbox->joinAfterOpen.empty() || !mailbox->showAfterOpen.empty()) {
        for (FakeMessage& joining : mailbox->joinAfterOpen) {
            mailbox->messages.push_back(std::move(joining));
        }
        for (FakeMessage& message : mailbox->messages) {
            const auto& shown = mailbox->showAfterOpen;
            if (std::find(shown.begin(), shown.end(), message.uid) != shown.end()) {
                message.hidden = false;
            }
        }
        mailbox->joinAfterOpen.clear();
        mailbox->showAfterOpen.clear();
        // push_back may move the messages, which would leave the index's pointers dangling, so the
        // index is rebuilt on the next folderRead.
        messageIndex.clear();
    }
    connection.folders[handle] = Folder{owner, name, ViewOf(*mailbox)};
    reply.Send(report.Text());
    reply.Ok();
}

void FakeXimssServer::Impl::AnswerFolderBrowse(Connection& connection, const FakeRequest& request,
                                               FakeReply& reply) {
    const std::string handle = request.Attribute("folder");
    const auto found = connection.folders.find(handle);
    if (found == connection.folders.end()) return reply.Fail("Unknown folder");
    Folder& folder = found->second;
    // Test settings are copied under the lock, then used unlocked while the answer is built. The
    // folder itself belongs to this connection and needs no lock.
    unsigned unansweredEvery = 0;
    long long reportedTwice = -1;
    bool strict = false;
    int strictError = 0;
    bool positions = true;
    {
        std::lock_guard<std::mutex> lock(mutex);
        strict = strictBrowse;
        strictError = strictBrowseError;
        positions = reportPositions;
        FakeAccount* account = world.FindAccount(folder.account);
        const FakeMailbox* mailbox = account ? account->FindMailbox(folder.mailbox) : nullptr;
        if (mailbox) {
            unansweredEvery = mailbox->unansweredEvery;
            reportedTwice = mailbox->reportedTwice;
            // Without viewsFollowWorld, the view stays as it was at folderOpen, even after the
            // world changes. With it, a vanished mailbox gives an empty view.
            if (viewsFollowWorld) folder.view = ViewOf(*mailbox);
        } else if (viewsFollowWorld) {
            folder.view.clear();
        }
    }
    const auto& view = folder.view;
    // atoll reads text that is not a number as 0, so such an index is past the view only when the
    // view is empty.
    const auto past = [&](const std::string& position) {
        return std::atoll(position.c_str()) >= static_cast<long long>(view.size());
    };
    // Strict mode checks every child before reporting any. One range ending, or one single index,
    // at or past the view's size fails the whole request, with no partial answer.
    for (int i = 0; strict && i < request.element.ChildCount(); ++i) {
        const XMLNode child = request.element.GetChild(i);
        if (past(child.HasAttribute("till") ? child.GetAttribute("till") : child.GetText())) {
            return reply.Fail("Invalid message index", strictError);
        }
    }
    // Example: with reportedTwice 4, the range 3..6 reports 3, 4, 4, 6, so position 5 is never
    // reported. With unansweredEvery 3, indexes 2, 5, 8 and so on go unanswered. The remapping
    // comes first, so a remapped index can still fall on a skipped one. Out-of-range indexes are
    // skipped without error.
    const auto report = [&](long long index) {
        if (reportedTwice >= 0 && index == reportedTwice + 1) index = reportedTwice;
        if (index < 0 || index >= static_cast<long long>(view.size())) return;
        if (unansweredEvery != 0 && index % unansweredEvery == unansweredEvery - 1) return;
        Builder element("folderReport", request.id);
        element.Attr("folder", handle);
        if (positions) element.Attr("index", index);
        element.Attr("UID", view[index].first);
        element.node().AddChild("INTERNALDATE").AddAttribute("localTime", view[index].second);
        reply.Send(element.Text());
    };
    // Ranges are inclusive. A range whose from is larger than its till reports nothing.
    for (int i = 0; i < request.element.ChildCount(); ++i) {
        const XMLNode child = request.element.GetChild(i);
        if (child.HasAttribute("from")) {
            const long long from = std::atoll(child.GetAttribute("from").c_str());
            const long long till = std::atoll(child.GetAttribute("till").c_str());
            for (long long index = from; index <= till; ++index) report(index);
        } else {
            report(std::atoll(child.GetText().c_str()));
        }
    }
    reply.Ok();
}

void FakeXimssServer::Impl::AnswerFolderRead(Connection& connection, const FakeRequest& request,
                                             FakeReply& reply) {
    const std::string handle = request.Attribute("folder");
    const auto found = connection.folders.find(handle);
    if (found == connection.folders.end()) return reply.Fail("Unknown folder");
    const unsigned uid =
        static_cast<unsigned>(std::strtoul(request.Attribute("UID").c_str(), nullptr, 10));
    // The lock stays held while the index is built and the message is copied into the answer,
    // because the pointers are valid only while no world change can run.
    std::lock_guard<std::mutex> lock(mutex);
    FakeAccount* account = world.FindAccount(found->second.account);
    const FakeMailbox* mailbox = account ? account->FindMailbox(found->second.mailbox) : nullptr;
    const FakeMessage* message = nullptr;
    if (mailbox) {
        // The index is keyed by the mailbox's address. Every path that replaces or changes the
        // world clears it. An empty mailbox leaves its entry empty, so it is scanned again at each
        // read.
        auto& byUid = messageIndex[mailbox];
        if (byUid.empty()) {
            // The first message of a UID wins, as a search from the front would find it.
            for (const FakeMessage& candidate : mailbox->messages) {
                // emplace keeps the first entry for a UID that appears twice. Hidden messages are
                // indexed too, so they can still be read by UID.
                byUid.emplace(candidate.uid, &candidate);
            }
        }
        const auto found = byUid.find(uid);
        if (found != byUid.end()) message = found->second;
    }
    if (!message) return reply.Fail("Unknown message");
    // Built in one buffer: a long run answers thousands of these.
    const std::string head = "<folderMessage id=\"" + EscapeAttribute(request.id) + "\" folder=\"" +
                             EscapeAttribute(handle) + "\" UID=\"" + std::to_string(uid) + "\">";
    const std::string tail = "</folderMessage>";
    std::string text;
    text.reserve(head.size() + message->email.size() + tail.size() + 1);  // and the NUL
    text.append(head).append(message->email).append(tail);
    reply.Send(std::move(text));
    reply.Ok();
}

void FakeXimssServer::Impl::Apply(const ConnectionPtr& connection,
                                  std::vector<FakeReply::Action> actions) {
    // Jobs posted from the test's thread may name a connection that has already closed, or none at
    // all. Such jobs do nothing.
    if (!connection || connection->closed) return;
    {
        // One hold of the lock and one event for the whole answer: a browse answers with
        // thousands of elements.
        std::lock_guard<std::mutex> lock(mutex);
        for (const FakeReply::Action& action : actions) {
            // Recording stops at a drop, so the transcript holds what was actually queued.
            // Repeated and flooded data is left out, and each framed message is stored without its
            // NUL.
            if (!recording || action.kind == FakeReply::Action::kDrop) break;
            if (action.repeated) continue;
            const bool framed = !action.bytes.empty() && action.bytes.back() == '\0';
            transcript.push_back(
                FakeTraffic{connection->number, false,
                            std::string(action.bytes, 0, action.bytes.size() - (framed ? 1 : 0))});
        }
        Notify();
    }
    for (FakeReply::Action& action : actions) {
        if (action.kind == FakeReply::Action::kDrop) {
            connection->dropping = true;
            break;
        }
        if (action.repeated) {
            // A repeated action keeps its shared data and its count, including kEndless. A count
            // of zero queues nothing.
            if (action.times > 0) connection->outbox.push_back({action.repeated, action.times});
        } else {
            connection->outbox.push_back(
                {std::make_shared<const std::string>(std::move(action.bytes)), 1});
        }
    }
    Write(connection);
}

// Example: with an outbox of A, then B three thousand times, then C, the first write sends A and
// 1024 copies of B. The next sends 1024 more copies. The third sends the last 952 copies and C
// together. An endless entry sends 1024 copies in every write and is never popped.
void FakeXimssServer::Impl::Write(const ConnectionPtr& connection) {
    if (connection->writing || connection->closed) return;
    // An empty outbox after a drop closes the connection. This is how a drop waits for every byte
    // queued before it.
    if (connection->outbox.empty()) {
        if (connection->dropping) Close(connection);
        return;
    }
    // Everything queued goes out in one write: one system call for a whole answer. A message
    // sent many times goes out a thousand copies a write, so that what comes after it waits
    // for it but a flood without end costs no more than one write's buffers.
    constexpr size_t kCopiesPerWrite = 1024;
    connection->writing = true;
    connection->sending.clear();
    std::vector<asio::const_buffer> buffers;
    while (!connection->outbox.empty()) {
        Connection::Out& out = connection->outbox.front();
        const size_t copies = std::min(out.times, kCopiesPerWrite);
        connection->sending.push_back(out.bytes);
        for (size_t i = 0; i < copies; ++i) buffers.push_back(asio::buffer(*out.bytes));
        if (out.times == FakeReply::Action::kEndless || out.times > copies) {
            if (out.times != FakeReply::Action::kEndless) out.times -= copies;
            break;
        }
        connection->outbox.pop_front();
    }
    asio::async_write(connection->socket, buffers,
                      [this, connection](const boost::system::error_code& error, size_t bytes) {
                          // The flag is cleared before Write is called again, so the next batch
                          // can start from inside this handler.
                          connection->writing = false;
                          connection->sending.clear();
                          {
                              std::lock_guard<std::mutex> lock(mutex);
                              sent += bytes;
                              Notify();
                          }
                          if (error) {
                              Close(connection);
                              return;
                          }
                          Write(connection);
                      });
}

// Close runs on the server thread only. Erasing the connection from the map stops Find from
// returning it, while the handlers' shared pointers keep the object alive until they finish. The
// closed guard makes open go down once per connection.
void FakeXimssServer::Impl::Close(const ConnectionPtr& connection) {
    if (connection->closed) return;
    connection->closed = true;
    boost::system::error_code ignored;
    connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
    connection->socket.close(ignored);
    connections.erase(connection->number);
    std::lock_guard<std::mutex> lock(mutex);
    --open;
    Notify();
}

FakeXimssServer::Impl::ConnectionPtr FakeXimssServer::Impl::Find(int number) {
    // Number 0 means the connection accepted last. If that one has closed, the result is null and
    // Apply ignores it.
    const auto found = connections.find(number == 0 ? lastConnection : number);
    return found == connections.end() ? nullptr : found->second;
}

// Every caller holds the mutex, so the counter and the wake-up stay consistent with the state they
// announce.
void FakeXimssServer::Impl::Notify() {
    ++events;
    event.notify_all();
}

FakeXimssServer::FakeXimssServer() : impl_(std::make_unique<Impl>()) {}

FakeXimssServer::~FakeXimssServer() = default;

// Stays 0 when opening, binding or listening failed in the constructor.
int FakeXimssServer::Port() const { return impl_->port; }

std::string FakeXimssServer::Address() const { return "127.0.0.1:" + std::to_string(Port()); }

void FakeXimssServer::SetLogin(const FakeLogin& login) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->login = login;
}

FakeLogin FakeXimssServer::GetLogin() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->login;
}

void FakeXimssServer::SetWorld(FakeWorld world) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->world = std::move(world);
    // The index holds pointers into the old world, so it must go with it.
    impl_->messageIndex.clear();
}

void FakeXimssServer::EditWorld(const std::function<void(FakeWorld&)>& edit) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // The edit runs under the server's mutex, so it must not call the server's own methods, which
    // would deadlock. Folders already open keep their views unless viewsFollowWorld is set.
    edit(impl_->world);
    impl_->messageIndex.clear();
}

void FakeXimssServer::SetScript(FakeScript script) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // The script takes effect from the next message read. A message already being answered keeps
    // the copy it took.
    impl_->script = std::move(script);
}

void FakeXimssServer::SetViewsFollowWorld(bool follow) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->viewsFollowWorld = follow;
}

void FakeXimssServer::SetStrictBrowse(bool strict, int errorNum) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->strictBrowse = strict;
    impl_->strictBrowseError = errorNum;
}

void FakeXimssServer::SetReportPositions(bool report) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->reportPositions = report;
}

void FakeXimssServer::SetCloseAfterBye(bool close) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->closeAfterBye = close;
}

void FakeXimssServer::SetRecording(bool record) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->recording = record;
}

void FakeXimssServer::Send(const std::string& message, int connection) {
    SendBytes(message + std::string(1, '\0'), connection);
}

void FakeXimssServer::SendBytes(const std::string& bytes, int connection) {
    Impl* impl = impl_.get();
    // Bytes pushed this way go straight to Apply on the server thread, past any pause or held
    // answers, and are recorded in the transcript like an answer.
    asio::post(impl->io, [impl, bytes, connection] {
        impl->Apply(impl->Find(connection), {FakeReply::Action{FakeReply::Action::kBytes, bytes}});
    });
}

void FakeXimssServer::Drop(int connection) {
    Impl* impl = impl_.get();
    asio::post(impl->io, [impl, connection] {
        impl->Apply(impl->Find(connection), {FakeReply::Action{FakeReply::Action::kDrop, {}}});
    });
}

// Only answers made after this are held. Answers already handed to Apply still go out.
void FakeXimssServer::PauseAnswers() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->paused = true;
}

// Up to count held answers go out, oldest first, or fewer if the queue runs out. The server stays
// paused.
void FakeXimssServer::ReleaseAnswers(size_t count) {
    Impl* impl = impl_.get();
    // On the server's thread, so that answers to requests still being read keep their order.
    asio::post(impl->io, [impl, count] {
        for (size_t i = 0; i < count; ++i) {
            std::pair<int, std::vector<FakeReply::Action>> answer;
            {
                std::lock_guard<std::mutex> lock(impl->mutex);
                if (impl->held.empty()) return;
                answer = std::move(impl->held.front());
                impl->held.pop_front();
            }
            impl->Apply(impl->Find(answer.first), std::move(answer.second));
        }
    });
}

// Example: ResumeAnswers followed at once by PauseAnswers: the earlier batch is flushed, but
// answers held after the pause stay held. The flush leaves the queue alone while paused is set
// again.
void FakeXimssServer::ResumeAnswers() {
    Impl* impl = impl_.get();
    // The state changes now, so that a PauseAnswers right after this one holds again; the
    // answers held so far go out in order on the server's thread.
    auto answers = std::make_shared<std::deque<std::pair<int, std::vector<FakeReply::Action>>>>();
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->paused = false;
        answers->swap(impl->held);
        ++impl->pendingFlushes;
    }
    asio::post(impl->io, [impl, answers] {
        for (auto& answer : *answers)
            impl->Apply(impl->Find(answer.first), std::move(answer.second));
        // Answers held behind this flush while the server was not paused go out now too.
        std::deque<std::pair<int, std::vector<FakeReply::Action>>> later;
        {
            std::lock_guard<std::mutex> lock(impl->mutex);
            // Only the last of several overlapping flushes releases the answers held behind them,
            // so no batch overtakes an earlier one.
            if (--impl->pendingFlushes == 0 && !impl->paused) later.swap(impl->held);
        }
        for (auto& answer : later) impl->Apply(impl->Find(answer.first), std::move(answer.second));
    });
}

// Counts held answers, each of which may hold many elements, not requests.
size_t FakeXimssServer::HeldAnswers() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->held.size();
}

std::vector<FakeRequest> FakeXimssServer::Requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // A copy, so the test can read it while the server keeps recording. Non-XML messages appear
    // with an empty name.
    return impl_->requests;
}

std::vector<FakeTraffic> FakeXimssServer::Transcript() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->transcript;
}

size_t FakeXimssServer::CountRequests(const std::string& name) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return std::count_if(impl_->requests.begin(), impl_->requests.end(),
                         [&](const FakeRequest& request) { return request.name == name; });
}

std::vector<std::string> FakeXimssServer::Commands() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<std::string> commands;
    for (const FakeRequest& request : impl_->requests) {
        if (request.name == "cliExecute") commands.push_back(request.Command());
    }
    return commands;
}

int FakeXimssServer::Connections() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Counts every connection ever accepted, closed ones included. OpenConnections gives those
    // still open.
    return impl_->accepted;
}

int FakeXimssServer::OpenConnections() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->open;
}

unsigned long long FakeXimssServer::SentBytes() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->sent;
}

// The condition runs without the lock, so it may call the server's locking getters, as
// WaitForRequests does. Taking the event count before each check means an event between the check
// and the wait wakes the wait instead of being missed. When the deadline passes, the condition is
// checked once more.
bool FakeXimssServer::WaitFor(const std::function<bool()>& condition,
                              std::chrono::milliseconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::unique_lock<std::mutex> lock(impl_->mutex);
    for (;;) {
        const unsigned long long seen = impl_->events;
        lock.unlock();
        if (condition()) return true;
        lock.lock();
        if (!impl_->event.wait_until(lock, deadline, [&] { return impl_->events != seen; })) {
            lock.unlock();
            return condition();
        }
    }
}

bool FakeXimssServer::WaitForRequests(const std::string& name, size_t count,
                                      std::chrono::milliseconds bound) const {
    // The count includes every recorded request of that name on every connection, so it only grows
    // while recording is on.
    return WaitFor([&] { return CountRequests(name) >= count; }, bound);
}

}  // namespace Testing
}  // namespace Kestrel
