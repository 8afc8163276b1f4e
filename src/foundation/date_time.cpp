#include "foundation/date_time.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include "foundation/text.h"

namespace Kestrel::Utils {

namespace {

struct FieldPositions {
    size_t year, month, day, hour, minute, second;
};

// Offsets of the fields in "YYYYMMDDTHHMMSS" and "#TDD-MM-YYYY_HH:MM:SS".
constexpr FieldPositions kCompactForm = {0, 4, 6, 9, 11, 13};
constexpr FieldPositions kHashForm = {8, 5, 2, 13, 16, 19};

bool ReadField(const std::string& text, size_t position, size_t width, int* value) {
    int32_t number;
    if (!ParseInt32(text.substr(position, width), &number)) return false;
    *value = number;
    return true;
}

}  // namespace

uint32_t ParseDateTime(const std::string& text) {
    const FieldPositions* form;
    if (text.size() >= 15 && text[8] == 'T') {
        form = &kCompactForm;
    } else if (text.size() >= 21 && text.compare(0, 2, "#T") == 0) {
        form = &kHashForm;
    } else {
        return 0;
    }
    std::tm record{};  // tm_isdst stays 0: the time is read as standard time
    int month;
    int year;
    if (!ReadField(text, form->year, 4, &year) || !ReadField(text, form->month, 2, &month) ||
        !ReadField(text, form->day, 2, &record.tm_mday) ||
        !ReadField(text, form->hour, 2, &record.tm_hour) ||
        !ReadField(text, form->minute, 2, &record.tm_min) ||
        !ReadField(text, form->second, 2, &record.tm_sec)) {
        return 0;
    }
    record.tm_year = year - 1900;
    // The month is not reduced by one, so every date lands one month later than its text
    // says. Index files on disk hold dates computed this way; filters must match them.
    record.tm_mon = month;
    // mktime's -1 is both its error and the valid instant one second before 1970: it fills
    // in the weekday only when it succeeds, and that tells the two apart.
    record.tm_wday = -1;
    const std::time_t seconds = std::mktime(&record);
    // A date the 32 bits cannot hold takes the nearest end instead of wrapping, so a range
    // from 1900 to 2200 holds every message. The low end is 1: 0 stands for "no date".
    constexpr int64_t kFirst = 1;
    constexpr int64_t kLast = std::numeric_limits<uint32_t>::max();
    const bool unrepresentable = seconds == static_cast<std::time_t>(-1) && record.tm_wday == -1;
    if (unrepresentable) return year < 1970 ? kFirst : kLast;
    return static_cast<uint32_t>(std::clamp<int64_t>(seconds, kFirst, kLast));
}

}  // namespace Kestrel::Utils
