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

void ChildQueue::Append(std::unique_ptr<IEntity> child) { children.push_back(std::move(child)); }

void ChildQueue::Run(XIMSS::ISession* runSession, DoneHandler onQueueEmpty) {
    session = runSession;
    onEmpty = std::move(onQueueEmpty);
    StartFront();
}

// A child that completes inside StartIndexing only marks it (OnChildDone); the loop then
// starts the next one from this frame. A child that waits for the server ends the loop,
// and its later completion, on a fresh dispatcher call, enters the loop again.
void ChildQueue::StartFront() {
    while (!children.empty()) {
        starting = true;
        doneWhileStarting = false;
        children.front()->StartIndexing(session, [this] { OnChildDone(); });
        starting = false;
        if (!doneWhileStarting) return;
    }
    CallDone(onEmpty);
}

void ChildQueue::OnChildDone() {
    assert(!children.empty());
    children.pop_front();
    if (starting) {
        doneWhileStarting = true;
        return;
    }
    StartFront();
}

}  // namespace Entity
}  // namespace Kestrel
