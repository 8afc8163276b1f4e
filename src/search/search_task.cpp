// The search task's life: the parameters, the session, the blocking run and its ends, and
// the account resolution (GETSESSION, the two locations, GETMAILBOXALIASES). The mailbox
// resolution and the search proper are in search_mailboxes.cpp.
#include "search/search_task.h"

#include <algorithm>

#include "foundation/globals.h"
#include "foundation/text.h"
#include "indexer/cli.h"
#include "indexer/mailbox.h"
#include "ximss/requests.h"
#include "ximss/responses.h"
#include "ximss/session.h"

namespace Osprey::Searcher {

using Kestrel::Entity::CliCommand;
using Kestrel::Entity::CliEntry;
using Kestrel::Entity::CliRead;
using Kestrel::Utils::MaskSessionId;
using Kestrel::XIMSS::Operation;
using Kestrel::XIMSS::Response;

namespace {

void SessionLogSink(unsigned int level, const std::string& text) { g_log->Write(level, text); }

}  // namespace

Task::Task(const std::string& filter, const std::string& filterField,
           const std::vector<std::string>& mailboxes, const std::string& sessionId,
           std::chrono::milliseconds timeLimit)
    : filter_(filter),
      filterField_(filterField),
      mailboxes_(mailboxes.begin(), mailboxes.end()),
      sessionId_(sessionId),
      timeLimit_(timeLimit) {
    Log(3, "filter: " + filter_);
    Log(3, "filter field: " + filterField_);
    Log(3, "mailboxes: " + Kestrel::Utils::Join(mailboxes, ", "));
    Log(3, "session id: " + MaskSessionId(sessionId_));
}

Task::~Task() = default;

const std::vector<SearchResult>& Task::GetResults() { return results_; }

void Task::Log(int level, const std::string& message) {
    g_log->Write(static_cast<unsigned>(level), "[Searcher] " + message);
}

void Task::DoSearch() {
    Log(0, "Start searching");
    const auto deadline = std::chrono::steady_clock::now() + timeLimit_;

    Kestrel::XIMSS::SessionConfig config;
    config.server = g_config->GetServer();
    config.user = g_config->GetUsername();
    config.password = g_config->GetPassword();
    config.authMethod = g_config->GetMethod() == "CRAM-MD5" ? 1 : 0;
    config.keepAliveSeconds = 60;
    // The connect runs inside the constructor, before the wait below can bound it.
    config.connectTimeout = std::min(config.connectTimeout, timeLimit_);

    std::unique_ptr<Kestrel::XIMSS::ISession> owner = std::make_unique<Kestrel::XIMSS::Session>(
        config,
        [this](Kestrel::XIMSS::ISession* s, const std::string& e) { OnSessionCreated(s, e); },
        SessionLogSink);

    bool ended;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ended = condition_.wait_until(lock, deadline, [this] { return done_; });
    }
    if (!ended) {
        Log(1, "Search timed out");
        owner->Close([this] { OnSessionClosed(); });
    }
    // Joins every thread of the session: no step of this task runs after this line.
    owner.reset();
    // A search cut short may have filled part of the results; it reports none.
    if (!ended) results_.clear();
}

void Task::MarkDone() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    condition_.notify_all();
}

void Task::CloseSession() {
    session_->Close([this] { OnSessionClosed(); });
}

void Task::OnSessionCreated(Kestrel::XIMSS::ISession* session, const std::string& error) {
    session_ = session;
    if (!session) {
        Log(1, "XIMSS session create failed: " + error);
        MarkDone();
        return;
    }
    Log(1, "XIMSS session created: " + MaskSessionId(session->GetSessionID()));
    session->SetNetworkErrorHandler([this](bool connectionLost, unsigned int idleSeconds) {
        OnNetworkError(connectionLost, idleSeconds);
    });
    session->SendRequest(std::make_unique<Kestrel::XIMSS::SetSessionOptionReq>("maxLogLevel", "2"),
                         nullptr, nullptr);
    session->SetAsyncMessageHandler(
        [this](Kestrel::XIMSS::Message* message) { return OnAsyncMessage(message); });
    session->StartKeepAlive();

    if (SendCommand(CliCommand("GETSESSION").Argument(sessionId_), 1, &Task::OnGetSessionResponse,
                    &Task::OnGetSessionOperation)) {
        CloseSession();
    }
}

Kestrel::XIMSS::Message* Task::OnAsyncMessage(Kestrel::XIMSS::Message* message) {
    if (dynamic_cast<Kestrel::XIMSS::ByeResp*>(message)) {
        Log(1, "XIMSS session closed by server");
        MarkDone();
        return nullptr;
    }
    Log(4, "Async message received: " + (message ? message->ToXML() : std::string()));
    return message;
}

void Task::OnNetworkError(bool connectionLost, unsigned int) {
    Log(1, "XIMSS session network error");
    if (connectionLost) MarkDone();
}

void Task::OnSessionClosed() {
    Log(1, "XIMSS session closed");
    MarkDone();
}

bool Task::SendCommand(const CliCommand& command, int failureLevel,
                       void (Task::*onResponse)(Response*), void (Task::*onOperation)(Operation*)) {
    std::string error;
    const bool refused = Kestrel::Entity::SendCliCommand(
        session_, command,
        [this, onResponse](Response* response) { (this->*onResponse)(response); },
        [this, onOperation](Operation* operation) { (this->*onOperation)(operation); }, error);
    if (refused) Log(failureLevel, Kestrel::Entity::CliFailedLine(command.GetWord(), error));
    return refused;
}

void Task::SendLocation(const CliCommand& command, void (Task::*onLocation)(const std::string&),
                        void (Task::*onFailure)()) {
    location_.emplace(false);
    const std::string word = command.GetWord();
    std::string error;
    const bool refused = Kestrel::Entity::SendCliCommand(
        session_, command, [this, word](Response* response) { TakeLocation(word, response); },
        [this, word, onLocation, onFailure](Operation* operation) {
            EndLocation(word, operation, onLocation, onFailure);
        },
        error);
    if (refused) {
        Log(3, Kestrel::Entity::CliFailedLine(word, error));
        (this->*onFailure)();
    }
}

void Task::TakeLocation(const std::string& command, Response* response) {
    std::string value;
    const CliRead outcome = Kestrel::Entity::ReadCliScalar(response, value);
    if (outcome != CliRead::kOk) {
        Log(1, Kestrel::Entity::CliReadFailureLine(command, outcome));
        return;
    }
    location_->Add(value);
}

// A directory built from a missing, empty or climbing answer would be the domain's or the
// base directory itself, or lie outside it: an index file there is nobody's.
void Task::EndLocation(const std::string& command, Operation* operation,
                       void (Task::*onLocation)(const std::string&), void (Task::*onFailure)()) {
    const bool failed = operation->GetErrorCode() != 0;
    const std::string problem = failed ? operation->GetErrorText() : location_->Problem();
    if (failed || !problem.empty()) {
        Log(3, Kestrel::Entity::CliFailedLine(command, problem));
        (this->*onFailure)();
        return;
    }
    // A copy: the next step may send the next location command, which replaces location_.
    const std::string suffix = location_->Suffix();
    (this->*onLocation)(suffix);
}

void Task::OnGetSessionResponse(Response* response) {
    std::vector<CliEntry> entries;
    const CliRead outcome = Kestrel::Entity::ReadCliDictionary(response, entries);
    if (outcome != CliRead::kOk) {
        Log(1, Kestrel::Entity::CliReadFailureLine("GETSESSION", outcome));
        return;
    }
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
        Log(1, Kestrel::Entity::CliFailedLine("GETSESSION", operation->GetErrorText()));
        CloseSession();
        return;
    }
    if (accountName_.empty() || domainName_.empty()) {
        Log(1, "Failed to retrieve account name or domain from session data");
        CloseSession();
        return;
    }
    Log(2, "(" + accountName_ + "@" + domainName_ + ") Start processing");
    SendLocation(CliCommand("GETDOMAINLOCATION").Argument(domainName_), &Task::OnDomainLocation,
                 &Task::CloseSession);
}

void Task::OnDomainLocation(const std::string& suffix) {
    domainDir_ = g_config->GetBaseDir() + suffix;
    SendLocation(CliCommand("GETACCOUNTLOCATION").Argument(accountName_ + "@" + domainName_),
                 &Task::OnAccountLocation, &Task::CloseSession);
}

void Task::OnAccountLocation(const std::string& suffix) {
    accountDir_ = domainDir_ + suffix;
    if (SendCommand(CliCommand("GETMAILBOXALIASES").Argument(accountName_ + "@" + domainName_), 3,
                    &Task::OnGetMailboxAliasesResponse, &Task::OnGetMailboxAliasesOperation)) {
        // Without aliases every name is still resolved as own or shared.
        ResolveNextMailbox();
    }
}

void Task::OnGetMailboxAliasesResponse(Response* response) {
    std::vector<CliEntry> entries;
    const CliRead outcome = Kestrel::Entity::ReadCliDictionary(response, entries);
    if (outcome != CliRead::kOk) {
        Log(1, Kestrel::Entity::CliReadFailureLine("GETMAILBOXALIASES", outcome));
        return;
    }
    for (const CliEntry& entry : entries) {
        if (entry.hasValue) aliases_[entry.key] = entry.value;
    }
}

}  // namespace Osprey::Searcher
