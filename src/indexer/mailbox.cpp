// Mailbox entity: index file, search, and the synchronisation with the server.
//
// Synchronisation, one run:
//   StartIndexing   open the index; counters equal to the listing's: done, nothing sent
//   folderOpen      the folder's current message count and UIDNext
//   folderBrowse    UIDs by position, 10000 positions a request; every reported UID the
//                   index lacks gets a Message entity
//   settle          indexed UIDs the server no longer reports are removed
//   messages        the Message entities run one at a time in one transaction
//   end             counters stored, "Done indexing", folderClose, onDone
// The counters are the index's claim to be in step with the server; they are only written
// when the run saw every UID and removed every vanished one, so that any shortfall makes the
// next run synchronise again.
#include "indexer/mailbox.h"

#include "foundation/globals.h"
#include "index/index.h"
#include "index/sqlite_fts.h"
#include "indexer/index_directory.h"
#include "indexer/message_entity.h"
#include "ximss/requests.h"
#include "ximss/responses.h"
#include "ximss/session.h"

namespace Kestrel {
namespace Entity {
namespace {

// The most message positions one folderBrowse asks for.
const uint32_t kBrowseRange = 10000;
// Message fetches kept in flight. One at a time, each message waits a whole round trip
// through the session's threads before the next is asked for; a few in flight overlap
// those waits with parsing and indexing. The server answers in order on the one
// connection, so messages still reach the index in folder order.
const std::size_t kFetchWindow = 16;

}  // namespace

Mailbox::Mailbox(const std::string& accountPath, const std::string& name, uint32_t boxSeq,
                 uint32_t messages, uint32_t uidNext, IndexOpener openIndex)
    : name_(name),
      folder_(name + "-Kestrel"),
      indexDir_(accountPath + "/" + (g_config ? g_config->GetIndexDir() : std::string())),
      boxSeq_(boxSeq),
      messages_(messages),
      uidNext_(uidNext),
      openIndex_(std::move(openIndex)) {}

Mailbox::~Mailbox() = default;

bool Mailbox::InitIndex() {
    const std::string path = indexDir_ + "/" + MakeIndexFileName(name_, boxSeq_);
    Log(5, "Open index file: " + path);
    std::unique_ptr<BTree::IIndex> opened =
        openIndex_ ? openIndex_(path) : std::make_unique<BTree::SQLiteFTS>(path);
    const bool failed = !opened->IsOk();
    index_ = std::move(opened);
    return failed;
}

std::vector<uint32_t> Mailbox::Search(const std::string& filter, const std::string& field) {
    Log(4, "Start searching");
    if (InitIndex()) {
        Log(1, "Init index error: " + index_->GetError());
        return {};
    }
    std::vector<uint32_t> result = index_->Search(filter, field);
    Log(4, "Uids found: " + std::to_string(result.size()));
    Log(4, "Done searching");
    return result;
}

void Mailbox::StartIndexing(XIMSS::ISession* session, const DoneHandler& onDone) {
    Log(4, "Start indexing");
    if (!BeginIndexing(session, onDone, session_, onDone_)) return;
    if (InitIndex()) {
        Log(1, "Init index error: " + index_->GetError());
        CallDone(onDone_);
        return;
    }
    if (uidNext_ == index_->GetUidNext() && messages_ == index_->GetMessagesCount()) {
        Log(4, "No mailbox changes found");
        Log(4, "Done indexing");
        CallDone(onDone_);
        return;
    }
    indexedUids_ = index_->GetUids();
    if (!index_->IsOk()) {
        // Without the indexed UIDs every message would look new and be added twice.
        Log(1, "Init index error: " + index_->GetError());
        CallDone(onDone_);
        return;
    }
    knownUids_.insert(indexedUids_.begin(), indexedUids_.end());
    session_->SendRequest(
        std::make_unique<XIMSS::FolderOpenReq>(folder_, name_, "INTERNALDATE", true,
                                               std::vector<std::string>{"INTERNALDATE"}),
        [this](XIMSS::Response* response) { OnFolderOpenResponse(response); },
        [this](XIMSS::Operation* operation) { OnFolderOpenOperation(operation); });
}

void Mailbox::OnFolderOpenResponse(XIMSS::Response* response) {
    auto* report = dynamic_cast<XIMSS::FolderReportResp*>(response);
    if (report == nullptr) {
        Log(1, "XIMSS FolderReportResp parsing failed");
        return;
    }
    messages_ = static_cast<uint32_t>(report->GetMessages());
    uidNext_ = static_cast<uint32_t>(report->GetUIDNext());
}

void Mailbox::OnFolderOpenOperation(XIMSS::Operation* operation) {
    if (operation->GetErrorCode() != 0) {
        Log(3, "XIMSS folderOpen request failed: " + operation->GetErrorText());
        CallDone(onDone_);
        return;
    }
    if (messages_ == 0) {
        // Nothing to browse: every indexed UID has vanished.
        if (!RemoveVanished()) StoreCounters();
        Finish();
        return;
    }
    RequestRange(0);
}

void Mailbox::RequestRange(uint32_t from) {
    const uint32_t till =
        messages_ - from <= kBrowseRange ? messages_ - 1 : from + kBrowseRange - 1;
    browseTill_ = till;
    XIMSS::BrowseSelection selection;
    selection.element = "index";
    selection.ranges.emplace_back(from, till);
    session_->SendRequest(
        std::make_unique<XIMSS::FolderBrowseReq>(folder_, selection),
        [this](XIMSS::Response* response) { OnFolderBrowseResponse(response); },
        [this](XIMSS::Operation* operation) { OnFolderBrowseOperation(operation); });
}

void Mailbox::OnFolderBrowseResponse(XIMSS::Response* response) {
    auto* report = dynamic_cast<XIMSS::FolderReportResp*>(response);
    if (report == nullptr) {
        Log(1, "XIMSS FolderReportResp parsing failed");
        serverUidsComplete_ = false;
        return;
    }
    if (report->GetMode() == "error") {
        Log(1, "XIMSS FolderReportResp mode error received");
        serverUidsComplete_ = false;
        return;
    }
    const uint32_t uid = static_cast<uint32_t>(report->GetUID());
    serverUids_.push_back(uid);
    if (!knownUids_.insert(uid).second) return;
    newMessages_.Append(
        std::make_unique<Message>(index_.get(), folder_, uid, report->GetField("INTERNALDATE")));
}

void Mailbox::OnFolderBrowseOperation(XIMSS::Operation* operation) {
    if (operation->GetErrorCode() != 0) {
        Log(3, "XIMSS folderBrowse request failed: " + operation->GetErrorText());
        Close();
        return;
    }
    if (browseTill_ + 1 < messages_) {
        RequestRange(browseTill_ + 1);
        return;
    }
    if (!serverUidsComplete_ || RemoveVanished()) storeCounters_ = false;
    if (newMessages_.IsEmpty()) {
        if (storeCounters_) StoreCounters();
        Finish();
        return;
    }
    if (index_->PrepareInsert() || index_->BeginTransaction()) {
        Log(1, "PrepareInsert/BeginTransaction index error: " + index_->GetError());
        Close();
        return;
    }
    newMessages_.Run(
        session_, [this] { OnMessagesDone(); }, kFetchWindow);
}

void Mailbox::OnMessagesDone() {
    if (index_->EndTransaction()) {
        Log(1, "End transaction index error: " + index_->GetError());
        Close();
        return;
    }
    if (index_->Finalize()) {
        Log(1, "Finalize index error: " + index_->GetError());
        Close();
        return;
    }
    if (storeCounters_) StoreCounters();
    Finish();
}

// True when the removal failed.
bool Mailbox::RemoveVanished() {
    const std::unordered_set<uint32_t> reported(serverUids_.begin(), serverUids_.end());
    std::vector<uint32_t> vanished;
    for (uint32_t uid : indexedUids_) {
        if (reported.count(uid) == 0) vanished.push_back(uid);
    }
    if (vanished.empty()) return false;
    if (index_->RemoveUids(vanished)) {
        Log(1, "Remove index error: " + index_->GetError());
        return true;
    }
    return false;
}

// A failed write keeps the old value, which only makes the next run synchronise again.
void Mailbox::StoreCounters() {
    if (messages_ != index_->GetMessagesCount()) index_->SetMessagesCount(messages_);
    if (uidNext_ != index_->GetUidNext()) index_->SetUidNext(uidNext_);
}

void Mailbox::Finish() {
    Log(4, "Done indexing");
    Close();
}

void Mailbox::Close() {
    session_->SendRequest(std::make_unique<XIMSS::FolderCloseReq>(folder_), nullptr, nullptr);
    CallDone(onDone_);
}

void Mailbox::Log(int level, const std::string& text) {
    if (g_log) g_log->Write(level, "[Entity][Mailbox] (" + name_ + ") " + text);
}

}  // namespace Entity
}  // namespace Kestrel
