/*
 * Keeps a run's base directory, index sub-directory and lock test, and turns a failed test into a
 * lasting reason: LockLost stores the text of the first failure, and EndRunIfLockLost logs it and
 * calls the lost handler only the first time it finds one.
 */
#include "indexer/index_tree.h"

#include <utility>

#include "foundation/globals.h"
#include "indexer/base_lock.h"

namespace Kestrel {
namespace Entity {

IndexTree::IndexTree(Utils::Directory base, std::string indexSubdirectory, LockTest lockTest)
    : base_(std::move(base)),
      indexSubdirectory_(std::move(indexSubdirectory)),
      lockTest_(std::move(lockTest)),
      lines_(OwnLines::kRun, [] { return g_log ? g_log->GetLevel() : 0u; }) {}

IndexTree::~IndexTree() {
    lines_.Tell([](unsigned level, const std::string& text) {
        if (g_log) g_log->Write(level, "[Indexer] " + text);
    });
}

const std::string& IndexTree::LockLost() {
    // The test runs only until a reason is stored; without a test the lock never counts as lost.
    if (lost_.empty() && lockTest_ && !lockTest_()) {
        lost_ = "Lock base directory lost: " + base_.Path() + "/" + Daemon::BaseLock::kFileName;
    }
    return lost_;
}

bool IndexTree::EndRunIfLockLost() {
    if (LockLost().empty()) return false;
    if (!ended_) {
        ended_ = true;
        if (g_log) g_log->Write(1, "[Indexer] " + lost_ + ": the run ends");
        if (onLost_) onLost_();
    }
    return true;
}

}  // namespace Entity
}  // namespace Kestrel
