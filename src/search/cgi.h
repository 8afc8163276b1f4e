// The CGI side of osprey: which configuration path a request may name, the parameters of a
// request, and the JSON form of the search results. Free functions without state; any
// thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "search/search_task.h"

namespace Osprey::Searcher {

// True for an absolute path none of whose components is "..": the path may come from a
// request header, so it must not climb out of the place it names.
bool IsAcceptableConfigPath(const std::string& path);

// The number of entries of environment (a null-ended array of "name=value" texts, such as
// environ) that set name. A web server may pass a variable twice, once from a client's
// header (H_Osprey_Config becomes HTTP_H_OSPREY_CONFIG too) and once as its own pinned value,
// and getenv takes whichever comes first: a configuration variable set twice is nobody's.
size_t CountVariable(char* const* environment, const std::string& name);

// Bounds of one request: each name costs a round trip to the mail server, and the time and
// memory of an index search grow with the filter's terms times the size of the index. No
// person types more terms than the bound; the costliest filter of that many takes about 5 s
// and 75 MB on a mailbox of 32,000 messages. The memory cap leaves it room on larger ones
// while keeping the process well under 256 MB.
constexpr size_t kMaxMailboxNames = 1000;
constexpr size_t kMaxFilterBytes = 4096;
constexpr size_t kMaxFilterTerms = 64;
// What the index may hold in memory during one search.
constexpr int64_t kSearchMemoryBytes = int64_t{128} << 20;

// The parameters of one search request, URL-decoded.
struct Request {
    std::string filter;
    std::string filterField;
    std::string sessionId;
    std::vector<std::string> mailboxes;  // each name once, where it first appeared
};

// Reads the request from the query string. False ("Error: bad params") when the filter,
// the session id or the mailbox list is empty, when a parameter holds a NUL once decoded
// (the rest of its value would be lost unseen), when more than kMaxMailboxNames names are
// listed, or when the filter is longer than kMaxFilterBytes or holds more than
// kMaxFilterTerms terms. Terms are counted as the index's tokenizer splits the filter: each
// maximal run of ASCII letters and digits and of bytes 0x80 and above, operators and column
// names included ("a*b*" is two terms).
bool ReadRequest(const std::string& query, Request* request);

// Appends text as the inside of a JSON string: quote, backslash and the control characters
// U+0000 to U+001F are escaped, every other byte (UTF-8 included) is copied.
void AppendJsonString(std::string& out, const std::string& text);

// The results as one JSON array of {"uid":N,"mailbox":"name"} objects, one per UID, in
// result order; a result without UIDs writes nothing. No line end follows the array.
std::string FormatResults(const std::vector<SearchResult>& results);

}  // namespace Osprey::Searcher
