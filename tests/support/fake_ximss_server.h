// FakeXimssServer: our own stand-in for the mail server's XIMSS service, for tests and
// benchmarks. Owned by the test; it listens on 127.0.0.1 (port 0) and runs its own thread.
// Every public member may be called from any thread; scripts run on the server's thread.
//
// Use:
//   Kestrel::Testing::FakeXimssServer server;            // listening at once
//   config.server = server.Address();                     // "127.0.0.1:<port>"
//   server.SetLogin({"indexer", "secret"});               // the one account that may log in
//   server.SetWorld(world);                               // domains, accounts, mailboxes
//   ... run the code under test ...
//   ASSERT_TRUE(server.WaitForRequests("bye", 1));        // waits on events, never on time
//   EXPECT_EQ(server.Commands()[0], "LISTDOMAINS");       // what the client asked
//
// What it answers by itself (a FakeWorld holds the data):
//   login (plain, and CRAM-MD5 with a challenge and the client's auth), noop, bye (answered,
//   then the link is closed), setSessionOption; cliExecute with LISTDOMAINS, LISTACCOUNTS,
//   MAINDOMAINNAME, GETDOMAINLOCATION, GETACCOUNTLOCATION, GETSESSION, GETMAILBOXALIASES,
//   GETMAILBOXRIGHTS; mailboxList ("~owner/pattern", * and % as wildcards), folderOpen (a
//   view sorted by INTERNALDATE, hidden messages left out), folderBrowse (index ranges and single
//   indexes, each answered with a folderReport carrying index, UID and INTERNALDATE; strict or
//   without index when set so), folderRead
//   (the message's EMail element in a folderMessage), folderClose. Anything it does not know, and
//   any request before the login, gets a "response" with an error.
//
// Scripts take over: SetScript installs a function that sees every request first. It answers
// through the FakeReply (data elements, Ok, Fail, raw bytes, malformed text, id-less
// elements, one element many times or without end, Drop) and returns true, or returns false to let
// the world answer after what it queued. A script that returns true and sends nothing leaves the
// request unanswered; the test may answer it later with Send. PauseAnswers holds every answer until
// ResumeAnswers or ReleaseAnswers.
//
// Corpus messages: FakeMessageFromCorpus(7, uid) reads KESTREL_CORPUS_DIR/00007.xml.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/xml_node.h"
#include "support/event_counter.h"

namespace Kestrel {
namespace Testing {

// ---- The in-memory world --------------------------------------------------------------

struct FakeMessage {
    unsigned uid = 0;
    std::string internalDate;  // YYYYMMDDTHHMMSS, the INTERNALDATE localTime form
    std::string email;         // the EMail element, as XML text
    // Marked deleted: left out of the view and of the counts (the client opens folders with
    // hideDeleted), still read by its UID.
    bool hidden = false;
};

struct FakeMailbox {
    std::string name;  // relative to its account: "INBOX", "Archive/2019"
    int boxSeq = 1;
    unsigned long long uidNext = 0;  // 0: one more than the largest UID
    std::vector<FakeMessage> messages;
    // GETMAILBOXRIGHTS answers, by the asking account ("user@domain"). The owner has all.
    std::map<std::string, std::string> rights;
    // A server that errs: the count its listing and folderOpen claim in place of the real one
    // (0: the real one), a browse that leaves every nth position unanswered (0: none), and an
    // attribute that folderOpen's report leaves out ("messages", "UIDNext"; "": none).
    unsigned long long claimedMessages = 0;
    unsigned unansweredEvery = 0;
    std::string openOmits{};
    // A browse that answers this position twice, the second time in place of the next one,
    // which it leaves out (-1: none).
    long long reportedTwice = -1;
    // What changes right after the next folderOpen of the mailbox is answered, once: these
    // messages join it, each at its date's position (copied or moved in with its old date),
    // and the hidden messages of these UIDs are shown again. The folderOpen answer counts
    // the mailbox as it was; the view that the browse sees holds the change.
    std::vector<FakeMessage> joinAfterOpen{};
    std::vector<unsigned> showAfterOpen{};

    unsigned long long UIDNext() const;
};

struct FakeAccount {
    std::string name;      // without the domain
    std::string location;  // the GETACCOUNTLOCATION answer
    std::vector<FakeMailbox> mailboxes;
    std::map<std::string, std::string> aliases;  // GETMAILBOXALIASES: alias -> mailbox

    FakeMailbox* FindMailbox(const std::string& name);
};

struct FakeDomain {
    std::string name;
    std::string location;  // the GETDOMAINLOCATION answer
    std::vector<FakeAccount> accounts;

    FakeAccount* FindAccount(const std::string& name);
};

struct FakeWorld {
    std::string mainDomain;  // MAINDOMAINNAME; the domain of a name without "@"
    std::vector<FakeDomain> domains;
    // GETSESSION: web session id -> accountName and domainName.
    std::map<std::string, std::pair<std::string, std::string>> webSessions;

    FakeDomain* FindDomain(const std::string& name);
    // "user@domain", or "user" in the main domain; null when there is none.
    FakeAccount* FindAccount(const std::string& fullName);
};

// A world of one domain, also the main domain, holding one account; GETSESSION gives a
// non-empty webSession to that account.
FakeWorld OneAccountWorld(const std::string& domain, const std::string& domainLocation,
                          FakeAccount account, const std::string& webSession = std::string());

// The corpus message with that number (1-320) under uid; nullopt when the file is missing.
std::optional<FakeMessage> FakeMessageFromCorpus(int number, unsigned uid);
// A small message of our own, for tests that do not need real mail.
FakeMessage MakeFakeMessage(unsigned uid, const std::string& internalDate,
                            const std::string& subject, const std::string& body);

// ---- The conversation ------------------------------------------------------------------

struct FakeLogin {
    std::string user = "indexer";
    std::string password = "secret";
    std::string realName = "Index Robot";
    std::string version = "6.2.15";
    std::string urlID = "fake-url-1";
    // The CRAM-MD5 challenge, sent in base64 (the example of RFC 2195).
    std::string challenge = "<1896.697170952@postoffice.reston.mci.net>";
};

// One message received from a client, as the server read it.
struct FakeRequest {
    int connection = 0;  // 1, 2, ... in the order the connections were accepted
    std::string name;    // element name; "" for text that is not XML
    std::string id;
    std::string text;  // exactly as received, without the NUL
    XMLNode element;

    std::string Attribute(const std::string& name) const { return element.GetAttribute(name); }
    // The command text of a cliExecute.
    std::string Command() const { return element.GetText(); }
};

struct FakeTraffic {
    int connection = 0;
    bool fromClient = false;
    std::string text;  // a message without its NUL, or raw bytes sent with SendBytes
};

// The answer a script builds for one request; applied in order once the script returns.
class FakeReply {
public:
    explicit FakeReply(const std::string& id) : id_(id) {}

    const std::string& id() const { return id_; }
    // One message; its NUL is added. Any text, also malformed XML or an element without id.
    void Send(std::string message);
    // Exactly these bytes: for framing (two messages in one write, a message cut in two).
    void SendBytes(const std::string& bytes);
    // One message sent times times from one buffer, as fast as the client reads: a flood
    // that costs the server one copy of the message. Not kept in the transcript.
    void SendRepeated(std::string message, size_t times);
    // One message sent again and again, as fast as the client reads, until the client closes
    // the link (or the server is destroyed): nothing queued after it goes out. Not kept in
    // the transcript; SentBytes counts it.
    void Flood(std::string message);
    // <cliResult id="...">content</cliResult>; content is XML (or text, escaped by the caller).
    void CliResult(const std::string& content);
    void Ok();  // the final <response id="..."/>
    void Fail(const std::string& errorText, int errorNum = 500);
    // Closes the connection after what was queued before.
    void Drop();

    // What the server does with the reply, in order; for the server only.
    struct Action {
        enum Kind { kBytes, kDrop } kind;
        std::string bytes;
        // kBytes with a shared message instead of bytes: sent that many times (kEndless: for
        // as long as the link lasts).
        std::shared_ptr<const std::string> repeated = nullptr;
        size_t times = 0;
        static constexpr size_t kEndless = SIZE_MAX;
    };
    std::vector<Action>& actions() { return actions_; }

private:
    std::string id_;
    std::vector<Action> actions_;
};

using FakeScript = std::function<bool(const FakeRequest& request, FakeReply& reply)>;

// A script that sends 256 elements without an id before its answer to the connection's first
// cliExecute, which a client logging asynchronous messages spends its whole budget of lines
// about received elements on, and leaves every request to then.
FakeScript AfterSpendingTheLineBudget(FakeScript then);

class FakeXimssServer {
public:
    FakeXimssServer();
    ~FakeXimssServer();

    FakeXimssServer(const FakeXimssServer&) = delete;
    FakeXimssServer& operator=(const FakeXimssServer&) = delete;

    int Port() const;
    std::string Address() const;  // "127.0.0.1:<port>"

    void SetLogin(const FakeLogin& login);
    FakeLogin GetLogin() const;
    void SetWorld(FakeWorld world);
    // Changes the world in place, between two requests.
    void EditWorld(const std::function<void(FakeWorld&)>& edit);
    void SetScript(FakeScript script);
    // Whether an open folder's view follows the world: at first a browse answers from the view
    // that folderOpen made; following, from the mailbox as it is at each browse, as a server
    // does whose users go on deleting and reading (hidden) while the folder is open.
    void SetViewsFollowWorld(bool follow);
    // Whether folderBrowse fails a request any of whose ranges (or single positions) reaches
    // past the folder's view ("Invalid message index", with errorNum), answering none of it; at
    // first it answers the positions the view holds and leaves out the rest.
    void SetStrictBrowse(bool strict, int errorNum = 500);
    // Whether folderBrowse's reports name the position they answer (at first they do); without,
    // they come in the order asked.
    void SetReportPositions(bool report);
    void SetCloseAfterBye(bool close);
    // Whether requests and traffic are kept (at first they are): Requests, Transcript,
    // CountRequests, Commands and WaitForRequests see only what was kept. A benchmark turns
    // it off: a real server keeps no copy of what it sent, and the copies of a long run
    // would compete with the client for the memory caches.
    void SetRecording(bool record);

    // Pushed to a connection (0: the one accepted last), outside any request.
    void Send(const std::string& message, int connection = 0);
    void SendBytes(const std::string& bytes, int connection = 0);
    void Drop(int connection = 0);

    // Holds the answers to every request from now on, in order of arrival.
    void PauseAnswers();
    // Sends the held answers of the oldest count requests; stays paused.
    void ReleaseAnswers(size_t count);
    // Sends every held answer and stops holding.
    void ResumeAnswers();
    size_t HeldAnswers() const;

    std::vector<FakeRequest> Requests() const;
    std::vector<FakeTraffic> Transcript() const;
    size_t CountRequests(const std::string& name) const;
    // The command texts of every cliExecute, in order.
    std::vector<std::string> Commands() const;
    int Connections() const;  // accepted so far
    int OpenConnections() const;
    // Bytes written to clients so far, on every connection.
    unsigned long long SentBytes() const;

    // Waits until condition holds, re-testing it after every event of the server (a request
    // read, an answer sent, a connection accepted or closed); false when bound passed first.
    bool WaitFor(const std::function<bool()>& condition,
                 std::chrono::milliseconds bound = kWaitBound) const;
    bool WaitForRequests(const std::string& name, size_t count,
                         std::chrono::milliseconds bound = kWaitBound) const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Testing
}  // namespace Kestrel
