// Index files on disk: the one rule that names a mailbox's index file, and the upkeep of an
// account's index directory (creating it, removing files of mailboxes that are gone).
// Free functions without state; the account and mailbox entities call them on the thread
// that runs them (the dispatcher, in the daemon).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/directory.h"
#include "foundation/file_lock.h"

namespace Kestrel {
namespace Entity {

// mkdir for one directory: 0 when path is a directory afterwards, -1 with errno set.
int MakeDir(const std::string& path, mode_t mode);
// mkdir -p: 0 when path and all its ancestors are directories afterwards, -1 with errno set
// at the first failure.
int MakePath(const std::string& path, mode_t mode);

// A listed mailbox name relative to its account: a name "~account/rest" gives "rest"; any
// other name, "~account" without '/' included, stays whole.
std::string RelativeMailboxName(const std::string& name);
// The file-name form of a relative mailbox name: every "/" becomes "%2F", then the result is
// written in modified UTF-7.
std::string EncodeMailboxName(const std::string& relativeName);
// The index file name of a mailbox as listed (with or without its "~account/" prefix):
// encoded relative name, "-", boxSeq in decimal, ".db".
std::string MakeIndexFileName(const std::string& name, uint32_t boxSeq);

// A mailbox as listed by the server: its relative name and its BoxSeq.
using KnownMailbox = std::pair<std::string, uint32_t>;

// Reads an index file name back: false with out set to the decoded mailbox name and the
// BoxSeq when fileName has the form name-digits.db and the digits fit 32 bits unsigned;
// true, out untouched, otherwise.
bool ParseIndexFileName(const std::string& fileName, KnownMailbox& out);

// The names beside an index file: its rollback journal, the write-ahead log and its
// shared-memory index that another tool may leave (ours write no log), and its writer's lock
// file.
std::string JournalName(const std::string& fileName);
std::string WriteAheadLogName(const std::string& fileName);
std::string SharedMemoryName(const std::string& fileName);
std::string LockName(const std::string& fileName);
// The path of an index file's lock file, for lines.
std::string IndexLockFilePath(const std::string& path);

// Removes an index file of dir and, after it, the names beside it that SQLite reads with it
// (its rollback journal, a write-ahead log and the log's shared-memory index), those there are:
// none may outlive its file and meet a new file of the same name. Only the names go: a link is
// removed, never followed. The file must not be open in a connection of ours. True when the
// file or any of them stays.
bool RemoveIndexFile(const Utils::Directory& dir, const std::string& fileName);

// The lock that the one writer of an index file holds from the file's opening to its last
// commit: an flock(2) of the file beside it named after it with "-lock" appended, made when
// missing and never reached through a link. A second writer, however it reached the index
// file (another base directory, a symbolic link, a bind mount), finds it held. Not the index
// file itself: SQLite ends every record lock this process holds on a file whenever one of
// its transactions there ends, and where flock(2) meets record locks (on the BSDs) an flock
// of the index file would hold up every reader. replace: what stands under the lock file's
// name and is no plain file of its own (planted, or shared with a copy of the tree) is
// replaced by one; only while the base directory's lock keeps other daemons out.
Utils::FileLock LockIndexFile(const Utils::Directory& dir, const std::string& fileName,
                              bool replace);

// Where the upkeep writes its lines: the account entity's log, with its prefix.
using DirectoryLog = std::function<void(unsigned level, const std::string& text)>;

// Opens the index directory at relative below start (an account's directory followed by the
// index sub-directory), creating what is missing, into indexDir; links on the way are
// followed only as Directory::Below follows them. True on failure, when nothing is open: a
// directory that could not be made leaves the caller's line to say so; one refused (a link
// of another user, no directory, no right) is logged here at level 1, with its cause and its
// path, quoted as a received text is (it holds the server's locations).
bool InitIndexDirectory(const Utils::Directory& start, const std::string& relative,
                        Utils::Directory& indexDir, const DirectoryLog& log);

// Removes every index file of indexDir that belongs to none of knownMailboxes, with its
// names beside it (RemoveIndexFile) and its lock file: a file is kept when its name part equals the
// encoded name of a known mailbox byte for byte and its BoxSeq equals that mailbox's. A file whose
// lock another writer holds is kept for a later run; a lock file left without its index file goes
// too. Other files, journals included, are left alone. Everything happens by name in indexDir. True
// when indexDir is not open or cannot be read; a file that cannot be removed is logged and skipped.
// Lines show paths quoted, as InitIndexDirectory's.
bool CleanIndexDirectory(const Utils::Directory& indexDir,
                         const std::vector<KnownMailbox>& knownMailboxes, const DirectoryLog& log);

}  // namespace Entity
}  // namespace Kestrel
