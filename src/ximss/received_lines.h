// ReceivedLines: the budget of log lines that one connection may write about what it received
// (elements it could not use, the entities' answers they could not read, requests the server
// failed, names it gave that cannot be used, asynchronous messages), at every level but the
// traffic's. Each line shows at most 4 KB of what it
// quotes, as the log file writes it, and past the first few hundred lines the rest are only
// counted, so that a server cannot write more than about a megabyte of log per connection.
// Owned by the session and shared with its queue and, through ISession, with its owner's
// handlers; any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "ximss/connection.h"

namespace Kestrel {
namespace XIMSS {

class ReceivedLines {
public:
    static constexpr uint64_t kMaxLines = 256;
    static constexpr size_t kMaxQuotedBytes = 4096;

    // level tells which lines the owner's log writes; empty, every line is written.
    explicit ReceivedLines(LogLevelSource level = LogLevelSource()) : level_(std::move(level)) {}

    // True when a line of this level is to be written now. A line the log would write, past
    // the first kMaxLines, is counted instead; one it would not write costs nothing.
    bool Admit(unsigned level);
    // The lines counted instead of written.
    uint64_t Withheld() const { return withheld_.load(); }

    // text as a line quotes it: whole while the log file writes it in at most kMaxQuotedBytes
    // (a control character takes two or four); otherwise the first bytes that fit, cut at a
    // character boundary, then " ... (" + its size + " bytes)".
    static std::string Quote(const std::string& text);

private:
    const LogLevelSource level_;
    std::atomic<uint64_t> written_{0};
    std::atomic<uint64_t> withheld_{0};
};

}  // namespace XIMSS
}  // namespace Kestrel
