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
        if (c == '"' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// Parses the children of a dictionary or array result as one document; the empty node
// when the text does not parse.
XMLNode ParseResultList(const std::string& result) {
    XMLParseResult parsed;
    XMLNode root = XMLNode::ParseString("<root>" + result + "</root>", &parsed);
    if (parsed.error != 0) return XMLNode();
    return root;
}

}  // namespace

CliCommand::CliCommand(const std::string& word) : word_(word), text_(word) {}

CliCommand& CliCommand::Argument(const std::string& value) {
    if (!IsSafeArgument(value)) valid_ = false;
    text_ += " \"" + value + "\"";
    return *this;
}

CliCommand& CliCommand::Argument(const std::string& keyword, const std::string& value) {
    text_ += " " + keyword;
    return Argument(value);
}

bool SendCliCommand(ISession* session, const CliCommand& command, ResponseHandler onResponse,
                    CompletionHandler onComplete, std::string& error) {
    if (!command.IsValid()) {
        error = "Invalid argument";
        return true;
    }
    session->SendRequest(std::make_unique<CliExecuteReq>(command.GetText()), std::move(onResponse),
                         std::move(onComplete));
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
    return std::string();
}

std::string CliFailedLine(const std::string& word, const std::string& errorText) {
    return "CLI " + word + " failed: " + errorText;
}

CliRead ReadCliScalar(Response* response, std::string& value) {
    auto* result = dynamic_cast<CliResultResp*>(response);
    if (result == nullptr) return CliRead::kNotCliResult;
    value = result->GetResult();
    return CliRead::kOk;
}

CliRead ReadCliDictionary(Response* response, std::vector<CliEntry>& entries) {
    auto* result = dynamic_cast<CliResultResp*>(response);
    if (result == nullptr) return CliRead::kNotCliResult;
    XMLNode root = ParseResultList(result->GetResult());
    if (root.IsEmpty()) return CliRead::kXmlError;
    for (int i = 0;; ++i) {
        XMLNode child = root.GetChild(i);
        if (child.IsEmpty()) break;
        if (child.GetName() != "subKey" || !child.HasAttribute("key")) continue;
        CliEntry entry;
        entry.key = child.GetAttribute("key");
        entry.hasValue = child.HasText(0);
        entry.value = child.GetText(0);
        entries.push_back(std::move(entry));
    }
    return CliRead::kOk;
}

CliRead ReadCliArray(Response* response, std::vector<std::string>& items) {
    auto* result = dynamic_cast<CliResultResp*>(response);
    if (result == nullptr) return CliRead::kNotCliResult;
    XMLNode root = ParseResultList(result->GetResult());
    if (root.IsEmpty()) return CliRead::kXmlError;
    for (int i = 0;; ++i) {
        XMLNode child = root.GetChild(i);
        if (child.IsEmpty()) break;
        if (child.GetName() != "subValue" || !child.HasText(0)) continue;
        items.push_back(child.GetText(0));
    }
    return CliRead::kOk;
}

}  // namespace XIMSS
}  // namespace Kestrel
