// Modified UTF-7 (RFC 3501): printable ASCII stands for itself, "&" for a shift into a run
// of base64 ("," in place of "/") carrying 16-bit UTF-16 units, "-" for the shift back.
// Characters above U+FFFF travel as surrogate pairs, so distinct names stay distinct.
#include "foundation/modified_utf7.h"

#include <algorithm>
#include <cstdint>

#include "foundation/text.h"

namespace Kestrel::Utils {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int AlphabetValue(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == ',') return 63;
    return -1;
}

bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The open run of the encoder: bits not yet written, oldest first.
class ShiftedRun {
public:
    explicit ShiftedRun(std::string* out) : out_(out) {}

    void PutUnit(uint32_t unit) {
        if (!open_) {
            out_->push_back('&');
            open_ = true;
        }
        bits_ = (bits_ << 16) | (unit & 0xFFFF);
        pending_ += 16;
        while (pending_ >= 6) {
            pending_ -= 6;
            out_->push_back(kAlphabet[(bits_ >> pending_) & 0x3F]);
        }
    }

    void Close() {
        if (!open_) return;
        if (pending_ > 0) out_->push_back(kAlphabet[(bits_ << (6 - pending_)) & 0x3F]);
        out_->push_back('-');
        open_ = false;
        pending_ = 0;
    }

private:
    std::string* out_;
    bool open_ = false;
    uint32_t bits_ = 0;
    int pending_ = 0;
};

}  // namespace

std::string EncodeModifiedUTF7(const std::string& utf8) {
    std::string out;
    ShiftedRun run(&out);
    const size_t end = std::min(utf8.find('\0'), utf8.size());
    for (size_t i = 0; i < end;) {
        char32_t c;
        const size_t length = DecodeUTF8(utf8.data() + i, end - i, &c);
        // A byte that begins no valid sequence has no UTF-16 form; whatever follows it may.
        if (length == 0) {
            ++i;
            continue;
        }
        i += length;
        if (c >= 0x20 && c <= 0x7E) {
            run.Close();
            out.push_back(static_cast<char>(c));
            if (c == '&') out.push_back('-');
        } else if (c > 0xFFFF) {
            const uint32_t offset = static_cast<uint32_t>(c) - 0x10000;
            run.PutUnit(0xD800 + (offset >> 10));
            run.PutUnit(0xDC00 + (offset & 0x3FF));
        } else {
            run.PutUnit(static_cast<uint32_t>(c));
        }
    }
    run.Close();
    return out;
}

std::string DecodeModifiedUTF7(const std::string& text) {
    std::string out;
    bool in_run = false;
    uint32_t bits = 0;
    int pending = 0;
    uint32_t high = 0;  // a high surrogate waiting for its low half
    const size_t end = text.find('\0');
    const size_t length = end == std::string::npos ? text.size() : end;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!in_run) {
            if (c != '&') {
                out.push_back(static_cast<char>(c));
            } else if (i + 1 < length && text[i + 1] == '-') {
                out.push_back('&');
                ++i;
            } else {
                in_run = true;
            }
            continue;
        }
        if (c == '-') {
            in_run = false;
            pending = 0;
            high = 0;
            continue;
        }
        const int value = AlphabetValue(c);
        if (value < 0) return text;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        pending += 6;
        if (pending < 16) continue;
        pending -= 16;
        const uint32_t unit = (bits >> pending) & 0xFFFF;
        // A unit of 0 and a surrogate without its partner have no UTF-8 form: write nothing.
        if (IsHighSurrogate(unit)) {
            high = unit;
        } else if (IsLowSurrogate(unit)) {
            if (high != 0) AppendUTF8(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00), &out);
            high = 0;
        } else {
            high = 0;
            if (unit != 0) AppendUTF8(unit, &out);
        }
    }
    return in_run ? text : out;
}

}  // namespace Kestrel::Utils
