// Message entity: fetch, parse, add.
#include "indexer/message_entity.h"

#include "foundation/date_time.h"
#include "foundation/globals.h"
#include "index/index.h"
#include "mail/email.h"
#include "ximss/requests.h"
#include "ximss/responses.h"
#include "ximss/session.h"

namespace Kestrel {
namespace Entity {
namespace {

// The length of the "-Kestrel" suffix the Mailbox puts after the mailbox name.
const std::string::size_type kFolderSuffixLength = 8;
// Bounds what the server sends for one message.
const unsigned kTotalSizeLimit = 1048576;

}  // namespace

Message::Message(BTree::IIndex* mailboxIndex, const std::string& folderHandle, uint32_t messageUid,
                 const std::string& date)
    : index(mailboxIndex),
      folder(folderHandle),
      mailbox(folderHandle.size() < kFolderSuffixLength
                  ? folderHandle
                  : folderHandle.substr(0, folderHandle.size() - kFolderSuffixLength)),
      uid(messageUid),
      internalDate(date),
      email(std::make_unique<Mail::Email>()) {}

Message::~Message() = default;

void Message::StartIndexing(XIMSS::ISession* runSession, const DoneHandler& done) {
    Log(5, "Start indexing");
    if (runSession == nullptr) {
        DoneHandler handler = done;
        CallDone(handler);
        return;
    }
    session = runSession;
    onDone = done;
    session->SendRequest(
        std::make_unique<XIMSS::FolderReadReq>(folder, uid, kTotalSizeLimit),
        [this](XIMSS::Response* response) { OnFolderReadResponse(response); },
        [this](XIMSS::Operation* operation) { OnFolderReadOperation(operation); });
}

void Message::OnFolderReadResponse(XIMSS::Response* response) {
    auto* message = dynamic_cast<XIMSS::FolderMessageResp*>(response);
    if (message == nullptr) {
        Log(1, "XIMSS FolderMessageResp parsing failed");
        return;
    }
    std::string warnings;
    email->Parse(message->GetEmailNode(), warnings);
    received = true;
    if (!warnings.empty()) Log(4, warnings);
}

// A success without any folderMessage brought no message: storing an empty row would mark
// the UID as indexed, and it would never be fetched again.
void Message::OnFolderReadOperation(XIMSS::Operation* operation) {
    if (operation->GetErrorCode() != 0) {
        Log(3, "XIMSS folderRead request failed: " + operation->GetErrorText());
    } else if (!received) {
        Log(3, "XIMSS folderRead request failed: no message received");
    } else if (index->AddMessage(uid, Utils::ParseDateTime(internalDate), email.get())) {
        Log(1, "Add index error: " + index->GetError());
    } else {
        Log(5, "Done indexing");
    }
    CallDone(onDone);
}

void Message::Log(int level, const std::string& msg) {
    if (g_log) {
        g_log->Write(level,
                     "[Entity][Message] (" + mailbox + ")(" + std::to_string(uid) + ") " + msg);
    }
}

}  // namespace Entity
}  // namespace Kestrel
