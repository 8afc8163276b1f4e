// Message: one new message of a mailbox, fetched with one folderRead and added to the
// mailbox's index through the Mailbox's batch. Owned by its Mailbox's queue; runs on the
// session's dispatcher thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "indexer/entity.h"
#include "indexer/own_lines.h"

namespace Kestrel {
namespace Mail {
class IEmail;
}  // namespace Mail
namespace XIMSS {
class Operation;
class Response;
}  // namespace XIMSS

namespace Entity {

class MessageBatch;

// What a Mailbox puts after the mailbox name to make its folder handle.
inline constexpr char kFolderSuffix[] = "-Kestrel";

class Message : public IEntity {
public:
    // batch is borrowed and outlives the entity; folder is the Mailbox's folder handle (the
    // mailbox name followed by kFolderSuffix); internalDate the browse answer's INTERNALDATE.
    // lines: the run's budget of lines about its own files, borrowed; none: all are written.
    Message(MessageBatch* batch, const std::string& folder, uint32_t uid,
            const std::string& internalDate, OwnLines* lines = nullptr);
    ~Message() override;

    void StartIndexing(XIMSS::ISession* session, const DoneHandler& onDone) override;

private:
    void OnFolderReadResponse(XIMSS::Response* response);
    void OnFolderReadOperation(XIMSS::Operation* operation);
    // pastBound: email stands for a message past that bound of ours, told of once added.
    void Add(Mail::IEmail* email, const std::string& pastBound);
    void TellStoredWithoutText(const std::string& pastBound);
    // Log of a line about what the index holds: it shares the run's budget of lines of kind.
    void LogOwn(OwnLines::Kind kind, int level, const std::string& msg);
    void Log(int level, const std::string& msg);
    // Log of a line about what the server sent: it shares the session's budget of such lines.
    void LogReceived(int level, const std::string& msg);

    XIMSS::ISession* session_ = nullptr;  // borrowed
    MessageBatch* batch_;                 // borrowed
    OwnLines* lines_;                     // borrowed; may be null
    std::string folder_;
    std::string mailbox_;  // folder_ without its suffix; the log prefix only
    uint32_t uid_;
    std::string internalDate_;
    std::unique_ptr<Mail::IEmail> email_;
    bool received_ = false;  // a folderMessage has filled email_
    DoneHandler onDone_;
};

}  // namespace Entity
}  // namespace Kestrel
