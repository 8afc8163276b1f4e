// IEntity, one step of the indexing walk, and ChildQueue, the queue through which a parent
// runs its children one at a time. A parent owns its queue and the queue owns the children.
// Used on the session's dispatcher thread only; nothing here takes a lock.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

namespace Kestrel {
namespace XIMSS {
class ISession;
}  // namespace XIMSS

namespace Entity {

// Called by an entity exactly once, as its last action, when its work ends. The parent
// destroys the entity inside this call.
using DoneHandler = std::function<void()>;

class IEntity {
public:
    virtual ~IEntity() {}

    // Sends the entity's first request through session and returns without waiting; a null
    // session, or nothing to do, completes the entity inside this call.
    virtual void StartIndexing(XIMSS::ISession* session, const DoneHandler& onDone) = 0;
};

// Empties onDone and then calls what it held, if anything. An entity ends with this so that
// the handler object survives its own call even when the call destroys the entity.
void CallDone(DoneHandler& onDone);

// The start every entity shares: stores session and onDone in runSession and runDone (the
// entity's members) and returns true. Without a session there is nothing to do: onDone is
// called at once and false returned, after which the entity may already be destroyed.
bool BeginIndexing(XIMSS::ISession* session, const DoneHandler& onDone,
                   XIMSS::ISession*& runSession, DoneHandler& runDone);

// The children of one parent, worked from the front: the front child is the running one.
// Run starts the front child; each child's completion destroys it and starts the next. A
// child that completes inside its own StartIndexing does not nest the next start inside
// that call: Run keeps a loop instead, so the stack stays flat however many children
// finish at once.
class ChildQueue {
public:
    ChildQueue() = default;
    ChildQueue(const ChildQueue&) = delete;
    ChildQueue& operator=(const ChildQueue&) = delete;

    void Append(std::unique_ptr<IEntity> child);
    bool IsEmpty() const { return children_.empty(); }
    std::size_t Size() const { return children_.size(); }

    // Runs the children in order with session. When the last one has completed (at once
    // when there is none), onEmpty is called as the queue's last action, so it may destroy
    // the queue's owner. Called once per queue.
    void Run(XIMSS::ISession* session, DoneHandler onEmpty);

private:
    void StartFront();
    void OnChildDone();

    std::deque<std::unique_ptr<IEntity>> children_;
    XIMSS::ISession* session_ = nullptr;  // borrowed
    DoneHandler onEmpty_;
    bool starting_ = false;           // StartFront is inside a child's StartIndexing
    bool doneWhileStarting_ = false;  // that child completed before returning
};

}  // namespace Entity
}  // namespace Kestrel
