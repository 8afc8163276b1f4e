// Mailbox entity: index file, search, and the synchronisation with the server.
//
// Synchronisation, one run:
//   StartIndexing   open the index; counters equal to the listing's: done, nothing sent
//   folderOpen      the folder's current message count and UIDNext
//   windows         one folderBrowse of 10000 positions; every reported UID not known yet
//                   gets a Message entity; they fetch their messages, kFetchWindow
//                   folderReads in flight, and add them in folder order through the batch
//                   (committed every thousand messages or 32 MB of text); then the next
//                   window up to the count, and one past it that looks for the folder's end
//   settle          the batch commits; indexed UIDs the server did not report are removed
//   end             counters stored, "Done indexing", folderClose, onDone
// The counters are the index's claim to be in step with the server; they are only written
// when the run saw every UID, removed every vanished one and added every new message, so
// that any shortfall makes the next run synchronise again. Whatever was committed stays:
// the next run fetches only what the index lacks.
//
// What a run holds does not grow with the count folderOpen claims: one window of Message
// entities, and the known UIDs, about 4 bytes each: those the index held (sorted, each with
// a bit for "reported"), joined by each window's new ones once it is done. So vanished UIDs
// are found by the bits, without a list of every UID reported, and a UID that a later
// window reports again is not fetched twice. The adds of all windows share the batch, so
// the removal of vanished UIDs, which runs its own transaction, follows the last commit.
// A browse takes kMostMessages positions up to the count at most: a claim past them has only
// its newest kMostMessages browsed, after one line, and the counters are not stored.
//
// A folder that changes while it is browsed shifts its positions between two windows, so a
// message may be skipped or reported twice. So each window after the first asks again for the
// last position of the one before and must find the same UID there; each report must answer a
// position of its window past the one answered before it; and every window must answer every
// position it asked for, up to the count folderOpen gave. Otherwise (or when a UID is reported
// twice) the browse did not see the folder whole: one line says why, what was added stays,
// nothing is removed and the counters are not stored, so the next run browses again.
//
// Nor is the count the folder's end. The view is sorted by date and a message copied or moved
// in keeps its own, so one that comes in after folderOpen (or is shown again) takes a position
// among the old ones and pushes the newest past the count; a server may also count short. So
// after the count's last window one more window looks past it, in a request of its own: where
// it answers short of its last position the folder ends, and only a browse that saw its end
// removes anything. What lies past the count is indexed like the rest, but the counters, which
// do not describe that view, are not stored. A folder whose end is not within that one window
// is not seen whole in this run, so that a server answering every position asked costs one
// window more, not millions.
//
// A server need not answer past its count, nor name the position a report answers. One that
// fails the look past (an error for positions past its view) or whose reports name no position
// is read as folderOpen's count says, as if nothing were asked past it: the count is the
// folder's end, without a line. A count of 0 is then no end: nothing seen, nothing is removed.
//
// Stored counters thus always describe a view that the index holds whole: a message that left
// the view for a while brings the count back to a value that was never stored over a
// shortfall. (Changes that leave both counters as they were, one message expunged while
// another is undeleted, stay unseen until the counters move.)
//
// A count that an answer lacks is not 0. A folderOpen answer without its counts (or no
// answer) leaves the listing's and the run removes nothing and stores no counter; a listing
// entry without them is never taken to be in step, nor browsed unless folderOpen gives them.
// A browse report without a UID is unreadable, like one past 32 bits.
//
// Two failures of the index end a synchronisation at once. A failed write (disk full, size
// limit, a file we may not write) stops the batch after one line. A damaged file is reported
// in one line and removed once no connection of ours has it open; found at opening (or by the
// check after an unclean stop), it is replaced by an empty file in the same run, found later,
// by the next run.
//
// One writer: the index file's lock is taken before the file is opened and held until the
// Mailbox is destroyed, so a second daemon that reaches the same file skips it for the run.
// UIDs that a file holds twice (written by two daemons before that lock) are removed when the
// UIDs are read and fetched again as new messages.
#include "indexer/mailbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "foundation/globals.h"
#include "index/index.h"
#include "index/sqlite_fts.h"
#include "indexer/index_check.h"
#include "indexer/index_directory.h"
#include "indexer/message_entity.h"
#include "ximss/operation.h"
#include "ximss/requests.h"
#include "ximss/responses.h"
#include "ximss/session.h"

namespace Kestrel {
namespace Entity {
namespace {

using Failure = BTree::IIndex::Failure;

// The most message positions one folderBrowse asks for; past the count, a run looks one such
// window further at most.
const uint32_t kBrowseRange = 10000;

// The length of the path SQLite names a file by: made absolute from the working directory.
size_t SQLitePathBytes(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path.size();
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return path.size();
    return std::strlen(cwd) + 1 + path.size();
}

}  // namespace

Mailbox::Mailbox(const Utils::Directory& indexDir, const std::string& name, uint32_t boxSeq,
                 uint64_t messages, uint64_t uidNext, IndexOpener openIndex, IndexTree* tree,
                 OwnLines* lines)
    : name_(name),
      folder_(name + kFolderSuffix),
      indexDir_(indexDir),
      fileName_(MakeIndexFileName(name, boxSeq)),
      tree_(tree),
      lines_(lines),
      boxSeq_(boxSeq),
      messages_(messages),
      uidNext_(uidNext),
      openIndex_(std::move(openIndex)),
      batch_([this](unsigned level,
                    const std::string& text) { LogFile(static_cast<int>(level), text); },
             [this](Failure failure) { OnBatchStopped(failure); }) {}

// An early end (a lost link, an abort) keeps the messages added so far. In the daemon this
// runs on the work thread after the session's threads have ended, so no Message adds
// meanwhile.
Mailbox::~Mailbox() {
    if (batch_.IsOpen()) batch_.End();
    if (damaged_) DiscardIndex();
}

std::string Mailbox::FilePath() const { return indexDir_.Path() + "/" + fileName_; }

// The directory's path holds the server's locations.
std::string Mailbox::QuotedPathForLines() const { return XIMSS::ReceivedLines::Quote(FilePath()); }

// A name beside the index file, as a line shows it: the server's locations are in the path.
std::string Mailbox::BesidePath(const std::string& name) const {
    return XIMSS::ReceivedLines::Quote(indexDir_.Path() + "/" + name);
}

bool Mailbox::InitIndex() {
    if (g_log && g_log->GetLevel() >= 5) Log(5, "Open index file: " + QuotedPathForLines());
    BTree::SQLiteFTS::Options options;
    if (tree_ != nullptr) options.beforeCommit = [this] { return WriterCheck(); };
    options.writeAheadLog = logSeen_;
    logSeen_.reset();
    std::unique_ptr<BTree::IIndex> opened =
        openIndex_ ? openIndex_(indexDir_, fileName_, options)
                   : std::make_unique<BTree::SQLiteFTS>(indexDir_, fileName_, options);
    const bool failed = !opened->IsOk();
    index_ = std::move(opened);
    return failed;
}

std::vector<uint32_t> Mailbox::Search(const std::string& filter, const std::string& field,
                                      XIMSS::ISession* session) {
    Log(4, "Start searching");
    if (PathPastSQLiteLimit()) return {};
    if (InitIndex()) {
        const std::string line = InitErrorLine();
        if (session != nullptr) {
            if (XIMSS::AdmitReceivedLine(session, 1, line)) Log(1, line);
        } else {
            LogFile(1, line);
        }
        return {};
    }
    std::vector<uint32_t> result = index_->Search(filter, field);
    // A search that failed may have collected part of its list; none of it is an answer.
    if (index_->LastFailure() != Failure::kNone) {
        const std::string line =
            "Search index error: " + XIMSS::ReceivedLines::Quote(index_->GetError());
        if (session != nullptr) {
            if (XIMSS::AdmitReceivedLine(session, 1, line)) Log(1, line);
        } else {
            LogFile(1, line);
        }
        return {};
    }
    Log(4, "Uids found: " + std::to_string(result.size()));
    Log(4, "Done searching");
    return result;
}

void Mailbox::StartIndexing(XIMSS::ISession* session, const DoneHandler& onDone) {
    Log(4, "Start indexing");
    if (!BeginIndexing(session, onDone, session_, onDone_)) return;
    if (tree_ != nullptr && tree_->EndRunIfLockLost()) {
        CallDone(onDone_);
        return;
    }
    if (PathPastSQLiteLimit() || OpenIndex()) {
        CallDone(onDone_);
        return;
    }
    if (uidNext_ == index_->GetUidNext() && messages_ == index_->GetMessagesCount()) {
        Log(4, "No mailbox changes found");
        Log(4, "Done indexing");
        CallDone(onDone_);
        return;
    }
    if (ReadIndexedUids()) {
        CallDone(onDone_);
        return;
    }
    knownUids_ = std::move(indexedUids_);
    indexedUids_.clear();
    std::sort(knownUids_.begin(), knownUids_.end());
    reported_.assign(knownUids_.size(), false);
    session_->SendRequest(
        std::make_unique<XIMSS::FolderOpenReq>(folder_, name_, "INTERNALDATE", true,
                                               std::vector<std::string>{"INTERNALDATE"}),
        [this](XIMSS::Response* response) { OnFolderOpenResponse(response); },
        [this](XIMSS::Operation* operation) { OnFolderOpenOperation(operation); });
}

// The file is locked first, so that a second daemon that reached it another way (another base
// directory, a symbolic link, a bind mount) finds it held and leaves it alone. Nothing else
// of ours holds it then, so a damaged file is replaced at once, as is one that other names
// share. A file that a daemon may have been writing when it died is checked first: its
// counters may stand over pages that never reached the disk. True when there is no index to
// work with; the line is logged.
bool Mailbox::OpenIndex() {
    const std::string path = FilePath();
    bool suspect = IndexFileNeedsCheck(path);
    std::string rebuild;
    if (LockIndex() || CheckFileNames(&rebuild)) {
        if (suspect) IndexFileCheckNotMade(path);
        return true;
    }
    if (!rebuild.empty()) {
        LogFile(1, rebuild);
        DiscardIndex();
        if (suspect) IndexFileChecked(path);
        suspect = false;  // a new file
    }
    bool failed = InitIndex() || (suspect && index_->Check());
    if (failed && index_->LastFailure() == Failure::kDamaged) {
        ReportDamage();
        DiscardIndex();
        if (suspect) IndexFileChecked(path);
        failed = InitIndex();
    } else if (suspect) {
        if (failed) {
            IndexFileCheckNotMade(path);
        } else {
            IndexFileChecked(path);
        }
    }
    if (failed) LogFile(1, InitErrorLine());
    return failed;
}

// True when the file's lock is not had: another writer holds it, its lock file is no plain
// file of its own and may not be replaced, or it cannot be opened (another user's, or no right
// to write the directory); the line says which, and nothing touches the index file. The
// daemon, which holds the base directory's lock, replaces a lock file planted there or shared
// with a copy of the tree. The lock goes with the name, so it also covers the file that
// replaces a damaged one.
bool Mailbox::LockIndex() {
    // Held already when the file is opened again in place of a damaged one: a second open of
    // the lock file would find this very lock held. A directory that is not open holds no
    // index file to lock: the opening that follows says why.
    if (writeLock_.IsLocked() || !indexDir_.IsOpen()) return false;
    writeLock_ = LockIndexFile(indexDir_, fileName_, /*replace=*/tree_ != nullptr);
    // Quoted only for a line: the path is long where the server's locations are.
    const auto lockPath = [this] {
        return XIMSS::ReceivedLines::Quote(IndexLockFilePath(FilePath()));
    };
    if (!writeLock_.Replaced().empty()) {
        LogFile(1, "Lock file replaced: " + lockPath() + ": " + writeLock_.Replaced());
    }
    if (writeLock_.IsLocked()) return false;
    LogFile(1, "Lock index file failed: " + lockPath() + ": " + writeLock_.Cause());
    return true;
}

// Under the index file's lock, before SQLite looks for a journal to roll back or a log to
// fold back: a name the mail server's user planted where the journal belongs (a link, a pipe, a
// directory, a device) is removed, only the name, and never followed. A journal or an index
// file that other names share is no file of this index's alone: never rolled back through, nor
// its journal removed on its own (it may be the file's own, whose removal would leave a
// half-written file), but the file is rebuilt, in *rebuild the line that says why. A
// write-ahead log and its shared-memory index are kept only as regular files of one name that
// are the daemon's own: it must write both to fold the log, and another user who may write
// them could add to the log between the fold and the look at the schema, where SQLite would
// read what the look did not. A log holds whole transactions that its file lacks, so the file
// without it is as whole as when the log was begun. What is found of
// the log is handed to the opening, which need not look again. True when the mailbox cannot
// go on.
bool Mailbox::CheckFileNames(std::string* rebuild) {
    struct stat info;
    const std::string journal = JournalName(fileName_);
    if (indexDir_.Stat(journal, &info)) {
        if (!S_ISREG(info.st_mode)) {
            if (RemovePlanted(journal, "Removed a journal that is not a regular file: ")) {
                return true;
            }
        } else if (info.st_nlink > 1) {
            *rebuild = "Journal has other links, rebuilding: " + BesidePath(journal);
            return false;
        }
    }
    const struct {
        std::string name;
        const char* what;
    } logFiles[] = {{WriteAheadLogName(fileName_), "write-ahead log"},
                    {SharedMemoryName(fileName_), "write-ahead log index"}};
    logSeen_ = false;
    for (const auto& log : logFiles) {
        if (!indexDir_.Stat(log.name, &info)) continue;
        const char* why = !S_ISREG(info.st_mode)       ? " that is not a regular file: "
                          : info.st_nlink > 1          ? " that other names share: "
                          : !MayWrite(log.name)        ? " that may not be written: "
                          : info.st_uid != ::geteuid() ? " that is another user's: "
                                                       : nullptr;
        if (why == nullptr) {
            logSeen_ = true;
            continue;
        }
        if (RemovePlanted(log.name, std::string("Removed a ") + log.what + why)) return true;
    }
    if (indexDir_.Stat(fileName_, &info) && S_ISREG(info.st_mode) && info.st_nlink > 1) {
        *rebuild = "Index file has other links, rebuilding: " + QuotedPathForLines();
    }
    return false;
}

// Tried, not guessed from the mode: the owner, the groups and the file system decide.
bool Mailbox::MayWrite(const std::string& name) const {
    const int fd = indexDir_.OpenFile(name, O_RDWR, 0);
    if (fd < 0) return errno != EACCES && errno != EPERM && errno != EROFS;
    ::close(fd);
    return true;
}

// Removes the name beside the index file, with its line. True when it stays.
bool Mailbox::RemovePlanted(const std::string& name, const std::string& line) {
    const std::string path = BesidePath(name);
    if (indexDir_.Remove(name) != 0 && errno != ENOENT) {
        LogFile(1, "Could not remove index file: " + path);
        return true;
    }
    LogFile(1, line + path);
    return false;
}

// Before every commit of the daemon: a lock file deleted or replaced under its holder would
// have let a second writer in, so nothing more is written once either lock is no longer ours.
std::string Mailbox::WriterCheck() {
    const std::string& lost = tree_->LockLost();
    if (!lost.empty()) return lost;
    if (!writeLock_.Names(indexDir_, LockName(fileName_))) {
        return "Lock index file lost: " +
               XIMSS::ReceivedLines::Quote(IndexLockFilePath(FilePath()));
    }
    return std::string();
}

// Without the indexed UIDs every message would look new and be added twice. A file that
// proves damaged here is replaced at once, as at opening. True when the mailbox cannot go on.
bool Mailbox::ReadIndexedUids() {
    indexedUids_ = index_->GetUids();
    if (!index_->IsOk() && index_->LastFailure() == Failure::kDamaged) return ReplaceDamagedIndex();
    if (!index_->IsOk()) {
        LogFile(1, "Init index error: " + index_->GetError());
        return true;
    }
    return RemoveDuplicates();
}

// A file found damaged after its opening is replaced by an empty one, as at opening, whose
// UIDs are none. True when the mailbox cannot go on.
bool Mailbox::ReplaceDamagedIndex() {
    ReportDamage();
    DiscardIndex();
    if (OpenIndex()) return true;
    indexedUids_ = index_->GetUids();
    if (index_->IsOk()) return false;
    LogFile(1, "Init index error: " + index_->GetError());
    return true;
}

// A UID held twice was added by two writers at once (before each file had one). Its rows are
// removed, so that this run fetches the message again as a new one, like any UID the index
// lacks. True when the mailbox cannot go on.
bool Mailbox::RemoveDuplicates() {
    std::vector<uint32_t> sorted = indexedUids_;
    std::sort(sorted.begin(), sorted.end());
    std::vector<uint32_t> duplicated;
    for (size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i] == sorted[i - 1] && (duplicated.empty() || duplicated.back() != sorted[i])) {
            duplicated.push_back(sorted[i]);
        }
    }
    if (duplicated.empty()) return false;
    LogFile(1, "Duplicated UIDs in index file, indexing them again: " + QuotedPathForLines() +
                   ": " + std::to_string(duplicated.size()));
    if (index_->RemoveUids(duplicated)) {
        if (index_->LastFailure() == Failure::kDamaged) return ReplaceDamagedIndex();
        LogFile(1, "Remove index error: " + index_->GetError());
        return true;
    }
    const std::unordered_set<uint32_t> removed(duplicated.begin(), duplicated.end());
    indexedUids_.erase(std::remove_if(indexedUids_.begin(), indexedUids_.end(),
                                      [&removed](uint32_t uid) { return removed.count(uid) != 0; }),
                       indexedUids_.end());
    return false;
}

// A report without its counts would read as an empty folder, whose every indexed UID has
// vanished.
void Mailbox::OnFolderOpenResponse(XIMSS::Response* response) {
    auto* report = dynamic_cast<XIMSS::FolderReportResp*>(response);
    if (report == nullptr || !report->HasMessages() || !report->HasUIDNext()) {
        LogReceived(1, "XIMSS FolderReportResp parsing failed");
        countsUnreadable_ = true;
        return;
    }
    messages_ = report->GetMessages();
    uidNext_ = report->GetUIDNext();
    countsRead_ = true;
}

void Mailbox::OnFolderOpenOperation(XIMSS::Operation* operation) {
    if (operation->GetErrorCode() != 0) {
        LogReceived(3, "XIMSS folderOpen request failed: " + operation->GetErrorText());
        CallDone(onDone_);
        return;
    }
    if (!countsRead_ || countsUnreadable_) {
        // The listing's counts may be older than the folder: what it holds now is not known.
        storeCounters_ = false;
        if (messages_ == kNoCount) {
            Incomplete("Folder counts unreadable and none listed: not browsed");
            Finish();
            return;
        }
        Incomplete("Folder counts unreadable: browsing the listed " + std::to_string(messages_) +
                   " messages");
    } else if (uidNext_ > UINT32_MAX) {
        Log(3, "UIDNext too large to store: " + std::to_string(uidNext_));
        storeCounters_ = false;
    }
    uint64_t from = 0;
    if (messages_ > kMostMessages) {
        Log(1, "Too many messages in folder: " + std::to_string(messages_) +
                   ", indexing the newest " + std::to_string(kMostMessages));
        serverUidsComplete_ = false;
        from = messages_ - kMostMessages;
    }
    // An empty folder is looked past too: only the folder's end, seen, lets an indexed UID go.
    lookingPast_ = messages_ == 0;
    RequestRange(from, /*joining=*/false);
}

// The count's windows end at its last position, so that the positions it holds are asked as a
// server that answers nothing past them must be asked; the one past the count is a whole one.
void Mailbox::RequestRange(uint64_t from, bool joining) {
    uint64_t till = from + kBrowseRange - 1;
    if (!lookingPast_) till = std::min(till, messages_ - 1);
    browseFrom_ = from;
    browseTill_ = till;
    nextPosition_ = from;
    answered_ = 0;
    skipped_ = false;
    joining_ = joining;
    lastReadable_ = false;
    XIMSS::BrowseSelection selection;
    selection.element = "index";
    selection.ranges.emplace_back(from, till);
    session_->SendRequest(
        std::make_unique<XIMSS::FolderBrowseReq>(folder_, selection),
        [this](XIMSS::Response* response) { OnFolderBrowseResponse(response); },
        [this](XIMSS::Operation* operation) { OnFolderBrowseOperation(operation); });
}

// Each answer is taken for the position it names, in order; the session fails a browse that
// answers more positions than it asked, and fewer show when the window ends.
void Mailbox::OnFolderBrowseResponse(XIMSS::Response* response) {
    auto* report = dynamic_cast<XIMSS::FolderReportResp*>(response);
    uint64_t position = 0;
    if (report != nullptr && !TakePosition(*report, &position)) return;
    // A UID past 32 bits is no UID an index holds; cut, it would stand for another message.
    // Without one (or as 0, which no message has), the message at that position would look
    // vanished.
    const uint64_t reported = report == nullptr || !report->HasUID() ? 0 : report->GetUID();
    if (reported == 0 || reported > UINT32_MAX) {
        LogReceived(1, "XIMSS FolderReportResp parsing failed");
        serverUidsComplete_ = false;
        return;
    }
    if (report->GetMode() == "error") {
        LogReceived(1, "XIMSS FolderReportResp mode error received");
        serverUidsComplete_ = false;
        return;
    }
    const uint32_t uid = static_cast<uint32_t>(reported);
    lastReadable_ = true;
    lastUid_ = uid;
    if (joining_ && joinKnown_ && position == browseFrom_) {
        if (uid == joinUid_) return;  // reported by the window before
        Incomplete("Folder changed while browsed: position " + std::to_string(browseFrom_) +
                   " holds UID " + std::to_string(uid) + ", not " + std::to_string(joinUid_));
    }
    if (Report(uid)) return;
    newMessages_.Append(
        std::make_unique<Message>(&batch_, folder_, uid, report->GetField("INTERNALDATE"), lines_));
}

// True when the report answers a position of the window past the one answered before it, which
// becomes the window's latest answer, *position; positions passed over stay unanswered. A
// report that names no position answers the next one, as reports come in the order of the
// view. One that names no such position (one answered already, one outside the window) says
// nothing of where its message lies, whose position may be the one missing: it is unreadable.
bool Mailbox::TakePosition(const XIMSS::FolderReportResp& report, uint64_t* position) {
    *position = nextPosition_;
    if (report.HasIndex()) {
        *position = report.GetIndex();
    } else {
        unpositioned_ = true;
    }
    if (*position < nextPosition_ || *position > browseTill_) {
        Incomplete("Browse report out of place: position " + std::to_string(*position) +
                   ", expected " + std::to_string(nextPosition_));
        return false;
    }
    skipped_ = skipped_ || *position > nextPosition_;
    nextPosition_ = *position + 1;
    ++answered_;
    lastReadable_ = false;
    return true;
}

// True when uid is known already or queued by this window; it is marked reported. A UID
// reported twice means that the folder's positions shifted under the browse (a message came
// or went before them), so another may have been skipped: what the server holds is then not
// known.
bool Mailbox::Report(uint32_t uid) {
    const auto found = std::lower_bound(knownUids_.begin(), knownUids_.end(), uid);
    bool again = false;
    if (found != knownUids_.end() && *found == uid) {
        std::vector<bool>::reference reported =
            reported_[static_cast<size_t>(found - knownUids_.begin())];
        again = reported;
        reported = true;
    } else if (windowUids_.insert(uid).second) {
        return false;
    } else {
        again = true;
    }
    if (again) Incomplete("UID reported twice: " + std::to_string(uid));
    return true;
}

// The first reason a browse did not see the folder whole is logged; what follows from it
// would only repeat it.
void Mailbox::Incomplete(const std::string& why) {
    if (serverUidsComplete_) Log(3, why);
    serverUidsComplete_ = false;
}

void Mailbox::OnFolderBrowseOperation(XIMSS::Operation* operation) {
    // The server's error for a look past the count, of whatever code, is no failed browse: it
    // answers nothing past its count. An abort, or our own bound passed (more answers than
    // positions asked), still ends the browse.
    const int error = operation->GetErrorCode();
    const bool refused =
        lookingPast_ && error != XIMSS::kAbortedErrorCode && operation->GetOwnBoundPassed().empty();
    if (error != 0 && !refused) {
        LogReceived(3, "XIMSS folderBrowse request failed: " + operation->GetErrorText());
        Close();
        return;
    }
    // Every position up to the count must be answered, the one that the window before answered
    // last included (no answer there is no end: a message was expunged meanwhile, which moved
    // the rest); past the count, answers that stop short of the window's last position show
    // where the folder ends.
    const uint64_t counted =
        messages_ > browseFrom_ ? std::min(browseTill_ + 1, messages_) - browseFrom_ : 0;
    const uint64_t reached = nextPosition_ - browseFrom_;
    if (error != 0) {
        // Answers past the count before the error leave its end unknown.
        if (nextPosition_ <= messages_) TakeCountAsEnd();
    } else if (skipped_ || reached < counted) {
        Incomplete("Browse incomplete: " + std::to_string(answered_) + " of " +
                   std::to_string(std::max(counted, reached)) +
                   " positions answered, from position " + std::to_string(browseFrom_));
    } else if (lookingPast_ && unpositioned_) {
        TakeCountAsEnd();
    } else if (lookingPast_ && nextPosition_ <= browseTill_) {
        folderEnded_ = true;
        folderEnd_ = nextPosition_;
    } else if (lookingPast_) {
        Incomplete("Folder end not seen within " + std::to_string(kBrowseRange) +
                   " positions past its count");
    }
    joinKnown_ = nextPosition_ == browseTill_ + 1 && !skipped_ && lastReadable_;
    joinUid_ = lastUid_;
    if (newMessages_.IsEmpty()) {
        OnWindowDone();
        return;
    }
    if (!batch_.IsOpen() && batch_.Begin(index_.get())) {
        Close();
        return;
    }
    newMessages_.Run(
        session_, [this] { OnWindowDone(); }, kFetchWindow);
}

// The window's messages have ended: the next window, or the settling after the last.
void Mailbox::OnWindowDone() {
    // A batch that stopped has said why; what it committed stays.
    if (batch_.IsStopped()) {
        Close();
        return;
    }
    KnowWindow();
    if (BrowseOn()) {
        RequestRange(browseTill_, /*joining=*/true);
        return;
    }
    if (batch_.IsOpen() && batch_.End()) {
        Close();
        return;
    }
    // Past any position not browsed may lie a UID that the index holds.
    if (!serverUidsComplete_ || !folderEnded_) {
        storeCounters_ = false;
    } else {
        if (folderEnd_ > messages_) {
            Log(3, "Folder holds more messages than it was opened with: " +
                       std::to_string(folderEnd_) + ", not " + std::to_string(messages_));
            storeCounters_ = false;
        }
        if (RemoveVanished()) {
            Close();
            return;
        }
    }
    if (storeCounters_ && batch_.AllAdded()) StoreCounters();
    Finish();
}

// Whether a window follows the one just browsed, from its last position: the count's next,
// as long as the one before had answers (one short of them has lost some, and the new
// messages past it are still indexed), then one past the count after a last one answered to
// its end. Reports that named no position cannot show where the folder ends past the count:
// there the count is its end. Too large a count has no end to see.
bool Mailbox::BrowseOn() {
    if (lookingPast_) return false;
    if (browseTill_ + 1 < messages_) return answered_ > 0;
    if (messages_ > kMostMessages || nextPosition_ != browseTill_ + 1) return false;
    if (unpositioned_) {
        TakeCountAsEnd();
        return false;
    }
    lookingPast_ = true;
    return true;
}

// The folder ends at the count, as when nothing is asked past it. Not an empty one: a count of
// 0 may be short, and a browse that saw nothing removes nothing.
void Mailbox::TakeCountAsEnd() {
    if (messages_ == 0) return;
    folderEnded_ = true;
    folderEnd_ = messages_;
}

// The window's new UIDs join the known ones as reported, merged from the back in place.
void Mailbox::KnowWindow() {
    if (windowUids_.empty()) return;
    std::vector<uint32_t> added(windowUids_.begin(), windowUids_.end());
    windowUids_.clear();
    std::sort(added.begin(), added.end());
    size_t known = knownUids_.size();
    size_t fresh = added.size();
    knownUids_.resize(known + fresh);
    reported_.resize(known + fresh);
    for (size_t to = known + fresh; fresh > 0;) {
        --to;
        if (known > 0 && knownUids_[known - 1] > added[fresh - 1]) {
            --known;
            knownUids_[to] = knownUids_[known];
            reported_[to] = reported_[known];
        } else {
            --fresh;
            knownUids_[to] = added[fresh];
            reported_[to] = true;
        }
    }
}

// Inside a Message's call: the messages not yet started are dropped, those in flight end
// without adding or logging, and the last of them ends the mailbox.
void Mailbox::OnBatchStopped(Failure failure) {
    if (failure == Failure::kDamaged) ReportDamage();
    newMessages_.DropWaiting();
}

// Removes the indexed UIDs that the server no longer reports. A failed removal keeps the
// counters from being stored and the synchronisation goes on, unless the file could not be
// written or is damaged: then it must stop, and the result is true.
bool Mailbox::RemoveVanished() {
    std::vector<uint32_t> vanished;
    for (size_t i = 0; i < knownUids_.size(); ++i) {
        if (!reported_[i]) vanished.push_back(knownUids_[i]);
    }
    if (vanished.empty() || !index_->RemoveUids(vanished)) return false;
    storeCounters_ = false;
    const Failure failure = index_->LastFailure();
    if (failure == Failure::kDamaged) {
        ReportDamage();
        return true;
    }
    LogFile(1, "Remove index error: " + index_->GetError());
    return failure == Failure::kWriteFailed;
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
    if (damaged_) DiscardIndex();
    session_->SendRequest(std::make_unique<XIMSS::FolderCloseReq>(folder_), nullptr, nullptr);
    CallDone(onDone_);
}

// The one line about a damaged file. Closing comes before removing: a connection of ours
// with the file open in a transaction would leave a journal for a new file of that name.
void Mailbox::ReportDamage() {
    LogFile(1,
            "Damaged index file, rebuilding: " + QuotedPathForLines() + ": " + index_->GetError());
    damaged_ = true;
}

void Mailbox::DiscardIndex() {
    index_.reset();
    damaged_ = false;
    if (RemoveIndexFile(indexDir_, fileName_))
        LogFile(1, "Could not remove index file: " + QuotedPathForLines());
}

void Mailbox::Log(int level, const std::string& text) {
    // The name is the server's; quoted only for a line the log writes.
    if (g_log && static_cast<unsigned>(level) <= g_log->GetLevel()) {
        g_log->Write(level,
                     "[Entity][Mailbox] (" + XIMSS::ReceivedLines::QuoteName(name_) + ") " + text);
    }
}

void Mailbox::LogFile(int level, const std::string& text) {
    if (lines_ == nullptr ||
        lines_->Admit(OwnLines::Kind::kIndexFiles, static_cast<unsigned>(level), text)) {
        Log(level, text);
    }
}

// SQLite refuses a path past its limit with no more than "unable to open database file", and
// would do so at every run: told once a run what it is.
bool Mailbox::PathPastSQLiteLimit() {
    const std::string path = FilePath();
    const size_t most = BTree::SQLiteFTS::MostPathBytes();
    if (!indexDir_.IsOpen() || SQLitePathBytes(path) <= most) return false;
    LogFile(1, "Init index error: " + QuotedPathForLines() + ": path of " +
                   std::to_string(SQLitePathBytes(path)) + " bytes, past SQLite's limit of " +
                   std::to_string(most));
    return true;
}

// A directory that did not open is named by its path, which holds the server's locations,
// quoted alone so that its reason is never cut off.
std::string Mailbox::InitErrorLine() const {
    if (!indexDir_.IsOpen() && !indexDir_.Path().empty()) {
        return "Init index error: " + XIMSS::ReceivedLines::Quote(indexDir_.Path()) + ": " +
               indexDir_.Reason();
    }
    return "Init index error: " + XIMSS::ReceivedLines::Quote(index_->GetError());
}

void Mailbox::LogReceived(int level, const std::string& text) {
    if (XIMSS::AdmitReceivedLine(session_, static_cast<unsigned>(level), text)) Log(level, text);
}

bool ReadListedMailbox(XIMSS::Response* response, ListedMailbox* out) {
    const auto* entry = dynamic_cast<XIMSS::MailboxResp*>(response);
    if (entry == nullptr || entry->GetMailbox().empty() || !entry->HasBoxSeq()) return false;
    out->name = entry->GetMailbox();
    out->boxSeq = static_cast<uint32_t>(entry->GetBoxSeq());
    out->messages = entry->HasMessages() ? entry->GetMessages() : Mailbox::kNoCount;
    out->uidNext = entry->HasUIDNext() ? entry->GetUIDNext() : Mailbox::kNoCount;
    out->skipped.clear();
    if (entry->GetBoxSeq() > UINT32_MAX) {
        out->skipped = "BoxSeq too large for an index file name, mailbox skipped: " +
                       XIMSS::ReceivedLines::Quote(out->name) + ": " +
                       std::to_string(entry->GetBoxSeq());
    }
    return true;
}

}  // namespace Entity
}  // namespace Kestrel
