// The search task of osprey: one search request of a web user, from the XIMSS login through
// the account, alias and mailbox resolution to the search of each mailbox's index file.
// Owned by the entry point; DoSearch and GetResults run on the owner's thread, every other
// step on the session's threads (mostly its dispatcher thread, one step at a time).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/directory.h"
#include "indexer/own_lines.h"
#include "ximss/location_lookup.h"

namespace Kestrel {
namespace Entity {
class Mailbox;
}  // namespace Entity
namespace XIMSS {
class CliCommand;
class ISession;
class Message;
class Operation;
class Response;
}  // namespace XIMSS
}  // namespace Kestrel

namespace Osprey::Searcher {

// One searched mailbox: its name as shown to the user and the matching UIDs, in the order
// the mailbox's index returned them.
struct SearchResult {
    std::string mailbox;
    std::vector<uint32_t> uids;
};

class ITask {
public:
    virtual ~ITask() {}
    // Runs the whole search; returns when it has ended, successfully or not.
    virtual void DoSearch() = 0;
    // One entry per searched mailbox; empty when the search failed before its last stage.
    virtual const std::vector<SearchResult>& GetResults() = 0;
};

// The longest a search may take from the start of DoSearch: neither a server that stops
// answering nor a costly filter may hold the web server's process.
constexpr std::chrono::milliseconds kSearchTimeLimit{30000};

class Task : public ITask {
public:
    // Logs the request's parameters (the session id masked). timeLimit bounds DoSearch.
    Task(const std::string& filter, const std::string& filterField,
         const std::vector<std::string>& mailboxes, const std::string& sessionId,
         std::chrono::milliseconds timeLimit = kSearchTimeLimit);
    ~Task() override;

    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // Called once. Ends with the results when every requested name has been resolved and
    // every found mailbox searched; with none after any earlier failure or the time limit.
    // An index search still running at the time limit is interrupted, and every later one
    // fails at once.
    void DoSearch() override;
    const std::vector<SearchResult>& GetResults() override;

private:
    struct MailboxLookup {
        std::string box;    // box name of a shared mailbox
        std::string owner;  // owner account of a shared mailbox, always with a domain
        // The directory that holds the mailbox's index directory, below the base directory.
        std::string directory;
        bool aliased = false;  // the shared name is an alias's target, the server's
    };

    void Log(int level, const std::string& message);
    // Log of a line about what the server sent: it shares the connection's budget of such lines.
    void LogReceived(int level, const std::string& line);
    // Log of words followed by name: one the server gave (aliased) is quoted and shares the
    // connection's budget of received lines, the web user's own is written as it is.
    void LogName(int level, const std::string& words, const std::string& name, bool aliased);
    // Log as the sink of the location lookups and the CLI readers.
    Kestrel::XIMSS::LogHandler LogSink();

    // Session life (any session thread; see the definitions).
    void OnSessionCreated(Kestrel::XIMSS::ISession* session, const std::string& error);
    Kestrel::XIMSS::Message* OnAsyncMessage(Kestrel::XIMSS::Message* message);
    void OnNetworkError(bool connectionLost, unsigned int idleSeconds);
    void OnSessionClosed();
    void MarkDone();
    void CloseSession();

    // Sends a CLI command with two steps of this task. True when the argument rule refused
    // it: the failure line is then logged at failureLevel (as a line about the server's text
    // when serverArguments, since it refused what the server gave; the web user's own request
    // otherwise) and the caller goes on as after a failed command.
    bool SendCommand(const Kestrel::XIMSS::CliCommand& command, int failureLevel,
                     bool serverArguments, void (Task::*onResponse)(Kestrel::XIMSS::Response*),
                     void (Task::*onOperation)(Kestrel::XIMSS::Operation*));
    // Looks up a location with location_: onFound gets it; a refusal, a failure or an
    // unusable answer is logged and ends in onFailure.
    void LookUpLocation(const Kestrel::XIMSS::CliCommand& command,
                        void (Task::*onFound)(const std::string& location),
                        void (Task::*onFailure)());

    // Account resolution: who the web session belongs to and where the account lies.
    void OnGetSessionResponse(Kestrel::XIMSS::Response* response);
    void OnGetSessionOperation(Kestrel::XIMSS::Operation* operation);
    void OnDomainLocation(const std::string& location);
    void OnAccountLocation(const std::string& location);
    void OnGetMailboxAliasesResponse(Kestrel::XIMSS::Response* response);

    // Mailbox resolution: one requested name at a time, then the search of what was found.
    void OnGetMailboxAliasesOperation(Kestrel::XIMSS::Operation* operation);
    void ResolveNextMailbox();
    void EndMailbox();
    // True when a request for the name went out; false when the name has ended at once.
    bool ProcessMailbox(const std::string& requested);
    bool ProcessSharedMailbox(const std::string& name, bool aliased);
    void OnGetMailboxRightsResponse(Kestrel::XIMSS::Response* response);
    void OnGetMailboxRightsOperation(Kestrel::XIMSS::Operation* operation);
    void OnOwnerDomainLocation(const std::string& location);
    void SendOwnerAccountLocation();
    void OnOwnerAccountLocation(const std::string& location);
    void SendMailboxList(const std::string& filter);
    void OnMailboxListResponse(Kestrel::XIMSS::Response* response);
    void OnMailboxListOperation(Kestrel::XIMSS::Operation* operation);
    const Kestrel::Utils::Directory& IndexDirectoryOf(const std::string& accountDir);
    void FinishSearch();
    std::string DisplayMailboxName(const std::string& name) const;

    const std::string filter_;
    const std::string filterField_;
    std::deque<std::string> mailboxes_;  // front: the name being resolved
    struct FoundMailbox {
        std::unique_ptr<Kestrel::Entity::Mailbox> mailbox;
        // The first the server listed for its requested name: the failure of its search is
        // told whatever the server's lines have spent. Those after it, as many as the server
        // lists, share their budget.
        bool firstOfName;
    };
    std::deque<FoundMailbox> found_;
    // What the listing in progress has answered: found only once the listing has succeeded.
    std::deque<std::unique_ptr<Kestrel::Entity::Mailbox>> listed_;
    const std::string sessionId_;
    std::string accountName_;
    std::string domainName_;
    // Below the base directory.
    std::string domainDir_;
    std::string accountDir_;
    // The base directory, opened at the first mailbox found, and the index directory of the
    // account last asked for (dispatcher thread).
    std::optional<Kestrel::Utils::Directory> base_;
    Kestrel::Utils::Directory indexDir_;
    std::optional<std::string> indexDirOf_;
    MailboxLookup lookup_;
    bool readAllowed_ = false;
    // Every location step, one at a time.
    Kestrel::XIMSS::LocationLookup location_;
    Kestrel::XIMSS::ISession* session_ = nullptr;
    const std::chrono::milliseconds timeLimit_;
    // Set before the session's threads start; the index searches end there too.
    std::chrono::steady_clock::time_point deadline_;
    bool done_ = false;
    // Guards done_, the only field that the owner's thread and the session's threads share
    // before DoSearch has joined the session.
    std::mutex mutex_;
    std::condition_variable condition_;
    std::unordered_map<std::string, std::string> aliases_;
    bool tooManyAliases_ = false;  // the listing went past kMaxAliases: none is followed
    std::vector<SearchResult> results_;
    // The request's budget of lines about index files, lent to the mailboxes; told at the end.
    Kestrel::Entity::OwnLines ownLines_;
    // The index searches ended past the deadline, so the last of them may have been cut short.
    // Written by FinishSearch, read once the session's threads are joined.
    bool searchedLate_ = false;
};

}  // namespace Osprey::Searcher
