// Reading of the received elements and the response registry.
#include "ximss/responses.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "foundation/text.h"

namespace Kestrel {
namespace XIMSS {

namespace {

// Read as strtoll reads: a text without digits gives 0, and one beyond 64 signed bits
// saturates at -2^63 or 2^63 - 1. Only the low 32 bits are kept, so "4294967295" and "-1"
// both give the bits of 0xFFFFFFFF.
int ParseNumber(const std::string& text) {
    const Utils::Decimal number = Utils::ReadDecimal(text);
    constexpr std::uint64_t kMaxNegative = std::uint64_t{1} << 63;
    const std::uint64_t bits = number.negative ? 0 - std::min(number.magnitude, kMaxNegative)
                                               : std::min(number.magnitude, kMaxNegative - 1);
    return static_cast<int>(static_cast<std::uint32_t>(bits));
}

// Leaves field alone when the attribute is absent.
void ReadText(const XMLNode& element, const char* name, std::string& field) {
    if (element.HasAttribute(name)) field = element.GetAttribute(name);
}

void ReadNumber(const XMLNode& element, const char* name, int& field) {
    if (element.HasAttribute(name)) field = ParseNumber(element.GetAttribute(name));
}

// A count, position or UID: negative or past 64 bits, it can be none, so it reads as the
// largest, which every bound refuses; never as a small number that would pass for a real one.
// True when the attribute holds a number, at least one digit.
bool ReadNumber(const XMLNode& element, const char* name, std::uint64_t& field) {
    if (!element.HasAttribute(name)) return false;
    const Utils::Decimal number = Utils::ReadDecimal(element.GetAttribute(name));
    field = number.negative && number.magnitude != 0 ? UINT64_MAX : number.magnitude;
    return number.digits > 0;
}

struct Registry {
    std::mutex mutex;  // guards creators
    std::map<std::string, std::unique_ptr<AbstractResponseCreator>> creators;
};

// Built on first use and never destroyed: a parser thread still running when a fatal signal
// ends the process must not meet a destroyed map.
Registry& GetRegistry() {
    static Registry* const registry = new Registry;
    return *registry;
}

}  // namespace

ErrorResp::ErrorResp(const std::string& id, const std::string& xml) : Response("error", id, xml) {}

ErrorResp::~ErrorResp() = default;

void ErrorResp::Parse(const XMLNode& element) {
    ReadText(element, "errorText", errorText_);
    ReadNumber(element, "errorNum", errorNum_);
}

ChallengeResp::ChallengeResp(const std::string& id, const std::string& xml)
    : Response("challenge", id, xml) {}

ChallengeResp::~ChallengeResp() = default;

void ChallengeResp::Parse(const XMLNode& element) { ReadText(element, "value", value_); }

ResponseResp::ResponseResp(const std::string& id, const std::string& xml)
    : Response("response", id, xml) {}

ResponseResp::~ResponseResp() = default;

void ResponseResp::Parse(const XMLNode& element) {
    ReadText(element, "errorText", errorText_);
    ReadNumber(element, "errorNum", errorNum_);
}

SessionResp::SessionResp(const std::string& id, const std::string& xml)
    : Response("session", id, xml) {}

SessionResp::~SessionResp() = default;

void SessionResp::Parse(const XMLNode& element) {
    urlID_ = element.GetAttribute("urlID");
    userName_ = element.GetAttribute("userName");
    realName_ = element.GetAttribute("realName");
    version_ = element.GetAttribute("version");
}

CliResultResp::CliResultResp(const std::string& id, const std::string& xml)
    : Response("cliResult", id, xml) {}

CliResultResp::~CliResultResp() = default;

void CliResultResp::Parse(const XMLNode& element) {
    const int count = element.ChildCount();
    if (count == 0) {
        result_ = element.GetText(0);
        return;
    }
    for (int i = 0; i < count; ++i) result_ += element.GetChild(i).CreateXMLString(true);
}

MailboxResp::MailboxResp(const std::string& id, const std::string& xml)
    : Response("mailbox", id, xml) {}

MailboxResp::~MailboxResp() = default;

void MailboxResp::Parse(const XMLNode& element) {
    mailbox_ = element.GetAttribute("mailbox");
    mailboxClass_ = element.GetAttribute("Class");
    hasMessages_ = ReadNumber(element, "Messages", messages_);
    hasBoxSeq_ = ReadNumber(element, "BoxSeq", boxSeq_);
    hasUIDNext_ = ReadNumber(element, "UIDNext", uidNext_);
    ReadNumber(element, "Size", size_);
    pureFolder_ = element.HasAttribute("pureFolder");
    isFolder_ = element.HasAttribute("isFolder");
}

FolderReportResp::FolderReportResp(const std::string& id, const std::string& xml)
    : Response("folderReport", id, xml) {}

FolderReportResp::~FolderReportResp() = default;

void FolderReportResp::Parse(const XMLNode& element) {
    folder_ = element.GetAttribute("folder");
    mode_ = element.GetAttribute("mode");
    hasIndex_ = ReadNumber(element, "index", index_);
    hasUID_ = ReadNumber(element, "UID", uid_);
    hasMessages_ = ReadNumber(element, "messages", messages_);
    hasUIDNext_ = ReadNumber(element, "UIDNext", uidNext_);
    const int count = element.ChildCount();
    for (int i = 0; i < count; ++i) {
        const XMLNode child = element.GetChild(i);
        const std::string name = child.GetName();
        if (name == "INTERNALDATE") {
            fields_[name] = child.GetAttribute("localTime");
        } else if (!name.empty()) {
            fields_[name] = child.GetText(0);
        }
    }
}

std::string FolderReportResp::GetField(const std::string& name) const {
    const auto found = fields_.find(name);
    return found == fields_.end() ? std::string() : found->second;
}

FolderMessageResp::FolderMessageResp(const std::string& id, const std::string& xml)
    : Response("folderMessage", id, xml) {}

FolderMessageResp::~FolderMessageResp() = default;

void FolderMessageResp::Parse(const XMLNode& element) {
    folder_ = element.GetAttribute("folder");
    hasUID_ = ReadNumber(element, "UID", uid_);
    partID_ = element.GetAttribute("partID");
    mode_ = element.GetAttribute("mode");
    // Kept, not copied: the session lets go of the rest of the document before the response
    // leaves the parser thread, so the tree still has one user at a time (the counts that
    // handles share are atomic). Copying every message was much of the parser's work.
    email_ = element.GetChild(0);
}

ByeResp::ByeResp(const std::string& id, const std::string& xml) : Response("bye", id, xml) {}

ByeResp::~ByeResp() = default;

void ByeResp::Parse(const XMLNode&) {}

DroppedResp::DroppedResp(const std::string& name, const std::string& id, const std::string& bound)
    : Response(name, id, std::string()), bound_(bound) {}

DroppedResp::~DroppedResp() = default;

void DroppedResp::Parse(const XMLNode&) {}

void ResponseRegistry::Register(const std::string& element,
                                std::unique_ptr<AbstractResponseCreator> creator) {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // emplace leaves a taken name alone; the new creator is then destroyed with the argument.
    registry.creators.emplace(element, std::move(creator));
}

std::unique_ptr<Response> ResponseRegistry::Create(const std::string& element,
                                                   const std::string& id, const std::string& xml) {
    Registry& registry = GetRegistry();
    const AbstractResponseCreator* creator = nullptr;
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        const auto found = registry.creators.find(element);
        if (found == registry.creators.end()) return nullptr;
        creator = found->second.get();  // entries are never removed
    }
    return creator->Create(id, xml);
}

std::unique_ptr<Response> CreateResponse(const XMLNode& element, bool keepText) {
    std::unique_ptr<Response> response =
        ResponseRegistry::Create(element.GetName(), element.GetAttribute("id"),
                                 keepText ? element.CreateXMLString(true) : std::string());
    if (response) response->Parse(element);
    return response;
}

}  // namespace XIMSS
}  // namespace Kestrel
