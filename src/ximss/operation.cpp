// Operations: the outcome of a request and the routing of its answers to its handlers.
#include "ximss/operation.h"

#include <cassert>
#include <utility>

#include "ximss/received_lines.h"
#include "ximss/requests.h"
#include "ximss/responses.h"

namespace Kestrel {
namespace XIMSS {

Operation::Operation(std::unique_ptr<Request> request, ResponseHandler onResponse,
                     CompletionHandler onComplete)
    : id_(request ? request->GetID() : std::string()),
      request_(std::move(request)),
      limit_(request_ ? request_->GetAnswerLimit() : AnswerLimit{0, 0, 0}),
      onResponse_(std::move(onResponse)),
      onComplete_(std::move(onComplete)) {
    assert(request_ && "an operation carries a request");
}

Operation::~Operation() = default;

void Operation::OnResponse(Response* response) {
    if (finished_) return;
    // An answer that could not be kept leaves the request without what it asked for.
    if (const auto* dropped = dynamic_cast<const DroppedResp*>(response)) {
        FinishPastOwnBound(dropped->GetBound());
        return;
    }
    if (const auto* last = dynamic_cast<const ResponseResp*>(response)) {
        const std::string text = last->GetErrorText();
        int code = last->GetErrorNum();
        // A refusal that names no number must not pass for success.
        if (code == 0 && !text.empty()) code = kUnnumberedErrorCode;
        // The text is the server's, and goes to a log line as it is.
        Finish(code, ReceivedLines::Quote(text));
        return;
    }
    // Whatever the elements carry, what the handlers collect from one answer stays within
    // what the request can legitimately bring.
    ++answers_;
    answerBytes_ += response->GetReceivedBytes();
    if (answers_ > limit_.elements) {
        FinishPastOwnBound("more than " + std::to_string(limit_.elements) + " elements");
        return;
    }
    if (answerBytes_ > limit_.bytes) {
        FinishPastOwnBound("elements of " + std::to_string(answerBytes_) +
                           " bytes, past the bound of " + std::to_string(limit_.bytes) + " by " +
                           std::to_string(answerBytes_ - limit_.bytes));
        return;
    }
    if (onResponse_) onResponse_(response);
    OnMessage(response);
}

void Operation::Abort() { Finish(kAbortedErrorCode, "Operation aborted"); }

void Operation::OnMessage(Response*) {}

void Operation::FinishPastOwnBound(const std::string& bound) {
    if (finished_) return;
    ownBoundPassed_ = bound.empty() ? std::string(kAnswerTooLargeText) : bound;
    Finish(kAnswerTooLargeCode, kAnswerTooLargeText);
}

void Operation::Finish(int code, const std::string& text) {
    if (finished_) return;
    finished_ = true;
    errorCode_ = code;
    errorText_ = text;
    if (onComplete_) onComplete_(this);
}

LoginOp::LoginOp(const std::string& user, const std::string& password,
                 SessionInfoHandler onSessionInfo, CompletionHandler onComplete)
    : Operation(std::make_unique<LoginReq>(user, password), ResponseHandler(),
                std::move(onComplete)),
      onSessionInfo_(std::move(onSessionInfo)) {}

LoginOp::LoginOp(const std::string& method, SessionInfoHandler onSessionInfo,
                 CompletionHandler onComplete)
    : Operation(std::make_unique<LoginReq>(method), ResponseHandler(), std::move(onComplete)),
      onSessionInfo_(std::move(onSessionInfo)) {}

LoginOp::~LoginOp() = default;

void LoginOp::OnMessage(Response* response) {
    auto* session = dynamic_cast<SessionResp*>(response);
    if (session && onSessionInfo_) onSessionInfo_(session);
}

ByeOp::ByeOp(CompletionHandler onComplete)
    : Operation(std::make_unique<ByeReq>(), ResponseHandler(), std::move(onComplete)) {}

ByeOp::~ByeOp() = default;

NoopOp::NoopOp(CompletionHandler onComplete)
    : Operation(std::make_unique<NoopReq>(), ResponseHandler(), std::move(onComplete)) {}

NoopOp::~NoopOp() = default;

}  // namespace XIMSS
}  // namespace Kestrel
