// Indexing task.
//
// A run: fill the queue from the configuration, connect and log in, then (on the dispatcher
// thread) start keep-alive and the queue; the queue's end closes the session. DoIndexing
// waits for the run to be done and destroys the session.
//
// Ending: the last entity, a failed connect or login, a lost connection, the server's bye or
// an abort marks the run done; whichever comes first wins, and only the first Close counts.
// An abort finds the session in one of four states:
//   not yet constructed   the run is marked done; DoIndexing, once the constructor returns,
//                         closes the session itself (or never connects, when the abort came
//                         before the run began)
//   connected, logging in closed at once; the login's answer then starts nothing
//   walking               closed at once; the running entities are destroyed with the task
//   ended or withdrawn    nothing left to do
#include "indexer/indexing_task.h"

#include <memory>
#include <utility>

#include "foundation/globals.h"
#include "foundation/text.h"
#include "indexer/domain.h"
#include "indexer/index_directory.h"
#include "indexer/server.h"
#include "indexer/user.h"
#include "mail/mime.h"
#include "mail/mime_registry.h"
#include "ximss/responses.h"
#include "ximss/session.h"
#include "ximss/session_start.h"

namespace Kestrel {
namespace Indexer {
Task::Task(const TaskOptions& options) : options_(options) { Mail::RegisterIndexingMimeCreators(); }

Task::~Task() = default;

void Task::DoIndexing() {
    Log(0, "Start indexing");
    // Read once: a reload during the run takes effect at the next one.
    Utils::Directory base = options_.baseDirectory;
    if (!base.IsOpen()) {
        const std::string path = g_config->GetBaseDir();
        Entity::MakePath(path, 0777);  // as the daemon's lock makes it; the opening tells
        base = Utils::Directory::Open(path);
    }
    tree_ =
        std::make_unique<Entity::IndexTree>(base, g_config->GetIndexDir(), options_.baseLockTest);
    // On the dispatcher thread, at the start of the step that found the lock lost.
    tree_->SetLostHandler([this] { CloseSession(session_); });
    for (const std::string& name : g_config->GetUserList()) {
        queue_.Append(std::make_unique<Entity::User>(tree_.get(), tree_->Base(), std::string(),
                                                     name, /*domainLocated=*/false));
    }
    for (const std::string& name : g_config->GetDomainList()) {
        queue_.Append(std::make_unique<Entity::Domain>(tree_.get(), name));
    }
    if (queue_.IsEmpty()) queue_.Append(std::make_unique<Entity::Server>(tree_.get()));

    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (aborted_) return;  // stopped before the run began: nothing to connect
    }

    XIMSS::SessionConfig config = XIMSS::SessionConfigFrom(*g_config);
    config.keepAliveSeconds = options_.keepAliveSeconds;
    config.connectTimeout = options_.connectTimeout;
    // Read for each message, so that a reload during the run holds at once.
    config.currentLogLevel = [] { return g_log ? g_log->GetLevel() : 0u; };
    std::unique_ptr<XIMSS::ISession> session = std::make_unique<XIMSS::Session>(
        config,
        [this](XIMSS::ISession* created, const std::string& error) {
            OnSessionCreated(created, error);
        },
        &Task::SessionLogSink);

    bool closeNow = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!createFailed_) {
            closable_ = session.get();
            // An abort during the constructor could not reach the session; close it here.
            closeNow = aborted_ && !closing_;
            if (closeNow) closing_ = true;
        }
    }
    if (closeNow) session->Close([this] { OnSessionClosed(); });

    {
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait(lock, [this] { return done_; });
        closable_ = nullptr;
        condition_.wait(lock, [this] { return sessionCalls_ == 0; });
    }
    session.reset();
}

void Task::Abort() {
    Log(0, "Abort indexing");
    XIMSS::ISession* session = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        aborted_ = true;
        if (done_ || closing_) return;
        if (closable_ == nullptr) {
            // Not constructed yet: DoIndexing closes it once it exists.
            done_ = true;
            condition_.notify_all();
            return;
        }
        session = closable_;
        closing_ = true;
        ++sessionCalls_;
    }
    session->Close([this] { OnSessionClosed(); });
    LeaveSession();
}

void Task::OnSessionCreated(XIMSS::ISession* session, const std::string& error) {
    session_ = session;
    if (session == nullptr) {
        Log(1, "XIMSS session create failed: " + error);
        // Done in the same step: an abort in between would find the run still going and
        // close a session whose login has failed.
        std::lock_guard<std::mutex> lock(mutex_);
        createFailed_ = true;
        done_ = true;
        condition_.notify_all();
        return;
    }
    Log(1, "XIMSS session created: " + Utils::MaskSessionId(session->GetSessionID()));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_ || closing_) return;  // aborted meanwhile: start nothing
        ++sessionCalls_;
    }
    XIMSS::SetUpSession(
        session,
        [this](bool connectionLost, unsigned int idleSeconds) {
            OnNetworkError(connectionLost, idleSeconds);
        },
        [this](XIMSS::Message* message) { return OnAsyncMessage(message); });
    queue_.Run(session, [this] { OnEntitiesDone(); });
    LeaveSession();
}

void Task::OnEntitiesDone() {
    // A run that lost its lock wrote nothing after that: it has not walked where it meant to,
    // and the lost handler has closed the session.
    if (tree_->EndRunIfLockLost()) return;
    Log(0, "Done indexing");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        walkedToEnd_ = true;
    }
    CloseSession(session_);
}

bool Task::WalkedToEnd() {
    std::lock_guard<std::mutex> lock(mutex_);
    return walkedToEnd_;
}

void Task::CloseSession(XIMSS::ISession* session) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_ || closing_) return;
        closing_ = true;
        ++sessionCalls_;
    }
    session->Close([this] { OnSessionClosed(); });
    LeaveSession();
}

void Task::OnSessionClosed() {
    Log(1, "XIMSS session closed");
    MarkDone();
}

void Task::OnNetworkError(bool connectionLost, unsigned int /*idleSeconds*/) {
    Log(1, "XIMSS session network error");
    if (connectionLost) MarkDone();
}

XIMSS::Message* Task::OnAsyncMessage(XIMSS::Message* message) {
    if (dynamic_cast<XIMSS::ByeResp*>(message) != nullptr) {
        Log(1, "XIMSS session closed by server");
        MarkDone();
        return nullptr;
    }
    const std::string line =
        "Async message received: " + XIMSS::ReceivedLines::Quote(message->ToXML());
    if (XIMSS::AdmitReceivedLine(session_, 4, line)) Log(4, line);
    return message;
}

void Task::SessionLogSink(unsigned int level, const std::string& text) {
    if (g_log) g_log->Write(level, text);
}

// Notifying under the lock: once the waiter sees the change, DoIndexing may return and the
// task be destroyed, so nothing here may touch the task after the lock is released.
void Task::LeaveSession() {
    std::lock_guard<std::mutex> lock(mutex_);
    --sessionCalls_;
    condition_.notify_all();
}

void Task::MarkDone() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    condition_.notify_all();
}

void Task::Log(int level, const std::string& msg) {
    if (g_log) g_log->Write(static_cast<unsigned>(level), "[Indexer] " + msg);
}

}  // namespace Indexer
}  // namespace Kestrel
