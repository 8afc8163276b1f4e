/*
 * Byte-string helpers built around one UTF-8 decoder and encoder; the lower-caser, the
 * mailbox-name encoder and the XML writer all share DecodeUTF8's idea of a valid sequence.
 * Lower-casing depends on the locale that SelectUTF8Locale sets once per process, and ToLowerUTF8
 * selects it before its first towlower call. Query parsing splits on "&" first and URL-decodes
 * only the value it picks. Every decimal parser reads through ReadDecimal, then ParseDecimal
 * applies one upper limit; the Parse, To and ParseDigits variants differ only in the checks after
 * it.
 */
#include "foundation/text.h"

#include <clocale>
#include <cstring>
#include <cwctype>
#include <limits>
#include <mutex>

namespace Kestrel::Utils {

void SelectUTF8Locale() {
    static std::once_flag once;
    // call_once makes any thread that arrives during the first call wait until setlocale has
    // returned.
    std::call_once(once, [] { std::setlocale(LC_ALL, "en_US.UTF-8"); });
}

namespace {

// The -1 for a non-hex character lets UrlDecode test both digits before it consumes a "%".
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// These are the six characters that isspace accepts in the "C" locale, tested directly so that
// reading numbers does not change with the locale SelectUTF8Locale sets.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A strtol-style number whose magnitude is at most limit.
bool ParseDecimal(const std::string& text, uint64_t limit, Decimal* number) {
    *number = ReadDecimal(text);
    // Overflow is checked on its own because magnitude saturates at UINT64_MAX, which a limit of
    // UINT64_MAX would let through; digits > 0 rejects a text of blanks or a lone sign.
    return number->digits > 0 && !number->overflow && number->magnitude <= limit;
}

// The UTF-8 form of a code point (at most U+10FFFF) at out; its length.
size_t EncodeUTF8(char32_t c, char* out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    // For U+00E9: 0xC0 | (0xE9 >> 6) = 0xC3, then 0x80 | (0xE9 & 0x3F) = 0xA9.
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

}  // namespace

size_t DecodeUTF8(const char* text, size_t size, char32_t* code_point) {
    if (size == 0) return 0;
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(0);
    size_t length;
    char32_t value;
    char32_t minimum;
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the buffer counts as broken, not as a shorter one.
    if (size < length) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return 0;
        // For E2 82 AC, the value runs 0x2, 0x82, 0x20AC, each step adding six bits from the next
        // byte.
        value = (value << 6) | (byte(k) & 0x3F);
    }
    // The minimum test rejects overlong forms: C0 80 decodes to 0, below 0x80. F4 90 80 80 gives
    // 0x110000, above the limit.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *code_point = value;
    return length;
}

char32_t ToLowerCodePoint(char32_t code_point) {
    // The mapping follows the current LC_CTYPE, which this function does not set; ToLowerUTF8
    // selects the locale before it gets here.
    const wint_t lower = std::towlower(static_cast<wint_t>(code_point));
    // wchar_t holds every code point on the target platforms; keep the code point if the
    // mapping gives anything that is not one.
    if (lower > 0 && lower <= 0x10FFFF && !(lower >= 0xD800 && lower <= 0xDFFF)) {
        return static_cast<char32_t>(lower);
    }
    return code_point;
}

void AppendUTF8(uint32_t c, std::string* out) {
    // Four bytes is EncodeUTF8's longest output.
    char bytes[4];
    out->append(bytes, EncodeUTF8(c, bytes));
}

namespace {

// Multiplying a byte value by this copies it into all eight lanes; kEachByte * 0x80 is the top bit
// of every byte.
constexpr uint64_t kEachByte = 0x0101010101010101ULL;

// Eight ASCII bytes lower-cased at once: each byte from 'A' to 'Z' gains 0x20. Every byte
// is below 0x80, so no sum carries into the next byte.
uint64_t LowerAsciiWord(uint64_t word) {
    // For 'A' (0x41), fromA's lane is 0x41 + 0x3F = 0x80 and pastZ's is 0x41 + 0x25 = 0x66. Only
    // the first has its top bit set, so shifting 0x80 right by 2 ORs 0x20 in and gives 'a'. For
    // '[' (0x5B), pastZ reaches 0x80 and cancels it; for '@' (0x40), fromA stays at 0x7F.
    const uint64_t fromA = word + kEachByte * (0x80 - 'A');
    const uint64_t pastZ = word + kEachByte * (0x80 - 'Z' - 1);
    return word | ((fromA & ~pastZ & kEachByte * 0x80) >> 2);
}

}  // namespace

std::string ToLowerUTF8(const std::string& utf8) {
    // An empty input returns before the locale is selected.
    if (utf8.empty()) return std::string();
    SelectUTF8Locale();
    const char* const in = utf8.data();
    const size_t size = utf8.size();
    // Lower case keeps nearly every text at its length. out always has room for the rest of
    // the input at its length, and grows when a character's lower case is longer.
    std::string out(size, '\0');
    size_t o = 0;
    for (size_t i = 0; i < size;) {
        // ASCII is most of any message; there towlower maps only A-Z, in "C" as in UTF-8.
        // Mail bodies are long, so runs of it go eight bytes at a time.
        uint64_t word;
        // memcpy reads the word without an alignment requirement. The comma expression takes the
        // fast path only when none of the eight bytes has its top bit set.
        if (size - i >= 8 && (std::memcpy(&word, in + i, 8), (word & kEachByte * 0x80) == 0)) {
            word = LowerAsciiWord(word);
            // The invariant out.size() - o >= size - i guarantees eight free bytes here.
            std::memcpy(&out[o], &word, 8);
            i += 8;
            o += 8;
            continue;
        }
        const unsigned char byte = static_cast<unsigned char>(in[i]);
        if (byte < 0x80) {
            out[o++] = static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte);
            ++i;
            continue;
        }
        char32_t c;
        const size_t length = DecodeUTF8(in + i, size - i, &c);
        if (length == 0) {  // not UTF-8: the byte stays as it is
            out[o++] = in[i++];
            continue;
        }
        char lower[4];
        const size_t lowerLength = EncodeUTF8(ToLowerCodePoint(c), lower);
        // The growth keeps that invariant, e.g. one byte more for a two-byte character whose lower
        // case takes three. A shorter result leaves slack that the final resize drops.
        if (lowerLength > length) out.resize(out.size() + lowerLength - length);
        std::memcpy(&out[o], lower, lowerLength);
        i += length;
        o += lowerLength;
    }
    out.resize(o);
    return out;
}

std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to) {
    // An empty from matches at every position and start would never advance, so text is returned
    // as it is.
    if (text.empty() || from.empty()) return text;
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    for (size_t found; (found = text.find(from, start)) != std::string::npos;
         start = found + from.size()) {
        // "aaa" with from "aa" and to "b" gives "ba": the search resumes past each match.
        out.append(text, start, found - start);
        out.append(to);
    }
    out.append(text, start, std::string::npos);
    return out;
}

std::string HtmlToText(const std::string& html) {
    if (html.empty()) return std::string();
    std::string text = html;
    const size_t body = html.find("<body>");
    if (body != std::string::npos) {
        // Six is the length of "<body>". The match is exact, so "<BODY>" or "<body class=x>" keeps
        // the whole html.
        const size_t begin = body + 6;
        const size_t end = html.find("</body>", begin);
        if (end != std::string::npos) text = html.substr(begin, end - begin);
    }
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    for (;;) {
        const size_t open = text.find('<', start);
        if (open == std::string::npos) break;
        const size_t close = text.find('>', open);
        // A "<" without a later ">" ends tag removal; everything from the last copied position is
        // kept as text.
        if (close == std::string::npos) break;
        out.append(text, start, open - start);
        // The blank keeps the words on either side of a tag apart: "a<br>b" becomes "a b".
        out.push_back(' ');
        start = close + 1;
    }
    out.append(text, start, std::string::npos);
    return out;
}

std::string UrlDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size() && text[i] != '\0'; ++i) {
        char c = text[i];
        // A "%" needs two hex digits after it: a "%4" at the end, or "%zz", is copied literally.
        // "%41+b" becomes "A b".
        if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            c = static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
            // A decoded %00 ends the result, like a literal NUL in the loop condition.
            if (c == '\0') break;
        } else if (c == '+') {
            c = ' ';
        }
        out.push_back(c);
    }
    return out;
}

std::string GetRawQueryParameter(const std::string& name, const std::string& query) {
    if (name.empty() || query.empty()) return std::string();
    const std::string key = name + "=";
    for (size_t start = 0; start < query.size();) {
        const size_t amp = query.find('&', start);
        const size_t end = amp == std::string::npos ? query.size() : amp;
        // compare only matches at the start of a piece, so "xname=" never matches name. The length
        // test keeps the key inside this piece: with name "a&b", the query "a&b=1" is rejected
        // because the first piece is only "a". An empty value is indistinguishable from a missing
        // one.
        if (query.compare(start, key.size(), key) == 0 && end - start >= key.size()) {
            return query.substr(start + key.size(), end - start - key.size());
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return std::string();
}

std::string GetQueryParameter(const std::string& name, const std::string& query) {
    return UrlDecode(GetRawQueryParameter(name, query));
}

std::vector<std::string> Split(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start < text.size()) {
        const size_t found = text.find(delimiter, start);
        if (found == std::string::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, found - start));
        // A trailing delimiter moves start to the size, which ends the loop without adding an
        // empty piece.
        start = found + 1;
    }
    return pieces;
}

std::string Join(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

std::string MaskSessionId(const std::string& id) {
    if (id.empty()) return id;
    return (id.size() >= 16 ? id.substr(0, 4) : std::string()) + "***";
}

uint32_t ReadUInt32(const void* bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

std::string StringFromBytes(const void* bytes, size_t length) {
    const char* begin = static_cast<const char*>(bytes);
    // The search is bounded by length, so the bytes need no terminator of their own.
    const void* nul = std::memchr(begin, '\0', length);
    return std::string(begin, nul ? static_cast<const char*>(nul) - begin : length);
}

Decimal ReadDecimal(const std::string& text) {
    Decimal number;
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        number.negative = text[i] == '-';
        ++i;
    }
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (; i < text.size() && IsDigit(text[i]); ++i, ++number.digits) {
        const auto digit = static_cast<uint64_t>(text[i] - '0');
        // This tests magnitude * 10 + digit > UINT64_MAX without computing it. 1844674407370955161
        // followed by a 6 overflows, but followed by a 5 it gives exactly UINT64_MAX. Digits are
        // still counted after an overflow, so end lands past the last one.
        if (number.overflow || number.magnitude > (kMax - digit) / 10) {
            number.overflow = true;
            number.magnitude = kMax;
        } else {
            number.magnitude = number.magnitude * 10 + digit;
        }
    }
    number.end = i;
    return number;
}

bool ParseInt32(const std::string& text, int32_t* value) {
    constexpr uint64_t kMax = std::numeric_limits<int32_t>::max();
    Decimal number;
    // The limit 2147483648 admits "-2147483648"; the next line rejects the same magnitude without
    // a minus. Negating through int64_t avoids overflowing int32_t at that minimum.
    if (!ParseDecimal(text, kMax + 1, &number)) return false;
    if (!number.negative && number.magnitude > kMax) return false;
    *value = number.negative ? static_cast<int32_t>(-static_cast<int64_t>(number.magnitude))
                             : static_cast<int32_t>(number.magnitude);
    return true;
}

bool ParseUInt32(const std::string& text, uint32_t* value) {
    Decimal number;
    if (!ParseDecimal(text, std::numeric_limits<uint32_t>::max(), &number)) return false;
    // "-0" is accepted as 0; any other negative number is refused.
    if (number.negative && number.magnitude != 0) return false;
    *value = static_cast<uint32_t>(number.magnitude);
    return true;
}

int32_t ToInt32(const std::string& text) {
    int32_t value = 0;
    // A failed parse and the text "0" both give 0.
    return ParseInt32(text, &value) ? value : 0;
}

uint32_t ToUInt32(const std::string& text) {
    uint32_t value = 0;
    return ParseUInt32(text, &value) ? value : 0;
}

bool ParseDigits(const std::string& text, uint32_t* value) {
    // The first-character test refuses what ReadDecimal would skip, such as " 5" or "+5"; the end
    // test below refuses "12a".
    if (text.empty() || !IsDigit(text[0])) return false;
    Decimal number;
    if (!ParseDecimal(text, std::numeric_limits<uint32_t>::max(), &number)) return false;
    if (number.end != text.size()) return false;
    *value = static_cast<uint32_t>(number.magnitude);
    return true;
}

namespace {

// strerror_r comes in two forms: the XSI one fills the buffer and returns 0, the GNU one
// returns the text, which need not be in the buffer.
[[maybe_unused]] const char* ErrorTextOf(int result, const char* buffer) {
    // A nonzero XSI result means the buffer was not filled, so fixed text replaces it.
    return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* ErrorTextOf(const char* text, const char* /*buffer*/) { return text; }

}  // namespace

std::string SystemErrorText(int error) {
    char buffer[256] = "";
    // Overload resolution on strerror_r's return type picks the matching ErrorTextOf, so this call
    // compiles against either form.
    return ErrorTextOf(strerror_r(error, buffer, sizeof buffer), buffer);
}

}  // namespace Kestrel::Utils
