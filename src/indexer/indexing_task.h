// Task: one indexing run. Logs in over one XIMSS session, walks the configured accounts and
// domains (or the whole server) one entity at a time and closes the session at the end.
// Owned by the daemon's work thread, which calls DoIndexing once; Abort may be called from
// any other thread, at any time before the task is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/directory.h"
#include "indexer/entity.h"
#include "indexer/index_tree.h"

namespace Kestrel {
namespace XIMSS {
class ISession;
class Message;
}  // namespace XIMSS

namespace Indexer {

class ITask {
public:
    virtual ~ITask() {}
    // Runs the whole indexing run; returns when it has ended.
    virtual void DoIndexing() = 0;
    // Ends the run in progress: DoIndexing returns soon after. Harmless at any time.
    virtual void Abort() = 0;
};

// Session settings of a run. The defaults are the daemon's; tests shorten them.
struct TaskOptions {
    unsigned keepAliveSeconds = 0;  // 0: the session's own default
    // The mail server runs on the same host: a connect that takes longer has failed. An
    // abort that comes during the connect waits for it, so this also bounds that wait.
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(5);
    // The run's base directory, opened when its lock was checked, and the test that the lock
    // is still held; without a directory (a run outside the daemon), the configured one,
    // opened when the run starts, and no test.
    Utils::Directory baseDirectory;
    Entity::IndexTree::LockTest baseLockTest;
};

class Task : public ITask {
public:
    // Registers the MIME part classes that message parsing needs.
    explicit Task(const TaskOptions& options = TaskOptions());
    ~Task() override;

    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    void DoIndexing() override;
    void Abort() override;

    // True once the walk has reached its end ("Done indexing"): every entity of the run has
    // had its turn. Not after a failed login, a lost link or an abort before that point.
    bool WalkedToEnd();

private:
    void OnSessionCreated(XIMSS::ISession* session, const std::string& error);
    XIMSS::Message* OnAsyncMessage(XIMSS::Message* message);
    void OnNetworkError(bool connectionLost, unsigned int idleSeconds);
    void OnSessionClosed();
    void OnEntitiesDone();
    static void SessionLogSink(unsigned int level, const std::string& text);

    // Closes session unless the run is ending already. Any thread but DoIndexing's.
    void CloseSession(XIMSS::ISession* session);
    void LeaveSession();
    void MarkDone();
    void Log(int level, const std::string& msg);

    const TaskOptions options_;
    // The tree of this run, fixed when it starts; lent to the entities. Before queue_, so that
    // it outlives them: a mailbox's destructor commits, and each commit tests the lock.
    std::unique_ptr<Entity::IndexTree> tree_;

    // The session as the dispatcher thread sees it: set by OnSessionCreated, used by the
    // entities' completion. Null after a failed login.
    XIMSS::ISession* session_ = nullptr;
    Entity::ChildQueue queue_;

    // Guards the run's state below. DoIndexing destroys the session only once the run is
    // done and no other thread is inside a call on it (sessionCalls_), so that Abort, racing
    // the end of the run, never reaches a session being destroyed.
    std::mutex mutex_;
    std::condition_variable condition_;  // done_ set, or sessionCalls_ decreased
    bool done_ = false;                  // the run has ended; DoIndexing stops waiting
    bool aborted_ = false;               // Abort has been called
    bool closing_ = false;               // the session's Close has been called
    bool createFailed_ = false;          // connect or login failed: no session to close
    bool walkedToEnd_ = false;           // the last entity has completed
    // The session that another thread may close: published by DoIndexing once constructed,
    // withdrawn before it is destroyed.
    XIMSS::ISession* closable_ = nullptr;
    int sessionCalls_ = 0;  // calls on the session in progress on threads other than DoIndexing's
};

}  // namespace Indexer
}  // namespace Kestrel
