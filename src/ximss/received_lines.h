// ReceivedLines: the budget of log lines that one connection may write about elements it
// received and could not use (unreadable, of no known class, answering no request). Each
// line shows at most the first 4 KB of what it quotes, and past the first few hundred lines
// the rest are only counted, so that a server cannot write more than about a megabyte of log
// per connection. Owned by the session and shared with its queue; any thread.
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

    // text as a line quotes it: whole up to kMaxQuotedBytes; otherwise its first bytes, cut at
    // a character boundary, then " ... (" + its size + " bytes)".
    static std::string Quote(const std::string& text);

private:
    const LogLevelSource level_;
    std::atomic<uint64_t> written_{0};
    std::atomic<uint64_t> withheld_{0};
};

}  // namespace XIMSS
}  // namespace Kestrel
