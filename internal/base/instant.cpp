/*
 * Implements Instant, which is seconds, nanoseconds and a display offset, and its calendar
 * helpers. Arithmetic works on nanosecond totals in __int128 and ends in FromTotalNanos or
 * FromUnix. Those two keep nanoseconds in [0, 1e9) and clamp seconds instead of wrapping. ToCivil
 * turns an instant into calendar fields through CivilFromDays, and Format prints those fields.
 * ParseRFC3339 reads the fields back and builds the instant with FromCivil, which goes through
 * DaysFromCivil. Local time comes from localtime_r, and RefreshLocalZone uses a ZoneRecheck to
 * decide when tzset runs again.
 */
#include "internal/base/instant.h"

#include <time.h>

#include <chrono>
#include <climits>
#include <cstdlib>

namespace qovi::base {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;

// Rounds toward negative infinity, where C++ division truncates. FloorDiv(-1, 1e9) is -1 but -1 /
// 1e9 is 0, and that floor is what makes a negative nanosecond count borrow a whole second.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Remainder with the sign of b, paired with FloorDiv so a == FloorDiv(a, b) * b + FloorMod(a, b).
// For example, FloorMod(-1, 1e9) is 999999999.
int64_t FloorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r != 0 && ((r < 0) != (b < 0)) ? r + b : r;
}

// Clamps a 128-bit intermediate into int64 so overflowing results stick at the ends.
int64_t Saturate(__int128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// The % operator keeps the sign of total, so a negative remainder borrows one second. A total of
// -1 gives sec 0 and nsec -1, which becomes sec -1 and nsec 999999999. The offset is passed
// through unchanged.
Instant FromTotalNanos(__int128 total, int32_t offset) {
  __int128 sec = total / kNanosPerSecond;
  __int128 nsec = total % kNanosPerSecond;
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --sec;
  }
  return Instant::FromUnix(Saturate(sec), static_cast<int32_t>(nsec), offset);
}

// The magnitude is taken in unsigned arithmetic so INT64_MIN negates without overflow. The sign
// goes before the zero padding, and width is only a minimum: -1 at width 4 gives "-0001", and
// 10000 gives "10000".
void AppendPadded(std::string* out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) out->push_back('-');
  for (int i = n; i < width; ++i) out->push_back('0');
  while (n > 0) out->push_back(buf[--n]);
}

// Two decimal digits of v (0-99) at p.
void Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// The civil fields already include the instant's offset. The reserve fits a four-digit year, nine
// fraction digits and an offset (35 characters).
std::string Format(const Instant& t, bool with_fraction) {
  const Instant::Civil c = t.ToCivil();
  std::string out;
  out.reserve(36);
  // Years 0 to 9999 print as exactly four digits; negative or five-digit years go through
  // AppendPadded.
  if (c.year >= 0 && c.year <= 9999) {
    char year[4];
    Put2(year, static_cast<int>(c.year / 100));
    Put2(year + 2, static_cast<int>(c.year % 100));
    out.append(year, sizeof year);
  } else {
    AppendPadded(&out, c.year, 4);
  }
  // A separator template whose digit slots, at 1, 4, 7, 10 and 13, are filled by Put2.
  char rest[15] = {'-', 0, 0, '-', 0, 0, 'T', 0, 0, ':', 0, 0, ':', 0, 0};
  Put2(rest + 1, c.month);
  Put2(rest + 4, c.day);
  Put2(rest + 7, c.hour);
  Put2(rest + 10, c.minute);
  Put2(rest + 13, c.second);
  out.append(rest, sizeof rest);
  // The digits are written right to left into nine places, then trailing zeros are trimmed.
  // Because nanos is nonzero, a nonzero digit stops the trim. 500000000 gives ".5" and 50000 gives
  // ".00005".
  if (with_fraction && t.Nanos() != 0) {
    char frac[10];
    int32_t ns = t.Nanos();
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int len = 9;
    while (frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, static_cast<size_t>(len));
  }
  // The offset is written in whole minutes (truncated), "Z" only when it is
  // exactly zero.
  const int32_t offset = t.OffsetSeconds();
  if (offset == 0) {
    out.push_back('Z');
  } else {
    // Division truncates toward zero, so the sign comes from minutes and not from the offset. An
    // offset of -45 seconds gives 0 minutes and prints "+00:00".
    int32_t minutes = offset / 60;
    if (minutes < 0) {
      out.push_back('-');
      minutes = -minutes;
    } else {
      out.push_back('+');
    }
    // For an offset of 5400, minutes is 90, which prints as "01:30".
    AppendPadded(&out, minutes / 60, 2);
    out.push_back(':');
    AppendPadded(&out, minutes % 60, 2);
  }
  return out;
}

// Fixed-width decimal field; -1 when any byte is not a digit.
int Digits(std::string_view s) {
  // Empty input gives 0. Callers here pass only two or four characters, so v cannot overflow.
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// Counts years as starting in March, so February and its leap day fall at the end of the year. The
// day of year then does not depend on leap years.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  const int64_t y = year - (month <= 2 ? 1 : 0);
  // This is floor division by 400 for negative years: y = -1 gives era -1, so yoe stays in [0,
  // 399].
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                                           // [0, 399]
  // From March, month lengths repeat in a 31, 30, 31, 30, 31 pattern of 153 days, so (153 * mp +
  // 2) / 5 is the offset of each month's first day. January has mp 10 and offset 306.
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                   // [0, 146096]
  // Each 400-year era has 146097 days. Subtracting 719468 moves day 0 to the Unix epoch.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;                                  // [0, 146096]
  // The terms in 1460, 36524 and 146096 remove the leap days, so dividing by 365 gives the year of
  // the era even on the last day of a leap year or of the era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);           // [0, 365]
  // Inverts the 153/5 month pattern; 0 is March and 11 is February.
  const int64_t mp = (5 * doy + 2) / 153;                                // [0, 11]
  *day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

// Gives 0 for months outside 1 to 12. The leap test also works for negative years, because a
// negative multiple of 4 has remainder 0.
int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2) {
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

Instant Instant::FromUnix(int64_t seconds, int32_t nanos, int32_t offset_seconds) {
  Instant t;
  int64_t sec = seconds;
  int64_t ns = nanos;
  // Only out-of-range nanos need work. The carry is a floor, so (10, -1) becomes (9, 999999999)
  // and (10, 1500000000) becomes (11, 500000000). If seconds saturate, nanos still stay in range.
  if (ns < 0 || ns >= kNanosPerSecond) {
    const int64_t carry = FloorDiv(ns, kNanosPerSecond);
    ns -= carry * kNanosPerSecond;
    if (__builtin_add_overflow(sec, carry, &sec)) {
      sec = carry < 0 ? INT64_MIN : INT64_MAX;
    }
  }
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(ns);
  t.offset_ = offset_seconds;
  return t;
}

Instant Instant::FromUnixNanos(int64_t nanos) {
  // Floor division and modulo keep the remainder non-negative, so -1 nanosecond becomes second -1
  // plus 999999999.
  return FromUnix(FloorDiv(nanos, kNanosPerSecond), static_cast<int32_t>(FloorMod(nanos, kNanosPerSecond)));
}

// Returns wall-clock time with offset 0.
Instant Instant::SystemNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec));
}

// The 128-bit product cannot overflow. The zero instant is far below the int64 range and gives
// INT64_MIN.
int64_t Instant::UnixNanos() const { return Saturate(static_cast<__int128>(sec_) * kNanosPerSecond + nsec_); }

// Only the display offset changes, and equality ignores it, so the result compares equal to this
// instant.
Instant Instant::In(int32_t offset_seconds) const {
  Instant t = *this;
  t.offset_ = offset_seconds;
  return t;
}

// The offset comes from the local zone at this instant, so daylight-saving time follows the
// instant and not the current time.
Instant Instant::Local() const {
  RefreshLocalZone();
  return In(LocalOffsetAt(sec_));
}

// next_ starts at INT64_MIN, so the first call is always due.
bool ZoneRecheck::Due(int64_t now_nanos) {
  int64_t next = next_.load(std::memory_order_relaxed);
  if (now_nanos < next) return false;
  // Clamps the next due time at INT64_MAX, so a huge interval does not wrap into the past.
  const int64_t after = now_nanos > INT64_MAX - every_ ? INT64_MAX : now_nanos + every_;
  // The swap succeeds only if next_ still holds the value this caller read. Of several callers
  // that read the same value, one wins and the others return false.
  return next_.compare_exchange_strong(next, after, std::memory_order_relaxed);
}

void RefreshLocalZone() {
  // The function-local static is set up once even when first called from several threads. The
  // steady clock keeps wall-clock jumps out of the schedule.
  static ZoneRecheck recheck(kLocalZoneRecheckNanos);
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  if (recheck.Due(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count())) ::tzset();
}

int32_t LocalOffsetAt(int64_t unix_seconds) {
  const time_t secs = static_cast<time_t>(unix_seconds);
  struct tm tm;
  // tm_gmtoff is in seconds east of UTC. When localtime_r fails, the offset falls back to 0.
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Instant Instant::AddNanos(int64_t nanos) const {
  // Adds in 128 bits and normalises through FromTotalNanos, so nanos carry or borrow across
  // seconds. The offset is kept.
  return FromTotalNanos(static_cast<__int128>(sec_) * kNanosPerSecond + nsec_ + nanos, offset_);
}

// Only the seconds change, clamping at the int64 ends; nanos and the offset stay as they were.
Instant Instant::AddSeconds(int64_t seconds) const {
  Instant t = *this;
  if (__builtin_add_overflow(sec_, seconds, &t.sec_)) {
    t.sec_ = seconds < 0 ? INT64_MIN : INT64_MAX;
  }
  return t;
}

// Subtracts full nanosecond totals in 128 bits. The epoch minus the zero instant exceeds int64 and
// saturates to INT64_MAX.
int64_t Instant::NanosSince(const Instant& other) const {
  const __int128 a = static_cast<__int128>(sec_) * kNanosPerSecond + nsec_;
  const __int128 b = static_cast<__int128>(other.sec_) * kNanosPerSecond + other.nsec_;
  return Saturate(a - b);
}

Instant::Civil Instant::ToCivil() const {
  // Local seconds may pass the int64 range at its very ends; saturate there.
  const int64_t local = Saturate(static_cast<__int128>(sec_) + offset_);
  // Floor division puts times before the epoch into the earlier day with rest in [0, 86399]. A
  // local time of -1 gives day -1 and 23:59:59.
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t rest = local - days * kSecondsPerDay;
  Civil c;
  unsigned month, day;
  CivilFromDays(days, &c.year, &month, &day);
  c.month = static_cast<int>(month);
  c.day = static_cast<int>(day);
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest / 60 % 60);
  c.second = static_cast<int>(rest % 60);
  c.weekday = static_cast<int>(FloorMod(days + 4, 7));  // 1970-01-01 was a Thursday
  // The day of year is the day count minus the count of January 1 of the same year, plus one.
  c.yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  return c;
}

Instant Instant::FromCivil(int64_t year, int month, int day, int hour, int minute, int second, int32_t nanos,
                           int32_t offset_seconds) {
  // Month first, normalised into its year: month 13 is January of next year,
  // month 0 December of the year before; then the rest is plain arithmetic.
  const int64_t m0 = static_cast<int64_t>(month) - 1;
  // Month 0 gives m0 = -1, which becomes the year before and month 12. Month -11 gives m0 = -12,
  // which becomes the year before and month 1.
  const int64_t y = year + FloorDiv(m0, 12);
  const unsigned m = static_cast<unsigned>(FloorMod(m0, 12) + 1);
  // The day is added as an offset from the 1st, so day 0 is the last day of the month before and
  // day 32 of January falls in February.
  const int64_t days = DaysFromCivil(y, m, 1) + (static_cast<int64_t>(day) - 1);
  // Subtracting the offset turns local time into UTC. Hours, minutes and seconds may be out of
  // range or negative. For 01:30 at offset 5400 this adds nothing to the day's seconds.
  const __int128 secs = static_cast<__int128>(days) * kSecondsPerDay + static_cast<int64_t>(hour) * 3600 +
                        static_cast<int64_t>(minute) * 60 + second - offset_seconds;
  // Nanos go into the total, so negative or oversized values are normalised by FromTotalNanos.
  return FromTotalNanos(secs * kNanosPerSecond + nanos, offset_seconds);
}

std::string Instant::RFC3339Nano() const { return Format(*this, true); }

std::string Instant::RFC3339() const { return Format(*this, false); }

std::optional<Instant> Instant::ParseRFC3339(std::string_view s) {
  // "2006-01-02T15:04:05" then an optional fraction, then the zone.
  if (s.size() < 20) return std::nullopt;
  // Separator positions are checked before any digits are read; either case of T is accepted.
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  // Digits gives -1 for a non-digit, so the range checks below also reject non-digits. Four digits
  // keep the year in 0 to 9999.
  const int year = Digits(s.substr(0, 4));
  const int month = Digits(s.substr(5, 2));
  const int day = Digits(s.substr(8, 2));
  const int hour = Digits(s.substr(11, 2));
  const int minute = Digits(s.substr(14, 2));
  const int second = Digits(s.substr(17, 2));
  // DaysInMonth supplies the leap-aware upper bound for the day. Second 60 is rejected.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  std::string_view rest = s.substr(19);

  // Any number of fraction digits: the first nine count, the rest are read
  // and dropped.
  int32_t nanos = 0;
  // A fraction needs at least one digit after its separator. Otherwise ".Z" stays in rest and
  // fails the zone check.
  if (rest.size() >= 2 && (rest[0] == '.' || rest[0] == ',') && rest[1] >= '0' && rest[1] <= '9') {
    size_t n = 1;
    // scale is the place value of the next digit. After the ninth digit it reaches 0, so later
    // digits add nothing and are truncated, not rounded. ".120" gives 120000000.
    int32_t scale = 100000000;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
      nanos += static_cast<int32_t>(rest[n] - '0') * scale;
      scale /= 10;
      ++n;
    }
    rest = rest.substr(n);
  }

  int32_t offset = 0;
  // rest must be exactly "Z" or "z", or a six-character offset. Anything left over, such as a
  // trailing space or a second Z, fails to parse.
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else {
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return std::nullopt;
    const int oh = Digits(rest.substr(1, 2));
    const int om = Digits(rest.substr(4, 2));
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    // The offset is in seconds east; "-00:00" gives 0, the same as "Z".
    offset = (oh * 60 + om) * 60;
    if (rest[0] == '-') offset = -offset;
  }
  // FromCivil turns the local fields into UTC seconds and keeps the offset, so printing shows the
  // same zone that was read.
  return FromCivil(year, month, day, hour, minute, second, nanos, offset);
}

}  // namespace qovi::base
