/*
 * Checks Operation, which pairs one request with the handlers for its answer. Elements are fed to
 * OnResponse one at a time. Each data element goes to the response handler and then to OnMessage.
 * The final response element sets the error code and text, then fires the completion handler.
 * Abort and the request's answer limit can also end an operation, and each ends it only once. The
 * tests also cover LoginOp, ByeOp and NoopOp: their handlers and the request text each builds.
 */
#include "ximss/operation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ximss/received_element.h"
#include "ximss/requests.h"
#include "ximss/responses.h"

namespace Kestrel {
namespace XIMSS {
namespace {

using Testing::Receive;

// Records what an operation's handlers see, in order.
struct Recorder {
    // Each handler call appends one entry, so a test can compare the whole sequence against one
    // expected vector.
    std::vector<std::string> events;
    Operation* completed = nullptr;
    // -1 shows that completion never ran, apart from the 0 of success and from any code a test
    // expects.
    int code = -1;
    std::string text;

    // The lambda captures this, so the Recorder must outlive every Operation built with its
    // handlers; each test keeps both in one scope.
    ResponseHandler OnResponse() {
        return [this](Response* response) { events.push_back("data " + response->GetName()); };
    }
    CompletionHandler OnComplete() {
        // Takes code and text at the moment of completion, so tests can check that they agree with
        // the operation's getters afterwards.
        return [this](Operation* operation) {
            events.push_back("complete");
            completed = operation;
            code = operation->GetErrorCode();
            text = operation->GetErrorText();
        };
    }
};

// Parses the request's written XML back and reads its id attribute, so the comparison is with the
// text actually sent.
std::string IDOnWire(const Request& request) {
    return XMLNode::ParseString(request.ToXML()).GetAttribute("id");
}

// A new operation has no outcome yet: code 0 and empty text until a final element or Abort
// arrives.
TEST(OperationTest, TakesItsIDFromTheRequestOnTheWire) {
    Operation operation(std::make_unique<CliExecuteReq>("LISTDOMAINS"), nullptr, nullptr);
    ASSERT_NE(operation.GetRequest(), nullptr);
    EXPECT_EQ(operation.GetID(), IDOnWire(*operation.GetRequest()));
    EXPECT_FALSE(operation.GetID().empty());
    EXPECT_EQ(operation.GetErrorCode(), 0);
    EXPECT_EQ(operation.GetErrorText(), "");
}

// A final element ends the operation; a refusal without a number still fails.
TEST(OperationTest, FinalElementDecidesTheOutcome) {
    // Each row is the attribute text spliced into a final response element, with the code and text
    // the operation must report. No attributes, a 0 or an empty text all mean success. "12abc"
    // reads its leading digits as 12. A text with no usable number fails with
    // kUnnumberedErrorCode, whether the number is absent, 0 or "junk" (which reads as 0).
    const struct {
        const char* attributes;
        int code;
        const char* text;
    } cases[] = {
        {"", 0, ""},
        {" errorNum=\"0\"", 0, ""},
        {" errorText=\"\"", 0, ""},
        {" errorNum=\"513\" errorText=\"Unknown command\"", 513, "Unknown command"},
        {" errorNum=\"12abc\"", 12, ""},
        {" errorText=\"Incorrect password\"", kUnnumberedErrorCode, "Incorrect password"},
        {" errorNum=\"0\" errorText=\"Account is disabled\"", kUnnumberedErrorCode,
         "Account is disabled"},
        {" errorNum=\"junk\" errorText=\"x\"", kUnnumberedErrorCode, "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attributes);
        // A new Recorder and Operation per row, so events from one row cannot leak into the next.
        Recorder recorder;
        Operation operation(std::make_unique<NoopReq>(), recorder.OnResponse(),
                            recorder.OnComplete());
        const auto last =
            Receive("<response id=\"" + operation.GetID() + "\"" + c.attributes + "/>");
        ASSERT_NE(last, nullptr);
        operation.OnResponse(last.get());
        // The final element reaches only the completion handler; the response handler records
        // nothing for it.
        EXPECT_EQ(recorder.events, std::vector<std::string>{"complete"});
        EXPECT_EQ(recorder.completed, &operation);
        EXPECT_EQ(recorder.code, c.code);
        EXPECT_EQ(recorder.text, c.text);
        EXPECT_EQ(operation.GetErrorCode(), c.code);
        EXPECT_EQ(operation.GetErrorText(), c.text);
    }
    // Were this constant 0, a refusal that carries only a text could not be told from success.
    EXPECT_NE(kUnnumberedErrorCode, 0);
}

// Counts what reaches OnMessage, to show where data elements go.
class WatchedOperation : public Operation {
public:
    // Always sends a LISTACCOUNTS command; events is borrowed, not owned, and must outlive the
    // operation.
    WatchedOperation(ResponseHandler onResponse, CompletionHandler onComplete,
                     std::vector<std::string>* events)
        : Operation(std::make_unique<CliExecuteReq>("LISTACCOUNTS"), std::move(onResponse),
                    std::move(onComplete)),
          events_(events) {}

protected:
    // Runs once per data element; recording into the shared vector shows where it falls among the
    // Recorder's entries.
    void OnMessage(Response* response) override {
        events_->push_back("message " + response->GetName());
    }

private:
    std::vector<std::string>* events_;
};

// For each data element the expected order is the response handler first, then OnMessage. The
// final response reaches neither and yields only "complete" with code 0.
TEST(OperationTest, DataElementsReachBothHandlersInOrderAndTheFinalOneNeither) {
    Recorder recorder;
    WatchedOperation operation(recorder.OnResponse(), recorder.OnComplete(), &recorder.events);
    const std::string id = operation.GetID();
    const auto first = Receive("<cliResult id=\"" + id + "\">a</cliResult>");
    const auto second = Receive("<mailbox id=\"" + id + "\"/>");
    const auto last = Receive("<response id=\"" + id + "\"/>");
    operation.OnResponse(first.get());
    operation.OnResponse(second.get());
    operation.OnResponse(last.get());
    EXPECT_EQ(recorder.events,
              (std::vector<std::string>{"data cliResult", "message cliResult", "data mailbox",
                                        "message mailbox", "complete"}));
    EXPECT_EQ(recorder.code, 0);
}

TEST(OperationTest, EmptyHandlersAreSkipped) {
    std::vector<std::string> events;
    // Both handlers are null, so only OnMessage records anything; the operation must skip an empty
    // std::function rather than call it.
    WatchedOperation operation(nullptr, nullptr, &events);
    // The id "1" is not the operation's id; OnResponse is called directly, and the expectations
    // show it takes these elements regardless.
    const auto data = Receive("<cliResult id=\"1\"/>");
    const auto last = Receive("<response id=\"1\" errorNum=\"7\" errorText=\"bad\"/>");
    operation.OnResponse(data.get());  // still reaches OnMessage
    operation.OnResponse(last.get());
    EXPECT_EQ(events, std::vector<std::string>{"message cliResult"});
    EXPECT_EQ(operation.GetErrorCode(), 7);
    EXPECT_EQ(operation.GetErrorText(), "bad");
}

// Abort with nothing received ends with 404 and "Operation aborted". The getters hold that outcome
// even when no completion handler exists to read it.
TEST(OperationTest, AbortEndsWith404WithOrWithoutHandler) {
    Recorder recorder;
    Operation withHandler(std::make_unique<NoopReq>(), recorder.OnResponse(),
                          recorder.OnComplete());
    withHandler.Abort();
    EXPECT_EQ(recorder.events, std::vector<std::string>{"complete"});
    EXPECT_EQ(recorder.code, 404);
    EXPECT_EQ(recorder.text, "Operation aborted");

    Operation without(std::make_unique<NoopReq>(), nullptr, nullptr);
    without.Abort();
    EXPECT_EQ(without.GetErrorCode(), 404);
    EXPECT_EQ(without.GetErrorText(), "Operation aborted");
}

// The listing of one mailbox brings at most 16 elements within 1 MB. The element that goes
// past either ends the operation at once with 413; the rest of the answer, its final element
// included, is dropped unseen, and neither it nor an abort completes the operation again.
TEST(OperationTest, AnAnswerPastTheRequestsLimitEndsItOnce) {
    // A single-mailbox listing allows 16 elements and 1048576 bytes. Two elements of 524289 bytes
    // sum to 1048578, which is 2 past the bound, so only the first is handled and the second
    // triggers 413. At 524288 each the sum is exactly 1048576 and both pass, so the bound is
    // inclusive.
    const struct {
        const char* what;
        size_t elements;
        size_t bytes;    // the received size of each
        size_t handled;  // the elements the response handler sees
        int code;
        const char* bound;  // as the owner's line tells it
    } cases[] = {
        {"at the element limit", 16, 100, 16, 0, ""},
        {"one element more", 17, 100, 16, kAnswerTooLargeCode, "more than 16 elements"},
        {"at the byte limit", 2, 512 * 1024, 2, 0, ""},
        {"one byte more", 2, 512 * 1024 + 1, 1, kAnswerTooLargeCode,
         "elements of 1048578 bytes, past the bound of 1048576 by 2"},
    };
    for (const auto& c : cases) {
        Recorder recorder;
        Operation operation(std::make_unique<MailboxListReq>("~alice@example.com/INBOX", ""),
                            recorder.OnResponse(), recorder.OnComplete());
        const std::string id = operation.GetID();
        // SetReceipt stamps each element with a received size, and the byte bound counts that size
        // rather than the parsed text.
        for (size_t i = 0; i < c.elements; ++i) {
            const auto data = Receive("<mailbox id=\"" + id + "\" mailbox=\"INBOX\"/>");
            data->SetReceipt(c.bytes, 0);
            operation.OnResponse(data.get());
        }
        // Sent after the bound is passed, this final element and the Abort below must add nothing,
        // so expected ends with a single "complete".
        operation.OnResponse(Receive("<response id=\"" + id + "\"/>").get());
        operation.Abort();
        std::vector<std::string> expected(c.handled, "data mailbox");
        expected.push_back("complete");
        EXPECT_EQ(recorder.events, expected) << c.what;
        EXPECT_EQ(recorder.code, c.code) << c.what;
        EXPECT_EQ(recorder.text, c.code ? "Answer too large" : "") << c.what;
        // With no bound passed the description is empty.
        EXPECT_EQ(operation.GetOwnBoundPassed(), c.bound) << c.what;
    }
}

// The server's own refusal, whatever its code and text, is never taken for our bound.
TEST(OperationTest, TheServersAnswerTooLargeIsNotOurBound) {
    Recorder recorder;
    Operation operation(std::make_unique<MailboxListReq>("~alice@example.com/INBOX", ""),
                        recorder.OnResponse(), recorder.OnComplete());
    // Code and text match what our own bound would give; only GetOwnBoundPassed staying empty
    // tells the server's refusal apart.
    operation.OnResponse(Receive("<response id=\"" + operation.GetID() +
                                 "\" errorNum=\"413\" errorText=\"Answer too large\"/>")
                             .get());
    EXPECT_EQ(recorder.code, kAnswerTooLargeCode);
    EXPECT_EQ(recorder.text, "Answer too large");
    EXPECT_EQ(operation.GetOwnBoundPassed(), "");
}

// The most mailboxes an account's listing may name, each with a long name: a path of 255
// characters with an escaped character every few words, under a long account name, beside
// every number the element carries. The listing is taken whole.
TEST(OperationTest, AListingOfTheMostMailboxesWithLongNamesIsTakenWhole) {
    std::string path;
    while (path.size() < 255) path += path.size() % 32 == 0 ? "Reports & Minutes/" : "x";
    path.resize(255);
    Recorder recorder;
    size_t handled = 0;
    Operation operation(
        std::make_unique<MailboxListReq>("~firstname.lastname@example.com/*", ""),
        [&](Response*) { ++handled; }, recorder.OnComplete());
    XMLNode element = XMLNode::CreateTopNode("mailbox");
    element.AddAttribute("id", operation.GetID());
    element.AddAttribute("mailbox", "~firstname.lastname@mail.example.com/" + path);
    // Each numeric attribute gets the largest 32-bit value, its widest possible text.
    for (const char* name : {"Messages", "BoxSeq", "UIDNext", "Size", "UIDValidity", "Unseen"}) {
        element.AddAttribute(name, "4294967295");
    }
    element.AddAttribute("Class", "IPF.Appointment");
    const std::string text = element.CreateXMLString(false);
    // 100000 copies fit a listing's 64 MB only if each is at most 671 bytes (67108864 / 100000 ≈
    // 671.1). This floor makes the run close to the worst case instead of a trivial one.
    ASSERT_GT(text.size(), 450u);
    const auto data = Receive(text);
    ASSERT_NE(data, nullptr);
    data->SetReceipt(text.size(), 0);
    // The same parsed element is fed 100000 times, exactly a listing's element limit.
    for (int i = 0; i < 100000; ++i) operation.OnResponse(data.get());
    operation.OnResponse(Receive("<response id=\"" + operation.GetID() + "\"/>").get());
    EXPECT_EQ(handled, 100000u);
    EXPECT_EQ(recorder.code, 0) << recorder.text;
}

// LoginOp's first handler takes a SessionResp rather than a Response; elements of other classes
// are not passed to it.
TEST(LoginOpTest, SessionElementReachesSessionInfoBeforeCompletion) {
    std::vector<std::string> events;
    std::string urlID;
    LoginOp login(
        "alice", "pw",
        [&](SessionResp* session) {
            events.push_back("session");
            urlID = session->GetURLID();
        },
        [&](Operation* operation) {
            events.push_back("complete " + std::to_string(operation->GetErrorCode()));
        });
    const std::string id = login.GetID();
    const auto other = Receive("<cliResult id=\"" + id + "\"/>");
    const auto session = Receive("<session id=\"" + id + "\" urlID=\"u-1\"/>");
    const auto last = Receive("<response id=\"" + id + "\"/>");
    login.OnResponse(other.get());  // ignored
    login.OnResponse(session.get());
    login.OnResponse(last.get());
    // The session handler runs before completion, so a completion handler can rely on the session
    // facts already being taken.
    EXPECT_EQ(events, (std::vector<std::string>{"session", "complete 0"}));
    EXPECT_EQ(urlID, "u-1");
}

// Uses LoginOp's method-only constructor. A refusal with only errorText must still give a nonzero
// code, and the session handler must not run.
TEST(LoginOpTest, RefusedLoginFailsEvenWithoutErrorNumber) {
    int code = -1;
    std::string text;
    bool sessionSeen = false;
    LoginOp login(
        "CRAM-MD5", [&](SessionResp*) { sessionSeen = true; },
        [&](Operation* operation) {
            code = operation->GetErrorCode();
            text = operation->GetErrorText();
        });
    const auto last =
        Receive("<response id=\"" + login.GetID() + "\" errorText=\"incorrect password\"/>");
    login.OnResponse(last.get());
    EXPECT_NE(code, 0);
    EXPECT_EQ(text, "incorrect password");
    EXPECT_FALSE(sessionSeen);
}

// Each kind has its request right after construction, before anything is sent. The password's & is
// written as &amp;.
TEST(OperationKindsTest, EachBuildsItsRequest) {
    LoginOp plain("alice", "p&w", nullptr, nullptr);
    LoginOp byMethod("CRAM-MD5", nullptr, nullptr);
    ByeOp bye(nullptr);
    NoopOp noop(nullptr);
    const struct {
        Operation* operation;
        std::string expected;
    } cases[] = {
        {&plain, "<login id=\"" + plain.GetID() + "\" authData=\"alice\" password=\"p&amp;w\"/>"},
        {&byMethod, "<login id=\"" + byMethod.GetID() + "\" method=\"CRAM-MD5\"/>"},
        {&bye, "<bye id=\"" + bye.GetID() + "\"/>"},
        {&noop, "<noop id=\"" + noop.GetID() + "\"/>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.operation->GetRequest()->ToXML(), c.expected);
    }
    // The queue and the keep-alive step tell operations apart by class.
    Operation* asBase = &bye;
    // Casting through the base pointer identifies a ByeOp, while a NoopOp casts to NoopOp but not
    // to ByeOp.
    EXPECT_NE(dynamic_cast<ByeOp*>(asBase), nullptr);
    EXPECT_EQ(dynamic_cast<ByeOp*>(static_cast<Operation*>(&noop)), nullptr);
    EXPECT_NE(dynamic_cast<NoopOp*>(static_cast<Operation*>(&noop)), nullptr);
}

}  // namespace
}  // namespace XIMSS
}  // namespace Kestrel
