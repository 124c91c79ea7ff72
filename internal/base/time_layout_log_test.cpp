// The layout reader's forms for log timestamps: numeric months, one- or
// two-digit days, fixed fractions, numeric offsets, local time and a given
// year, read in Europe/Berlin in and out of daylight saving time.
#include <gtest/gtest.h>

#include "internal/base/time_layout.h"
#include "internal/testkit/scoped_tz.h"

namespace qovi::base {
namespace {

using F = LayoutField;

// A date with two-digit month and day, an hour of one or two digits, a fraction of exactly three
// digits and a zone name; the cases show that "." and "," both open the fraction and that two or
// four digits fail.
constexpr LayoutChunk kDateTimeMillisZone[] = {
    {F::kLongYear}, {F::kLiteral, "-"}, {F::kZeroMonth},  {F::kLiteral, "-"}, {F::kZeroDay},
    {F::kLiteral, " "}, {F::kHour},     {F::kLiteral, ":"}, {F::kZeroMinute}, {F::kLiteral, ":"},
    {F::kZeroSecond}, {F::kFraction, ".000"}, {F::kLiteral, " "}, {F::kZone}};
// No zone chunk, so each case's local flag decides whether the wall time is Berlin time or UTC.
constexpr LayoutChunk kDateTime[] = {{F::kLongYear}, {F::kLiteral, "-"}, {F::kZeroMonth}, {F::kLiteral, "-"},
                                     {F::kZeroDay},  {F::kLiteral, " "}, {F::kHour},      {F::kLiteral, ":"},
                                     {F::kZeroMinute}, {F::kLiteral, ":"}, {F::kZeroSecond}};
// A compact date with no separators and a two-digit signed offset; the case with "+25" is expected
// not to parse.
constexpr LayoutChunk kShortOffset[] = {{F::kLongYear}, {F::kZeroMonth}, {F::kZeroDay}, {F::kLiteral, " "},
                                        {F::kHour},     {F::kLiteral, ":"}, {F::kZeroMinute}, {F::kLiteral, ":"},
                                        {F::kZeroSecond}, {F::kLiteral, " "}, {F::kNumShortZone}};
// A month name, read in any case, and a four-digit offset that must carry a sign: "+0130" moves
// 03:04:55 back to 01:34:55 UTC, while a bare "0100" fails.
constexpr LayoutChunk kAccess[] = {{F::kZeroDay},   {F::kLiteral, "/"}, {F::kMonth},      {F::kLiteral, "/"},
                                   {F::kLongYear},  {F::kLiteral, ":"}, {F::kHour},       {F::kLiteral, ":"},
                                   {F::kZeroMinute}, {F::kLiteral, ":"}, {F::kZeroSecond}, {F::kLiteral, " "},
                                   {F::kNumZone}};
// No year chunk, so each case's year default applies; the fraction takes exactly six digits.
constexpr LayoutChunk kDayMonth[] = {{F::kDay},        {F::kLiteral, " "}, {F::kMonth},      {F::kLiteral, " "},
                                     {F::kHour},       {F::kLiteral, ":"}, {F::kZeroMinute}, {F::kLiteral, ":"},
                                     {F::kZeroSecond}, {F::kFraction, ".000000"}};

// Each row is parsed with its own defaults, and the result is compared in UTC, so zone names,
// offsets and the local flag all show up as shifts of the clock time.
TEST(TimeLayoutLogTest, LogForms) {
  // Berlin makes CET (+1 h) and CEST (+2 h) names the local zone knows, and it is the zone that
  // the local flag reads in.
  testkit::ScopedTz tz("Europe/Berlin");
  const struct {
    TimeLayout layout;
    const char* text;
    bool local;
    int64_t year;
    // For example, "2026-12-16 04:01:55.187 CET" takes CET's +1 h and becomes 03:01:55.187Z; a
    // zone name Berlin does not use, such as PDT, leaves the clock time as UTC.
    const char* want;  // RFC 3339 in UTC; empty: does not parse
  } cases[] = {
      {kDateTimeMillisZone, "2026-12-16 04:01:55.187 CET", false, 0, "2026-12-16T03:01:55.187Z"},
      {kDateTimeMillisZone, "2026-07-16 04:01:55.187 CEST", false, 0, "2026-07-16T02:01:55.187Z"},
      // CEST is the zone's summer name, also when read for a winter date.
      {kDateTimeMillisZone, "2026-12-16 04:01:55.187 CEST", false, 0, "2026-12-16T02:01:55.187Z"},
      {kDateTimeMillisZone, "2026-12-16 04:01:55.187 UTC", true, 0, "2026-12-16T04:01:55.187Z"},
      {kDateTimeMillisZone, "2026-12-16 04:01:55.187 PDT", false, 0, "2026-12-16T04:01:55.187Z"},
      {kDateTimeMillisZone, "2026-12-16 04:01:55.18 CET", false, 0, ""},
      {kDateTimeMillisZone, "2026-12-16 04:01:55.1875 CET", false, 0, ""},
      {kDateTimeMillisZone, "2026-12-16 04:01:55,187 CET", false, 0, "2026-12-16T03:01:55.187Z"},
      {kDateTime, "2026-12-16 3:03:40", true, 0, "2026-12-16T02:03:40Z"},
      {kDateTime, "2026-07-16 03:03:40", true, 0, "2026-07-16T01:03:40Z"},
      {kDateTime, "2026-07-16 03:03:40", false, 0, "2026-07-16T03:03:40Z"},
      {kDateTime, "2026-13-16 03:03:40", true, 0, ""},
      {kDateTime, "2026-04-31 03:03:40", true, 0, ""},
      {kDateTime, "2026-7-16 03:03:40", true, 0, ""},
      // The hour skipped by the change to summer time exists in no zone.
      {kDateTime, "2026-03-29 02:30:00", true, 0, "2026-03-29T01:30:00Z"},
      {kShortOffset, "20260716 03:03:40 -05", true, 0, "2026-07-16T08:03:40Z"},
      {kShortOffset, "20260716 03:03:40 +25", true, 0, ""},
      {kAccess, "16/Dec/2026:03:04:55 +0130", false, 0, "2026-12-16T01:34:55Z"},
      {kAccess, "16/dec/2026:03:04:55 -0000", false, 0, "2026-12-16T03:04:55Z"},
      {kAccess, "16/Dec/2026:03:04:55 0100", false, 0, ""},
      {kDayMonth, "3 Jul 10:00:00.500000", true, 2026, "2026-07-03T08:00:00.5Z"},
      // Read in year 0, then moved into 2027 as adding years would move it.
      {kDayMonth, "29 Feb 10:00:00.000000", true, 2027, "2027-03-01T09:00:00Z"},
      {kDayMonth, "30 Feb 10:00:00.000000", true, 2028, ""},
      {kDayMonth, "29 Feb 10:00:00.000000", true, 2028, "2028-02-29T09:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Only local and year come from the row; every other default keeps its declared value.
    std::optional<Instant> t = ParseLayout(c.layout, c.text, {.local = c.local, .year = c.year});
    // A nullopt becomes "", so a row whose want is empty expects a failed parse. RFC3339Nano drops
    // trailing fraction zeros, so ".500000" shows as ".5".
    EXPECT_EQ(t ? t->UTC().RFC3339Nano() : "", c.want);
  }
}

}  // namespace
}  // namespace qovi::base
