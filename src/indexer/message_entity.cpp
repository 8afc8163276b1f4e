// Message entity: fetch, parse, add.
#include "indexer/message_entity.h"

#include "foundation/date_time.h"
#include "foundation/globals.h"
#include "indexer/message_batch.h"
#include "mail/email.h"
#include "ximss/requests.h"
#include "ximss/responses.h"
#include "ximss/session.h"

namespace Kestrel {
namespace Entity {
namespace {

const std::string::size_type kFolderSuffixLength = sizeof kFolderSuffix - 1;
// Bounds what the server sends for one message.
const unsigned kTotalSizeLimit = 1048576;

}  // namespace

Message::Message(MessageBatch* batch, const std::string& folder, uint32_t uid,
                 const std::string& internalDate)
    : batch_(batch),
      folder_(folder),
      mailbox_(XIMSS::ReceivedLines::QuoteName(
          folder.size() < kFolderSuffixLength
              ? folder
              : folder.substr(0, folder.size() - kFolderSuffixLength))),
      uid_(uid),
      internalDate_(internalDate),
      email_(std::make_unique<Mail::Email>()) {}

Message::~Message() = default;

void Message::StartIndexing(XIMSS::ISession* session, const DoneHandler& onDone) {
    Log(5, "Start indexing");
    if (!BeginIndexing(session, onDone, session_, onDone_)) return;
    session_->SendRequest(
        std::make_unique<XIMSS::FolderReadReq>(folder_, uid_, kTotalSizeLimit),
        [this](XIMSS::Response* response) { OnFolderReadResponse(response); },
        [this](XIMSS::Operation* operation) { OnFolderReadOperation(operation); });
}

// Once the mailbox has stopped, a message still in flight neither adds nor logs: the mailbox
// has said why it stopped.
void Message::OnFolderReadResponse(XIMSS::Response* response) {
    if (batch_->IsStopped()) return;
    auto* message = dynamic_cast<XIMSS::FolderMessageResp*>(response);
    if (message == nullptr) {
        if (XIMSS::AdmitReceivedLine(session_, 1)) Log(1, "XIMSS FolderMessageResp parsing failed");
        return;
    }
    // Another message's answer, added under this UID, would stand for the wrong message.
    if (message->HasUID() && message->GetUID() != uid_) {
        if (XIMSS::AdmitReceivedLine(session_, 1)) {
            Log(1, "XIMSS FolderMessageResp for another UID: " + std::to_string(message->GetUID()));
        }
        return;
    }
    std::string warnings;
    email_->Parse(message->GetEmailNode(), warnings);
    received_ = true;
    // Names what the message holds, as the server sent it.
    if (!warnings.empty() && XIMSS::AdmitReceivedLine(session_, 4)) {
        Log(4, XIMSS::ReceivedLines::Quote(warnings));
    }
}

// A success without any folderMessage brought no message: storing an empty row would mark
// the UID as indexed, and it would never be fetched again.
void Message::OnFolderReadOperation(XIMSS::Operation* operation) {
    if (batch_->IsStopped()) {
        CallDone(onDone_);
        return;
    }
    if (operation->GetErrorCode() != 0) {
        if (XIMSS::AdmitReceivedLine(session_, 3)) {
            Log(3, "XIMSS folderRead request failed: " + operation->GetErrorText());
        }
        if (operation->GetErrorCode() == XIMSS::kAnswerTooLargeCode &&
            operation->GetErrorText() == XIMSS::kAnswerTooLargeText) {
            // Past what a message may hold in this run, past it in every run: stored with what
            // the browse told of it, its UID and date, so that no later run fetches it again.
            Mail::Email nothing;
            Add(&nothing);
        } else {
            batch_->Miss();
        }
    } else if (!received_) {
        if (XIMSS::AdmitReceivedLine(session_, 3)) {
            Log(3, "XIMSS folderRead request failed: no message received");
        }
        batch_->Miss();
    } else {
        Add(email_.get());
    }
    CallDone(onDone_);
}

void Message::Add(Mail::IEmail* email) {
    switch (batch_->Add(uid_, Utils::ParseDateTime(internalDate_), email)) {
        case MessageBatch::Result::kAdded:
            Log(5, "Done indexing");
            break;
        case MessageBatch::Result::kFailed:
            Log(1, "Add index error: " + batch_->GetError());
            break;
        case MessageBatch::Result::kRefused:
            break;
    }
}

void Message::Log(int level, const std::string& msg) {
    if (g_log) {
        g_log->Write(level,
                     "[Entity][Message] (" + mailbox_ + ")(" + std::to_string(uid_) + ") " + msg);
    }
}

}  // namespace Entity
}  // namespace Kestrel
