// Message batch: transactions of at most kLimit messages, and the stop.
#include "indexer/message_batch.h"

#include <utility>

namespace Kestrel {
namespace Entity {

using Failure = BTree::IIndex::Failure;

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
    if (index_->AddMessage(uid, date, email)) {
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
    if (++inTransaction_ == kLimit && Commit()) return Result::kRefused;
    return Result::kAdded;
}

// The prepared insert is kept across the commit.
bool MessageBatch::Commit() {
    if (index_->EndTransaction()) return Fail("End transaction index error: ");
    inTransaction_ = 0;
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
