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

// The index directory of an account: accountPath + "/" + the configured index sub-directory.
std::string IndexDirectoryPath(const std::string& accountPath);

// Removes an index file and, after it, its rollback journal, when there is one: a journal
// must never outlive its file and meet a new file of the same name. The file must not be
// open in a connection of ours. True when the file (or the journal) stays.
bool RemoveIndexFile(const std::string& path);

// The lock that the one writer of an index file holds from the file's opening to its last
// commit: an flock(2) of the file beside it named after it with "-lock" appended, made when
// missing and never reached through a link. A second writer, however it reached the index
// file (another base directory, a symbolic link, a bind mount), finds it held. Not the index
// file itself: SQLite ends every record lock this process holds on a file whenever one of
// its transactions there ends, and where flock(2) meets record locks (on the BSDs) an flock
// of the index file would hold up every reader.
Utils::FileLock LockIndexFile(const std::string& path);
// The path of that lock file.
std::string IndexLockFilePath(const std::string& path);

// Where the upkeep writes its lines: the account entity's log, with its prefix.
using DirectoryLog = std::function<void(unsigned level, const std::string& text)>;

// Sets indexDir to IndexDirectoryPath(accountPath) and creates it when nothing exists there.
// True on failure: nothing exists there afterwards.
bool InitIndexDirectory(const std::string& accountPath, std::string& indexDir,
                        const DirectoryLog& log);

// Removes every index file of indexDir that belongs to none of knownMailboxes, with its
// journal and its lock file: a file is kept when its name part equals the encoded name of a
// known mailbox byte for byte and its BoxSeq equals that mailbox's. A file whose lock another
// writer holds is kept for a later run; a lock file left without its index file goes too.
// Other files, journals included, are left alone. True when indexDir is empty or cannot be
// opened; a file that cannot be removed is logged and skipped.
bool CleanIndexDirectory(const std::string& indexDir,
                         const std::vector<KnownMailbox>& knownMailboxes, const DirectoryLog& log);

}  // namespace Entity
}  // namespace Kestrel
