#include "internal/base/time_layout.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qovi::base
