#include "foundation/date_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <string>

namespace {

using Kestrel::Utils::ParseDateTime;

// Runs each test in a fixed time zone and puts the previous one back afterwards.
class DateTimeTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (had_tz_) {
            setenv("TZ", saved_tz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    void UseZone(const char* zone) {
        if (!saved_) {
            const char* tz = getenv("TZ");
            had_tz_ = tz != nullptr;
            if (tz) saved_tz_ = tz;
            saved_ = true;
        }
        setenv("TZ", zone, 1);
        tzset();
    }

private:
    bool saved_ = false;
    bool had_tz_ = false;
    std::string saved_tz_;
};

struct Case {
    const char* text;
    uint32_t expected;
};

TEST_F(DateTimeTest, BothFormsLandOneMonthLater) {
    UseZone("UTC0");
    const Case cases[] = {
        {"20240115T103000", 1707993000},        // 2024-02-15 10:30:00
        {"#T15-01-2024_10:30:00", 1707993000},  // the same moment
        {"20241215T000000", 1736899200},        // 2025-01-15: December runs into next year
        {"20240131T120000", 1709380800},        // 2024-03-02: 31 "February" runs on
        {"20230131T120000", 1677844800},        // 2023-03-03
        {"20240201T120000", 1709294400},        // 2024-03-01
        {"20240115T103000Z", 1707993000},       // characters after the fields are ignored
        {"#T15/01/2024 10.30.00", 1707993000},  // separators are not examined
    };
    for (const Case& c : cases) EXPECT_EQ(ParseDateTime(c.text), c.expected) << c.text;
    EXPECT_GT(ParseDateTime("20240131T120000"), ParseDateTime("20240201T120000"));
}

// 32 unsigned bits hold 1970 to early 2106; a date outside takes the nearest end instead of
// wrapping around. The low end is 1, since 0 means "no date".
TEST_F(DateTimeTest, DatesOutsideTheStoredRangeTakeTheNearestEnd) {
    UseZone("UTC0");
    const Case cases[] = {
        {"19000101T000000", 1u},
        {"#T01-01-1900_00:00:00", 1u},
        {"19691101T000000", 1u},           // 1969-12-01
        {"19691131T235959", 1u},           // one second before 1970: mktime's -1
        {"#T00-00-1970_23:59:59", 1u},     // a 1970 text whose fields normalise to that -1
        {"19691201T000000", 1u},           // 1970-01-01 00:00:00 is a date, not "no date"
        {"19691201T000002", 2u},           // inside the range nothing changes
        {"21060107T062815", 4294967295u},  // 2106-02-07 06:28:15, the last second that fits
        {"21060107T062816", 4294967295u},
        {"22000101T000000", 4294967295u},
        {"#T31-12-9999_23:59:59", 4294967295u},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseDateTime(c.text), c.expected) << c.text;

    // The shift and the standard-time rule stay as they are in a zone with summer time.
    UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(ParseDateTime("19000101T000000"), 1u);
    EXPECT_EQ(ParseDateTime("#T01-00-1970_00:59:59"), 1u);  // 1969-12-31 23:59:59 UTC
    EXPECT_EQ(ParseDateTime("#T01-00-1970_01:00:02"), 2u);
    EXPECT_EQ(ParseDateTime("22000101T000000"), 4294967295u);
    EXPECT_EQ(ParseDateTime("20240615T120000"), 1721041200u);
}

TEST_F(DateTimeTest, SummerTimeIsReadAsStandardTime) {
    UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
    // 15 July 12:00 read as standard time (UTC+1) gives 11:00 UTC, one hour later than the
    // same wall-clock time read with daylight saving (10:00 UTC).
    EXPECT_EQ(ParseDateTime("20240615T120000"), 1721041200u);
    EXPECT_EQ(ParseDateTime("#T15-06-2024_12:00:00"), 1721041200u);
    EXPECT_EQ(ParseDateTime("20240115T103000"), 1707989400u);  // winter: 09:30 UTC
}

TEST_F(DateTimeTest, OtherTextsGiveZero) {
    UseZone("UTC0");
    const char* const texts[] = {
        "",
        "2024-01-15",
        "20240115X103000",        // no "T" at position 8
        "#X15-01-2024_10:30:00",  // no "#T" at the start
        "20240115T",              // short texts are never read past their end
        "20240115T10300",
        "#T15-01-2024",
        "#T15-01-2024_10:30:0",
        "2024ABCDT103000",  // a field that is no number
        "20240115TAB3000",
        "#T15-01-2024_10:30:xx",
        "        T      ",
    };
    for (const char* text : texts) EXPECT_EQ(ParseDateTime(text), 0u) << text;
}

}  // namespace
