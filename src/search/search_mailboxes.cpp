// The search task's last stage: each requested name becomes the mailboxes the server lists
// for it (own, through an alias, or shared with the read right), then every found mailbox's
// index file is searched. One request is outstanding at a time; every step runs on the
// session's dispatcher thread.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "foundation/globals.h"
#include "index/sqlite_fts.h"
#include "indexer/mailbox.h"
#include "search/search_task.h"
#include "ximss/cli.h"
#include "ximss/requests.h"
#include "ximss/responses.h"
#include "ximss/session.h"

namespace Osprey::Searcher {

using Kestrel::XIMSS::CliCommand;
using Kestrel::XIMSS::CliFailedLine;
using Kestrel::XIMSS::Operation;
using Kestrel::XIMSS::ReceivedLines;
using Kestrel::XIMSS::Response;

namespace {

// Longer chains are as good as cycles: no account needs them.
constexpr int kMaxAliasSteps = 16;

bool HaveCommon(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end();) {
        if (*i == *j) return true;
        *i < *j ? ++i : ++j;
    }
    return false;
}

// uids in their order, without those that reported (sorted) holds or that came before: a file
// written by two writers may hold a UID twice, and a listing may name one mailbox twice. The
// UIDs kept are added to reported.
std::vector<uint32_t> DropRepeats(std::vector<uint32_t> uids, std::vector<uint32_t>& reported) {
    std::vector<uint32_t> sorted = uids;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end() ||
        HaveCommon(sorted, reported)) {
        std::unordered_set<uint32_t> taken(reported.begin(), reported.end());
        uids.erase(std::remove_if(uids.begin(), uids.end(),
                                  [&taken](uint32_t uid) { return !taken.insert(uid).second; }),
                   uids.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    }
    std::vector<uint32_t> merged;
    merged.reserve(reported.size() + sorted.size());
    std::set_union(reported.begin(), reported.end(), sorted.begin(), sorted.end(),
                   std::back_inserter(merged));
    reported.swap(merged);
    return uids;
}

}  // namespace

void Task::OnGetMailboxAliasesOperation(Operation* operation) {
    if (operation->GetErrorCode() != 0 || tooManyAliases_) {
        LogReceived(3, CliFailedLine("GETMAILBOXALIASES", tooManyAliases_
                                                              ? Kestrel::XIMSS::kAnswerTooLargeText
                                                              : operation->GetErrorText()));
    }
    ResolveNextMailbox();
}

// Names that end without a request (skipped, refused) are taken in this loop rather than
// by recursion, so a long list of them does not grow the dispatcher thread's stack.
void Task::ResolveNextMailbox() {
    while (!mailboxes_.empty()) {
        // A copy: the name leaves the queue while its resolution may still read it.
        const std::string name = mailboxes_.front();
        if (ProcessMailbox(name)) return;
        mailboxes_.pop_front();
    }
    FinishSearch();
}

void Task::EndMailbox() {
    mailboxes_.pop_front();
    ResolveNextMailbox();
}

bool Task::ProcessMailbox(const std::string& requested) {
    std::unordered_set<std::string> followed;
    std::string name = requested;
    for (;;) {
        if (name.empty()) {
            Log(3, "Empty mailbox name skipped");
            return false;
        }
        // As a mailboxList filter a wildcard would list mailboxes nobody asked for.
        if (name.find_first_of("*%") != std::string::npos) {
            LogName(1, "Mailbox name refused: ", name, !followed.empty());
            return false;
        }
        if (name[0] == '~') return ProcessSharedMailbox(name, !followed.empty());

        const auto alias = aliases_.find(name);
        if (alias == aliases_.end()) break;
        if (followed.size() == kMaxAliasSteps || !followed.insert(name).second) {
            Log(1, "Alias chain too long or cyclic: " + requested);
            return false;
        }
        LogReceived(4, "Alias: " + ReceivedLines::Quote(name) + " -> " +
                           ReceivedLines::Quote(alias->second));
        name = alias->second;
    }

    lookup_.directory = accountDir_;
    SendMailboxList("~" + accountName_ + "@" + domainName_ + "/" + name);
    return true;
}

bool Task::ProcessSharedMailbox(const std::string& name, bool aliased) {
    LogName(4, "Shared mailbox: ", name, aliased);
    const size_t slash = name.find('/', 1);
    if (slash == std::string::npos) {
        LogName(1, "Shared mailbox name parsing failed: ", name, aliased);
        return false;
    }
    lookup_.aliased = aliased;
    lookup_.owner = name.substr(1, slash - 1);
    if (lookup_.owner.find('@') == std::string::npos) lookup_.owner += "@" + domainName_;
    lookup_.box = name.substr(slash + 1);
    lookup_.directory.clear();
    readAllowed_ = false;

    return !SendCommand(CliCommand("GETMAILBOXRIGHTS")
                            .Argument(lookup_.owner)
                            .Argument("MAILBOX", lookup_.box)
                            .Argument("AUTH", accountName_ + "@" + domainName_),
                        3, aliased, &Task::OnGetMailboxRightsResponse,
                        &Task::OnGetMailboxRightsOperation);
}

void Task::OnGetMailboxRightsResponse(Response* response) {
    std::string rights;
    if (!Kestrel::XIMSS::ReadCliScalar(session_, response, rights, "GETMAILBOXRIGHTS", 1,
                                       LogSink())) {
        return;
    }
    if (rights.find('r') != std::string::npos) readAllowed_ = true;
}

void Task::OnGetMailboxRightsOperation(Operation* operation) {
    if (operation->GetErrorCode() != 0) {
        LogReceived(3, CliFailedLine("GETMAILBOXRIGHTS", operation->GetErrorText()));
        EndMailbox();
        return;
    }
    if (!readAllowed_) {
        LogName(3, "Access to mailbox is denied: ", lookup_.box, lookup_.aliased);
        EndMailbox();
        return;
    }
    // An owner of another domain lies under that domain's directory, not the searcher's.
    const std::string ownerDomain = lookup_.owner.substr(lookup_.owner.find('@') + 1);
    if (ownerDomain == domainName_) {
        lookup_.directory = domainDir_;
        SendOwnerAccountLocation();
        return;
    }
    LookUpLocation(CliCommand("GETDOMAINLOCATION").Argument(ownerDomain),
                   &Task::OnOwnerDomainLocation, &Task::EndMailbox);
}

void Task::OnOwnerDomainLocation(const std::string& location) {
    lookup_.directory = location;
    SendOwnerAccountLocation();
}

void Task::SendOwnerAccountLocation() {
    LookUpLocation(CliCommand("GETACCOUNTLOCATION").Argument(lookup_.owner),
                   &Task::OnOwnerAccountLocation, &Task::EndMailbox);
}

void Task::OnOwnerAccountLocation(const std::string& location) {
    lookup_.directory += "/" + location;
    SendMailboxList("~" + lookup_.owner + "/" + lookup_.box);
}

void Task::SendMailboxList(const std::string& filter) {
    session_->SendRequest(
        std::make_unique<Kestrel::XIMSS::MailboxListReq>(filter, "", false),
        [this](Response* response) { OnMailboxListResponse(response); },
        [this](Operation* operation) { OnMailboxListOperation(operation); });
}

// An entry whose index file is not known (no name, no BoxSeq, or one past what a file name
// holds) is not searched: the file it would name is another mailbox's.
void Task::OnMailboxListResponse(Response* response) {
    Kestrel::Entity::ListedMailbox mailbox;
    if (!Kestrel::Entity::ReadListedMailbox(response, &mailbox)) {
        LogReceived(1, "XIMSS MailboxResp response parsing failed");
        return;
    }
    if (!mailbox.skipped.empty()) {
        LogReceived(1, mailbox.skipped);
        return;
    }
    // At the time limit DoSearch joins this thread: no index search may run on past it.
    const auto deadline = deadline_;
    listed_.push_back(std::make_unique<Kestrel::Entity::Mailbox>(
        IndexDirectoryOf(lookup_.directory), mailbox.name, mailbox.boxSeq, mailbox.messages,
        mailbox.uidNext,
        [deadline](const Kestrel::Utils::Directory& dir, const std::string& fileName,
                   const Kestrel::BTree::SQLiteFTS::Options& given) {
            Kestrel::BTree::SQLiteFTS::Options options = given;
            options.deadline = deadline;
            return std::make_unique<Kestrel::BTree::SQLiteFTS>(dir, fileName, options);
        },
        /*tree=*/nullptr, &ownLines_));
}

// A listing that failed part way (past its bound, say) may have answered with anything: none
// of what it named is searched.
void Task::OnMailboxListOperation(Operation* operation) {
    mailboxes_.pop_front();
    if (operation->GetErrorCode() != 0) {
        LogReceived(1, "XIMSS mailboxList request failed: " + operation->GetErrorText());
        listed_.clear();
    }
    bool first = true;
    for (; !listed_.empty(); listed_.pop_front()) {
        found_.push_back(FoundMailbox{std::move(listed_.front()), first});
        first = false;
    }
    ResolveNextMailbox();
}

// Walked from the base directory as the daemon walks it, without following another user's
// links: what it reaches is what the daemon may have written. The last one is kept for the
// next mailbox of the same account. One that fails makes each of its searches fail with the
// cause.
const Kestrel::Utils::Directory& Task::IndexDirectoryOf(const std::string& accountDir) {
    if (!base_) base_ = Kestrel::Utils::Directory::Open(g_config->GetBaseDir());
    if (indexDirOf_ != accountDir) {
        indexDir_ = base_->Below(accountDir + "/" + g_config->GetIndexDir());
        indexDirOf_ = accountDir;
    }
    return indexDir_;
}

void Task::FinishSearch() {
    // The UIDs reported under each name so far, sorted.
    std::unordered_map<std::string, std::vector<uint32_t>> reported;
    // One index file open at a time: each mailbox is destroyed right after its search.
    while (!found_.empty()) {
        Kestrel::Entity::Mailbox& mailbox = *found_.front().mailbox;
        SearchResult result;
        result.mailbox = DisplayMailboxName(mailbox.GetName());
        result.uids = DropRepeats(
            mailbox.Search(filter_, filterField_, found_.front().firstOfName ? nullptr : session_),
            reported[result.mailbox]);
        results_.push_back(std::move(result));
        found_.pop_front();
    }
    searchedLate_ = std::chrono::steady_clock::now() >= deadline_;
    Log(0, "Done searching");
    CloseSession();
}

std::string Task::DisplayMailboxName(const std::string& name) const {
    if (name.empty() || name[0] != '~') return name;
    const size_t slash = name.find('/', 1);
    if (slash == std::string::npos) return name;
    // Only the searcher's own prefix goes: another account's INBOX must not pass for theirs.
    const std::string owner = name.substr(1, slash - 1);
    if (owner != accountName_ && owner != accountName_ + "@" + domainName_) return name;
    return name.substr(slash + 1);
}

}  // namespace Osprey::Searcher
