#include "indexer/index_tree.h"

#include <utility>

#include "foundation/globals.h"
#include "indexer/base_lock.h"

namespace Kestrel {
namespace Entity {

IndexTree::IndexTree(Utils::Directory base, std::string indexSubdirectory, LockTest lockTest)
    : base_(std::move(base)),
      indexSubdirectory_(std::move(indexSubdirectory)),
      lockTest_(std::move(lockTest)) {}

const std::string& IndexTree::LockLost() {
    if (!lost_.empty() || !lockTest_ || lockTest_()) return lost_;
    lost_ = "Lock base directory lost: " + base_.Path() + "/" + Daemon::BaseLock::kFileName;
    if (g_log) g_log->Write(1, "[Indexer] " + lost_ + ": the run ends");
    if (onLost_) onLost_();
    return lost_;
}

}  // namespace Entity
}  // namespace Kestrel
