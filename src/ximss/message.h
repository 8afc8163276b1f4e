// Message, Request and Response: the roots of every XIMSS element the client sends or
// receives, and the process-wide request id counter.
// A request belongs to its creator until handed to a session; a response to whoever the
// parser hands it to. Ids may be drawn on any thread; one message is used by one thread.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/xml_node.h"

namespace Kestrel {
namespace XIMSS {

class Message {
public:
    Message(const std::string& name, const std::string& id);
    virtual ~Message();

    std::string GetName() const { return name_; }
    std::string GetID() const { return id_; }

    // The element as XML text; "" for a bare message.
    virtual std::string ToXML() const;

private:
    const std::string name_;
    const std::string id_;
};

// The most that a server can legitimately answer one request with: data elements (the final
// "response" aside), the bytes they arrive as, and the nodes (see XMLElementSpan) one element of
// the answer, the final one included, may hold. Past the first two the request fails with
// kAnswerTooLargeCode, and the rest of its answer is dropped unseen (see Operation), so that
// what a handler collects stays bounded whatever the server sends. A data element larger than
// the whole answer may be, or any element past the third, is dropped unparsed (see Session):
// its tree would take several times its bytes, and a few hundred bytes a node.
struct AnswerLimit {
    size_t elements;
    size_t bytes;
    size_t nodes;
    // A data element dropped past these bounds is the very thing asked for, which the request's
    // owner keeps without it and tells of in a line of its own (a fetched message is stored
    // without its text): the session drops it without a line.
    bool ownerTellsDropped = false;
};

// One element of an answer that lists nothing at length (a CLI answer of a few thousand
// entries, a location, a mailbox, a report of one position), or that answers no request, may
// hold this many nodes.
constexpr size_t kMaxAnswerNodes = 10000;
// What a request may be answered with unless it says otherwise: 16 elements where a server
// sends one, within 1 MB, each of kMaxAnswerNodes.
extern const AnswerLimit kDefaultAnswerLimit;

// An element the client sends. Its id is drawn when it is constructed, not when it is sent.
class Request : public Message {
public:
    // An empty id draws the next one from the counter; a non-empty id is kept as it is.
    explicit Request(const std::string& name, const std::string& id = std::string());
    ~Request() override;

    // The compact wire text, without the framing NUL byte. Builds a fresh tree every call.
    std::string ToXML() const override;

    // Returns id when it is not empty, otherwise the next counter value in decimal: 1, 2, ...
    // 100001, then 1 again. Safe to call from any thread.
    static std::string MakeID(const std::string& id);

    // Far above what a real server sends for this request; each request class states its own.
    // Here: kDefaultAnswerLimit.
    virtual AnswerLimit GetAnswerLimit() const;

protected:
    // Appends the request's own attributes, then its children or text, to element, which
    // already carries the attribute id.
    virtual void FillXML(XMLNode& element) const;
};

// An element the client receives. Keeps the received element as indented text when its
// maker asks for it (see CreateResponse).
class Response : public Message {
public:
    Response(const std::string& name, const std::string& id, const std::string& xml);
    ~Response() override;

    // The received element in the indented form; "" when it was not kept.
    std::string ToXML() const override;
    // The size of that text, without a copy.
    size_t GetXMLSize() const { return xml_.size(); }

    // Fills the subclass's fields from the parsed element; called once, right after
    // construction, by CreateResponse.
    virtual void Parse(const XMLNode& element) = 0;

    // Set by the session's parser before the response leaves it: the bytes the element was
    // received as, and what the session counts for it until it has been dispatched. Both 0
    // for a response made otherwise.
    void SetReceipt(size_t receivedBytes, size_t heldBytes);
    size_t GetReceivedBytes() const { return receivedBytes_; }
    size_t GetHeldBytes() const { return heldBytes_; }

private:
    const std::string xml_;
    size_t receivedBytes_ = 0;
    size_t heldBytes_ = 0;
};

}  // namespace XIMSS
}  // namespace Kestrel
