// Which index files are checked for damage when a mailbox opens them, before their counters
// are trusted: after a daemon that did not stop normally, the files it may have been writing.
// One process-wide setting: the daemon's work thread makes it between runs, the mailboxes
// read it on the dispatcher thread; the search program never makes it, so checks nothing.
#pragma once

#include <ctime>
#include <string>

namespace Kestrel {
namespace Entity {

// From now on, every index file modified since this time (seconds since the epoch, wall
// clock) is checked.
void CheckIndexFilesModifiedSince(std::time_t since);
// From now on, no index file is checked: the default.
void StopCheckingIndexFiles();
// True while CheckIndexFilesModifiedSince is in force.
bool CheckingIndexFiles();

// True when the file at path exists and is to be checked before it is trusted.
bool IndexFileNeedsCheck(const std::string& path);

}  // namespace Entity
}  // namespace Kestrel
