// User: one account during an indexing run. Finds the account's directory with CLI location
// commands, lists its mailboxes, keeps its index directory and runs one Mailbox per mailbox.
// Owned by its parent's queue (a Domain or the indexing task); dispatcher thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/directory.h"
#include "indexer/entity.h"
#include "indexer/index_directory.h"
#include "indexer/index_tree.h"
#include "indexer/mailbox.h"
#include "ximss/connection.h"
#include "ximss/location_lookup.h"

namespace Kestrel {
namespace XIMSS {
class Operation;
class Response;
}  // namespace XIMSS

namespace Entity {

class User : public IEntity {
public:
    // The account's directory is at relative below start: its domain's directory and "", or
    // the base directory and the domain's location. An account of the configured list is
    // given nothing (domainLocated false) and finds its own domain. name: the account, with
    // or without "@" and its domain. tree: the run's, borrowed.
    User(IndexTree* tree, const Utils::Directory& start, const std::string& relative,
         const std::string& name, bool domainLocated = true);
    ~User() override;

    void StartIndexing(XIMSS::ISession* session, const DoneHandler& onDone) override;

private:
    void OnMainDomainNameResponse(XIMSS::Response* response);
    void OnMainDomainNameOperation(XIMSS::Operation* operation);
    void OnDomainLocation(const std::string& location);
    void OnAccountLocation(const std::string& location);
    void OnMailboxListResponse(XIMSS::Response* response);
    void OnMailboxListOperation(XIMSS::Operation* operation);
    void OnMailboxesDone();

    void SendMainDomainName();
    void SendGetDomainLocation(const std::string& domain);
    void SendGetAccountLocation();
    void SendMailboxList();
    std::string MakeMailboxFilter() const;
    void Log(int level, const std::string& msg);
    // Log of a line about what the server sent: it shares the session's budget of such lines.
    void LogReceived(int level, const std::string& msg);
    // Log of a line about the index directory: it shares the run's budget of such lines.
    void LogDirectory(int level, const std::string& msg);
    // Log as the sink of the location lookups and the CLI readers.
    XIMSS::LogHandler LogSink();

    XIMSS::ISession* session_ = nullptr;  // borrowed
    IndexTree* tree_;                     // borrowed
    const std::string name_;
    const Utils::Directory start_;
    std::string relative_;  // of the account's directory, below start_
    const bool domainLocated_;
    Utils::Directory indexDir_;
    DoneHandler onDone_;
    ChildQueue mailboxes_;
    // The listing's mailboxes, made entities once the index directory is open.
    std::vector<ListedMailbox> listed_;
    std::string mainDomain_;
    bool mainDomainAnswered_ = false;
    XIMSS::LocationLookup domainLocation_;
    XIMSS::LocationLookup accountLocation_;
    // False once an element of the mailbox listing could not be read: the listing may then
    // lack mailboxes whose index files must not be taken for stale ones.
    bool listingComplete_ = true;
};

}  // namespace Entity
}  // namespace Kestrel
