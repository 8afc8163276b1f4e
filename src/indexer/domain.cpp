// Domain entity: GETDOMAINLOCATION, then LISTACCOUNTS, then the accounts one at a time.
// The domain's directory is basedir/location; a location step without a usable answer ends
// the domain, so that no account of it works in a wrong directory.
#include "indexer/domain.h"

#include <memory>
#include <utility>
#include <vector>

#include "foundation/globals.h"
#include "indexer/cli.h"
#include "indexer/user.h"
#include "ximss/operation.h"
#include "ximss/session.h"

namespace Kestrel {
namespace Entity {

Domain::Domain(const std::string& name) : name_(name) {}

Domain::~Domain() = default;

void Domain::StartIndexing(XIMSS::ISession* session, const DoneHandler& onDone) {
    Log(2, "Start indexing");
    if (!BeginIndexing(session, onDone, session_, onDone_)) return;
    path_ = g_config->GetBaseDir();
    SendCommand(
        CliCommand("GETDOMAINLOCATION").Argument(name_),
        [this](XIMSS::Response* response) { OnGetDomainLocationResponse(response); },
        [this](XIMSS::Operation* operation) { OnGetDomainLocationOperation(operation); });
}

void Domain::OnGetDomainLocationResponse(XIMSS::Response* response) {
    std::string value;
    const CliRead outcome = ReadCliScalar(response, value);
    if (outcome != CliRead::kOk) {
        Log(1, CliReadFailureLine("GETDOMAINLOCATION", outcome));
        return;
    }
    location_.Add(value);
}

void Domain::OnGetDomainLocationOperation(XIMSS::Operation* operation) {
    if (operation->GetErrorCode() != 0) {
        EndAtFailure("GETDOMAINLOCATION", operation->GetErrorText());
        return;
    }
    const std::string problem = location_.Problem();
    if (!problem.empty()) {
        EndAtFailure("GETDOMAINLOCATION", problem);
        return;
    }
    path_ += location_.Suffix();
    SendCommand(
        CliCommand("LISTACCOUNTS").Argument(name_),
        [this](XIMSS::Response* response) { OnListAccountsResponse(response); },
        [this](XIMSS::Operation* operation) { OnListAccountsOperation(operation); });
}

void Domain::OnListAccountsResponse(XIMSS::Response* response) {
    std::vector<CliEntry> entries;
    const CliRead outcome = ReadCliDictionary(response, entries);
    if (outcome != CliRead::kOk) {
        Log(1, CliReadFailureLine("LISTACCOUNTS", outcome));
        return;
    }
    for (const CliEntry& entry : entries) {
        users_.Append(std::make_unique<User>(path_, entry.key + "@" + name_));
    }
}

void Domain::OnListAccountsOperation(XIMSS::Operation* operation) {
    if (operation->GetErrorCode() != 0) {
        EndAtFailure("LISTACCOUNTS", operation->GetErrorText());
        return;
    }
    users_.Run(session_, [this] { OnUsersDone(); });
}

void Domain::OnUsersDone() {
    Log(2, "Done indexing");
    CallDone(onDone_);
}

void Domain::SendCommand(const CliCommand& command, XIMSS::ResponseHandler onResponse,
                         XIMSS::CompletionHandler onComplete) {
    std::string error;
    if (SendCliCommand(session_, command, std::move(onResponse), std::move(onComplete), error)) {
        EndAtFailure(command.GetWord(), error);
    }
}

void Domain::EndAtFailure(const std::string& word, const std::string& errorText) {
    Log(3, CliFailedLine(word, errorText));
    CallDone(onDone_);
}

void Domain::Log(int level, const std::string& msg) {
    if (g_log) {
        g_log->Write(static_cast<unsigned>(level), "[Entity][Domain] (" + name_ + ") " + msg);
    }
}

}  // namespace Entity
}  // namespace Kestrel
