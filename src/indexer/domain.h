// Domain: one mail domain during an indexing run. Locates the domain's directory, lists its
// accounts and runs one User per account, one at a time.
// Owned by its parent's queue (the Server or the indexing task); dispatcher thread only.
#pragma once

#include <string>

#include "indexer/cli.h"
#include "indexer/entity.h"
#include "indexer/location_answer.h"

namespace Kestrel {
namespace XIMSS {
class Operation;
class Response;
}  // namespace XIMSS

namespace Entity {

class Domain : public IEntity {
public:
    explicit Domain(const std::string& name);
    ~Domain() override;

    void StartIndexing(XIMSS::ISession* session, const DoneHandler& onDone) override;

private:
    void OnGetDomainLocationResponse(XIMSS::Response* response);
    void OnGetDomainLocationOperation(XIMSS::Operation* operation);
    void OnListAccountsResponse(XIMSS::Response* response);
    void OnListAccountsOperation(XIMSS::Operation* operation);
    void OnUsersDone();

    // Sends one CLI command; a refused one ends the domain like a failed one.
    void SendCommand(const CliCommand& command, XIMSS::ResponseHandler onResponse,
                     XIMSS::CompletionHandler onComplete);
    // Logs the failure of command (the operation's error text, or the refusal or problem
    // text) and ends the domain.
    void EndAtFailure(const std::string& word, const std::string& errorText);
    void Log(int level, const std::string& msg);

    XIMSS::ISession* session_ = nullptr;  // borrowed
    const std::string name_;
    std::string path_;
    DoneHandler onDone_;
    ChildQueue users_;
    LocationAnswer location_{true};
};

}  // namespace Entity
}  // namespace Kestrel
