// Text and query utilities shared by the index stores, the MIME parts, the indexing engine
// and the search front end. Free functions without state; all may run on any thread.
// Strings are byte strings, UTF-8 where text is meant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Kestrel::Utils {

// Selects the locale "en_US.UTF-8" for all categories, once per process; later calls do
// nothing. A missing locale is ignored. Entry points call it before starting threads, since
// changing the locale while other threads run is a data race.
void SelectUTF8Locale();

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void AppendUTF8(uint32_t code_point, std::string* out);

// Decodes the one well-formed UTF-8 sequence that the size bytes at text start with and
// returns its length; 0 when they are broken, truncated, overlong, a surrogate or above
// U+10FFFF.
size_t DecodeUTF8(const char* text, size_t size, char32_t* code_point);

// towlower of one code point; the code point itself when the mapping gives no other one.
char32_t ToLowerCodePoint(char32_t code_point);

// Lower-cases every character with towlower under "en_US.UTF-8". Bytes that are not valid
// UTF-8 are copied unchanged.
std::string ToLowerUTF8(const std::string& utf8);

// Every non-overlapping occurrence of from, scanning left to right, replaced by to; the
// inserted text is not searched again. An empty from leaves text unchanged.
std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to);

// Keeps what lies between the first "<body>" and the following "</body>" (when both occur)
// and replaces every tag with one blank. Entities are not decoded.
std::string HtmlToText(const std::string& html);

// "%XX" becomes the byte XX, "+" a blank; the result ends before its first NUL byte.
std::string UrlDecode(const std::string& text);

// The URL-decoded value of the first "name=" that starts the query or follows an "&";
// empty when there is none.
std::string GetQueryParameter(const std::string& name, const std::string& query);
// The same value as it stands in the query, not decoded.
std::string GetRawQueryParameter(const std::string& name, const std::string& query);

// Pieces between delimiters: empty pieces stay, a trailing delimiter adds none, and an
// empty text gives no pieces.
std::vector<std::string> Split(const std::string& text, char delimiter);

std::string Join(const std::vector<std::string>& items, const std::string& separator);

// Session ids are credentials: a log shows only the first four characters of an id of 16 or
// more, then "***"; a shorter id shows as "***" alone and an empty one stays empty.
std::string MaskSessionId(const std::string& id);

// Four bytes in host order, no alignment needed.
uint32_t ReadUInt32(const void* bytes);
// length bytes, cut before the first NUL among them.
std::string StringFromBytes(const void* bytes, size_t length);

// A decimal number as a text writes it: a sign and a run of digits.
struct Decimal {
    bool negative = false;
    uint64_t magnitude = 0;  // UINT64_MAX when overflow is set
    bool overflow = false;   // the digits name a number above UINT64_MAX
    size_t digits = 0;       // 0: no digit follows the white space and the sign
    size_t end = 0;          // the position after the last digit (or after the sign)
};

// The one reader of decimal numbers: leading white space and one sign are skipped, then the
// digits are read up to the first non-digit. What range a number must have, and whether
// anything may follow it, is each caller's rule.
Decimal ReadDecimal(const std::string& text);

// Decimal numbers read strtol-style, the rest of the text ignored. The Parse functions
// return false, and leave *value alone, when no digit follows or the number is out of range
// (a minus sign is out of range for the unsigned one); the To functions then give 0.
bool ParseInt32(const std::string& text, int32_t* value);
bool ParseUInt32(const std::string& text, uint32_t* value);
int32_t ToInt32(const std::string& text);
uint32_t ToUInt32(const std::string& text);

// The form in which the programs write numbers of their own (counters, file name parts): the
// whole text is digits, at least one, and the number fits 32 bits. False, with *value left
// alone, for anything else: no white space, sign or trailing character is allowed.
bool ParseDigits(const std::string& text, uint32_t* value);

// The system's text for an errno value, as strerror gives it, but safe on any thread.
std::string SystemErrorText(int error);

}  // namespace Kestrel::Utils
