// Domain: one mail domain during an indexing run. Locates the domain's directory, lists its
// accounts and runs one User per account, one at a time.
// Owned by its parent's queue (the Server or the indexing task); dispatcher thread only.
#pragma once

#include <string>

#include "foundation/directory.h"
#include "indexer/entity.h"
#include "indexer/index_tree.h"
#include "ximss/location_lookup.h"

namespace Kestrel {
namespace XIMSS {
class Operation;
class Response;
}  // namespace XIMSS

namespace Entity {

class Domain : public IEntity {
public:
    // tree: the run's, borrowed.
    Domain(IndexTree* tree, const std::string& name);
    ~Domain() override;

    void StartIndexing(XIMSS::ISession* session, const DoneHandler& onDone) override;

private:
    void OnDomainLocation(const std::string& location);
    void OnListAccountsResponse(XIMSS::Response* response);
    void OnListAccountsOperation(XIMSS::Operation* operation);
    void OnUsersDone();

    // Logs the failure of command (the operation's error text, or the refusal text) and ends
    // the domain.
    void EndAtFailure(const std::string& word, const std::string& errorText);
    void Log(int level, const std::string& msg);
    // Log of a line about what the server sent: it shares the session's budget of such lines.
    void LogReceived(int level, const std::string& msg);
    // Log of a line about the domain's directory: it shares the run's budget of such lines.
    void LogDirectory(int level, const std::string& msg);
    // Log as the sink of the location lookup and the CLI readers.
    XIMSS::LogHandler LogSink();

    XIMSS::ISession* session_ = nullptr;  // borrowed
    IndexTree* tree_;                     // borrowed
    const std::string name_;
    // The domain's directory; when it does not exist yet, its accounts walk to theirs from
    // the base directory and the domain's location, making what is missing.
    Utils::Directory dir_;
    std::string locationFound_;
    DoneHandler onDone_;
    ChildQueue users_;
    bool tooManyAccounts_ = false;  // the listing went past kMaxAccounts
    XIMSS::LocationLookup location_;
};

}  // namespace Entity
}  // namespace Kestrel
