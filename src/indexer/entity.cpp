// Entity completion and the child queue's start loop.
#include "indexer/entity.h"

#include <cassert>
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

void ChildQueue::Append(std::unique_ptr<IEntity> child) { children_.push_back(std::move(child)); }

void ChildQueue::Run(XIMSS::ISession* session, DoneHandler onEmpty) {
    session_ = session;
    onEmpty_ = std::move(onEmpty);
    StartFront();
}

// A child that completes inside StartIndexing only marks it (OnChildDone); the loop then
// starts the next one from this frame. A child that waits for the server ends the loop,
// and its later completion, on a fresh dispatcher call, enters the loop again.
void ChildQueue::StartFront() {
    while (!children_.empty()) {
        starting_ = true;
        doneWhileStarting_ = false;
        children_.front()->StartIndexing(session_, [this] { OnChildDone(); });
        starting_ = false;
        if (!doneWhileStarting_) return;
    }
    CallDone(onEmpty_);
}

void ChildQueue::OnChildDone() {
    assert(!children_.empty());
    children_.pop_front();
    if (starting_) {
        doneWhileStarting_ = true;
        return;
    }
    StartFront();
}

}  // namespace Entity
}  // namespace Kestrel
