// Element bases and the request id counter.
#include "ximss/message.h"

#include <atomic>
#include <cstdint>

#include "ximss/connection.h"

namespace Kestrel {
namespace XIMSS {

namespace {

// Ids run 1 .. 100001 and then start again at 1. Shared by every session of the process.
constexpr std::uint32_t kLastID = 100001;
std::atomic<std::uint32_t> g_requestCounter{0};

}  // namespace

const AnswerLimit kDefaultAnswerLimit{16, 1024 * 1024, kMaxAnswerNodes};

Message::Message(const std::string& name, const std::string& id) : name_(name), id_(id) {}

Message::~Message() = default;

std::string Message::ToXML() const { return std::string(); }

Request::Request(const std::string& name, const std::string& id) : Message(name, MakeID(id)) {}

Request::~Request() = default;

std::string Request::MakeID(const std::string& id) {
    if (!id.empty()) return id;
    // Wrap and increment in one step, so two threads never draw the same value.
    std::uint32_t current = g_requestCounter.load(std::memory_order_relaxed);
    std::uint32_t next;
    do {
        next = (current >= kLastID ? 0 : current) + 1;
    } while (!g_requestCounter.compare_exchange_weak(current, next, std::memory_order_relaxed));
    return std::to_string(next);
}

std::string Request::ToXML() const {
    XMLNode element = XMLNode::CreateTopNode(GetName());
    element.AddAttribute("id", GetID());
    FillXML(element);
    return element.CreateXMLString(false);
}

AnswerLimit Request::GetAnswerLimit() const { return kDefaultAnswerLimit; }

void Request::FillXML(XMLNode&) const {}

Response::Response(const std::string& name, const std::string& id, const std::string& xml)
    : Message(name, id), xml_(xml) {}

Response::~Response() = default;

std::string Response::ToXML() const { return xml_; }

void Response::SetReceipt(size_t receivedBytes, size_t heldBytes) {
    receivedBytes_ = receivedBytes;
    heldBytes_ = heldBytes;
}

}  // namespace XIMSS
}  // namespace Kestrel
