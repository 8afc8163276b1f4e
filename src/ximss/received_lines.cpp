// The log budget of one connection's received elements.
#include "ximss/received_lines.h"

#include "foundation/log.h"

namespace Kestrel {
namespace XIMSS {

bool ReceivedLines::Admit(unsigned level) {
    if (level_ && level > level_()) return false;
    if (written_.fetch_add(1) < kMaxLines) return true;
    withheld_.fetch_add(1);
    return false;
}

std::string ReceivedLines::Quote(const std::string& text) {
    // Measured as written: a text of control bytes would otherwise take four times the room.
    size_t cut = 0;
    for (size_t written = 0; cut < text.size(); ++cut) {
        written += Utils::EscapedSize(static_cast<unsigned char>(text[cut]));
        if (written > kMaxQuotedBytes) break;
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
