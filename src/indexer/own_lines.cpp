// The budget of a run's or a request's lines about its own files.
#include "indexer/own_lines.h"

#include <algorithm>
#include <utility>

#include "foundation/log.h"

namespace Kestrel {
namespace Entity {
namespace {

// Gives the words that Tell puts in its line for each kind; a value outside the four kinds gives
// an empty string.
const char* KindWords(OwnLines::Kind kind) {
    switch (kind) {
        case OwnLines::Kind::kDomainDirectories:
            return "domain directories";
        case OwnLines::Kind::kIndexDirectories:
            return "index directories";
        case OwnLines::Kind::kIndexFiles:
            return "index files";
        case OwnLines::Kind::kMessagesWithoutText:
            return "messages stored without their text";
    }
    return "";
}

}  // namespace

OwnLines::OwnLines(Bounds bounds, LevelSource level) : bounds_(bounds), level_(std::move(level)) {}

bool OwnLines::Admit(Kind kind, unsigned level, const std::string& line) {
    // A line the log would not write at this level returns before anything is counted, so it is
    // neither spent nor withheld.
    if (level_ && level > level_()) return false;
    size_t bytes = 0;
    // Bytes are counted as the log escapes them, not as the string holds them.
    for (const char c : line) bytes += Utils::EscapedSize(static_cast<unsigned char>(c));
    std::lock_guard<std::mutex> lock(mutex_);
    Spent& spent = spent_[static_cast<size_t>(kind)];
    // The first line always: it tells the cause of whatever follows.
    if (!spent.full && (spent.lines == 0 ||
                        (spent.lines < bounds_.lines && bytes <= bounds_.bytes - spent.bytes))) {
        ++spent.lines;
        // The first line may exceed the byte bound, so the sum is clamped. spent.bytes then never
        // passes bounds_.bytes, and the subtraction above never wraps.
        spent.bytes += std::min(bytes, bounds_.bytes - spent.bytes);
        return true;
    }
    // Once set, full refuses every later line of the kind, however short.
    spent.full = true;
    ++spent.withheld;
    return false;
}

uint64_t OwnLines::Withheld(Kind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return spent_[static_cast<size_t>(kind)].withheld;
}

void OwnLines::Tell(const Writer& write) const {
    for (size_t i = 0; i < kKinds; ++i) {
        const Kind kind = static_cast<Kind>(i);
        if (const uint64_t withheld = Withheld(kind)) {
            write(1, std::string("Lines about ") + KindWords(kind) +
                         " not logged: " + GroupedCount(withheld));
        }
    }
}

std::string GroupedCount(uint64_t count) {
    std::string digits = std::to_string(count);
    // Commas go in from the right, so earlier inserts never shift later positions: 1234567 becomes
    // "1234,567", then "1,234,567".
    for (size_t at = digits.size(); at > 3;) {
        at -= 3;
        digits.insert(at, ",");
    }
    return digits;
}

}  // namespace Entity
}  // namespace Kestrel
