// The elements the client receives, one class per element name, and the process-wide
// registry that makes the right class for a parsed element (CreateResponse).
// A response is owned by whoever CreateResponse hands it to (the session's operation queue);
// handlers only borrow it. Made and parsed on the session's parser thread, then read by one
// other thread. The registry may be used from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ximss/message.h"

namespace Kestrel {
namespace XIMSS {

// Numbers are read like strtoll (blanks, sign, digits, anything after ignored) as 64-bit
// values. Error numbers keep their low 32 bits. Counts, positions, UIDs, UIDNext, BoxSeq and
// Size are read whole: cut to 32 bits, a claim of 2^32 messages would read as an empty folder
// and a BoxSeq of 2^32 + 7 would name the index file of BoxSeq 7. One that no count can be
// (negative, or past 64 bits) reads as UINT64_MAX, past every bound. An attribute that is
// absent, or holds no digit, reads as 0, which is also a real value: the Has getters tell the
// two apart, since a count of 0 taken from a malformed answer would empty an index.

class ErrorResp : public Response {
public:
    ErrorResp(const std::string& id, const std::string& xml);
    ~ErrorResp() override;
    void Parse(const XMLNode& element) override;

    std::string GetErrorText() const { return errorText_; }
    int GetErrorNum() const { return errorNum_; }

private:
    std::string errorText_;
    int errorNum_ = 0;
};

class ChallengeResp : public Response {
public:
    ChallengeResp(const std::string& id, const std::string& xml);
    ~ChallengeResp() override;
    void Parse(const XMLNode& element) override;

    std::string GetValue() const { return value_; }

private:
    std::string value_;
};

// The final answer to a request: no errorNum (or 0) means success.
class ResponseResp : public Response {
public:
    ResponseResp(const std::string& id, const std::string& xml);
    ~ResponseResp() override;
    void Parse(const XMLNode& element) override;

    std::string GetErrorText() const { return errorText_; }
    int GetErrorNum() const { return errorNum_; }

private:
    std::string errorText_;
    int errorNum_ = 0;
};

class SessionResp : public Response {
public:
    SessionResp(const std::string& id, const std::string& xml);
    ~SessionResp() override;
    void Parse(const XMLNode& element) override;

    std::string GetURLID() const { return urlID_; }
    std::string GetUserName() const { return userName_; }
    std::string GetRealName() const { return realName_; }
    std::string GetVersion() const { return version_; }

private:
    std::string urlID_;
    std::string userName_;
    std::string realName_;
    std::string version_;
};

class CliResultResp : public Response {
public:
    CliResultResp(const std::string& id, const std::string& xml);
    ~CliResultResp() override;
    void Parse(const XMLNode& element) override;

    // The child elements, each in the indented form, one after the other; or, without any
    // child element, the element's first text.
    std::string GetResult() const { return result_; }

private:
    std::string result_;
};

class MailboxResp : public Response {
public:
    MailboxResp(const std::string& id, const std::string& xml);
    ~MailboxResp() override;
    void Parse(const XMLNode& element) override;

    std::string GetMailbox() const { return mailbox_; }
    std::string GetMailboxClass() const { return mailboxClass_; }
    uint64_t GetMessages() const { return messages_; }
    uint64_t GetBoxSeq() const { return boxSeq_; }
    uint64_t GetUIDNext() const { return uidNext_; }
    uint64_t GetSize() const { return size_; }
    // Whether the attribute held a number.
    bool HasMessages() const { return hasMessages_; }
    bool HasBoxSeq() const { return hasBoxSeq_; }
    bool HasUIDNext() const { return hasUIDNext_; }
    // Set when the attribute is present, whatever its value.
    bool IsPureFolder() const { return pureFolder_; }
    bool IsFolder() const { return isFolder_; }

private:
    std::string mailbox_;
    std::string mailboxClass_;
    uint64_t messages_ = 0;
    uint64_t boxSeq_ = 0;
    uint64_t uidNext_ = 0;
    uint64_t size_ = 0;
    bool hasMessages_ = false;
    bool hasBoxSeq_ = false;
    bool hasUIDNext_ = false;
    bool pureFolder_ = false;
    bool isFolder_ = false;
};

class FolderReportResp : public Response {
public:
    FolderReportResp(const std::string& id, const std::string& xml);
    ~FolderReportResp() override;
    void Parse(const XMLNode& element) override;

    std::string GetFolder() const { return folder_; }
    std::string GetMode() const { return mode_; }
    uint64_t GetIndex() const { return index_; }
    uint64_t GetUID() const { return uid_; }
    uint64_t GetMessages() const { return messages_; }
    uint64_t GetUIDNext() const { return uidNext_; }
    // Whether the attribute held a number.
    bool HasIndex() const { return hasIndex_; }
    bool HasUID() const { return hasUID_; }
    bool HasMessages() const { return hasMessages_; }
    bool HasUIDNext() const { return hasUIDNext_; }
    // The first text of the last child element of that name (for INTERNALDATE its
    // localTime attribute); "" when there was none.
    std::string GetField(const std::string& name) const;

private:
    std::string folder_;
    std::string mode_;
    uint64_t index_ = 0;
    uint64_t uid_ = 0;
    uint64_t messages_ = 0;
    uint64_t uidNext_ = 0;
    bool hasIndex_ = false;
    bool hasUID_ = false;
    bool hasMessages_ = false;
    bool hasUIDNext_ = false;
    std::map<std::string, std::string> fields_;
};

class FolderMessageResp : public Response {
public:
    FolderMessageResp(const std::string& id, const std::string& xml);
    ~FolderMessageResp() override;
    void Parse(const XMLNode& element) override;

    std::string GetFolder() const { return folder_; }
    uint64_t GetUID() const { return uid_; }
    bool HasUID() const { return hasUID_; }
    std::string GetPartID() const { return partID_; }
    std::string GetMode() const { return mode_; }
    // A handle on the message's EMail tree: the element's own first child, not a copy, so
    // whoever parsed the element must let go of the rest of it before the response moves to
    // another thread. The empty node when the element had no child element.
    XMLNode GetEmailNode() const { return email_; }

private:
    std::string folder_;
    uint64_t uid_ = 0;
    bool hasUID_ = false;
    std::string partID_;
    std::string mode_;
    XMLNode email_;
};

// The server's bye element. Made only if a session registers a creator for it.
class ByeResp : public Response {
public:
    ByeResp(const std::string& id, const std::string& xml);
    ~ByeResp() override;
    void Parse(const XMLNode& element) override;
};

// An element with an id that the session did not keep (longer, or holding more nodes, than an
// answer to its request can): it carries the element's name and id, and which of the client's
// bounds it passed and by how much, and ends the request it answers with kAnswerTooLargeCode.
// Made by the session, never by the registry.
class DroppedResp : public Response {
public:
    DroppedResp(const std::string& name, const std::string& id, const std::string& bound);
    ~DroppedResp() override;
    void Parse(const XMLNode& element) override;
    // As a line tells it: "folderMessage of 7340032 bytes, past the bound of 6291456 by 1048576".
    const std::string& GetBound() const { return bound_; }

private:
    const std::string bound_;
};

class AbstractResponseCreator {
public:
    virtual ~AbstractResponseCreator() {}
    virtual std::unique_ptr<Response> Create(const std::string& id,
                                             const std::string& xml) const = 0;
};

template <class T>
class ResponseCreator : public AbstractResponseCreator {
public:
    std::unique_ptr<Response> Create(const std::string& id, const std::string& xml) const override {
        return std::make_unique<T>(id, xml);
    }
};

// The process-wide map from element name (compared exactly) to creator. Entries are never
// removed; the first registration of a name wins.
class ResponseRegistry {
public:
    static void Register(const std::string& element,
                         std::unique_ptr<AbstractResponseCreator> creator);
    // A new, unparsed response of the class registered for element; null when none is.
    static std::unique_ptr<Response> Create(const std::string& element, const std::string& id,
                                            const std::string& xml);
};

template <class T>
void RegisterResponseCreator(const std::string& element) {
    ResponseRegistry::Register(element, std::make_unique<ResponseCreator<T>>());
}

// The parsed response object for element, or null when its name has no creator. Without
// keepText the response keeps no indented text (ToXML gives ""): building it costs more
// than the element itself.
std::unique_ptr<Response> CreateResponse(const XMLNode& element, bool keepText = true);

}  // namespace XIMSS
}  // namespace Kestrel
