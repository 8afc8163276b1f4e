// CLI command texts and answers.
#include "ximss/cli.h"

#include <memory>
#include <utility>

#include "foundation/xml_node.h"
#include "ximss/requests.h"
#include "ximss/responses.h"
#include "ximss/session.h"

namespace Kestrel {
namespace XIMSS {
namespace {

// The server reads a command as words and quoted strings; these are the characters that
// could end a quoted argument early or start an escape inside it.
bool IsSafeArgument(const std::string& value) {
    for (unsigned char c : value) {
        // Each byte is taken as unsigned, so bytes from 0x80 up (as in UTF-8 names) pass. Only
        // ASCII control characters, DEL, the double quote and the backslash are refused.
        if (c == '"' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// A dictionary or array answer: the result's children are parsed as one document and each
// direct child of its root, in document order, goes to visit.
template <class Visit>
CliRead ReadCliList(Response* response, Visit visit) {
    auto* result = dynamic_cast<CliResultResp*>(response);
    if (result == nullptr) return CliRead::kNotCliResult;
    XMLParseResult parsed;
    // The synthetic root lets a result with several top-level elements parse as one document,
    // whose direct children are then the entries.
    const XMLNode root = XMLNode::ParseString("<root>" + result->GetResult() + "</root>", &parsed);
    if (parsed.error != 0 || root.IsEmpty()) return CliRead::kXmlError;
    // Children are fetched by index until the first empty node, which ends the walk.
    for (int i = 0;; ++i) {
        const XMLNode child = root.GetChild(i);
        if (child.IsEmpty()) break;
        visit(child);
    }
    return CliRead::kOk;
}

bool ReadOrLog(ISession* session, CliRead outcome, const std::string& word, unsigned level,
               const LogHandler& log) {
    // On any failure the caller skips the element, whether or not the budget lets the line be
    // logged.
    if (outcome == CliRead::kOk) return true;
    const std::string line = CliReadFailureLine(word, outcome);
    if (AdmitReceivedLine(session, level, line)) log(level, line);
    return false;
}

}  // namespace

// text_ starts as the bare word, and each Argument call appends to it, so arguments go out in call
// order.
CliCommand::CliCommand(const std::string& word) : word_(word), text_(word) {}

CliCommand& CliCommand::Argument(const std::string& value) {
    // An unsafe value is still appended, but valid_ never returns to true, so a later safe
    // argument cannot revive the command. For example, GETSESSION with a"b gives the text
    // GETSESSION "a"b" and IsValid false.
    if (!IsSafeArgument(value)) valid_ = false;
    text_ += " \"" + value + "\"";
    return *this;
}

CliCommand& CliCommand::Argument(const std::string& keyword, const std::string& value) {
    // The keyword goes out unquoted ahead of its quoted value: ("MAILBOX", "INBOX") appends
    // MAILBOX "INBOX".
    text_ += " " + keyword;
    return Argument(value);
}

bool SendCliCommand(ISession* session, const CliCommand& command, ResponseHandler onResponse,
                    CompletionHandler onComplete, std::string& error) {
    // The check comes before session is touched, so a refused command never reaches the session.
    if (!command.IsValid()) {
        error = "Invalid argument";
        return true;
    }
    session->SendRequest(std::make_unique<CliExecuteReq>(command.GetText()), std::move(onResponse),
                         std::move(onComplete));
    // False means the request was queued; the answer arrives later through the handlers.
    return false;
}

std::string CliReadFailureLine(const std::string& word, CliRead outcome) {
    switch (outcome) {
        case CliRead::kNotCliResult:
            return "CLI " + word + " response parsing failed";
        case CliRead::kXmlError:
            return "CLI " + word + " xml parsing failed";
        case CliRead::kOk:
            break;
    }
    // Reached only for kOk, since the switch returns for each failure.
    return std::string();
}

std::string CliFailedLine(const std::string& word, const std::string& errorText) {
    return "CLI " + word + " failed: " + errorText;
}

CliRead ReadCliScalar(Response* response, std::string& value) {
    auto* result = dynamic_cast<CliResultResp*>(response);
    if (result == nullptr) return CliRead::kNotCliResult;
    // The result is taken whole and unparsed, so a scalar read never gives kXmlError.
    value = result->GetResult();
    return CliRead::kOk;
}

CliRead ReadCliDictionary(Response* response, std::vector<CliEntry>& entries) {
    return ReadCliList(response, [&entries](const XMLNode& child) {
        // Other children and key-less subKeys are dropped silently; they do not turn the outcome
        // into a failure.
        if (child.GetName() != "subKey" || !child.HasAttribute("key")) return;
        CliEntry entry;
        entry.key = child.GetAttribute("key");
        entry.hasValue = child.HasText(0);
        entry.value = child.GetText(0);
        entries.push_back(std::move(entry));
    });
}

CliRead ReadCliArray(Response* response, std::vector<std::string>& items) {
    return ReadCliList(response, [&items](const XMLNode& child) {
        // A subValue without text is dropped, so items can hold fewer strings than the result has
        // subValue children.
        if (child.GetName() == "subValue" && child.HasText(0)) items.push_back(child.GetText(0));
    });
}

bool ReadCliScalar(ISession* session, Response* response, std::string& value,
                   const std::string& word, unsigned level, const LogHandler& log) {
    // On either failure nothing has been written to value, entries or items, because each failing
    // check comes before the first write.
    return ReadOrLog(session, ReadCliScalar(response, value), word, level, log);
}

bool ReadCliDictionary(ISession* session, Response* response, std::vector<CliEntry>& entries,
                       const std::string& word, unsigned level, const LogHandler& log) {
    return ReadOrLog(session, ReadCliDictionary(response, entries), word, level, log);
}

bool ReadCliArray(ISession* session, Response* response, std::vector<std::string>& items,
                  const std::string& word, unsigned level, const LogHandler& log) {
    return ReadOrLog(session, ReadCliArray(response, items), word, level, log);
}

}  // namespace XIMSS
}  // namespace Kestrel
