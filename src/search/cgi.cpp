/*
 * Checks one CGI request and renders its results, keeping no state between calls. ReadRequest
 * reads each query parameter through ReadParameter, which refuses an encoded NUL before decoding.
 * It then applies the bounds to the decoded values and keeps each mailbox name once. FormatResults
 * writes the JSON by hand, escaping names with AppendJsonString.
 */
#include "search/cgi.h"

#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "foundation/text.h"

namespace Osprey::Searcher {

namespace {

// The decoded value of parameter name; false when decoding gives a NUL. "%00" is the only
// way to one (an environment text holds no NUL byte), and no other escape can take its
// percent sign, so the raw value shows it.
bool ReadParameter(const char* name, const std::string& query, std::string* value) {
    const std::string raw = Kestrel::Utils::GetRawQueryParameter(name, query);
    // The test runs before decoding, so a value such as "a%00b" is refused as a whole rather than
    // decoded.
    if (raw.find("%00") != std::string::npos) return false;
    *value = Kestrel::Utils::UrlDecode(raw);
    return true;
}

// Every byte outside these classes separates terms, so "a*b*" counts 'a' and 'b': two terms.
bool IsTermByte(unsigned char byte) {
    return byte >= 0x80 || (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
           (byte >= 'A' && byte <= 'Z');
}

size_t CountTerms(const std::string& filter) {
    size_t terms = 0;
    bool inTerm = false;
    for (const char c : filter) {
        const bool termByte = IsTermByte(static_cast<unsigned char>(c));
        if (termByte && !inTerm) ++terms;
        inTerm = termByte;
    }
    return terms;
}

}  // namespace

bool IsAcceptableConfigPath(const std::string& path) {
    // Only a component equal to ".." is refused; "." and the empty components of "//" pass.
    if (path.empty() || path[0] != '/') return false;
    for (const std::string& component : Kestrel::Utils::Split(path, '/')) {
        if (component == "..") return false;
    }
    return true;
}

size_t CountVariable(char* const* environment, const std::string& name) {
    size_t count = 0;
    for (char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        // The '=' test keeps a longer name with the same prefix, such as name plus "X=", from
        // counting. That byte is read only after strncmp matched all of name, so the entry is at
        // least that long.
        if (std::strncmp(*entry, name.c_str(), name.size()) == 0 && (*entry)[name.size()] == '=') {
            ++count;
        }
    }
    return count;
}

bool ReadRequest(const std::string& query, Request* request) {
    std::string mailboxes;
    // The parameters are read in this order, and the first refusal stops the rest, so request may
    // be left partly filled when false is returned.
    if (!ReadParameter("filter", query, &request->filter) ||
        !ReadParameter("filterField", query, &request->filterField) ||
        !ReadParameter("sessionId", query, &request->sessionId) ||
        !ReadParameter("mailbox", query, &mailboxes)) {
        return false;
    }
    const std::vector<std::string> names = Kestrel::Utils::Split(mailboxes, ',');
    // The limits apply to decoded values and are checked before duplicates are dropped: "a,a"
    // counts as two names toward kMaxMailboxNames.
    if (request->filter.empty() || request->sessionId.empty() || names.empty() ||
        names.size() > kMaxMailboxNames || request->filter.size() > kMaxFilterBytes ||
        CountTerms(request->filter) > kMaxFilterTerms) {
        return false;
    }
    std::unordered_set<std::string> seen;
    request->mailboxes.clear();
    for (const std::string& name : names) {
        if (seen.insert(name).second) request->mailboxes.push_back(name);
    }
    return true;
}

void AppendJsonString(std::string& out, const std::string& text) {
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(byte));
            out += escaped;
        } else {
            out += c;
        }
    }
}

std::string FormatResults(const std::vector<SearchResult>& results) {
    std::string json = "[";
    bool first = true;
    for (const SearchResult& result : results) {
        if (result.uids.empty()) continue;
        // The name is the same in every object of one mailbox: escape it once.
        std::string name;
        AppendJsonString(name, result.mailbox);
        for (const uint32_t uid : result.uids) {
            // first spans all results, so a mailbox without UIDs leaves no stray comma.
            if (!first) json += ',';
            first = false;
            json += "{\"uid\":";
            json += std::to_string(uid);
            json += ",\"mailbox\":\"";
            json += name;
            json += "\"}";
        }
    }
    json += ']';
    return json;
}

}  // namespace Osprey::Searcher
