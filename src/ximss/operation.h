// Operations: one XIMSS request in flight, with the handlers of whoever sent it, ended by
// the request's final "response" element or by an abort.
// Made by the session and owned by its operation queue; answered and aborted on the queue's
// threads only. An operation has no lock of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ximss/message.h"

namespace Kestrel {
namespace XIMSS {

class Operation;
class SessionResp;

// Called with each data element that answers a request; the response is valid only during
// the call.
using ResponseHandler = std::function<void(Response*)>;
// Called once with the finished operation; the operation is valid only during the call.
using CompletionHandler = std::function<void(Operation*)>;
// Called by the login operation with the "session" element of the login.
using SessionInfoHandler = std::function<void(SessionResp*)>;

// The error code of an operation whose final element carried an error text but no error
// number (or 0): the server refused without saying how.
constexpr int kUnnumberedErrorCode = 500;
// The error code of an aborted operation.
constexpr int kAbortedErrorCode = 404;
// The error code and text of an operation whose answer went past its request's AnswerLimit.
constexpr int kAnswerTooLargeCode = 413;
constexpr const char* kAnswerTooLargeText = "Answer too large";

class IOperation {
public:
    virtual ~IOperation() {}
    // The request, owned by the operation; callers only borrow it.
    virtual const std::unique_ptr<Request>& GetRequest() const = 0;
    virtual void OnResponse(Response* response) = 0;
    virtual std::string GetErrorText() const = 0;
    // 0 on success.
    virtual int GetErrorCode() const = 0;
    virtual std::string GetID() const = 0;
    virtual void Abort() = 0;
};

class Operation : public IOperation {
public:
    // request must not be null. Either handler may be empty.
    Operation(std::unique_ptr<Request> request, ResponseHandler onResponse,
              CompletionHandler onComplete);
    ~Operation() override;

    const std::unique_ptr<Request>& GetRequest() const override { return request_; }
    // A ResponseResp ends the operation and reaches only the completion handler; any other
    // element goes to the response handler and then to OnMessage. The element that goes past
    // the request's AnswerLimit ends it instead, with kAnswerTooLargeCode, as does an element
    // the session could not keep (DroppedResp); from then on every element of its answer, the
    // final one included, is dropped unseen.
    void OnResponse(Response* response) override;
    std::string GetErrorText() const override { return errorText_; }
    int GetErrorCode() const override { return errorCode_; }
    // Which of the client's own bounds dropped the answer, and by how much, when one did (the
    // operation then ended with kAnswerTooLargeCode); empty otherwise. The server's own error,
    // of whatever code or text, is never ours.
    const std::string& GetOwnBoundPassed() const { return ownBoundPassed_; }
    std::string GetID() const override { return id_; }
    // What its request may be answered with, as the request gave it when the operation was made.
    const AnswerLimit& GetAnswerLimit() const { return limit_; }
    // Ends the operation with 404 "Operation aborted", unless it has ended already.
    void Abort() override;

protected:
    // Sees every data element after the response handler; does nothing here.
    virtual void OnMessage(Response* response);

private:
    void Finish(int code, const std::string& text);
    // Ends the operation as too large for the bound told.
    void FinishPastOwnBound(const std::string& bound);

    const std::string id_;
    const std::unique_ptr<Request> request_;
    const AnswerLimit limit_;
    const ResponseHandler onResponse_;
    const CompletionHandler onComplete_;
    std::string errorText_;
    int errorCode_ = 0;
    std::string ownBoundPassed_;
    bool finished_ = false;
    size_t answers_ = 0;      // data elements so far
    size_t answerBytes_ = 0;  // the bytes they were received as
};

class LoginOp : public Operation {
public:
    // Plain-password login.
    LoginOp(const std::string& user, const std::string& password, SessionInfoHandler onSessionInfo,
            CompletionHandler onComplete);
    // Login by method (the session passes "CRAM-MD5").
    LoginOp(const std::string& method, SessionInfoHandler onSessionInfo,
            CompletionHandler onComplete);
    ~LoginOp() override;

protected:
    // Hands a "session" element to onSessionInfo; ignores every other element.
    void OnMessage(Response* response) override;

private:
    const SessionInfoHandler onSessionInfo_;
};

class ByeOp : public Operation {
public:
    explicit ByeOp(CompletionHandler onComplete);
    ~ByeOp() override;
};

class NoopOp : public Operation {
public:
    explicit NoopOp(CompletionHandler onComplete);
    ~NoopOp() override;
};

}  // namespace XIMSS
}  // namespace Kestrel
