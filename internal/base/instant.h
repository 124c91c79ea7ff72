// An instant of time as records, files and documents use it.
//
// Holds seconds since the Unix epoch (any year from 1 to 9999 and beyond),
// nanoseconds, and the offset of the zone it was written in, so that the zero
// instant (00:00:00 UTC, 1 January of year 1; "unset" in records) and odd log
// dates are representable, and an instant read from "...+02:00" prints back
// the same way. Value type.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qovi::base {

class Instant {
 public:
  // Seconds from year 1 to the Unix epoch.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  // The zero instant.
  Instant() = default;

  static Instant FromUnix(int64_t seconds, int32_t nanos = 0, int32_t offset_seconds = 0);
  static Instant FromUnixNanos(int64_t nanos);
  // The current wall-clock time, UTC. (Code that can be tested takes a Clock.)
  static Instant SystemNow();

  bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  // Nanoseconds since the epoch, saturating outside the int64 range.
  int64_t UnixNanos() const;
  int32_t OffsetSeconds() const { return offset_; }

  // The same instant shown in UTC, in a zone of the given offset, or in the
  // computer's local zone (offset taken from localtime_r at that instant).
  Instant UTC() const { return In(0); }
  Instant In(int32_t offset_seconds) const;
  Instant Local() const;

  Instant AddNanos(int64_t nanos) const;
  Instant AddSeconds(int64_t seconds) const;
  // this - other in nanoseconds, saturating.
  int64_t NanosSince(const Instant& other) const;

  // RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" for
  // a zero offset: "2026-12-15T19:29:39.5Z", "2026-12-15T21:29:39+02:00".
  std::string RFC3339Nano() const;
  // RFC 3339 without a fraction: "2026-12-15T19:29:39Z".
  std::string RFC3339() const;

  // Parses RFC 3339 ("T" or "t";
  // "Z"/"z" or ±hh:mm; an optional fraction after "." or "," of any length,
  // of which the first nine digits count). Fields have fixed widths and are
  // range-checked: a day past its month's end, hour 24, second 60 or an
  // offset of 24 hours does not parse. Year 0 to 9999.
  static std::optional<Instant> ParseRFC3339(std::string_view s);

  // Civil fields in the instant's own zone.
  struct Civil {
    int64_t year;
    int month;  // 1..12
    int day;    // 1..31
    int hour, minute, second;
    int weekday;  // 0 = Sunday
    int yday;     // 1..366
  };
  Civil ToCivil() const;
  // The instant of the given civil time in a zone with the given offset; no
  // range checks beyond normalisation (month 13 becomes January next year).
  static Instant FromCivil(int64_t year, int month, int day, int hour, int minute, int second,
                           int32_t nanos, int32_t offset_seconds);

  // Compares the instants, not their zones.
  friend bool operator==(const Instant& a, const Instant& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Instant& a, const Instant& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  int64_t sec_ = kZeroUnixSeconds;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// The computer's local zone as the C library holds it. The library reads it
// again on each tzset, which with TZ unset (as launchd starts daemons) is a
// file-system call on /etc/localtime, and mktime calls tzset too: so local
// time is worked out with localtime_r alone, which reads the zone it holds,
// and the zone is read again at most every kLocalZoneRecheckNanos, so that a
// change of the computer's zone takes effect within that time, never once
// per log line. Thread-safe.
inline constexpr int64_t kLocalZoneRecheckNanos = 5'000'000'000;

// When the zone is read again: at the first call, then at the first call
// `every` nanoseconds or more after the last reading. One caller of those
// racing for a reading wins it. Pure but for its own state; thread-safe.
class ZoneRecheck {
 public:
  explicit ZoneRecheck(int64_t every_nanos) : every_(every_nanos) {}
  // True when the caller is to read the zone now (monotonic nanoseconds).
  bool Due(int64_t now_nanos);

 private:
  const int64_t every_;
  std::atomic<int64_t> next_{INT64_MIN};
};

// Has the C library read the local zone again when a recheck is due.
void RefreshLocalZone();

// The UTC offset, in seconds east, of the local zone at unix_seconds
// (through localtime_r; 0 when that fails).
int32_t LocalOffsetAt(int64_t unix_seconds);

// Days from 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day);
int DaysInMonth(int64_t year, int month);

}  // namespace qovi::base
