// Server entity: LISTDOMAINS, then the domains one at a time.
#include "indexer/server.h"

#include <memory>
#include <string>
#include <vector>

#include "foundation/globals.h"
#include "indexer/domain.h"
#include "ximss/cli.h"
#include "ximss/listing_bounds.h"
#include "ximss/operation.h"
#include "ximss/session.h"

namespace Kestrel {
namespace Entity {
Server::Server(IndexTree* tree) : tree_(tree) {}

Server::~Server() = default;

void Server::StartIndexing(XIMSS::ISession* session, const DoneHandler& onDone) {
    Log(1, "Start indexing");
    // When BeginIndexing refuses, the method returns before LISTDOMAINS is sent, so neither
    // handler below is ever called for this run.
    if (!BeginIndexing(session, onDone, session_, onDone_)) return;
    std::string error;
    // A command without arguments is never refused.
    XIMSS::SendCliCommand(
        session_, XIMSS::CliCommand("LISTDOMAINS"),
        [this](XIMSS::Response* response) { OnListDomainsResponse(response); },
        [this](XIMSS::Operation* operation) { OnListDomainsOperation(operation); }, error);
}

void Server::OnListDomainsResponse(XIMSS::Response* response) {
    // Once the cap has been hit, later response lines are ignored, so nothing is appended past
    // kMaxDomains.
    if (tooManyDomains_) return;
    std::vector<std::string> names;
    // A response that cannot be read as an array adds no domains and leaves the flag unchanged.
    if (!XIMSS::ReadCliArray(session_, response, names, "LISTDOMAINS", 3, LogSink())) return;
    for (const std::string& name : names) {
        // The check comes before the append, so at most kMaxDomains entities exist; the first name
        // past the cap sets the flag and drops every queued domain, so none of them runs.
        if (domains_.Size() == XIMSS::kMaxDomains) {
            tooManyDomains_ = true;
            domains_.DropWaiting();
            return;
        }
        domains_.Append(std::make_unique<Domain>(tree_, name));
    }
}

void Server::OnListDomainsOperation(XIMSS::Operation* operation) {
    // If both the operation failed and the cap was hit, the log line reports the too-large text;
    // either way the run ends through onDone_ without running any domain.
    if (operation->GetErrorCode() != 0 || tooManyDomains_) {
        LogReceived(1,
                    "CLI LISTDOMAINS request failed: " +
                        (tooManyDomains_ ? XIMSS::kAnswerTooLargeText : operation->GetErrorText()));
        CallDone(onDone_);
        return;
    }
    // The domains run one at a time, and the queue calls OnDomainsDone after the last one.
    domains_.Run(session_, [this] { OnDomainsDone(); });
}

void Server::OnDomainsDone() {
    Log(1, "Done indexing");
    CallDone(onDone_);
}

void Server::Log(int level, const std::string& msg) {
    if (g_log) g_log->Write(static_cast<unsigned>(level), "[Entity][Server] " + msg);
}

void Server::LogReceived(int level, const std::string& msg) {
    // The line is written only if the session's budget for received lines still admits it;
    // otherwise it is silently dropped.
    if (XIMSS::AdmitReceivedLine(session_, static_cast<unsigned>(level), msg)) Log(level, msg);
}

XIMSS::LogHandler Server::LogSink() {
    // The lambda captures this, so a reader must not keep the sink after the Server is destroyed.
    return [this](unsigned level, const std::string& text) { Log(static_cast<int>(level), text); };
}

}  // namespace Entity
}  // namespace Kestrel
