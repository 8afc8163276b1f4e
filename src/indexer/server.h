// Server: the whole mail server during an indexing run. Lists its domains and runs one
// Domain per domain, one at a time.
// Owned by the indexing task's queue; dispatcher thread only.
#pragma once

#include <string>

#include "indexer/entity.h"
#include "indexer/index_tree.h"
#include "ximss/connection.h"

namespace Kestrel {
namespace XIMSS {
class Operation;
class Response;
}  // namespace XIMSS

namespace Entity {

class Server : public IEntity {
public:
    // tree: the run's, borrowed.
    explicit Server(IndexTree* tree);
    ~Server() override;

    void StartIndexing(XIMSS::ISession* session, const DoneHandler& onDone) override;

private:
    void OnListDomainsResponse(XIMSS::Response* response);
    void OnListDomainsOperation(XIMSS::Operation* operation);
    void OnDomainsDone();
    void Log(int level, const std::string& msg);
    // Log of a line about what the server sent: it shares the session's budget of such lines.
    void LogReceived(int level, const std::string& msg);
    // Log as the sink of the CLI readers.
    XIMSS::LogHandler LogSink();

    XIMSS::ISession* session_ = nullptr;  // borrowed
    IndexTree* tree_;                     // borrowed
    DoneHandler onDone_;
    ChildQueue domains_;
    bool tooManyDomains_ = false;  // the listing went past kMaxDomains
};

}  // namespace Entity
}  // namespace Kestrel
