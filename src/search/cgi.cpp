#include "search/cgi.h"

#include <cstdio>

#include "foundation/text.h"

namespace Osprey::Searcher {

bool IsAcceptableConfigPath(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    for (const std::string& component : Kestrel::Utils::Split(path, '/')) {
        if (component == "..") return false;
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
