// The search task's life: the parameters, the session, the blocking run and its ends, and
// the account resolution (GETSESSION, the two locations, GETMAILBOXALIASES). The mailbox
// resolution and the search proper are in search_mailboxes.cpp.
#include "search/search_task.h"

#include <algorithm>

#include "foundation/globals.h"
#include "foundation/text.h"
#include "indexer/mailbox.h"
#include "ximss/cli.h"
#include "ximss/listing_bounds.h"
#include "ximss/responses.h"
#include "ximss/session.h"
#include "ximss/session_start.h"

namespace Osprey::Searcher {

using Kestrel::Utils::MaskSessionId;
using Kestrel::XIMSS::CliCommand;
using Kestrel::XIMSS::CliEntry;
using Kestrel::XIMSS::Operation;
using Kestrel::XIMSS::Response;

namespace {

// Lines from the session itself go to the log without the "[Searcher]" prefix that Log adds.
void SessionLogSink(unsigned int level, const std::string& text) { g_log->Write(level, text); }

}  // namespace

// The names are copied into a queue that the resolution consumes from the front; the session id is
// logged masked.
Task::Task(const std::string& filter, const std::string& filterField,
           const std::vector<std::string>& mailboxes, const std::string& sessionId,
           std::chrono::milliseconds timeLimit)
    : filter_(filter),
      filterField_(filterField),
      mailboxes_(mailboxes.begin(), mailboxes.end()),
      sessionId_(sessionId),
      // Without a usable location there is no index directory to search.
      location_({/*failureLevel=*/3, ""}, LogSink()),
      timeLimit_(timeLimit),
      ownLines_(Kestrel::Entity::OwnLines::kRequest, [] { return g_log->GetLevel(); }) {
    Log(3, "filter: " + filter_);
    Log(3, "filter field: " + filterField_);
    Log(3, "mailboxes: " + Kestrel::Utils::Join(mailboxes, ", "));
    Log(3, "session id: " + MaskSessionId(sessionId_));
}

Task::~Task() = default;

// Empty until DoSearch has run, and left empty by DoSearch when the search did not end in time.
const std::vector<SearchResult>& Task::GetResults() { return results_; }

void Task::Log(int level, const std::string& message) {
    g_log->Write(static_cast<unsigned>(level), "[Searcher] " + message);
}

// A line holding text the server sent is written only when AdmitReceivedLine admits it at this
// level.
void Task::LogReceived(int level, const std::string& line) {
    if (Kestrel::XIMSS::AdmitReceivedLine(session_, static_cast<unsigned>(level), line)) {
        Log(level, line);
    }
}

// A name reached through an alias came from the server's alias list, so it is quoted and admitted
// as received text; a requested name is written as is.
void Task::LogName(int level, const std::string& words, const std::string& name, bool aliased) {
    if (aliased) {
        LogReceived(level, words + Kestrel::XIMSS::ReceivedLines::Quote(name));
    } else {
        Log(level, words + name);
    }
}

Kestrel::XIMSS::LogHandler Task::LogSink() {
    return [this](unsigned level, const std::string& text) { Log(static_cast<int>(level), text); };
}

void Task::DoSearch() {
    Log(0, "Start searching");
    // Set once per run; the mailbox searches copy it, so every index search and the wait below
    // share one deadline.
    deadline_ = std::chrono::steady_clock::now() + timeLimit_;

    Kestrel::XIMSS::SessionConfig config = Kestrel::XIMSS::SessionConfigFrom(*g_config);
    // The connect runs inside the constructor, before the wait below can bound it.
    config.connectTimeout = std::min(config.connectTimeout, timeLimit_);
    config.currentLogLevel = [] { return g_log->GetLevel(); };

    std::unique_ptr<Kestrel::XIMSS::ISession> owner = std::make_unique<Kestrel::XIMSS::Session>(
        config,
        [this](Kestrel::XIMSS::ISession* s, const std::string& e) { OnSessionCreated(s, e); },
        SessionLogSink);

    bool ended;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked under the mutex, so a MarkDone that comes before the wait
        // begins is not lost. False means the deadline passed with done_ still unset.
        ended = condition_.wait_until(lock, deadline_, [this] { return done_; });
    }
    if (!ended) {
        Log(1, "Search timed out");
        // The session is closed from this thread; its callback's MarkDone wakes no one, since the
        // wait is over.
        owner->Close([this] { OnSessionClosed(); });
    }
    // Joins every thread of the session: no step of this task runs after this line.
    owner.reset();
    // Woken late on a loaded machine, this thread can find the session closed after index
    // searches that the deadline cut short: the search timed out all the same.
    if (ended && searchedLate_) {
        Log(1, "Search timed out");
        ended = false;
    }
    // A search cut short may have filled part of the results; it reports none.
    if (!ended) results_.clear();
    // Told after the reset, when no session thread can add lines any more.
    ownLines_.Tell(
        [this](unsigned level, const std::string& text) { Log(static_cast<int>(level), text); });
}

void Task::MarkDone() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // done_ only ever becomes true, so several ends, such as a bye followed by the close's
        // callback, do no harm.
        done_ = true;
    }
    condition_.notify_all();
}

void Task::CloseSession() {
    // Every failed step of the chain ends here; the close callback marks the task done.
    session_->Close([this] { OnSessionClosed(); });
}

void Task::OnSessionCreated(Kestrel::XIMSS::ISession* session, const std::string& error) {
    session_ = session;
    // Without a session nothing else will run, so done is marked at once and DoSearch stops
    // waiting before the deadline.
    if (!session) {
        Log(1, "XIMSS session create failed: " + error);
        MarkDone();
        return;
    }
    Log(1, "XIMSS session created: " + MaskSessionId(session->GetSessionID()));
    Kestrel::XIMSS::SetUpSession(
        session,
        [this](bool connectionLost, unsigned int idleSeconds) {
            OnNetworkError(connectionLost, idleSeconds);
        },
        [this](Kestrel::XIMSS::Message* message) { return OnAsyncMessage(message); });

    // True means the command was refused and no callback will come, so the session is closed here.
    if (SendCommand(CliCommand("GETSESSION").Argument(sessionId_), 1, /*serverArguments=*/false,
                    &Task::OnGetSessionResponse, &Task::OnGetSessionOperation)) {
        CloseSession();
    }
}

Kestrel::XIMSS::Message* Task::OnAsyncMessage(Kestrel::XIMSS::Message* message) {
    // A ByeResp is consumed (nullptr is returned) and ends the wait; every other message is logged
    // and handed back.
    if (dynamic_cast<Kestrel::XIMSS::ByeResp*>(message)) {
        Log(1, "XIMSS session closed by server");
        MarkDone();
        return nullptr;
    }
    LogReceived(4, "Async message received: " + Kestrel::XIMSS::ReceivedLines::Quote(
                                                    message ? message->ToXML() : std::string()));
    return message;
}

void Task::OnNetworkError(bool connectionLost, unsigned int) {
    Log(1, "XIMSS session network error");
    // Only a lost connection ends the wait; other network errors are logged and the session keeps
    // running.
    if (connectionLost) MarkDone();
}

void Task::OnSessionClosed() {
    Log(1, "XIMSS session closed");
    MarkDone();
}

bool Task::SendCommand(const CliCommand& command, int failureLevel, bool serverArguments,
                       void (Task::*onResponse)(Response*), void (Task::*onOperation)(Operation*)) {
    std::string error;
    const bool refused = Kestrel::XIMSS::SendCliCommand(
        session_, command,
        [this, onResponse](Response* response) { (this->*onResponse)(response); },
        [this, onOperation](Operation* operation) { (this->*onOperation)(operation); }, error);
    // Callers read true as no callback following and continue the chain themselves, as
    // OnSessionCreated and OnAccountLocation do.
    if (refused) {
        const std::string line = Kestrel::XIMSS::CliFailedLine(command.GetWord(), error);
        if (serverArguments) {
            LogReceived(failureLevel, line);
        } else {
            Log(failureLevel, line);
        }
    }
    return refused;
}

void Task::LookUpLocation(const CliCommand& command, void (Task::*onFound)(const std::string&),
                          void (Task::*onFailure)()) {
    location_.Start(
        session_, command,
        [this, onFound](const std::string& location) { (this->*onFound)(location); },
        [this, onFailure] { (this->*onFailure)(); });
}

void Task::OnGetSessionResponse(Response* response) {
    std::vector<CliEntry> entries;
    if (!Kestrel::XIMSS::ReadCliDictionary(session_, response, entries, "GETSESSION", 1,
                                           LogSink())) {
        return;
    }
    // The response only gathers the two fields, and a repeated key keeps its last value.
    // OnGetSessionOperation runs afterwards and checks them.
    for (const CliEntry& entry : entries) {
        if (entry.key == "accountName") {
            accountName_ = entry.value;
        } else if (entry.key == "domainName") {
            domainName_ = entry.value;
        }
    }
}

void Task::OnGetSessionOperation(Operation* operation) {
    if (operation->GetErrorCode() != 0) {
        LogReceived(1, Kestrel::XIMSS::CliFailedLine("GETSESSION", operation->GetErrorText()));
        CloseSession();
        return;
    }
    // If either one is empty, there is no "name@domain" to address the account by.
    if (accountName_.empty() || domainName_.empty()) {
        Log(1, "Failed to retrieve account name or domain from session data");
        CloseSession();
        return;
    }
    Log(2, "(" + Kestrel::XIMSS::ReceivedLines::QuoteName(accountName_ + "@" + domainName_) +
               ") Start processing");
    // A failed location closes the session: without the domain and account directories no index
    // file can be found.
    LookUpLocation(CliCommand("GETDOMAINLOCATION").Argument(domainName_), &Task::OnDomainLocation,
                   &Task::CloseSession);
}

void Task::OnDomainLocation(const std::string& location) {
    domainDir_ = location;
    LookUpLocation(CliCommand("GETACCOUNTLOCATION").Argument(accountName_ + "@" + domainName_),
                   &Task::OnAccountLocation, &Task::CloseSession);
}

void Task::OnAccountLocation(const std::string& location) {
    // For example, domain location "D" and account location "L" give "D/L", the directory the own
    // mailboxes' index directory lies under.
    accountDir_ = domainDir_ + "/" + location;
    // When the command is accepted, OnGetMailboxAliasesOperation resumes the resolution once the
    // answer is complete.
    if (SendCommand(CliCommand("GETMAILBOXALIASES").Argument(accountName_ + "@" + domainName_), 3,
                    /*serverArguments=*/true, &Task::OnGetMailboxAliasesResponse,
                    &Task::OnGetMailboxAliasesOperation)) {
        // Without aliases every name is still resolved as own or shared.
        ResolveNextMailbox();
    }
}

void Task::OnGetMailboxAliasesResponse(Response* response) {
    // Once the cap is passed, later responses of the same answer are ignored and the map stays
    // empty.
    if (tooManyAliases_) return;
    std::vector<CliEntry> entries;
    if (!Kestrel::XIMSS::ReadCliDictionary(session_, response, entries, "GETMAILBOXALIASES", 1,
                                           LogSink())) {
        return;
    }
    for (const CliEntry& entry : entries) {
        if (!entry.hasValue) continue;
        // At the cap, a key already present may still be replaced, since that does not grow the
        // map. A new key clears every alias, so names resolve as if none existed, and the
        // operation logs the answer as too large.
        if (aliases_.size() == Kestrel::XIMSS::kMaxAliases && aliases_.count(entry.key) == 0) {
            tooManyAliases_ = true;
            aliases_.clear();
            return;
        }
        aliases_[entry.key] = entry.value;
    }
}

}  // namespace Osprey::Searcher
