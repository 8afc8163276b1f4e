// Account entity.
//
// One account, one run:
//   locate    [MAINDOMAINNAME] [GETDOMAINLOCATION] GETACCOUNTLOCATION: the account's
//             directory is basedir/domain location/account location, the base directory
//             being the run's. A Domain parent has already located the domain; a configured
//             entry locates its own, from the text after its first "@" or, without one,
//             from the server's main domain.
//   list      mailboxList "~name/*": each listed mailbox noted
//   upkeep    open (or create) the index directory, walked from the base directory without
//             following another user's links; remove the index files of mailboxes not listed
//   mailboxes one Mailbox per listed mailbox, run one at a time, then "Done indexing"
// A location step that fails, or gives no usable answer, ends the account before its index
// directory is touched: a wrong directory would let the upkeep remove another account's files.
#include "indexer/user.h"

#include <memory>
#include <utility>

#include "foundation/globals.h"
#include "indexer/mailbox.h"
#include "ximss/cli.h"
#include "ximss/requests.h"
#include "ximss/responses.h"
#include "ximss/session.h"

namespace Kestrel {
namespace Entity {
namespace {

std::string Join(const std::string& directory, const std::string& name) {
    return directory.empty() ? name : directory + "/" + name;
}

}  // namespace

// Log readers match the domain's parsing-failure line as it has always been spelled, unlike
// the command word.
User::User(IndexTree* tree, const Utils::Directory& start, const std::string& relative,
           const std::string& name, bool domainLocated)
    : tree_(tree),
      name_(name),
      start_(start),
      relative_(relative),
      domainLocated_(domainLocated),
      domainLocation_({/*failureLevel=*/1, "CLI GETDOMAINLOCACTION response parsing failed"},
                      LogSink()),
      accountLocation_({/*failureLevel=*/1, ""}, LogSink()) {}

User::~User() = default;

void User::StartIndexing(XIMSS::ISession* session, const DoneHandler& onDone) {
    Log(3, "Start indexing");
    if (!BeginIndexing(session, onDone, session_, onDone_)) return;
    if (tree_->EndRunIfLockLost()) {
        CallDone(onDone_);
        return;
    }
    if (domainLocated_) {
        SendGetAccountLocation();
        return;
    }
    const std::string::size_type at = name_.find('@');
    if (at == std::string::npos) {
        SendMainDomainName();
    } else {
        SendGetDomainLocation(name_.substr(at + 1));
    }
}

void User::SendMainDomainName() {
    std::string error;
    // A command without arguments is never refused.
    XIMSS::SendCliCommand(
        session_, XIMSS::CliCommand("MAINDOMAINNAME"),
        [this](XIMSS::Response* response) { OnMainDomainNameResponse(response); },
        [this](XIMSS::Operation* operation) { OnMainDomainNameOperation(operation); }, error);
}

void User::SendGetDomainLocation(const std::string& domain) {
    domainLocation_.Start(
        session_, XIMSS::CliCommand("GETDOMAINLOCATION").Argument(domain),
        [this](const std::string& location) { OnDomainLocation(location); },
        [this] { CallDone(onDone_); });
}

void User::SendGetAccountLocation() {
    accountLocation_.Start(
        session_, XIMSS::CliCommand("GETACCOUNTLOCATION").Argument(name_),
        [this](const std::string& location) { OnAccountLocation(location); },
        [this] { CallDone(onDone_); });
}

void User::SendMailboxList() {
    session_->SendRequest(
        std::make_unique<XIMSS::MailboxListReq>(MakeMailboxFilter(), std::string(), false),
        [this](XIMSS::Response* response) { OnMailboxListResponse(response); },
        [this](XIMSS::Operation* operation) { OnMailboxListOperation(operation); });
}

void User::OnMainDomainNameResponse(XIMSS::Response* response) {
    if (!XIMSS::ReadCliScalar(session_, response, mainDomain_, "MAINDOMAINNAME", 1, LogSink())) {
        return;
    }
    mainDomainAnswered_ = true;
}

// Without an answer the domain would be "", and the account's directory someone else's.
void User::OnMainDomainNameOperation(XIMSS::Operation* operation) {
    const bool failed = operation->GetErrorCode() != 0;
    if (failed || !mainDomainAnswered_) {
        LogReceived(1, XIMSS::CliFailedLine("MAINDOMAINNAME",
                                            failed ? operation->GetErrorText() : "no result"));
        CallDone(onDone_);
        return;
    }
    SendGetDomainLocation(mainDomain_);
}

void User::OnDomainLocation(const std::string& location) {
    relative_ = Join(relative_, location);
    SendGetAccountLocation();
}

void User::OnAccountLocation(const std::string& location) {
    relative_ = Join(relative_, location);
    SendMailboxList();
}

// A mailbox without a name or a BoxSeq has no index file name of its own; it counts as
// unreadable. One whose BoxSeq no file name holds is skipped; the files it might have had are
// no longer its own.
void User::OnMailboxListResponse(XIMSS::Response* response) {
    ListedMailbox mailbox;
    if (!ReadListedMailbox(response, &mailbox)) {
        LogReceived(1, "XIMSS MailboxResp response parsing failed");
        listingComplete_ = false;
        return;
    }
    if (!mailbox.skipped.empty()) {
        LogReceived(1, mailbox.skipped);
        return;
    }
    listed_.push_back(std::move(mailbox));
}

void User::OnMailboxListOperation(XIMSS::Operation* operation) {
    if (operation->GetErrorCode() != 0) {
        LogReceived(1, "XIMSS mailboxList request failed: " + operation->GetErrorText());
        CallDone(onDone_);
        return;
    }
    if (tree_->EndRunIfLockLost()) {
        CallDone(onDone_);
        return;
    }
    // The upkeep's lines report the account's index directory, whatever the server's lines
    // have spent, within the run's budget of them.
    const DirectoryLog log = [this](unsigned level, const std::string& text) {
        LogDirectory(static_cast<int>(level), text);
    };
    if (InitIndexDirectory(start_, Join(relative_, tree_->IndexSubdirectory()), indexDir_, log)) {
        if (indexDir_.Missing()) {
            // Where the making stopped, and the system's reason (read-only, full, no right).
            LogDirectory(1, "Could not initialize index directory: " +
                                XIMSS::ReceivedLines::Quote(indexDir_.Path()) + ": " +
                                indexDir_.Reason());
        }
        CallDone(onDone_);
        return;
    }
    if (!listingComplete_) {
        Log(3, "Index directory not cleaned: the mailbox listing is incomplete");
    } else {
        std::vector<KnownMailbox> known;
        known.reserve(listed_.size());
        for (const ListedMailbox& mailbox : listed_) {
            known.emplace_back(RelativeMailboxName(mailbox.name), mailbox.boxSeq);
        }
        if (CleanIndexDirectory(indexDir_, known, log)) {
            LogDirectory(1, "Could not clean index directory");
            CallDone(onDone_);
            return;
        }
    }
    for (const ListedMailbox& mailbox : listed_) {
        mailboxes_.Append(std::make_unique<Mailbox>(
            indexDir_, mailbox.name, mailbox.boxSeq, mailbox.messages, mailbox.uidNext,
            Mailbox::IndexOpener(), tree_, &tree_->Lines()));
    }
    listed_.clear();
    listed_.shrink_to_fit();
    mailboxes_.Run(session_, [this] { OnMailboxesDone(); });
}

void User::OnMailboxesDone() {
    Log(3, "Done indexing");
    CallDone(onDone_);
}

std::string User::MakeMailboxFilter() const { return "~" + name_ + "/*"; }

void User::Log(int level, const std::string& msg) {
    // The name, or its domain, may be the server's.
    if (g_log && static_cast<unsigned>(level) <= g_log->GetLevel()) {
        g_log->Write(static_cast<unsigned>(level),
                     "[Entity][User] (" + XIMSS::ReceivedLines::QuoteName(name_) + ") " + msg);
    }
}

void User::LogReceived(int level, const std::string& msg) {
    if (XIMSS::AdmitReceivedLine(session_, static_cast<unsigned>(level), msg)) Log(level, msg);
}

void User::LogDirectory(int level, const std::string& msg) {
    if (tree_->Lines().Admit(OwnLines::Kind::kIndexDirectories, static_cast<unsigned>(level),
                             msg)) {
        Log(level, msg);
    }
}

XIMSS::LogHandler User::LogSink() {
    return [this](unsigned level, const std::string& text) { Log(static_cast<int>(level), text); };
}

}  // namespace Entity
}  // namespace Kestrel
