// Which index files are checked for damage when a mailbox opens them, before their counters
// are trusted: after a daemon that did not stop normally, the files it may have been writing.
// One process-wide setting: the daemon's work thread makes it between runs, the mailboxes
// read it and report their checks on the dispatcher thread; the search program never makes
// it, so checks nothing. Safe for concurrent use.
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
// True while a check is in force, that is until EndIndexFileCheckRun finds it done.
bool CheckingIndexFiles();

// True when the file at path exists and is to be checked before it is trusted.
bool IndexFileNeedsCheck(const std::string& path);

// What came of a file that IndexFileNeedsCheck named: checked (found whole, or found damaged
// and replaced), or not (it could not be read through or locked), so that it stays to be
// checked.
void IndexFileChecked(const std::string& path);
void IndexFileCheckNotMade(const std::string& path);

// A run has walked to its end, so every file it was to check has been opened. True when the
// check is over: no file's check failed to be made (files since removed do not count). Else
// from now on only the files whose check was not made are checked, until a run ends with
// none left.
bool EndIndexFileCheckRun();

}  // namespace Entity
}  // namespace Kestrel
