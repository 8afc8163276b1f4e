// ReceivedLines: the budget of log lines that one connection may write about what it received
// (elements it could not use, the entities' answers they could not read, requests the server
// failed, names it gave that cannot be used, asynchronous messages), at every level but the
// traffic's. Each line shows at most 4 KB of what it quotes, as the log file writes it, and
// past the first few hundred lines or half a megabyte of them the rest are only counted, so
// that a server cannot make a connection write much more than half a megabyte of log. Lines
// about our own files, the index tree or the web user's request are no part of it, whatever
// server text they quote: a few are written for each account, mailbox or requested name.
// Owned by the session and shared with its queue and, through ISession, with its owner's
// handlers; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "ximss/connection.h"

namespace Kestrel {
namespace XIMSS {

class ReceivedLines {
public:
    static constexpr uint64_t kMaxLines = 256;
    // The lines' texts as the log file writes them; their prefixes (a tag, a quoted name, the
    // time) come to a few hundred bytes more each.
    static constexpr size_t kMaxBytes = 512 * 1024;
    static constexpr size_t kMaxQuotedBytes = 4096;
    // A name in a line's prefix (a domain, account or mailbox): real ones are far shorter, and
    // the prefix comes with every line of its entity.
    static constexpr size_t kMaxQuotedNameBytes = 256;

    // level tells which lines the owner's log writes; empty, every line is written.
    explicit ReceivedLines(LogLevelSource level = LogLevelSource()) : level_(std::move(level)) {}

    // True when line, of this level, is to be written now. A line the log would write is
    // counted instead once kMaxLines have been written or once it would take their texts past
    // kMaxBytes, and so is every such line after it; one the log would not write costs nothing.
    bool Admit(unsigned level, const std::string& line);
    // The lines counted instead of written.
    uint64_t Withheld() const;

    // text as a line quotes it: whole while the log file writes it in at most limit bytes (a
    // control character takes two or four); otherwise the first bytes that fit, cut at a
    // character boundary, then " ... (" + its size + " bytes)".
    static std::string Quote(const std::string& text, size_t limit = kMaxQuotedBytes);
    // A name the server gave, as a line's prefix quotes it.
    static std::string QuoteName(const std::string& name) {
        return Quote(name, kMaxQuotedNameBytes);
    }

private:
    // A line the log writes, of bytes as written.
    bool AdmitBytes(size_t bytes);

    const LogLevelSource level_;
    // Guards written_, writtenBytes_, spent_ and withheld_.
    mutable std::mutex mutex_;
    uint64_t written_ = 0;
    size_t writtenBytes_ = 0;
    bool spent_ = false;  // a line was counted: every later one is
    uint64_t withheld_ = 0;
};

}  // namespace XIMSS
}  // namespace Kestrel
