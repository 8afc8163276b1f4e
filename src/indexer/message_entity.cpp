// Message entity: fetch, parse, add.
#include "indexer/message_entity.h"

#include "foundation/date_time.h"
#include "foundation/globals.h"
#include "indexer/message_batch.h"
#include "indexer/own_lines.h"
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
                 const std::string& internalDate, OwnLines* lines)
    : batch_(batch),
      lines_(lines),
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
        LogReceived(1, "XIMSS FolderMessageResp parsing failed");
        return;
    }
    // Another message's answer, added under this UID, would stand for the wrong message.
    if (message->HasUID() && message->GetUID() != uid_) {
        LogReceived(
            1, "XIMSS FolderMessageResp for another UID: " + std::to_string(message->GetUID()));
        return;
    }
    std::string warnings;
    email_->Parse(message->GetEmailNode(), warnings);
    received_ = true;
    // Names what the message holds, as the server sent it.
    if (!warnings.empty()) LogReceived(4, XIMSS::ReceivedLines::Quote(warnings));
}

// A success without any folderMessage brought no message: storing an empty row would mark
// the UID as indexed, and it would never be fetched again.
void Message::OnFolderReadOperation(XIMSS::Operation* operation) {
    if (batch_->IsStopped()) {
        CallDone(onDone_);
        return;
    }
    if (!operation->GetOwnBoundPassed().empty()) {
        // Past what a message may hold in this run, past it in every run: stored with what the
        // browse told of it, its UID and date, so that no later run fetches it again. Only our
        // own bound says so: a server's error, "Answer too large" or any other, is a failed
        // read, which the next run tries again.
        Mail::Email nothing;
        Add(&nothing, operation->GetOwnBoundPassed());
    } else if (operation->GetErrorCode() != 0) {
        LogReceived(3, "XIMSS folderRead request failed: " + operation->GetErrorText());
        batch_->Miss();
    } else if (!received_) {
        LogReceived(3, "XIMSS folderRead request failed: no message received");
        batch_->Miss();
    } else {
        Add(email_.get(), std::string());
    }
    CallDone(onDone_);
}

void Message::Add(Mail::IEmail* email, const std::string& pastBound) {
    switch (batch_->Add(uid_, Utils::ParseDateTime(internalDate_), email)) {
        case MessageBatch::Result::kAdded:
            if (!pastBound.empty()) TellStoredWithoutText(pastBound);
            Log(5, "Done indexing");
            break;
        case MessageBatch::Result::kFailed:
            LogOwn(OwnLines::Kind::kIndexFiles, 1, "Add index error: " + batch_->GetError());
            break;
        case MessageBatch::Result::kRefused:
            break;
    }
}

// The failed read, which of our bounds it passed and by how much, and what the index now
// holds of the message, in one line: the session drops such an answer without a line of its
// own (see XIMSS::AnswerLimit). Level 1, as every message whose words the index lacks: no
// later run fetches it again, and its words are never found. Written whatever the server's
// lines have spent, within the run's budget of such lines, so that a server whose every
// message is past its bounds cannot make each cost a line.
void Message::TellStoredWithoutText(const std::string& pastBound) {
    LogOwn(OwnLines::Kind::kMessagesWithoutText, 1,
           std::string("XIMSS folderRead request failed: ") + XIMSS::kAnswerTooLargeText + ": " +
               pastBound + "; stored by its UID and date, without its text");
}

void Message::LogOwn(OwnLines::Kind kind, int level, const std::string& msg) {
    if (lines_ == nullptr || lines_->Admit(kind, static_cast<unsigned>(level), msg)) {
        Log(level, msg);
    }
}

void Message::LogReceived(int level, const std::string& msg) {
    if (XIMSS::AdmitReceivedLine(session_, static_cast<unsigned>(level), msg)) Log(level, msg);
}

void Message::Log(int level, const std::string& msg) {
    if (g_log && static_cast<unsigned>(level) <= g_log->GetLevel()) {
        g_log->Write(level,
                     "[Entity][Message] (" + mailbox_ + ")(" + std::to_string(uid_) + ") " + msg);
    }
}

}  // namespace Entity
}  // namespace Kestrel
