// The log budget of one connection's received elements.
#include "ximss/received_lines.h"

#include "foundation/log.h"

namespace Kestrel {
namespace XIMSS {

bool ReceivedLines::Admit(unsigned level, const std::string& line) {
    if (level_ && level > level_()) return false;
    size_t bytes = 0;
    for (const char c : line) bytes += Utils::EscapedSize(static_cast<unsigned char>(c));
    return AdmitBytes(bytes);
}

bool ReceivedLines::AdmitBytes(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once one line is counted the rest are too, so that what is written is the connection's
    // first lines, whatever their sizes.
    if (!spent_ && written_ < kMaxLines && bytes <= kMaxBytes - writtenBytes_) {
        ++written_;
        writtenBytes_ += bytes;
        return true;
    }
    spent_ = true;
    ++withheld_;
    return false;
}

uint64_t ReceivedLines::Withheld() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return withheld_;
}

std::string ReceivedLines::Quote(const std::string& text, size_t limit) {
    // Measured as written: a text of control bytes would otherwise take four times the room.
    size_t cut = 0;
    for (size_t written = 0; cut < text.size(); ++cut) {
        written += Utils::EscapedSize(static_cast<unsigned char>(text[cut]));
        if (written > limit) break;
    }
    if (cut == text.size()) return text;
    // Back to the first byte of a UTF-8 sequence (at most three bytes back), so that no
    // character is cut in two.
    for (int back = 0;
         back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) {
        --cut;
    }
    return text.substr(0, cut) + " ... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace XIMSS
}  // namespace Kestrel
