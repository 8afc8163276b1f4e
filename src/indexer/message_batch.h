// MessageBatch: the new messages of one mailbox synchronisation on their way into its index.
// Owned by the Mailbox and lent to its Message entities, which add through it. Used on the
// session's dispatcher thread, and by the Mailbox's destructor once that thread has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "index/index.h"

namespace Kestrel {
namespace Mail {
class IEmail;
}  // namespace Mail

namespace Entity {

// Messages are committed in transactions of at most kLimit, so that an early end loses at
// most the transaction in progress and a search waits at most for one of them. A transaction
// keeps every page it changes in memory until its commit (one to two times its text), so it
// is also committed once its texts reach kByteLimit: a batch of large messages costs tens of
// megabytes, not a gigabyte. The batch knows whether every message offered reached the
// index. A failed write or a damaged file stops it: it says so once, and refuses every later
// addition without a word.
class MessageBatch {
public:
    static constexpr uint32_t kLimit = 1000;
    static constexpr std::size_t kByteLimit = std::size_t{32} << 20;

    enum class Result {
        kAdded,
        kFailed,   // not added; the caller logs GetError. A failed write also stops the batch.
        kRefused,  // not added, and nothing to log: the batch has stopped and said why
    };
    // Writes one line with the Mailbox's prefix.
    using LogFunction = std::function<void(unsigned level, const std::string& text)>;
    // Called once when the batch stops, with the kind of failure that stopped it. A damaged
    // file is left to the handler to report; every other stop has been logged already, or
    // is logged by the caller of Add.
    using StopHandler = std::function<void(BTree::IIndex::Failure failure)>;

    MessageBatch(LogFunction log, StopHandler onStop);
    MessageBatch(const MessageBatch&) = delete;
    MessageBatch& operator=(const MessageBatch&) = delete;

    // Prepares the insert on index, which is borrowed until End or the stop, and opens the
    // first transaction. True on failure; the batch has stopped then.
    bool Begin(BTree::IIndex* index);
    Result Add(uint32_t uid, uint32_t date, Mail::IEmail* email);
    // A message that could not be fetched, so was never offered.
    void Miss() { ++missed_; }
    // Commits the open transaction and releases the insert. True on failure; the batch has
    // stopped then.
    bool End();

    // Begun, and neither ended nor stopped.
    bool IsOpen() const { return index_ != nullptr; }
    bool IsStopped() const { return stopped_; }
    // No message was missed or failed.
    bool AllAdded() const { return missed_ == 0; }
    // The index's error text of the last failure.
    const std::string& GetError() const { return error_; }

private:
    bool Commit();
    // Logs line + the index's error unless the file is damaged, and stops. Returns true.
    bool Fail(const char* line);
    void Stop(BTree::IIndex::Failure failure);

    LogFunction log_;
    StopHandler onStop_;
    BTree::IIndex* index_ = nullptr;      // borrowed while open
    uint32_t inTransaction_ = 0;          // messages added since the last commit
    std::size_t bytesInTransaction_ = 0;  // and the bytes of their texts
    uint32_t missed_ = 0;
    bool stopped_ = false;
    std::string error_;
};

}  // namespace Entity
}  // namespace Kestrel
