// OwnLines: the budget of log lines that one indexing run (kestrel) or one search request
// (osprey) writes about its own files: domain and index directories, index files, messages
// stored without their text. What the server describes (a million accounts under one long
// location, a full disk below all of them) must not make each of them cost a line of
// kilobytes. Per kind, the first lines are written whole; past a number of them, or of their
// bytes as the log file writes them, the rest of that kind are counted, and Tell reports each
// count in one line at the end. The first line of a kind is always written, so the cause of a
// flood is in the log. Apart from the connection's budget of lines about what the server sent
// (XIMSS::ReceivedLines): neither silences the other.
// Owned by the run's IndexTree, or by the search task; lent to the entities. Any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace Kestrel {
namespace Entity {

class OwnLines {
public:
    enum class Kind {
        kDomainDirectories,
        kIndexDirectories,
        kIndexFiles,
        kMessagesWithoutText,
    };
    static constexpr size_t kKinds = 4;

    // Per kind: lines written, and the bytes of their messages as written (the time and the
    // level add some 22 bytes each).
    struct Bounds {
        uint64_t lines;
        size_t bytes;
    };
    // A run of kestrel: four kinds within some 4 MB, beside the connection's 600 KB.
    static constexpr Bounds kRun{1000, 1024 * 1024};
    // A request of osprey, which writes about index files alone: within 1 MB with the
    // connection's budget.
    static constexpr Bounds kRequest{128, 256 * 1024};

    using LevelSource = std::function<unsigned()>;
    using Writer = std::function<void(unsigned level, const std::string& text)>;

    // level tells which lines the log writes; empty, every line is.
    explicit OwnLines(Bounds bounds, LevelSource level = LevelSource());

    OwnLines(const OwnLines&) = delete;
    OwnLines& operator=(const OwnLines&) = delete;

    // True when the log may write line, of kind and level, now. Once a line of a kind is
    // counted instead, so is every later line of that kind; a line the log would not write at
    // its level costs nothing.
    bool Admit(Kind kind, unsigned level, const std::string& line);
    // The lines of kind counted instead of written.
    uint64_t Withheld(Kind kind) const;
    // For each kind that withheld lines, one level-1 line "Lines about <kind> not logged: <N>"
    // through write. For the owner, once nothing can admit lines any more.
    void Tell(const Writer& write) const;

private:
    struct Spent {
        uint64_t lines = 0;
        size_t bytes = 0;
        bool full = false;  // a line was counted: every later one is
        uint64_t withheld = 0;
    };

    const Bounds bounds_;
    const LevelSource level_;
    // Guards spent_.
    mutable std::mutex mutex_;
    std::array<Spent, kKinds> spent_;
};

// count with its thousands grouped by commas: 999744 as "999,744".
std::string GroupedCount(uint64_t count);

}  // namespace Entity
}  // namespace Kestrel
