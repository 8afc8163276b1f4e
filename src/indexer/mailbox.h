// Mailbox: one mailbox of an account and its index file. The daemon runs it as an entity
// that brings the index in step with the server; the search program only calls Search and
// GetName. Owned by its creator; used by one thread at a time (the dispatcher, in the daemon).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/directory.h"
#include "foundation/file_lock.h"
#include "index/index.h"
#include "index/sqlite_fts.h"
#include "indexer/entity.h"
#include "indexer/index_tree.h"
#include "indexer/message_batch.h"
#include "indexer/own_lines.h"

namespace Kestrel {
namespace XIMSS {
class FolderReportResp;
class Operation;
class Response;
}  // namespace XIMSS

namespace Entity {

class Mailbox : public IEntity {
public:
    // Message fetches kept in flight. One at a time, each message would wait a whole round
    // trip through the server and the session's threads; a few in flight overlap those waits
    // with parsing and indexing. The server answers in order on the one connection, so
    // messages still reach the index in folder order. At most this many answers (each within
    // folderRead's size limit of 1 MB) are held at once; more measured no faster.
    static constexpr std::size_t kFetchWindow = 16;

    // The most message positions one synchronisation browses up to the count folderOpen
    // gave. A folder that claims more (no real one comes near) has only its newest that many
    // indexed, with one line, and is never taken to be in step.
    static constexpr uint32_t kMostMessages = 10000000;

    // A count that the listing did not give (or that no count can be): never equal to a
    // stored counter, so such a mailbox is never taken to be in step, and never browsed by.
    static constexpr uint64_t kNoCount = UINT64_MAX;

    // Opens the index file fileName in dir with options; the default opens an SQLite index.
    // Failures show in the index's IsOk and GetError.
    using IndexOpener = std::function<std::unique_ptr<BTree::IIndex>(
        const Utils::Directory& dir, const std::string& fileName,
        const BTree::SQLiteFTS::Options& options)>;

    // indexDir is the account's index directory (one that failed to open makes every opening
    // of the index fail with its cause). name, boxSeq, messages and uidNext come from the
    // mailbox listing, the last two whole, as the server claims them, or kNoCount. tree: the
    // daemon's run, whose base directory's lock must still be held for anything to be
    // written; none for a search. lines: the budget of the run's or the request's lines about
    // index files (the daemon's, the tree's); none: every such line is written.
    Mailbox(const Utils::Directory& indexDir, const std::string& name, uint32_t boxSeq,
            uint64_t messages, uint64_t uidNext, IndexOpener openIndex = IndexOpener(),
            IndexTree* tree = nullptr, OwnLines* lines = nullptr);
    ~Mailbox() override;

    // Synchronises the index with the server and calls onDone once at the end.
    void StartIndexing(XIMSS::ISession* session, const DoneHandler& onDone) override;

    // Opens (and creates, when missing) the index file, replacing any index opened before.
    // True when the file cannot be opened or prepared.
    bool InitIndex();

    // The UIDs of the messages that match; empty on failure, which is logged. Opens the
    // index file, which stays open until the Mailbox is destroyed. The failure's line reports
    // the index file, the server's locations in its path quoted, and is written whatever the
    // server's lines have spent, within the budget of lines about index files; given a
    // session, it shares that session's budget of lines about what the server sent instead (for
    // a caller that searches as many mailboxes as the server lists).
    std::vector<uint32_t> Search(const std::string& filter, const std::string& field,
                                 XIMSS::ISession* session = nullptr);

    // The name as listed, "~account/" prefix included.
    std::string GetName() const { return name_; }

private:
    void OnFolderOpenResponse(XIMSS::Response* response);
    void OnFolderOpenOperation(XIMSS::Operation* operation);
    void OnFolderBrowseResponse(XIMSS::Response* response);
    void OnFolderBrowseOperation(XIMSS::Operation* operation);
    void OnWindowDone();
    void OnBatchStopped(BTree::IIndex::Failure failure);

    bool OpenIndex();
    bool LockIndex();
    bool CheckFileNames(std::string* rebuild);
    bool RemovePlanted(const std::string& name, const std::string& line);
    bool MayWrite(const std::string& name) const;
    std::string WriterCheck();
    bool ReadIndexedUids();
    bool ReplaceDamagedIndex();
    bool RemoveDuplicates();
    void RequestRange(uint64_t from, bool joining);
    bool TakePosition(const XIMSS::FolderReportResp& report, uint64_t* position);
    bool Report(uint32_t uid);
    void Incomplete(const std::string& why);
    void KnowWindow();
    bool BrowseOn();
    void TakeCountAsEnd();
    bool RemoveVanished();
    void StoreCounters();
    void Finish();
    void Close();
    void ReportDamage();
    void DiscardIndex();
    std::string FilePath() const;
    // The index file's path as lines show it, quoted: for lines only, never to open anything.
    std::string QuotedPathForLines() const;
    // True when the file's path is past what SQLite opens a file by; the line says so.
    bool PathPastSQLiteLimit();
    // The line for an index that did not open.
    std::string InitErrorLine() const;
    std::string BesidePath(const std::string& name) const;
    void Log(int level, const std::string& text);
    // Log of a line about the index file or the names beside it: it shares the budget of such
    // lines.
    void LogFile(int level, const std::string& text);
    // Log of a line about what the server sent: it shares the session's budget of such lines.
    void LogReceived(int level, const std::string& text);

    XIMSS::ISession* session_ = nullptr;  // borrowed
    std::string name_;
    std::string folder_;
    Utils::Directory indexDir_;
    std::string fileName_;
    IndexTree* tree_;  // borrowed; null in a search
    OwnLines* lines_;  // borrowed; may be null
    uint32_t boxSeq_;
    uint64_t messages_;
    uint64_t uidNext_;
    // The folderOpen answer gave both counts, and nothing of it was unreadable.
    bool countsRead_ = false;
    bool countsUnreadable_ = false;
    // The window being browsed, and the answers it has had so far. Each report answers a
    // position of the window past the one answered before it: nextPosition_ is the first it
    // may answer, and positions passed over stay unanswered (skipped_); a report that names
    // no position answers the next one. Each window after the first asks again for the last
    // position of the one before: when that no longer holds joinUid_, the positions shifted
    // between the two browses, and some message may have slipped past both.
    uint64_t browseFrom_ = 0;
    uint64_t browseTill_ = 0;
    uint64_t nextPosition_ = 0;
    uint64_t answered_ = 0;  // positions of the window answered, readably or not
    bool skipped_ = false;
    bool joining_ = false;
    bool joinKnown_ = false;  // the window before answered every position, its last readably
    uint32_t joinUid_ = 0;
    bool lastReadable_ = false;  // the window's latest answer, and its UID
    uint32_t lastUid_ = 0;
    // The window is the one past the count, which looks for the folder's end.
    bool lookingPast_ = false;
    // A report of the browse named no position: where the folder ends past the count cannot
    // be told, and the count is taken as its end.
    bool unpositioned_ = false;
    // The windows answered every position up to the count and then none past the last answer
    // (or the server answers no position past its count): the folder ends there, folderEnd_
    // positions in all (more than the count when messages came in after folderOpen).
    bool folderEnded_ = false;
    uint64_t folderEnd_ = 0;
    IndexOpener openIndex_;
    // The lock of the one writer of the index file, held while the daemon may write it.
    // Before index_, so that it ends only after the file is closed.
    Utils::FileLock writeLock_;
    // Whether CheckFileNames found a write-ahead log beside the file, for the opening that
    // follows it; none for any other.
    std::optional<bool> logSeen_;
    std::unique_ptr<BTree::IIndex> index_;
    DoneHandler onDone_;
    MessageBatch batch_;      // after index_, which it borrows while open
    ChildQueue newMessages_;  // after batch_: its Message entities borrow the batch
    std::vector<uint32_t> indexedUids_;
    // The UIDs the index held at the start and those queued by the windows browsed since,
    // sorted, and whether the server reported each in this run: about 4 bytes a UID, however
    // many messages the folder claims.
    std::vector<uint32_t> knownUids_;
    std::vector<bool> reported_;
    // The UIDs queued by the window being browsed; they join knownUids_ when it is done.
    std::unordered_set<uint32_t> windowUids_;
    // False once a browse answer could not be read or answered no position asked, a window
    // answered fewer positions than the count holds, two windows did not join or a UID was
    // reported twice, when the count was past kMostMessages, or when the window past the count
    // did not reach the folder's end: the server may then hold UIDs it did not report, so
    // nothing is removed and no counter is stored.
    bool serverUidsComplete_ = true;
    // False once the removal of vanished UIDs failed, when UIDNext is past what a stored
    // counter holds, or when the folder held more positions than folderOpen counted: the
    // counters must not claim the index is in step, so that the next run tries again.
    bool storeCounters_ = true;
    // The file proved damaged: it is removed as soon as nothing of ours holds it open.
    bool damaged_ = false;
};

// One entry of a mailbox listing, as a Mailbox takes it.
struct ListedMailbox {
    std::string name;
    uint32_t boxSeq = 0;
    uint64_t messages = Mailbox::kNoCount;  // kNoCount when the entry lacks it
    uint64_t uidNext = Mailbox::kNoCount;
    // Set when no index file can be the mailbox's: the line that says why it is skipped.
    std::string skipped;
};

// Reads an answer to a mailboxList. False when it is no mailbox entry, or one without a name
// or a BoxSeq: which index file it names is not known, and reading its BoxSeq as 0 would
// name another one. A BoxSeq past 32 bits, which no index file name holds, sets skipped.
bool ReadListedMailbox(XIMSS::Response* response, ListedMailbox* out);

}  // namespace Entity
}  // namespace Kestrel
