#include "itypes/dateTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace itypes {
namespace {

using namespace std::chrono;

DateTime at(sys_seconds seconds, int32_t nanos, minutes offset) {
    DateTime t;
    t.Seconds = seconds;
    t.Nanosecond = nanos;
    t.Offset = offset;
    return t;
}

// The store's form and the JSON form of the same value, and the store's form reads back as the
// very same value (instant and offset).
TEST(DateTimeTest, WritesTheStoreFormAndRfc3339) {
    struct Case {
        DateTime value;
        const char* sql;
        const char* rfc;
    };
    const sys_days mar5 = 2024y / March / 5;
    const Case cases[] = {
        {at(mar5 + 6h + 7min + 9s, 500000000, 8h), "2024-03-05 14:07:09.5+08:00",
         "2024-03-05T14:07:09.5+08:00"},
        {at(mar5 + 6h + 7min + 9s, 0, 0min), "2024-03-05 06:07:09+00:00", "2024-03-05T06:07:09Z"},
        {at(mar5 + 6h, 123456789, -330min), "2024-03-05 00:30:00.123456789-05:30",
         "2024-03-05T00:30:00.123456789-05:30"},
        {at(mar5, 1000, 0min), "2024-03-05 00:00:00.000001+00:00", "2024-03-05T00:00:00.000001Z"},
        // The offset moves the written date across midnight and a year's end.
        {at(sys_days(2023y / December / 31) + 20h, 0, 8h), "2024-01-01 04:00:00+08:00",
         "2024-01-01T04:00:00+08:00"},
        {DateTime::Zero(), "0001-01-01 00:00:00+00:00", "0001-01-01T00:00:00Z"},
        // The ends of the written ranges: four-digit years, nine-digit fractions, two-digit
        // offset hours.
        {at(sys_days(9999y / December / 31) + 23h + 59min + 59s, 999999999, -720min),
         "9999-12-31 11:59:59.999999999-12:00", "9999-12-31T11:59:59.999999999-12:00"},
        {at(sys_days(0y / January / 1), 1, 14h), "0000-01-01 14:00:00.000000001+14:00",
         "0000-01-01T14:00:00.000000001+14:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(c.value.SqlText(), c.sql);
        EXPECT_EQ(c.value.String(), c.rfc);
        EXPECT_EQ(ParseSqlTime(c.value.SqlText()), std::optional<DateTime>(c.value));
        EXPECT_EQ(ParseRFC3339(c.value.String()), std::optional<DateTime>(c.value));
    }
}

// Values beyond the ranges a stored time has are written as printf writes them, not cut.
TEST(DateTimeTest, WritesValuesOutsideTheUsualRanges) {
    const struct {
        DateTime value;
        const char* rfc;
    } cases[] = {
        {at(sys_days(10000y / January / 2), 0, 0min), "10000-01-02T00:00:00Z"},
        {at(sys_days(year(-5) / March / 1), 0, 0min), "-005-03-01T00:00:00Z"},
        {at(sys_days(2024y / March / 5), 1500000000, 0min), "2024-03-05T00:00:00.15Z"},
        {at(sys_days(2024y / March / 5), -5, 0min), "2024-03-05T00:00:00.-00000005Z"},
        {at(sys_days(2024y / March / 5), 0, 6000min + 7min), "2024-03-09T04:07:00+100:07"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rfc);
        EXPECT_EQ(c.value.String(), c.rfc);
    }
}

TEST(DateTimeTest, ZeroIsYearOneInAnyOffset) {
    EXPECT_TRUE(DateTime::Zero().IsZero());
    auto shifted = DateTime::Zero();
    shifted.Offset = 8h;
    EXPECT_TRUE(shifted.IsZero());
    auto later = DateTime::Zero();
    later.Nanosecond = 1;
    EXPECT_FALSE(later.IsZero());
    EXPECT_FALSE(DateTime{}.IsZero());  // the default is 1970, not the zero time
}

// Restores the process's zone when a test changed it.
class LocalZone {
  public:
    explicit LocalZone(const char* zone) {
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~LocalZone() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    std::optional<std::string> old_;
};

// The offset is the zone's offset at that instant, not the current one: a zone with daylight
// saving gives two offsets in one year.
TEST(DateTimeTest, FromLocalTakesTheZonesOffsetAtThatInstant) {
    struct Case {
        const char* zone;
        sys_seconds instant;
        const char* sql;
    };
    const Case cases[] = {
        {"Asia/Shanghai", sys_days(2024y / March / 5) + 6h + 7min + 9s,
         "2024-03-05 14:07:09.25+08:00"},
        {"America/New_York", sys_days(2024y / January / 15) + 12h, "2024-01-15 07:00:00.25-05:00"},
        {"America/New_York", sys_days(2024y / July / 15) + 12h, "2024-07-15 08:00:00.25-04:00"},
        {"Asia/Kolkata", sys_days(2024y / July / 15) + 12h, "2024-07-15 17:30:00.25+05:30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        LocalZone zone(c.zone);
        auto t = DateTime::FromLocal(c.instant + 250ms);
        EXPECT_EQ(t.Seconds, c.instant);
        EXPECT_EQ(t.Nanosecond, 250000000);
        EXPECT_EQ(t.SqlText(), c.sql);
    }
}

// The network's times are plain second counts. Those past the year 2262 (or before 1677) do not
// fit a system_clock time point, whose nanoseconds overflowed for them; they are taken as they are.
// A count too far off for the zone's rules has offset 0.
TEST(DateTimeTest, FromUnixSecondsTakesAnyCount) {
    struct Case {
        int64_t seconds;
        const char* sql;
    };
    const Case cases[] = {
        {1714557600, "2024-05-01 18:00:00+08:00"},
        {0, "1970-01-01 08:00:00+08:00"},
        {33926811720, "3045-02-05 18:22:00+08:00"},
    };
    LocalZone zone("Asia/Shanghai");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto t = DateTime::FromUnixSeconds(c.seconds);
        EXPECT_EQ(t.Seconds.time_since_epoch().count(), c.seconds);
        EXPECT_EQ(t.Nanosecond, 0);
        EXPECT_EQ(t.SqlText(), c.sql);
    }
    for (int64_t far : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
        auto t = DateTime::FromUnixSeconds(far);
        EXPECT_EQ(t.Seconds.time_since_epoch().count(), far);
        EXPECT_EQ(t.Offset, 0min);
    }
    // FromLocal agrees where both apply.
    EXPECT_EQ(DateTime::FromUnixSeconds(1714557600),
              DateTime::FromLocal(std::chrono::system_clock::from_time_t(1714557600)));
}

TEST(DateTimeTest, WritesItsRfc3339TextIntoJson) {
    auto t = at(sys_days(2024y / March / 5) + 6h, 500000000, 8h);
    nlohmann::json plain = {{"t", t}};
    nlohmann::ordered_json ordered = {{"t", t}};
    EXPECT_EQ(plain.dump(), R"({"t":"2024-03-05T14:00:00.5+08:00"})");
    EXPECT_EQ(ordered.dump(), R"({"t":"2024-03-05T14:00:00.5+08:00"})");
}

}  // namespace
}  // namespace itypes
