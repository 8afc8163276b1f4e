// IndexTree: the index tree one indexing run works in, fixed when the run starts: the base
// directory whose lock the daemon holds (opened once, so that a reload or a renamed directory
// cannot move the run elsewhere), the index sub-directory of every account, the test that
// the daemon still holds that lock, and the run's budget of lines about its own files. Owned
// by the indexing task, lent to its entities; dispatcher thread only, after the task has made
// it (Lines on any thread).
#pragma once

#include <functional>
#include <string>

#include "foundation/directory.h"
#include "indexer/own_lines.h"

namespace Kestrel {
namespace Entity {

class IndexTree {
public:
    // True while the base directory's lock is still the daemon's: its lock file's name still
    // leads to the file locked. None: nothing to test (a run without a daemon).
    using LockTest = std::function<bool()>;
    // Called once, when the lock has been found lost: the run must end, since whatever it
    // wrote from then on would be written beside another writer.
    using LostHandler = std::function<void()>;

    IndexTree(Utils::Directory base, std::string indexSubdirectory, LockTest lockTest = {});
    // Tells what the run's lines about its own files left out: the tree outlives every entity
    // of the run, so none can add a line after it.
    ~IndexTree();

    IndexTree(const IndexTree&) = delete;
    IndexTree& operator=(const IndexTree&) = delete;

    const Utils::Directory& Base() const { return base_; }
    // The configured index sub-directory of an account's directory.
    const std::string& IndexSubdirectory() const { return indexSubdirectory_; }

    void SetLostHandler(LostHandler onLost) { onLost_ = std::move(onLost); }

    // The budget of the run's lines about domain and index directories, index files and
    // messages stored without their text.
    OwnLines& Lines() { return lines_; }

    // Empty while the daemon holds the base directory's lock; once it does not, why (for the
    // line of whoever meets it), and so for the rest of the run. Safe inside a commit.
    const std::string& LockLost();
    // True when the lock is lost: the first time, after one line, the lost handler ends the
    // run. For the start of each step that may write, outside any index operation.
    bool EndRunIfLockLost();

private:
    Utils::Directory base_;
    std::string indexSubdirectory_;
    LockTest lockTest_;
    LostHandler onLost_;
    std::string lost_;
    bool ended_ = false;
    OwnLines lines_;
};

}  // namespace Entity
}  // namespace Kestrel
