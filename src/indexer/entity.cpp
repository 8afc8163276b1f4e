// Entity completion and the child queue's start loop.
#include "indexer/entity.h"

#include <iterator>
#include <utility>

namespace Kestrel {
namespace Entity {

void CallDone(DoneHandler& onDone) {
    DoneHandler handler = std::move(onDone);
    onDone = nullptr;
    if (handler) handler();
}

bool BeginIndexing(XIMSS::ISession* session, const DoneHandler& onDone,
                   XIMSS::ISession*& runSession, DoneHandler& runDone) {
    if (session == nullptr) {
        DoneHandler handler = onDone;
        CallDone(handler);
        return false;
    }
    runSession = session;
    runDone = onDone;
    return true;
}

void ChildQueue::Append(std::unique_ptr<IEntity> child) { waiting_.push_back(std::move(child)); }

void ChildQueue::Run(XIMSS::ISession* session, DoneHandler onEmpty, std::size_t window) {
    session_ = session;
    onEmpty_ = std::move(onEmpty);
    window_ = window == 0 ? 1 : window;
    StartMore();
}

// A child that completes inside StartIndexing only leaves (OnChildDone); the loop then
// starts the next one from this frame. Children that wait for the server end the loop, and
// each later completion, on a fresh dispatcher call, enters it again.
void ChildQueue::StartMore() {
    starting_ = true;
    while (running_.size() < window_ && !waiting_.empty()) {
        running_.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
        const Running::iterator child = std::prev(running_.end());
        (*child)->StartIndexing(session_, [this, child] { OnChildDone(child); });
    }
    starting_ = false;
    if (IsEmpty()) CallDone(onEmpty_);
}

void ChildQueue::OnChildDone(Running::iterator child) {
    running_.erase(child);
    if (!starting_) StartMore();
}

}  // namespace Entity
}  // namespace Kestrel
