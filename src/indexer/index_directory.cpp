// Index file naming and index directory upkeep.
#include "indexer/index_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <set>

#include "foundation/globals.h"
#include "foundation/modified_utf7.h"
#include "foundation/text.h"
#include "ximss/received_lines.h"

namespace Kestrel {
namespace Entity {
namespace {

// Both the writer and the reader of index file names take the extension from here.
const char kIndexExtension[] = "db";
// SQLite names the rollback journal of a database file after it, with this appended, and so
// the write-ahead log and its shared-memory index that a connection in that mode keeps.
const char kJournalSuffix[] = "-journal";
const char kWriteAheadLogSuffix[] = "-wal";
const char kSharedMemorySuffix[] = "-shm";
// The writer's lock file of an index file is named after it, with this appended.
const char kLockSuffix[] = "-lock";

// A name that is not there counts as removed.
bool RemoveIfPresent(const Utils::Directory& dir, const std::string& name) {
    return dir.Remove(name) != 0 && errno != ENOENT;
}

// Splits an index file name into its encoded name part and its BoxSeq. The name part is
// greedy: the BoxSeq is the run of digits between the last '-' and the final '.'.
bool MatchIndexFileName(const std::string& fileName, std::string& encodedName, uint32_t& boxSeq) {
    static const std::regex pattern(std::string("^(.*)-(\\d+)\\.") + kIndexExtension + "$");
    std::smatch match;
    if (!std::regex_match(fileName, match, pattern)) return false;
    // A number beyond 32 bits is no BoxSeq of ours: not our file.
    if (!Utils::ParseDigits(match.str(2), &boxSeq)) return false;
    encodedName = match.str(1);
    return true;
}

// The reverse of EncodeMailboxName.
std::string DecodeMailboxName(const std::string& encodedName) {
    return Utils::ReplaceAll(Utils::DecodeModifiedUTF7(encodedName), "%2F", "/");
}

}  // namespace

int MakeDir(const std::string& path, mode_t mode) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return -1;
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

// The search starts at index 1 so that the root of an absolute path is never a prefix.
int MakePath(const std::string& path, mode_t mode) {
    for (std::string::size_type slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (MakeDir(path.substr(0, slash), mode) != 0) return -1;
    }
    return MakeDir(path, mode);
}

std::string RelativeMailboxName(const std::string& name) {
    if (name.empty() || name[0] != '~') return name;
    std::string::size_type slash = name.find('/');
    if (slash == std::string::npos) return name;
    return name.substr(slash + 1);
}

std::string EncodeMailboxName(const std::string& relativeName) {
    return Utils::EncodeModifiedUTF7(Utils::ReplaceAll(relativeName, "/", "%2F"));
}

std::string MakeIndexFileName(const std::string& name, uint32_t boxSeq) {
    return EncodeMailboxName(RelativeMailboxName(name)) + "-" + std::to_string(boxSeq) + "." +
           kIndexExtension;
}

bool ParseIndexFileName(const std::string& fileName, KnownMailbox& out) {
    std::string encodedName;
    uint32_t boxSeq = 0;
    if (!MatchIndexFileName(fileName, encodedName, boxSeq)) return true;
    out.first = DecodeMailboxName(encodedName);
    out.second = boxSeq;
    return false;
}

std::string JournalName(const std::string& fileName) { return fileName + kJournalSuffix; }

std::string WriteAheadLogName(const std::string& fileName) {
    return fileName + kWriteAheadLogSuffix;
}

std::string SharedMemoryName(const std::string& fileName) { return fileName + kSharedMemorySuffix; }

std::string LockName(const std::string& fileName) { return fileName + kLockSuffix; }

std::string IndexLockFilePath(const std::string& path) { return path + kLockSuffix; }

// The file first: should the process end in between, a journal or log without its file is
// one that SQLite discards when it creates a new file of that name.
bool RemoveIndexFile(const Utils::Directory& dir, const std::string& fileName) {
    bool stays = RemoveIfPresent(dir, fileName);
    for (const std::string& beside :
         {JournalName(fileName), WriteAheadLogName(fileName), SharedMemoryName(fileName)}) {
        stays = RemoveIfPresent(dir, beside) || stays;
    }
    return stays;
}

Utils::FileLock LockIndexFile(const Utils::Directory& dir, const std::string& fileName,
                              bool replace) {
    Utils::FileLock::Options options;
    options.replaceLinked = replace;
    options.replacePlanted = replace;
    return Utils::FileLock::Take(dir, LockName(fileName), options);
}

bool InitIndexDirectory(const Utils::Directory& start, const std::string& relative,
                        Utils::Directory& indexDir, const DirectoryLog& log) {
    indexDir = start.Below(relative);
    if (indexDir.IsOpen()) return false;
    if (indexDir.Missing()) {
        log(5, "Create index directory: " + start.Path() + "/" + relative);
        indexDir = start.Below(relative, /*create=*/true);
        if (indexDir.IsOpen() || indexDir.Missing()) return !indexDir.IsOpen();
    }
    // The path holds the server's locations; the reason is ours.
    log(1, "Could not open index directory: " +
               (indexDir.Path().empty()
                    ? indexDir.Reason()
                    : XIMSS::ReceivedLines::Quote(indexDir.Path()) + ": " + indexDir.Reason()));
    return true;
}

// Files are matched on their raw names: a listed mailbox is encoded with the writer's rule
// and compared with the file's name part. Decoding the file name instead would confuse a
// mailbox whose name holds "%2F" with one holding "/", and remove its file at every run.
bool CleanIndexDirectory(const Utils::Directory& indexDir,
                         const std::vector<KnownMailbox>& knownMailboxes, const DirectoryLog& log) {
    if (indexDir.Path().empty()) {
        log(1, "Could not clean indices: index_dir is empty string");
        return true;
    }
    // Removing entries while readdir walks the directory may hide others from it; read the
    // whole listing first.
    std::vector<std::string> entries;
    if (!indexDir.List(&entries)) {
        const int error = errno;
        log(1, "Could not open index: " + XIMSS::ReceivedLines::Quote(indexDir.Path()) + ": " +
                   (indexDir.IsOpen() ? Utils::SystemErrorText(error) : indexDir.Reason()));
        return true;
    }

    std::set<std::pair<std::string, uint32_t>> known;
    for (const KnownMailbox& mailbox : knownMailboxes) {
        known.emplace(EncodeMailboxName(mailbox.first), mailbox.second);
    }
    // A journal's name does not end in the extension, so it never passes for an index file;
    // it goes with its file, as does a lock file, which also goes when it is all that is left.
    const std::string lockSuffix = kLockSuffix;
    std::set<std::string> stale;
    for (const std::string& entry : entries) {
        const bool isLock =
            entry.size() > lockSuffix.size() &&
            entry.compare(entry.size() - lockSuffix.size(), std::string::npos, lockSuffix) == 0;
        const std::string fileName =
            isLock ? entry.substr(0, entry.size() - lockSuffix.size()) : entry;
        std::string encodedName;
        uint32_t boxSeq = 0;
        if (!MatchIndexFileName(fileName, encodedName, boxSeq)) continue;
        if (known.count({encodedName, boxSeq}) != 0) continue;
        if (!isLock) {
            log(3, "Index " + DecodeMailboxName(encodedName) + " boxSeq " + std::to_string(boxSeq) +
                       " does not correspond to any mailbox, remove it");
        }
        stale.insert(fileName);
    }
    for (const std::string& fileName : stale) {
        const std::string file = indexDir.Path() + "/" + fileName;
        const std::string path = XIMSS::ReceivedLines::Quote(file);
        Utils::FileLock lock = LockIndexFile(indexDir, fileName, /*replace=*/false);
        if (lock.GetStatus() == Utils::FileLock::Status::kHeld) {
            log(3, "Index file in use by another writer, kept: " + path);
            continue;
        }
        if (RemoveIndexFile(indexDir, fileName)) {
            log(1, "Could not remove index file: " + path);
            continue;
        }
        // Last, and only while held: a lock file removed under its holder would let a writer
        // that comes next lock a new one beside it.
        if (lock.IsLocked() && RemoveIfPresent(indexDir, LockName(fileName))) {
            log(1, "Could not remove index file: " +
                       XIMSS::ReceivedLines::Quote(IndexLockFilePath(file)));
        }
    }
    return false;
}

}  // namespace Entity
}  // namespace Kestrel
