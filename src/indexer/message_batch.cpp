// Message batch: transactions of at most kLimit messages or kByteLimit bytes of text, and
// the stop.
#include "indexer/message_batch.h"

#include <optional>
#include <utility>

#include "mail/email.h"

namespace Kestrel {
namespace Entity {
namespace {

using Failure = BTree::IIndex::Failure;

// The six texts of one message, each made once, so that the batch counts what the index
// binds: an HTML body is reduced to text each time it is asked for.
class MadeTexts : public Mail::IEmail {
public:
    explicit MadeTexts(const Mail::IEmail& email)
        : subject_(email.GetSubject()),
          from_(email.GetFrom()),
          to_(email.GetTo()),
          cc_(email.GetCc()),
          bcc_(email.GetBcc()),
          body_(email.GetBody()) {}

    std::size_t Bytes() const {
        return subject_.size() + from_.size() + to_.size() + cc_.size() + bcc_.size() +
               body_.size();
    }

    std::string GetSubject() const override { return subject_; }
    std::string GetFrom() const override { return from_; }
    std::string GetTo() const override { return to_; }
    std::string GetCc() const override { return cc_; }
    std::string GetBcc() const override { return bcc_; }
    std::string GetBody() const override { return body_; }
    // Not indexed.
    std::string GetFileNames() const override { return std::string(); }
    void Parse(const XMLNode&, std::string&) override {}
    std::string GetFullText() const override {
        return subject_ + ' ' + from_ + ' ' + to_ + cc_ + bcc_ + body_;
    }

private:
    std::string subject_, from_, to_, cc_, bcc_, body_;
};

}  // namespace

MessageBatch::MessageBatch(LogFunction log, StopHandler onStop)
    : log_(std::move(log)), onStop_(std::move(onStop)) {}

bool MessageBatch::Begin(BTree::IIndex* index) {
    index_ = index;
    if (index_->PrepareInsert() || index_->BeginTransaction()) {
        return Fail("PrepareInsert/BeginTransaction index error: ");
    }
    return false;
}

MessageBatch::Result MessageBatch::Add(uint32_t uid, uint32_t date, Mail::IEmail* email) {
    if (index_ == nullptr) return Result::kRefused;
    // No message at all is refused by the index, as any message it cannot take.
    std::optional<MadeTexts> texts;
    if (email != nullptr) texts.emplace(*email);
    if (index_->AddMessage(uid, date, texts ? &*texts : nullptr)) {
        ++missed_;
        error_ = index_->GetError();
        const Failure failure = index_->LastFailure();
        if (failure == Failure::kDamaged) {
            Stop(failure);
            return Result::kRefused;
        }
        // The caller's line about this message is the one line about the failed write.
        if (failure == Failure::kWriteFailed) Stop(failure);
        return Result::kFailed;
    }
    if (texts) bytesInTransaction_ += texts->Bytes();
    if ((++inTransaction_ == kLimit || bytesInTransaction_ >= kByteLimit) && Commit()) {
        return Result::kRefused;
    }
    return Result::kAdded;
}

// The prepared insert is kept across the commit.
bool MessageBatch::Commit() {
    if (index_->EndTransaction()) return Fail("End transaction index error: ");
    inTransaction_ = 0;
    bytesInTransaction_ = 0;
    if (index_->BeginTransaction()) return Fail("PrepareInsert/BeginTransaction index error: ");
    return false;
}

bool MessageBatch::End() {
    if (index_ == nullptr) return true;
    if (index_->EndTransaction()) return Fail("End transaction index error: ");
    if (index_->Finalize()) return Fail("Finalize index error: ");
    index_ = nullptr;
    return false;
}

bool MessageBatch::Fail(const char* line) {
    error_ = index_->GetError();
    const Failure failure = index_->LastFailure();
    if (failure != Failure::kDamaged) log_(1, line + error_);
    Stop(failure);
    return true;
}

// What the open transaction holds is not committed: after a failed write or on a damaged
// file a commit could only fail again or keep garbage. Closing the index rolls it back.
void MessageBatch::Stop(Failure failure) {
    index_ = nullptr;
    stopped_ = true;
    if (onStop_) onStop_(failure);
}

}  // namespace Entity
}  // namespace Kestrel
