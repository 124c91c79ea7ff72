/*
 * Tests Instant and its helpers against fixed values. Covered are the zero instant, RFC 3339
 * formatting and parsing, and rejection of malformed text. Also covered are round trips,
 * comparison that ignores zones, normalisation and saturating arithmetic. The day-count helpers
 * are walked day by day across eras. Local offsets are taken from TZ strings, and ZoneRecheck is
 * stepped through a fixed schedule of monotonic times.
 */
#include "internal/base/instant.h"
#include "internal/testkit/scoped_tz.h"

#include <gtest/gtest.h>
#include <time.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

namespace qovi::base {
namespace {

// One hour in seconds, used to build offsets.
constexpr int32_t kHour = 3600;

// The default instant is the zero instant. The epoch is not zero, and neither is one nanosecond
// past zero, because IsZero checks nanos as well.
TEST(InstantTest, ZeroInstant) {
  const Instant zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.UnixSeconds(), -62135596800);
  EXPECT_EQ(zero.Nanos(), 0);
  EXPECT_EQ(zero.RFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero, Instant::FromCivil(1, 1, 1, 0, 0, 0, 0, 0));
  EXPECT_FALSE(Instant::FromUnix(0).IsZero());
  EXPECT_FALSE(zero.AddNanos(1).IsZero());
  // Far outside the int64 nanosecond range.
  EXPECT_EQ(zero.UnixNanos(), INT64_MIN);
}

// Each instant is printed with and without a fraction. The plain form drops only the fraction,
// never the offset.
TEST(InstantTest, Formats) {
  struct Case {
    Instant t;
    std::string nano;
    std::string plain;
  };
  // Offsets of +45 and -45 seconds truncate to zero minutes but are not zero, so both print
  // "+00:00". An offset of 1050 seconds, 17.5 minutes, prints "+00:17". Years outside 0 to 9999
  // take the signed, padded path.
  const Case cases[] = {
      {Instant::FromUnix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Instant::FromUnix(-1), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {Instant::FromUnix(1765826979, 500000000), "2025-12-15T19:29:39.5Z", "2025-12-15T19:29:39Z"},
      {Instant::FromUnix(1765826979, 120000000), "2025-12-15T19:29:39.12Z", "2025-12-15T19:29:39Z"},
      {Instant::FromUnix(1765826979, 1), "2025-12-15T19:29:39.000000001Z", "2025-12-15T19:29:39Z"},
      {Instant::FromUnix(1765826979, 999999999), "2025-12-15T19:29:39.999999999Z", "2025-12-15T19:29:39Z"},
      {Instant::FromUnix(1765826979, 0, 2 * kHour), "2025-12-15T21:29:39+02:00", "2025-12-15T21:29:39+02:00"},
      {Instant::FromUnix(1765826979, 50000, -(5 * kHour + 1800)), "2025-12-15T13:59:39.00005-05:30",
       "2025-12-15T13:59:39-05:30"},
      {Instant::FromUnix(1767225600, 0, -kHour), "2025-12-31T23:00:00-01:00", "2025-12-31T23:00:00-01:00"},
      {Instant::FromUnix(1767225600, 0, 14 * kHour), "2026-01-01T14:00:00+14:00", "2026-01-01T14:00:00+14:00"},
      // Offsets are shown in whole minutes, truncated towards zero.
      {Instant::FromUnix(0, 0, 45), "1970-01-01T00:00:45+00:00", "1970-01-01T00:00:45+00:00"},
      {Instant::FromUnix(0, 0, -45), "1969-12-31T23:59:15+00:00", "1969-12-31T23:59:15+00:00"},
      {Instant::FromUnix(0, 0, 1050), "1970-01-01T00:17:30+00:17", "1970-01-01T00:17:30+00:17"},
      {Instant::FromUnix(951782400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {Instant::FromUnix(253402300799, 999999999), "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59Z"},
      {Instant::FromUnix(253402300800), "10000-01-01T00:00:00Z", "10000-01-01T00:00:00Z"},
      {Instant::FromCivil(0, 12, 31, 0, 0, 0, 0, 0), "0000-12-31T00:00:00Z", "0000-12-31T00:00:00Z"},
      {Instant::FromCivil(-1, 1, 1, 0, 0, 0, 0, 0), "-0001-01-01T00:00:00Z", "-0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nano);
    EXPECT_EQ(c.t.RFC3339Nano(), c.nano);
    EXPECT_EQ(c.t.RFC3339(), c.plain);
  }
}

// Each case checks seconds, nanos and the offset kept for printing back. "-00:00" gives offset 0,
// the same as "Z", and +23:59 is the largest offset accepted.
TEST(InstantTest, ParsesRFC3339) {
  struct Case {
    std::string in;
    int64_t sec;
    int32_t nanos;
    int32_t offset;
  };
  const Case cases[] = {
      {"2026-12-15T19:29:39Z", 1797362979, 0, 0},
      {"2026-12-15t19:29:39z", 1797362979, 0, 0},
      {"2026-12-15T21:29:39+02:00", 1797362979, 0, 2 * kHour},
      {"2026-12-15T14:29:39-05:00", 1797362979, 0, -5 * kHour},
      {"2026-12-15T19:29:39-00:00", 1797362979, 0, 0},
      {"2026-12-15T19:29:39+23:59", 1797362979 - 23 * kHour - 59 * 60, 0, 23 * kHour + 59 * 60},
      {"2026-12-15T19:29:39.5Z", 1797362979, 500000000, 0},
      {"2026-12-15T19:29:39,5Z", 1797362979, 500000000, 0},
      {"2026-12-15T19:29:39.000000001Z", 1797362979, 1, 0},
      // Digits past the ninth are read and dropped, not rounded.
      {"2026-12-15T19:29:39.1234567899999Z", 1797362979, 123456789, 0},
      {"2026-12-15T19:29:39.120+01:00", 1797362979 - kHour, 120000000, kHour},
      {"0001-01-01T00:00:00Z", Instant::kZeroUnixSeconds, 0, 0},
      {"0000-01-01T00:00:00Z", Instant::kZeroUnixSeconds - 366 * 86400, 0, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0},
      {"1969-12-31T23:59:59Z", -1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::optional<Instant> t = Instant::ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->UnixSeconds(), c.sec);
    EXPECT_EQ(t->Nanos(), c.nanos);
    EXPECT_EQ(t->OffsetSeconds(), c.offset);
  }
}

// The rejected forms cover bad separators and out-of-range fields. They also cover a missing zone,
// a dot with no digits, and surrounding spaces. Compact, over-long or short offsets fail, as do
// short fields, a signed year and trailing characters.
TEST(InstantTest, RejectsMalformedRFC3339) {
  const std::string cases[] = {
      "",
      "2026-12-15",
      "2026-02-30T00:00:00Z",
      "2025-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-00-01T00:00:00Z",
      "2026-01-00T00:00:00Z",
      "2026-01-32T00:00:00Z",
      "2026-01-01T24:00:00Z",
      "2026-01-01T23:60:00Z",
      "2026-01-01T23:59:60Z",
      "2026-01-01T00:00:00+24:00",
      "2026-01-01T00:00:00+01:60",
      "2026-01-01T00:00:00",
      "2026-01-01 00:00:00Z",
      "2026-01-01T00:00:00.Z",
      "2026-01-01T00:00:00.5",
      "2026-01-01T00:00:00Z ",
      " 2026-01-01T00:00:00Z",
      "2026-01-01T00:00:00+0100",
      "2026-01-01T00:00:00+01:00:00",
      "2026-01-01T00:00:00+1:00",
      "2026-01-01T00:00:00UTC",
      "2026-1-01T00:00:00Z",
      "2026-01-01T1:00:00Z",
      "26-01-01T00:00:00Z",
      "+2026-01-01T00:00:00Z",
      "2026/01/01T00:00:00Z",
      "2026-01-01T00-00-00Z",
      "2026-0a-01T00:00:00Z",
      "2026-01-01T00:00:00ZZ",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(Instant::ParseRFC3339(c).has_value());
  }
}

// Only text already in printed form round-trips: upper-case T and Z, no trailing fraction zeros,
// and an offset in whole minutes. "-00:00" would come back as "Z".
TEST(InstantTest, RoundTrips) {
  const std::string cases[] = {
      "0001-01-01T00:00:00Z",
      "2026-12-15T19:29:39.5Z",
      "2026-12-15T21:29:39+02:00",
      "2026-03-29T01:59:59.999999999-09:30",
      "1999-12-31T23:59:59.000001+05:45",
      "9999-12-31T23:59:59.999999999Z",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    const std::optional<Instant> t = Instant::ParseRFC3339(c);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->RFC3339Nano(), c);
  }
}

// Equality and ordering look only at seconds and nanos, so the same moment in two zones is equal,
// and In keeps it equal.
TEST(InstantTest, ComparesInstantsNotZones) {
  const Instant a = *Instant::ParseRFC3339("2026-12-15T19:29:39Z");
  const Instant b = *Instant::ParseRFC3339("2026-12-15T21:29:39+02:00");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.In(3 * kHour), a);
  EXPECT_EQ(b.UTC().RFC3339(), "2026-12-15T19:29:39Z");
  EXPECT_LT(a, a.AddNanos(1));
  EXPECT_GT(a, a.AddNanos(-1));
  EXPECT_LT(Instant(), Instant::FromUnix(0));
}

// A nanos value of -1 borrows a second, and 1500000000 carries one. FromUnixNanos floors, so -1
// nanosecond is second -1 plus 999999999. Both int64 ends convert to an instant and back
// unchanged.
TEST(InstantTest, Normalises) {
  EXPECT_EQ(Instant::FromUnix(10, -1), Instant::FromUnix(9, 999999999));
  EXPECT_EQ(Instant::FromUnix(10, 1500000000), Instant::FromUnix(11, 500000000));
  const Instant n = Instant::FromUnixNanos(-1);
  EXPECT_EQ(n.UnixSeconds(), -1);
  EXPECT_EQ(n.Nanos(), 999999999);
  EXPECT_EQ(Instant::FromUnixNanos(1765826979123456789).RFC3339Nano(), "2025-12-15T19:29:39.123456789Z");
  EXPECT_EQ(Instant::FromUnixNanos(INT64_MIN).UnixNanos(), INT64_MIN);
  EXPECT_EQ(Instant::FromUnixNanos(INT64_MAX).UnixNanos(), INT64_MAX);
}

// 100.9 s plus 0.2 s carries to 101.1 s. Subtracting 1.000000001 s borrows down to 99.899999999 s.
// Differences past the int64 nanosecond range saturate in either direction, and AddSeconds clamps
// at INT64_MAX.
TEST(InstantTest, Arithmetic) {
  const Instant t = Instant::FromUnix(100, 900000000, kHour);
  const Instant later = t.AddNanos(200000000);
  EXPECT_EQ(later.UnixSeconds(), 101);
  EXPECT_EQ(later.Nanos(), 100000000);
  EXPECT_EQ(later.OffsetSeconds(), kHour);
  const Instant earlier = t.AddNanos(-1000000001);
  EXPECT_EQ(earlier.UnixSeconds(), 99);
  EXPECT_EQ(earlier.Nanos(), 899999999);
  EXPECT_EQ(t.AddSeconds(-100).UnixSeconds(), 0);
  EXPECT_EQ(later.NanosSince(t), 200000000);
  EXPECT_EQ(t.NanosSince(later), -200000000);
  EXPECT_EQ(Instant::FromUnix(1767225600).NanosSince(Instant()), INT64_MAX);
  EXPECT_EQ(Instant().NanosSince(Instant::FromUnix(1767225600)), INT64_MIN);
  EXPECT_EQ(Instant::FromUnix(INT64_MAX).AddSeconds(1).UnixSeconds(), INT64_MAX);
}

// Weekday 0 is Sunday, so the zero instant's weekday of 1 is Monday. At +5 hours the civil fields
// cross into the next day, and weekday and day of year move with it.
TEST(InstantTest, ToCivil) {
  struct Case {
    Instant t;
    Instant::Civil want;
  };
  const Case cases[] = {
      {Instant(), {1, 1, 1, 0, 0, 0, 1, 1}},
      {Instant::FromUnix(0), {1970, 1, 1, 0, 0, 0, 4, 1}},
      {Instant::FromUnix(1797362979), {2026, 12, 15, 19, 29, 39, 2, 349}},
      {Instant::FromUnix(1797362979, 0, 5 * kHour), {2026, 12, 16, 0, 29, 39, 3, 350}},
      {*Instant::ParseRFC3339("2024-12-31T23:59:59Z"), {2024, 12, 31, 23, 59, 59, 2, 366}},
      {*Instant::ParseRFC3339("2000-03-01T12:00:00Z"), {2000, 3, 1, 12, 0, 0, 3, 61}},
      {Instant::FromUnix(253402300799), {9999, 12, 31, 23, 59, 59, 5, 365}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t.RFC3339());
    const Instant::Civil got = c.t.ToCivil();
    EXPECT_EQ(got.year, c.want.year);
    EXPECT_EQ(got.month, c.want.month);
    EXPECT_EQ(got.day, c.want.day);
    EXPECT_EQ(got.hour, c.want.hour);
    EXPECT_EQ(got.minute, c.want.minute);
    EXPECT_EQ(got.second, c.want.second);
    EXPECT_EQ(got.weekday, c.want.weekday);
    EXPECT_EQ(got.yday, c.want.yday);
  }
}

// Out-of-range fields carry. Month 13 is next January and month -11 is the January before. Day 0
// is the last day of the month before, and 25:61:61 spills into the next day. Negative nanos
// borrow from the seconds.
TEST(InstantTest, FromCivilNormalises) {
  struct Case {
    Instant t;
    std::string want;
  };
  const Case cases[] = {
      {Instant::FromCivil(2025, 13, 1, 0, 0, 0, 0, 0), "2026-01-01T00:00:00Z"},
      {Instant::FromCivil(2026, 0, 1, 0, 0, 0, 0, 0), "2025-12-01T00:00:00Z"},
      {Instant::FromCivil(2026, -11, 1, 0, 0, 0, 0, 0), "2025-01-01T00:00:00Z"},
      {Instant::FromCivil(2026, 1, 32, 0, 0, 0, 0, 0), "2026-02-01T00:00:00Z"},
      {Instant::FromCivil(2026, 3, 0, 0, 0, 0, 0, 0), "2026-02-28T00:00:00Z"},
      {Instant::FromCivil(2026, 2, 29, 0, 0, 0, 0, 0), "2026-03-01T00:00:00Z"},
      {Instant::FromCivil(2026, 1, 1, 25, 61, 61, 0, 0), "2026-01-02T02:02:01Z"},
      {Instant::FromCivil(2026, 1, 1, 0, 0, -1, 0, 0), "2025-12-31T23:59:59Z"},
      {Instant::FromCivil(2026, 1, 1, 0, 0, 0, -1, 0), "2025-12-31T23:59:59.999999999Z"},
      {Instant::FromCivil(2026, 1, 1, 0, 0, 0, 1500000000, 0), "2026-01-01T00:00:01.5Z"},
      {Instant::FromCivil(2026, 1, 1, 1, 30, 0, 0, 5400), "2026-01-01T01:30:00+01:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.t.RFC3339Nano(), c.want);
  }
  // 01:30 at +01:30 is midnight UTC, so the offset is subtracted when building the instant.
  EXPECT_EQ(Instant::FromCivil(2026, 1, 1, 1, 30, 0, 0, 5400).UnixSeconds(), 1767225600);
}

// Year 0's March 1 gives -719468, the constant DaysFromCivil subtracts, because the March-based
// count starts there. The day before year 1 is the last day of year 0.
TEST(CivilDaysTest, KnownDays) {
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  EXPECT_EQ(DaysFromCivil(2000, 3, 1), 11017);
  EXPECT_EQ(DaysFromCivil(1, 1, 1), -719162);
  EXPECT_EQ(DaysFromCivil(0, 3, 1), -719468);
  int64_t y;
  unsigned m, d;
  CivilFromDays(-719162, &y, &m, &d);
  EXPECT_EQ(y, 1);
  EXPECT_EQ(m, 1u);
  EXPECT_EQ(d, 1u);
  CivilFromDays(-719163, &y, &m, &d);
  EXPECT_EQ(y, 0);
  EXPECT_EQ(m, 12u);
  EXPECT_EQ(d, 31u);
}

// Each day must follow the previous one within its month, into the next month after its last day,
// or into the next year after December 31. DaysFromCivil must also give back the day count.
TEST(CivilDaysTest, ConsecutiveDaysRoundTrip) {
  // Walks day by day through several 400-year cycles, either side of year 0,
  // checking that each day follows the one before.
  int64_t py;
  unsigned pm, pd;
  const int64_t first = DaysFromCivil(-401, 1, 1);
  CivilFromDays(first, &py, &pm, &pd);
  ASSERT_EQ(py, -401);
  for (int64_t days = first + 1; days < DaysFromCivil(2401, 1, 1); ++days) {
    int64_t y;
    unsigned m, d;
    CivilFromDays(days, &y, &m, &d);
    const bool next_in_month = y == py && m == pm && d == pd + 1;
    const bool next_month = y == py && m == pm + 1 && d == 1 && pd == unsigned(DaysInMonth(py, int(pm)));
    const bool next_year = y == py + 1 && m == 1 && d == 1 && pm == 12 && pd == 31;
    ASSERT_TRUE(next_in_month || next_month || next_year) << days;
    ASSERT_EQ(DaysFromCivil(y, m, d), days);
    py = y, pm = m, pd = d;
  }
}

// Months 0 and 13 give 0, and year 0 is a leap year because it divides by 400.
TEST(CivilDaysTest, DaysInMonth) {
  struct Case {
    int64_t year;
    int month;
    int want;
  };
  const Case cases[] = {{2026, 1, 31}, {2026, 2, 28}, {2024, 2, 29}, {1900, 2, 28}, {2000, 2, 29},
                        {2026, 4, 30}, {2026, 12, 31}, {2026, 0, 0},  {2026, 13, 0}, {0, 2, 29}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month));
    EXPECT_EQ(DaysInMonth(c.year, c.month), c.want);
  }
}

// Sets TZ for one test and puts the old value back.
using testkit::ScopedTz;

// POSIX TZ strings give the offset west of UTC, so "XYZ-3" is three hours east. Under the European
// rules the two instants get different offsets, showing the offset is taken at the instant itself.
TEST(InstantTest, LocalTakesTheZoneOffsetAtThatInstant) {
  {
    ScopedTz tz("XYZ-3");
    const Instant t = Instant::FromUnix(1797362979).Local();
    EXPECT_EQ(t.OffsetSeconds(), 3 * kHour);
    EXPECT_EQ(t.RFC3339(), "2026-12-15T22:29:39+03:00");
  }
  {
    // Central European rules: +01:00 in winter, +02:00 in summer.
    ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(Instant::ParseRFC3339("2026-01-15T12:00:00Z")->Local().RFC3339(), "2026-01-15T13:00:00+01:00");
    EXPECT_EQ(Instant::ParseRFC3339("2026-07-15T12:00:00Z")->Local().RFC3339(), "2026-07-15T14:00:00+02:00");
  }
  {
    // A zero local offset prints as "Z", and the nanoseconds survive Local.
    ScopedTz tz("UTC0");
    EXPECT_EQ(Instant::FromUnix(0, 5).Local().RFC3339Nano(), "1970-01-01T00:00:00.000000005Z");
  }
}

// SystemNow always sets offset 0, and its nanos are in [0, 1e9).
TEST(InstantTest, SystemNowIsAfterThisCodeWasWritten) {
  const Instant now = Instant::SystemNow();
  EXPECT_GT(now, *Instant::ParseRFC3339("2025-01-01T00:00:00Z"));
  EXPECT_GE(now.Nanos(), 0);
  EXPECT_LT(now.Nanos(), 1000000000);
  EXPECT_EQ(now.OffsetSeconds(), 0);
}

// The local zone is read at the first call and then at most once in each
// interval, by one of the callers that find it due.
TEST(ZoneRecheckTest, FirstCallThenOncePerInterval) {
  // The first call at 100 sets the next due time to 5000000100. The call at ...099 is one short,
  // and the call at ...100 is due and moves it to 10000000100. 9e9 is early, 20e9 is due, and 20e9
  // plus 1 is not.
  ZoneRecheck recheck(5'000'000'000);
  const struct {
    int64_t now;
    bool due;
  } calls[] = {
      {100, true},           {100, false},          {4'999'999'999, false}, {5'000'000'099, false},
      {5'000'000'100, true}, {5'000'000'100, false}, {9'000'000'000, false}, {20'000'000'000, true},
      {20'000'000'001, false},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(recheck.Due(c.now), c.due);
  }
  // With an interval of INT64_MAX, the next due time clamps at INT64_MAX, so later calls below it
  // are never due.
  ZoneRecheck late(INT64_MAX);
  EXPECT_TRUE(late.Due(INT64_MAX - 1));
  EXPECT_FALSE(late.Due(INT64_MAX - 1));
}

}  // namespace
}  // namespace qovi::base
