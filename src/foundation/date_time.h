// Date parsing for message dates and search date filters; both go through this one
// function, so stored dates and filters agree. A free function without state; may run on
// any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Kestrel::Utils {

// Reads "YYYYMMDDTHHMMSS" or "#TDD-MM-YYYY_HH:MM:SS" as local standard time (no daylight
// saving) and returns the seconds since the epoch. The month is taken as the month after
// the one named (index files hold dates in this form). A time before 1970 gives 1, one past
// 2106 gives 4294967295. Any other text, a short one or one whose fields are not numbers
// gives 0.
uint32_t ParseDateTime(const std::string& text);

}  // namespace Kestrel::Utils
