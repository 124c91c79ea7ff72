// Reading instants written in a fixed layout: a sequence of chunks (a literal
// text, a weekday, a month name, a day, a year, an hour, a minute, a second,
// a zone name), by these rules:
//   - month and weekday names match in any case (the weekday is read but not
//     checked against the date);
//   - the hour takes one or two digits, and so does an underscore day (with
//     an optional blank before a single digit); zero-padded fields take
//     exactly two;
//   - a fraction ("." or "," and digits) is accepted after the seconds even
//     though the layout has none; its first nine digits count;
//   - a two-digit year from 69 is in the 1900s, below it in the 2000s;
//   - fields are range-checked: a day past its month's end, hour 24, minute
//     or second 60 do not parse;
//   - a blank in a literal stands for one or more blanks;
//   - a zone name that the computer's local zone knows takes that zone's
//     offset; any other name reads as UTC.
// Pure but for the local time zone. Thread-safe as the C library's
// localtime_r and tzset are.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/instant.h"

namespace qovi::base {

enum class LayoutField {
  kLiteral,      // the chunk's text
  kWeekDay,      // "Mon"
  kLongWeekDay,  // "Monday"
  kMonth,        // "Jan"
  kZeroDay,      // "02": two digits
  kUnderDay,     // "_2": one or two digits, an optional leading blank
  kLongYear,     // "2006"
  kYear,         // "06"
  kHour,         // "15": one or two digits
  kZeroMinute,   // "04"
  kZeroSecond,   // "05", then an optional fraction
  kZone,         // "MST": "UTC", or an abbreviation looked up in the local zone
  kZeroMonth,    // "01": two digits
  kDay,          // "2": one or two digits
  kFraction,     // ".000": "." or "," and exactly as many digits as the text has zeros
  kNumZone,      // "-0700": a sign and four digits
  kNumShortZone, // "-07": a sign and two digits
};

struct LayoutChunk {
  LayoutField field;
  std::string_view text = {};  // for kLiteral
};

using TimeLayout = std::span<const LayoutChunk>;

// How a layout reads what it does not spell.
struct LayoutDefaults {
  // A time without a zone or offset is local time (the computer's zone,
  // through the C library), else UTC.
  bool local = false;
  // The year of a layout without a year chunk (else year 0). The day is
  // checked against year 0, a leap year, and the date then moved into this
  // year as adding years to it would: "Feb 29" in a year without one is
  // 1 March.
  int64_t year = 0;
};

// The instant that value spells in layout, the whole of value and nothing
// more; nullopt when it does not fit. Without a zone chunk the instant is
// read as UTC unless the defaults say local time.
std::optional<Instant> ParseLayout(TimeLayout layout, std::string_view value,
                                   const LayoutDefaults& defaults = {});

// The offset, in seconds east of UTC, of a zone abbreviation of the
// computer's local zone: preferably the one in effect around the given time,
// else the zone's standard or daylight offset of that name. nullopt for a
// name the local zone does not use.
std::optional<int32_t> LocalZoneOffset(const std::string& name, int64_t unix_seconds);

}  // namespace qovi::base
