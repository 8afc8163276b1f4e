// IEntity, one step of the indexing walk, and ChildQueue, the queue through which a parent
// runs its children one at a time. A parent owns its queue and the queue owns the children.
// Used on the session's dispatcher thread only; nothing here takes a lock.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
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

// The children of one parent, started in order. Run starts the front child; each child's
// completion destroys it and starts the next. With a window above 1, up to that many
// children run at once (a mailbox keeps several message fetches in flight); they still
// start in order. A child that completes inside its own StartIndexing does not nest the
// next start inside that call: Run keeps a loop instead, so the stack stays flat however
// many children finish at once.
class ChildQueue {
public:
    ChildQueue() = default;
    ChildQueue(const ChildQueue&) = delete;
    ChildQueue& operator=(const ChildQueue&) = delete;

    void Append(std::unique_ptr<IEntity> child);
    // Children not yet completed, started or not.
    bool IsEmpty() const { return waiting_.empty() && running_.empty(); }
    std::size_t Size() const { return waiting_.size() + running_.size(); }

    // Runs the children in order with session, at most window of them at once. When the
    // last one has completed (at once when there is none), onEmpty is called as the queue's
    // last action, so it may destroy the queue's owner. Called again only once that has been
    // called (a mailbox runs one window of messages after another).
    void Run(XIMSS::ISession* session, DoneHandler onEmpty, std::size_t window = 1);

    // Destroys the children not yet started. Those running complete as usual; the last
    // completion calls onEmpty as before.
    void DropWaiting() { waiting_.clear(); }

private:
    using Running = std::list<std::unique_ptr<IEntity>>;

    void StartMore();
    void OnChildDone(Running::iterator child);

    std::deque<std::unique_ptr<IEntity>> waiting_;
    Running running_;                     // started, not yet completed, in start order
    XIMSS::ISession* session_ = nullptr;  // borrowed
    DoneHandler onEmpty_;
    std::size_t window_ = 1;
    bool starting_ = false;  // StartMore is inside a child's StartIndexing
};

}  // namespace Entity
}  // namespace Kestrel
