#include "internal/base/time_layout.h"

#include <gtest/gtest.h>

#include <time.h>

#include <cstdio>
#include <string>

#include "internal/testkit/scoped_tz.h"

namespace qovi::base {
namespace {

using F = LayoutField;

// "Mon Jan _2 15:04:05 2006" with a zone: the asctime form and its kin.
constexpr LayoutChunk kStamp[] = {
    {F::kWeekDay},    {F::kLiteral, " "}, {F::kMonth},      {F::kLiteral, " "}, {F::kUnderDay},
    {F::kLiteral, " "}, {F::kHour},       {F::kLiteral, ":"}, {F::kZeroMinute}, {F::kLiteral, ":"},
    {F::kZeroSecond}, {F::kLiteral, " "}, {F::kLongYear},
};
// "02-Jan-06 15:04:05 MST"
constexpr LayoutChunk kShortYear[] = {
    {F::kZeroDay},    {F::kLiteral, "-"}, {F::kMonth},      {F::kLiteral, "-"}, {F::kYear},
    {F::kLiteral, " "}, {F::kHour},       {F::kLiteral, ":"}, {F::kZeroMinute}, {F::kLiteral, ":"},
    {F::kZeroSecond}, {F::kLiteral, " "}, {F::kZone},
};
// "Monday 15:04:05": no year, month or day.
constexpr LayoutChunk kClock[] = {
    {F::kLongWeekDay}, {F::kLiteral, " "}, {F::kHour},       {F::kLiteral, ":"},
    {F::kZeroMinute},  {F::kLiteral, ":"}, {F::kZeroSecond},
};

TEST(ParseLayoutTest, FieldsAndTheirRules) {
  struct Case {
    TimeLayout layout;
    std::string value;
    std::string want;  // RFC 3339 with fraction, "" for does not parse
  };
  const Case cases[] = {
      {kStamp, "Sun Nov  6 08:49:37 1994", "1994-11-06T08:49:37Z"},
      // Names in any case; the weekday is not checked against the date.
      {kStamp, "SUN NOV  6 08:49:37 1994", "1994-11-06T08:49:37Z"},
      {kStamp, "mon nov  6 08:49:37 1994", "1994-11-06T08:49:37Z"},
      {kStamp, "Sun Nob  6 08:49:37 1994", ""},
      // One or two digits for the underscore day and the hour; a blank in the
      // layout takes one or more.
      {kStamp, "Sun Nov 16 8:49:37 1994", "1994-11-16T08:49:37Z"},
      {kStamp, "Sun   Nov 6   08:49:37   1994", "1994-11-06T08:49:37Z"},
      {kStamp, "Sun Nov 6 08:9:37 1994", ""},
      // A fraction after the seconds, of which nine digits count.
      {kStamp, "Sun Nov  6 08:49:37.5 1994", "1994-11-06T08:49:37.5Z"},
      {kStamp, "Sun Nov  6 08:49:37,123456789123 1994", "1994-11-06T08:49:37.123456789Z"},
      {kStamp, "Sun Nov  6 08:49:37. 1994", ""},
      // Ranges.
      {kStamp, "Sun Feb 29 00:00:00 2024", "2024-02-29T00:00:00Z"},
      {kStamp, "Sun Feb 29 00:00:00 2023", ""},
      {kStamp, "Sun Apr 31 00:00:00 2023", ""},
      {kStamp, "Sun Apr  0 00:00:00 2023", ""},
      {kStamp, "Sun Apr  1 24:00:00 2023", ""},
      {kStamp, "Sun Apr  1 23:60:00 2023", ""},
      {kStamp, "Sun Apr  1 23:59:60 2023", ""},
      // The whole value and nothing more.
      {kStamp, "Sun Apr  1 23:59:59 2023 ", ""},
      {kStamp, "Sun Apr  1 23:59:59 202", ""},
      {kStamp, "", ""},
      // Two-digit years pivot at 69.
      {kShortYear, "01-Jan-69 00:00:00 UTC", "1969-01-01T00:00:00Z"},
      {kShortYear, "31-Dec-68 23:59:59 UTC", "2068-12-31T23:59:59Z"},
      {kShortYear, "1-Jan-69 00:00:00 UTC", ""},
      // Zone names: "UTC", names the local zone (UTC here) does not know
      // read as UTC, a name must look like one.
      {kShortYear, "06-Nov-94 08:49:37 XYZ", "1994-11-06T08:49:37Z"},
      {kShortYear, "06-Nov-94 08:49:37 GMT+3", "1994-11-06T08:49:37Z"},
      {kShortYear, "06-Nov-94 08:49:37 CEST", "1994-11-06T08:49:37Z"},
      {kShortYear, "06-Nov-94 08:49:37 gmt", ""},
      {kShortYear, "06-Nov-94 08:49:37 ABCD", ""},
      // Without a date in the layout: January 1 of year 0.
      {kClock, "Friday 10:11:12", "0000-01-01T10:11:12Z"},
      {kClock, "friday 10:11:12", "0000-01-01T10:11:12Z"},
      {kClock, "Fri 10:11:12", ""},
  };
  testkit::ScopedTz tz("UTC");
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.value + "\"");
    std::optional<Instant> got = ParseLayout(c.layout, c.value);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << got->RFC3339Nano();
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->RFC3339Nano(), c.want);
    }
  }
}

// A layout without a year reads the date in year 0, a leap year, and moves
// it into the default year as adding years to it would.
TEST(ParseLayoutTest, ADefaultYearTakesTheDateAsAddingYearsDoes) {
  constexpr LayoutChunk kDayClock[] = {
      {F::kMonth},      {F::kLiteral, " "}, {F::kDay},        {F::kLiteral, " "},
      {F::kHour},       {F::kLiteral, ":"}, {F::kZeroMinute}, {F::kLiteral, ":"}, {F::kZeroSecond},
  };
  const struct {
    const char* value;
    int64_t year;
    bool local;
    const char* want;  // "" for does not parse
  } cases[] = {
      {"Feb 29 10:00:00", 2026, false, "2026-03-01T10:00:00Z"},
      {"Feb 29 10:00:00", 2026, true, "2026-03-01T09:00:00Z"},
      {"Feb 29 10:00:00", 2028, true, "2028-02-29T09:00:00Z"},
      {"Feb 29 10:00:00", 0, false, "0000-02-29T10:00:00Z"},
      {"Feb 30 10:00:00", 2028, false, ""},
      {"Apr 31 10:00:00", 2026, false, ""},
  };
  testkit::ScopedTz tz("Europe/Berlin");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " in " + std::to_string(c.year));
    std::optional<Instant> got = ParseLayout(kDayClock, c.value, {.local = c.local, .year = c.year});
    EXPECT_EQ(got ? got->UTC().RFC3339Nano() : "", c.want);
  }
  // A year the text spells is checked as it is.
  EXPECT_FALSE(ParseLayout(kStamp, "Sun Feb 29 00:00:00 2023", {.year = 2024}).has_value());
}

TEST(ParseLayoutTest, ZoneNamesOfTheLocalZoneTakeTheirOffset) {
  testkit::ScopedTz tz("Europe/Berlin");
  struct Case {
    std::string value;
    std::string want;  // in UTC
  };
  const Case cases[] = {
      {"06-Nov-94 08:49:37 CET", "1994-11-06T07:49:37Z"},
      {"01-Jul-94 08:00:00 CEST", "1994-07-01T06:00:00Z"},
      // A name of the zone that is not in effect at that time still counts.
      {"01-Jul-94 08:00:00 CET", "1994-07-01T07:00:00Z"},
      {"06-Nov-94 08:49:37 PST", "1994-11-06T08:49:37Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::optional<Instant> got = ParseLayout(kShortYear, c.value);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->UTC().RFC3339(), c.want);
  }
  EXPECT_EQ(LocalZoneOffset("CEST", 773020800), 7200);
  EXPECT_EQ(LocalZoneOffset("CET", 773020800), 3600);
  EXPECT_EQ(LocalZoneOffset("EST", 773020800), std::nullopt);
}

// "2006-01-02 15:04:05", local.
constexpr LayoutChunk kLocalDateTime[] = {
    {F::kLongYear},   {F::kLiteral, "-"}, {F::kZeroMonth},  {F::kLiteral, "-"}, {F::kZeroDay},
    {F::kLiteral, " "}, {F::kHour},       {F::kLiteral, ":"}, {F::kZeroMinute}, {F::kLiteral, ":"},
    {F::kZeroSecond},
};

// Local time is worked out without mktime: wherever a wall time names one
// instant the two agree, instant and offset, every quarter of an hour of a
// year in zones north and south, with half-hour and 45-minute offsets and a
// half-hour change; a time a change skips or repeats reads with the offset
// before the change.
TEST(TimeLayoutTest, LocalTimeIsMktimesWhereTheWallTimeIsOneInstant) {
  for (const char* zone : {"Europe/Berlin", "America/New_York", "Australia/Sydney", "Australia/Lord_Howe",
                           "Asia/Kolkata", "Pacific/Chatham", "America/Sao_Paulo", "UTC"}) {
    SCOPED_TRACE(zone);
    testkit::ScopedTz tz(zone);
    int checked = 0;
    for (int64_t t = Instant::FromCivil(2026, 1, 1, 0, 0, 0, 0, 0).UnixSeconds();
         t < Instant::FromCivil(2027, 1, 1, 0, 0, 0, 0, 0).UnixSeconds(); t += 900) {
      // Far from a change: the offsets 3 h around agree.
      const int32_t offset = LocalOffsetAt(t);
      if (LocalOffsetAt(t - 3 * 3600) != offset || LocalOffsetAt(t + 3 * 3600) != offset) continue;
      const Instant::Civil c = Instant::FromUnix(t, 0, offset).ToCivil();
      char text[32];
      std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(c.year), c.month,
                    c.day, c.hour, c.minute, c.second);
      struct tm tm {};
      tm.tm_year = static_cast<int>(c.year - 1900);
      tm.tm_mon = c.month - 1;
      tm.tm_mday = c.day;
      tm.tm_hour = c.hour;
      tm.tm_min = c.minute;
      tm.tm_sec = c.second;
      tm.tm_isdst = -1;
      const time_t want = mktime(&tm);
      std::optional<Instant> got = ParseLayout(kLocalDateTime, text, {.local = true});
      ASSERT_TRUE(got.has_value()) << text;
      ASSERT_EQ(got->UnixSeconds(), want) << text;
      ASSERT_EQ(got->OffsetSeconds(), tm.tm_gmtoff) << text;
      ++checked;
    }
    EXPECT_GT(checked, 30000);
  }
  const struct {
    const char* zone;
    const char* text;
    const char* want;
  } changes[] = {
      {"Europe/Berlin", "2026-03-29 02:30:00", "2026-03-29T03:30:00+02:00"},
      {"Europe/Berlin", "2026-10-25 02:30:00", "2026-10-25T02:30:00+02:00"},
      {"America/New_York", "2026-03-08 02:15:00", "2026-03-08T03:15:00-04:00"},
      {"America/New_York", "2026-11-01 01:30:00", "2026-11-01T01:30:00-04:00"},
      {"Australia/Lord_Howe", "2026-10-04 02:15:00", "2026-10-04T02:45:00+11:00"},
      {"Australia/Lord_Howe", "2026-04-05 01:45:00", "2026-04-05T01:45:00+11:00"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.text);
    testkit::ScopedTz tz(c.zone);
    std::optional<Instant> got = ParseLayout(kLocalDateTime, c.text, {.local = true});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->RFC3339(), c.want);
  }
}

}  // namespace
}  // namespace qovi::base
