// Domain entity: GETDOMAINLOCATION, then LISTACCOUNTS, then the accounts one at a time.
// The domain's directory is basedir/location, the base directory being the run's; a location
// step without a usable answer ends the domain, so that no account of it works in a wrong
// directory, and so does a directory reached through another user's link.
#include "indexer/domain.h"

#include <memory>
#include <utility>
#include <vector>

#include "foundation/globals.h"
#include "indexer/user.h"
#include "ximss/cli.h"
#include "ximss/listing_bounds.h"
#include "ximss/operation.h"
#include "ximss/session.h"

namespace Kestrel {
namespace Entity {
Domain::Domain(IndexTree* tree, const std::string& name)
    : tree_(tree), name_(name), location_({/*failureLevel=*/3, ""}, LogSink()) {}

Domain::~Domain() = default;

void Domain::StartIndexing(XIMSS::ISession* session, const DoneHandler& onDone) {
    Log(2, "Start indexing");
    if (!BeginIndexing(session, onDone, session_, onDone_)) return;
    if (tree_->EndRunIfLockLost()) {
        CallDone(onDone_);
        return;
    }
    location_.Start(
        session_, XIMSS::CliCommand("GETDOMAINLOCATION").Argument(name_),
        [this](const std::string& location) { OnDomainLocation(location); },
        [this] { CallDone(onDone_); });
}

void Domain::OnDomainLocation(const std::string& location) {
    dir_ = tree_->Base().Below(location);
    if (!dir_.IsOpen() && !dir_.Missing()) {
        // Of the tree, written whatever the server's lines have spent; its path holds the
        // server's location, quoted alone so that the reason is never cut off.
        LogDirectory(1, "Could not open domain directory: " +
                            XIMSS::ReceivedLines::Quote(dir_.Path()) + ": " + dir_.Reason());
        CallDone(onDone_);
        return;
    }
    locationFound_ = location;
    const XIMSS::CliCommand command = XIMSS::CliCommand("LISTACCOUNTS").Argument(name_);
    std::string error;
    if (XIMSS::SendCliCommand(
            session_, command,
            [this](XIMSS::Response* response) { OnListAccountsResponse(response); },
            [this](XIMSS::Operation* operation) { OnListAccountsOperation(operation); }, error)) {
        EndAtFailure(command.GetWord(), error);
    }
}

void Domain::OnListAccountsResponse(XIMSS::Response* response) {
    if (tooManyAccounts_) return;
    std::vector<XIMSS::CliEntry> entries;
    if (!XIMSS::ReadCliDictionary(session_, response, entries, "LISTACCOUNTS", 1, LogSink())) {
        return;
    }
    for (const XIMSS::CliEntry& entry : entries) {
        if (users_.Size() == XIMSS::kMaxAccounts) {
            tooManyAccounts_ = true;
            users_.DropWaiting();
            return;
        }
        const std::string account = entry.key + "@" + name_;
        users_.Append(dir_.IsOpen()
                          ? std::make_unique<User>(tree_, dir_, std::string(), account)
                          : std::make_unique<User>(tree_, tree_->Base(), locationFound_, account));
    }
}

void Domain::OnListAccountsOperation(XIMSS::Operation* operation) {
    if (operation->GetErrorCode() != 0 || tooManyAccounts_) {
        EndAtFailure("LISTACCOUNTS",
                     tooManyAccounts_ ? XIMSS::kAnswerTooLargeText : operation->GetErrorText());
        return;
    }
    users_.Run(session_, [this] { OnUsersDone(); });
}

void Domain::OnUsersDone() {
    Log(2, "Done indexing");
    CallDone(onDone_);
}

void Domain::EndAtFailure(const std::string& word, const std::string& errorText) {
    LogReceived(3, XIMSS::CliFailedLine(word, errorText));
    CallDone(onDone_);
}

void Domain::Log(int level, const std::string& msg) {
    if (g_log && static_cast<unsigned>(level) <= g_log->GetLevel()) {
        // The name is the server's.
        g_log->Write(static_cast<unsigned>(level),
                     "[Entity][Domain] (" + XIMSS::ReceivedLines::QuoteName(name_) + ") " + msg);
    }
}

void Domain::LogReceived(int level, const std::string& msg) {
    if (XIMSS::AdmitReceivedLine(session_, static_cast<unsigned>(level), msg)) Log(level, msg);
}

void Domain::LogDirectory(int level, const std::string& msg) {
    if (tree_->Lines().Admit(OwnLines::Kind::kDomainDirectories, static_cast<unsigned>(level),
                             msg)) {
        Log(level, msg);
    }
}

XIMSS::LogHandler Domain::LogSink() {
    return [this](unsigned level, const std::string& text) { Log(static_cast<int>(level), text); };
}

}  // namespace Entity
}  // namespace Kestrel
