// User: one account during an indexing run. Finds the account's directory with CLI location
// commands, lists its mailboxes, keeps its index directory and runs one Mailbox per mailbox.
// Owned by its parent's queue (a Domain or the indexing task); dispatcher thread only.
#pragma once

#include <string>
#include <vector>

#include "indexer/entity.h"
#include "indexer/index_directory.h"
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
    // path: the domain's directory, or empty for an account of the configured list (it then
    // finds its own domain). name: the account, with or without "@" and its domain.
    User(const std::string& path, const std::string& name);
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
    // Log as the sink of the location lookups and the CLI readers.
    XIMSS::LogHandler LogSink();

    XIMSS::ISession* session_ = nullptr;  // borrowed
    const std::string name_;
    std::string path_;
    std::string indexDir_;
    DoneHandler onDone_;
    ChildQueue mailboxes_;
    std::vector<KnownMailbox> knownMailboxes_;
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
