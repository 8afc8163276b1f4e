// Test helper: a session without a server. It records each request sent and keeps the
// operation of the last one, which the test then answers as the mail server would.
// Owned by one test; its thread only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ximss/received_element.h"
#include "ximss/session.h"

namespace Kestrel {
namespace XIMSS {
namespace Testing {

class AnsweringSession : public ISession {
public:
    void StartKeepAlive() override {}
    void SendRequest(std::unique_ptr<Request> request, ResponseHandler onResponse,
                     CompletionHandler onComplete) override {
        sent.push_back(request->ToXML());
        operation = std::make_unique<Operation>(std::move(request), std::move(onResponse),
                                                std::move(onComplete));
    }
    void Close(ClosedHandler) override {}
    void SetAsyncMessageHandler(AsyncMessageHandler) override {}
    void SetNetworkErrorHandler(NetworkErrorHandler) override {}
    void SetLogger(LogHandler) override {}
    std::string GetSessionID() const override { return std::string(); }
    std::string GetRealName() const override { return std::string(); }
    std::string GetServerVersion() const override { return std::string(); }
    ReceivedLines* GetReceivedLines() override { return &receivedLines; }

    // Hands each element to the last operation, then ends it with errorText (success when
    // empty). The handlers may send the next request meanwhile.
    void Answer(const std::vector<std::string>& elements, const std::string& errorText = "") {
        std::unique_ptr<Operation> answered = std::move(operation);
        ASSERT_NE(answered, nullptr) << "nothing was sent";
        for (const std::string& element : elements) {
            const std::unique_ptr<Response> response = Receive(element);
            ASSERT_NE(response, nullptr) << element;
            answered->OnResponse(response.get());
        }
        const std::string end = errorText.empty()
                                    ? "<response id=\"1\"/>"
                                    : "<response id=\"1\" errorText=\"" + errorText + "\"/>";
        answered->OnResponse(Receive(end).get());
    }

    std::vector<std::string> sent;  // the requests' XML, in order
    std::unique_ptr<Operation> operation;
    ReceivedLines receivedLines;  // every level written
};

}  // namespace Testing
}  // namespace XIMSS
}  // namespace Kestrel
