// Account entity.
//
// One account, one run:
//   locate    [MAINDOMAINNAME] [GETDOMAINLOCATION] GETACCOUNTLOCATION: the account's
//             directory is basedir/domain location/account location. A Domain parent has
//             already located the domain; a configured entry locates its own, from the text
//             after its first "@" or, without one, from the server's main domain.
//   list      mailboxList "~name/*": one Mailbox per listed mailbox, not yet started
//   upkeep    create the index directory; remove the index files of mailboxes not listed
//   mailboxes run one at a time, then "Done indexing"
// A location step that fails, or gives no usable answer, ends the account before its index
// directory is touched: a wrong directory would let the upkeep remove another account's files.
#include "indexer/user.h"

#include <memory>
#include <utility>

#include "foundation/globals.h"
#include "indexer/cli.h"
#include "indexer/mailbox.h"
#include "ximss/requests.h"
#include "ximss/responses.h"
#include "ximss/session.h"

namespace Kestrel {
namespace Entity {

User::User(const std::string& path, const std::string& name) : name_(name), path_(path) {}

User::~User() = default;

void User::StartIndexing(XIMSS::ISession* session, const DoneHandler& onDone) {
    Log(3, "Start indexing");
    if (!BeginIndexing(session, onDone, session_, onDone_)) return;
    if (!path_.empty()) {
        SendGetAccountLocation();
        return;
    }
    path_ = g_config->GetBaseDir();
    const std::string::size_type at = name_.find('@');
    if (at == std::string::npos) {
        SendMainDomainName();
    } else {
        SendGetDomainLocation(name_.substr(at + 1));
    }
}

void User::SendMainDomainName() {
    SendCommand(
        CliCommand("MAINDOMAINNAME"),
        [this](XIMSS::Response* response) { OnMainDomainNameResponse(response); },
        [this](XIMSS::Operation* operation) { OnMainDomainNameOperation(operation); });
}

void User::SendGetDomainLocation(const std::string& domain) {
    SendCommand(
        CliCommand("GETDOMAINLOCATION").Argument(domain),
        [this](XIMSS::Response* response) { OnGetDomainLocationResponse(response); },
        [this](XIMSS::Operation* operation) { OnGetDomainLocationOperation(operation); });
}

void User::SendGetAccountLocation() {
    SendCommand(
        CliCommand("GETACCOUNTLOCATION").Argument(name_),
        [this](XIMSS::Response* response) { OnGetAccountLocationResponse(response); },
        [this](XIMSS::Operation* operation) { OnGetAccountLocationOperation(operation); });
}

void User::SendCommand(const CliCommand& command, XIMSS::ResponseHandler onResponse,
                       XIMSS::CompletionHandler onComplete) {
    std::string error;
    if (SendCliCommand(session_, command, std::move(onResponse), std::move(onComplete), error)) {
        EndAtFailure(command.GetWord(), error);
    }
}

void User::SendMailboxList() {
    session_->SendRequest(
        std::make_unique<XIMSS::MailboxListReq>(MakeMailboxFilter(), std::string(), false),
        [this](XIMSS::Response* response) { OnMailboxListResponse(response); },
        [this](XIMSS::Operation* operation) { OnMailboxListOperation(operation); });
}

bool User::EndsAtFailure(const std::string& word, XIMSS::Operation* operation,
                         const std::string& problem) {
    if (operation->GetErrorCode() != 0) {
        EndAtFailure(word, operation->GetErrorText());
    } else if (!problem.empty()) {
        EndAtFailure(word, problem);
    } else {
        return false;
    }
    return true;
}

void User::EndAtFailure(const std::string& word, const std::string& errorText) {
    Log(1, CliFailedLine(word, errorText));
    CallDone(onDone_);
}

void User::OnMainDomainNameResponse(XIMSS::Response* response) {
    std::string value;
    const CliRead outcome = ReadCliScalar(response, value);
    if (outcome != CliRead::kOk) {
        Log(1, CliReadFailureLine("MAINDOMAINNAME", outcome));
        return;
    }
    mainDomain_ = value;
    mainDomainAnswered_ = true;
}

void User::OnMainDomainNameOperation(XIMSS::Operation* operation) {
    if (EndsAtFailure("MAINDOMAINNAME", operation, mainDomainAnswered_ ? "" : "no result")) {
        return;
    }
    SendGetDomainLocation(mainDomain_);
}

void User::OnGetDomainLocationResponse(XIMSS::Response* response) {
    std::string value;
    // Log readers match this line as it has always been spelled, unlike the command word.
    if (ReadCliScalar(response, value) != CliRead::kOk) {
        Log(1, "CLI GETDOMAINLOCACTION response parsing failed");
        return;
    }
    domainLocation_.Add(value);
}

void User::OnGetDomainLocationOperation(XIMSS::Operation* operation) {
    if (EndsAtFailure("GETDOMAINLOCATION", operation, domainLocation_.Problem())) return;
    path_ += domainLocation_.Suffix();
    SendGetAccountLocation();
}

void User::OnGetAccountLocationResponse(XIMSS::Response* response) {
    std::string value;
    const CliRead outcome = ReadCliScalar(response, value);
    if (outcome != CliRead::kOk) {
        Log(1, CliReadFailureLine("GETACCOUNTLOCATION", outcome));
        return;
    }
    accountLocation_.Add(value);
}

void User::OnGetAccountLocationOperation(XIMSS::Operation* operation) {
    if (EndsAtFailure("GETACCOUNTLOCATION", operation, accountLocation_.Problem())) return;
    path_ += accountLocation_.Suffix();
    SendMailboxList();
}

// A mailbox without a name has no index file name of its own; it counts as unreadable.
void User::OnMailboxListResponse(XIMSS::Response* response) {
    auto* mailbox = dynamic_cast<XIMSS::MailboxResp*>(response);
    if (mailbox == nullptr || mailbox->GetMailbox().empty()) {
        Log(1, "XIMSS MailboxResp response parsing failed");
        listingComplete_ = false;
        return;
    }
    const std::string name = mailbox->GetMailbox();
    const auto boxSeq = static_cast<uint32_t>(mailbox->GetBoxSeq());
    mailboxes_.Append(std::make_unique<Mailbox>(path_, name, boxSeq,
                                                static_cast<uint32_t>(mailbox->GetMessages()),
                                                static_cast<uint32_t>(mailbox->GetUIDNext())));
    knownMailboxes_.emplace_back(RelativeMailboxName(name), boxSeq);
}

void User::OnMailboxListOperation(XIMSS::Operation* operation) {
    if (operation->GetErrorCode() != 0) {
        Log(1, "XIMSS mailboxList request failed: " + operation->GetErrorText());
        CallDone(onDone_);
        return;
    }
    const DirectoryLog log = [this](unsigned level, const std::string& text) {
        Log(static_cast<int>(level), text);
    };
    if (InitIndexDirectory(path_, indexDir_, log)) {
        Log(1, "Could not initialize index directory");
        CallDone(onDone_);
        return;
    }
    if (!listingComplete_) {
        Log(3, "Index directory not cleaned: the mailbox listing is incomplete");
    } else if (CleanIndexDirectory(indexDir_, knownMailboxes_, log)) {
        Log(1, "Could not clean index directory");
        CallDone(onDone_);
        return;
    }
    mailboxes_.Run(session_, [this] { OnMailboxesDone(); });
}

void User::OnMailboxesDone() {
    Log(3, "Done indexing");
    CallDone(onDone_);
}

std::string User::MakeMailboxFilter() const { return "~" + name_ + "/*"; }

void User::Log(int level, const std::string& msg) {
    if (g_log) g_log->Write(static_cast<unsigned>(level), "[Entity][User] (" + name_ + ") " + msg);
}

}  // namespace Entity
}  // namespace Kestrel
