// The CGI side of osprey: which configuration path a request may name, and the JSON form
// of the search results. Free functions without state; any thread may call them.
#pragma once

#include <string>
#include <vector>

#include "search/search_task.h"

namespace Osprey::Searcher {

// True for an absolute path none of whose components is "..": the path may come from a
// request header, so it must not climb out of the place it names.
bool IsAcceptableConfigPath(const std::string& path);

// Appends text as the inside of a JSON string: quote, backslash and the control characters
// U+0000 to U+001F are escaped, every other byte (UTF-8 included) is copied.
void AppendJsonString(std::string& out, const std::string& text);

// The results as one JSON array of {"uid":N,"mailbox":"name"} objects, one per UID, in
// result order; a result without UIDs writes nothing. No line end follows the array.
std::string FormatResults(const std::vector<SearchResult>& results);

}  // namespace Osprey::Searcher
