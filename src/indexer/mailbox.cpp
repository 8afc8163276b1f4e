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

}  // namespace

Mailbox::Mailbox(const std::string& accountPath, const std::string& mailboxName,
                 uint32_t mailboxBoxSeq, uint32_t listedMessages, uint32_t listedUidNext)
    : name(mailboxName),
      folder(mailboxName + "-Kestrel"),
      indexDir(accountPath + "/" + (g_config ? g_config->GetIndexDir() : std::string())),
      boxSeq(mailboxBoxSeq),
      messages(listedMessages),
      uidNext(listedUidNext) {}

Mailbox::~Mailbox() = default;

bool Mailbox::InitIndex() {
    const std::string path = indexDir + "/" + MakeIndexFileName(name, boxSeq);
    Log(5, "Open index file: " + path);
    std::unique_ptr<BTree::IIndex> opened = std::make_unique<BTree::SQLiteFTS>(path);
    const bool failed = !opened->IsOk();
    index = std::move(opened);
    return failed;
}

std::vector<uint32_t> Mailbox::Search(const std::string& filter, const std::string& field) {
    Log(4, "Start searching");
    if (InitIndex()) {
        Log(1, "Init index error: " + index->GetError());
        return {};
    }
    std::vector<uint32_t> result = index->Search(filter, field);
    Log(4, "Uids found: " + std::to_string(result.size()));
    Log(4, "Done searching");
    return result;
}

void Mailbox::StartIndexing(XIMSS::ISession* runSession, const DoneHandler& done) {
    Log(4, "Start indexing");
    if (runSession == nullptr) {
        DoneHandler handler = done;
        CallDone(handler);
        return;
    }
    session = runSession;
    onDone = done;
    if (InitIndex()) {
        Log(1, "Init index error: " + index->GetError());
        CallDone(onDone);
        return;
    }
    if (uidNext == index->GetUidNext() && messages == index->GetMessagesCount()) {
        Log(4, "No mailbox changes found");
        Log(4, "Done indexing");
        CallDone(onDone);
        return;
    }
    indexedUids = index->GetUids();
    knownUids.insert(indexedUids.begin(), indexedUids.end());
    session->SendRequest(
        std::make_unique<XIMSS::FolderOpenReq>(folder, name, "INTERNALDATE", true,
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
    messages = static_cast<uint32_t>(report->GetMessages());
    uidNext = static_cast<uint32_t>(report->GetUIDNext());
}

void Mailbox::OnFolderOpenOperation(XIMSS::Operation* operation) {
    if (operation->GetErrorCode() != 0) {
        Log(3, "XIMSS folderOpen request failed: " + operation->GetErrorText());
        CallDone(onDone);
        return;
    }
    if (messages == 0) {
        // Nothing to browse: every indexed UID has vanished.
        if (!RemoveVanished()) StoreCounters();
        Finish();
        return;
    }
    RequestRange(0);
}

void Mailbox::RequestRange(uint32_t from) {
    const uint32_t till = messages - from <= kBrowseRange ? messages - 1 : from + kBrowseRange - 1;
    browseTill = till;
    XIMSS::BrowseSelection selection;
    selection.element = "index";
    selection.ranges.emplace_back(from, till);
    session->SendRequest(
        std::make_unique<XIMSS::FolderBrowseReq>(folder, selection),
        [this](XIMSS::Response* response) { OnFolderBrowseResponse(response); },
        [this](XIMSS::Operation* operation) { OnFolderBrowseOperation(operation); });
}

void Mailbox::OnFolderBrowseResponse(XIMSS::Response* response) {
    auto* report = dynamic_cast<XIMSS::FolderReportResp*>(response);
    if (report == nullptr) {
        Log(1, "XIMSS FolderReportResp parsing failed");
        serverUidsComplete = false;
        return;
    }
    if (report->GetMode() == "error") {
        Log(1, "XIMSS FolderReportResp mode error received");
        serverUidsComplete = false;
        return;
    }
    const uint32_t uid = static_cast<uint32_t>(report->GetUID());
    serverUids.push_back(uid);
    if (!knownUids.insert(uid).second) return;
    newMessages.Append(
        std::make_unique<Message>(index.get(), folder, uid, report->GetField("INTERNALDATE")));
}

void Mailbox::OnFolderBrowseOperation(XIMSS::Operation* operation) {
    if (operation->GetErrorCode() != 0) {
        Log(3, "XIMSS folderBrowse request failed: " + operation->GetErrorText());
        Close();
        return;
    }
    if (browseTill + 1 < messages) {
        RequestRange(browseTill + 1);
        return;
    }
    if (!serverUidsComplete || RemoveVanished()) storeCounters = false;
    if (newMessages.IsEmpty()) {
        if (storeCounters) StoreCounters();
        Finish();
        return;
    }
    if (index->PrepareInsert() || index->BeginTransaction()) {
        Log(1, "PrepareInsert/BeginTransaction index error: " + index->GetError());
        Close();
        return;
    }
    newMessages.Run(session, [this] { OnMessagesDone(); });
}

void Mailbox::OnMessagesDone() {
    if (index->EndTransaction()) {
        Log(1, "End transaction index error: " + index->GetError());
        Close();
        return;
    }
    if (index->Finalize()) {
        Log(1, "Finalize index error: " + index->GetError());
        Close();
        return;
    }
    if (storeCounters) StoreCounters();
    Finish();
}

// True when the removal failed.
bool Mailbox::RemoveVanished() {
    const std::unordered_set<uint32_t> reported(serverUids.begin(), serverUids.end());
    std::vector<uint32_t> vanished;
    for (uint32_t uid : indexedUids) {
        if (reported.count(uid) == 0) vanished.push_back(uid);
    }
    if (vanished.empty()) return false;
    if (index->RemoveUids(vanished)) {
        Log(1, "Remove index error: " + index->GetError());
        return true;
    }
    return false;
}

// A failed write keeps the old value, which only makes the next run synchronise again.
void Mailbox::StoreCounters() {
    if (messages != index->GetMessagesCount()) index->SetMessagesCount(messages);
    if (uidNext != index->GetUidNext()) index->SetUidNext(uidNext);
}

void Mailbox::Finish() {
    Log(4, "Done indexing");
    Close();
}

void Mailbox::Close() {
    session->SendRequest(std::make_unique<XIMSS::FolderCloseReq>(folder), nullptr, nullptr);
    CallDone(onDone);
}

void Mailbox::Log(int level, const std::string& text) {
    if (g_log) g_log->Write(level, "[Entity][Mailbox] (" + name + ") " + text);
}

}  // namespace Entity
}  // namespace Kestrel
