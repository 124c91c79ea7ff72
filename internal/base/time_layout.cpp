#include "internal/base/time_layout.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <vector>

#include "internal/base/strings.h"

namespace qovi::base {
namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kShortMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// A literal of the layout; a blank in it stands for one or more blanks.
bool Skip(std::string_view* value, std::string_view literal) {
  std::string_view v = *value;
  while (!literal.empty()) {
    if (literal.front() == ' ') {
      if (!v.empty() && v.front() != ' ') return false;
      literal = CutSpace(literal);
      v = CutSpace(v);
      continue;
    }
    if (v.empty() || v.front() != literal.front()) return false;
    literal.remove_prefix(1);
    v.remove_prefix(1);
  }
  *value = v;
  return true;
}

// The index of the name that value begins with, ignoring ASCII case.
template <size_t N>
int Lookup(const std::array<std::string_view, N>& names, std::string_view* value) {
  for (size_t i = 0; i < N; ++i) {
    std::string_view name = names[i];
    if (value->size() >= name.size() && EqualFold(value->substr(0, name.size()), name)) {
      value->remove_prefix(name.size());
      return static_cast<int>(i);
    }
  }
  return -1;
}

// One or two digits; exactly two when fixed.
bool GetNum(std::string_view* value, bool fixed, int* out) {
  std::string_view v = *value;
  if (!IsDigit(v, 0)) return false;
  if (!IsDigit(v, 1)) {
    if (fixed) return false;
    *out = v[0] - '0';
    value->remove_prefix(1);
    return true;
  }
  *out = (v[0] - '0') * 10 + (v[1] - '0');
  value->remove_prefix(2);
  return true;
}

// A decimal integer with an optional sign and nothing else.
bool Atoi(std::string_view s, int* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = neg ? -v : v;
  return true;
}

// Length of a "+hh" / "-hh" offset (hours up to 23), 0 when there is none.
size_t SignedOffsetLength(std::string_view value) {
  if (value.empty() || (value[0] != '+' && value[0] != '-')) return 0;
  size_t i = 1;
  int64_t x = 0;
  while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
    x = x * 10 + (value[i] - '0');
    if (x > 23) return 0;
    ++i;
  }
  return i == 1 ? 0 : i;
}

// Length of a zone abbreviation at the start of value: "ChST", "MeST",
// "GMT" with an optional hour offset, a bare signed offset, or three to five
// upper-case letters (four or five ending in "T", or "WITA"). 0 when none.
size_t ZoneLength(std::string_view value) {
  if (value.size() < 3) return 0;
  if (value.starts_with("ChST") || value.starts_with("MeST")) return 4;
  if (value.starts_with("GMT")) return 3 + SignedOffsetLength(value.substr(3));
  if (value[0] == '+' || value[0] == '-') return SignedOffsetLength(value);
  size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      return value[3] == 'T' || value.starts_with("WITA") ? 4 : 0;
    case 5:
      return value[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

}  // namespace

std::optional<int32_t> LocalZoneOffset(const std::string& name, int64_t unix_seconds) {
  RefreshLocalZone();
  auto zone_at = [](int64_t t, struct tm* out) {
    time_t tt = static_cast<time_t>(t);
    return localtime_r(&tt, out) != nullptr && out->tm_zone != nullptr;
  };
  std::vector<int64_t> guesses;
  struct tm tm {};
  if (zone_at(unix_seconds, &tm)) guesses.push_back(tm.tm_gmtoff);
  guesses.push_back(-static_cast<int64_t>(timezone));
  if (daylight != 0) guesses.push_back(-static_cast<int64_t>(timezone) + 3600);
  for (int64_t offset : guesses) {
    if (zone_at(unix_seconds - offset, &tm) && name == tm.tm_zone) {
      return static_cast<int32_t>(tm.tm_gmtoff);
    }
  }
  if (tzname[0] != nullptr && name == tzname[0]) return static_cast<int32_t>(-timezone);
  if (daylight != 0 && tzname[1] != nullptr && name == tzname[1]) {
    return static_cast<int32_t>(-timezone + 3600);
  }
  return std::nullopt;
}

namespace {

// A civil time in the computer's local zone, worked out with localtime_r
// (mktime would read the zone again each time). The zone's offsets 15 hours
// before and after it are those on either side of any change that could
// touch it: a time valid with the earlier offset takes it, else one valid
// with the later offset takes that. A time that a change skips reads with
// the offset before the change, as mktime reads it, and so does one that it
// repeats (its first occurrence; mktime's choice depends on its last call).
Instant LocalCivil(int64_t year, int month, int day, int hour, int minute, int second, int32_t nanos) {
  RefreshLocalZone();
  constexpr int64_t kAround = 15 * 3600;
  const int64_t wall = Instant::FromCivil(year, month, day, hour, minute, second, 0, 0).UnixSeconds();
  const int32_t before = LocalOffsetAt(wall - kAround);
  const int32_t after = LocalOffsetAt(wall + kAround);
  int32_t offset = before;
  if (after != before && LocalOffsetAt(wall - before) != before && LocalOffsetAt(wall - after) == after) {
    offset = after;
  }
  const int64_t t = wall - offset;
  return Instant::FromUnix(t, nanos, after == before ? before : LocalOffsetAt(t));
}

}  // namespace

std::optional<Instant> ParseLayout(TimeLayout layout, std::string_view value,
                                   const LayoutDefaults& defaults) {
  // A layout without a month or a day means January or the first.
  int64_t year = defaults.year;
  bool spelt_year = false;
  int month = -1, day = -1, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  std::string zone;
  std::optional<int32_t> offset;
  bool zoned = false;  // the layout spelled a zone (UTC included)
  for (size_t i = 0; i < layout.size(); ++i) {
    const LayoutChunk& p = layout[i];
    switch (p.field) {
      case LayoutField::kLiteral:
        if (!Skip(&value, p.text)) return std::nullopt;
        break;
      case LayoutField::kWeekDay:
        if (Lookup(kShortDays, &value) < 0) return std::nullopt;
        break;
      case LayoutField::kLongWeekDay:
        if (Lookup(kLongDays, &value) < 0) return std::nullopt;
        break;
      case LayoutField::kMonth: {
        int m = Lookup(kShortMonths, &value);
        if (m < 0) return std::nullopt;
        month = m + 1;
        break;
      }
      case LayoutField::kUnderDay:
        if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
        if (!GetNum(&value, false, &day)) return std::nullopt;
        break;
      case LayoutField::kZeroDay:
        if (!GetNum(&value, true, &day)) return std::nullopt;
        break;
      case LayoutField::kLongYear:
      {
        int y = 0;
        if (value.size() < 4 || !IsDigit(value, 0) || !Atoi(value.substr(0, 4), &y)) return std::nullopt;
        value.remove_prefix(4);
        year = y;
        spelt_year = true;
        break;
      }
      case LayoutField::kYear: {
        int y = 0;
        if (value.size() < 2 || !Atoi(value.substr(0, 2), &y)) return std::nullopt;
        value.remove_prefix(2);
        year = y + (y >= 69 ? 1900 : 2000);
        spelt_year = true;
        break;
      }
      case LayoutField::kHour:
        if (!GetNum(&value, false, &hour) || hour >= 24) return std::nullopt;
        break;
      case LayoutField::kZeroMinute:
        if (!GetNum(&value, true, &minute) || minute >= 60) return std::nullopt;
        break;
      case LayoutField::kZeroSecond: {
        if (!GetNum(&value, true, &second) || second >= 60) return std::nullopt;
        // A fraction chunk next reads the fraction itself.
        if (i + 1 < layout.size() && layout[i + 1].field == LayoutField::kFraction) break;
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigit(value, 1)) {
          size_t n = 1;
          while (IsDigit(value, n)) ++n;
          std::string_view digits = value.substr(1, std::min<size_t>(n, 10) - 1);
          int64_t ns = 0;
          for (char c : digits) ns = ns * 10 + (c - '0');
          for (size_t i = digits.size(); i < 9; ++i) ns *= 10;
          nanos = static_cast<int32_t>(ns);
          value.remove_prefix(n);
        }
        break;
      }
      case LayoutField::kZone: {
        zoned = true;
        if (value.starts_with("UTC")) {
          value.remove_prefix(3);
          break;
        }
        size_t n = ZoneLength(value);
        if (n == 0) return std::nullopt;
        zone = std::string(value.substr(0, n));
        value.remove_prefix(n);
        break;
      }
      case LayoutField::kZeroMonth:
        if (!GetNum(&value, true, &month) || month < 1 || month > 12) return std::nullopt;
        break;
      case LayoutField::kDay:
        if (!GetNum(&value, false, &day)) return std::nullopt;
        break;
      case LayoutField::kFraction: {
        const size_t digits = std::min<size_t>(p.text.size() > 1 ? p.text.size() - 1 : 0, 9);
        if (digits == 0 || value.size() < digits + 1 || (value[0] != '.' && value[0] != ',')) {
          return std::nullopt;
        }
        int64_t ns = 0;
        for (size_t k = 1; k <= digits; ++k) {
          if (!IsDigit(value, k)) return std::nullopt;
          ns = ns * 10 + (value[k] - '0');
        }
        for (size_t k = digits; k < 9; ++k) ns *= 10;
        nanos = static_cast<int32_t>(ns);
        value.remove_prefix(digits + 1);
        break;
      }
      case LayoutField::kNumZone:
      case LayoutField::kNumShortZone: {
        const size_t n = p.field == LayoutField::kNumZone ? 5 : 3;
        if (value.size() < n || (value[0] != '+' && value[0] != '-')) return std::nullopt;
        int hours = 0, minutes = 0;
        std::string_view h = value.substr(1, 2);
        if (!GetNum(&h, true, &hours) || hours > 24) return std::nullopt;
        if (n == 5) {
          std::string_view m = value.substr(3, 2);
          if (!GetNum(&m, true, &minutes) || minutes > 60) return std::nullopt;
        }
        const int32_t seconds = (hours * 60 + minutes) * 60;
        offset = value[0] == '-' ? -seconds : seconds;
        value.remove_prefix(n);
        break;
      }
    }
  }
  if (!value.empty()) return std::nullopt;  // extra text
  if (month < 0) month = 1;
  if (day < 0) day = 1;
  if (day < 1 || day > DaysInMonth(spelt_year ? year : 0, month)) return std::nullopt;
  if (offset) return Instant::FromCivil(year, month, day, hour, minute, second, nanos, *offset);
  Instant utc = Instant::FromCivil(year, month, day, hour, minute, second, nanos, 0);
  if (!zoned && defaults.local) return LocalCivil(year, month, day, hour, minute, second, nanos);
  if (!zone.empty()) {
    if (std::optional<int32_t> offset = LocalZoneOffset(zone, utc.UnixSeconds())) {
      return Instant::FromCivil(year, month, day, hour, minute, second, nanos, *offset);
    }
  }
  return utc;
}

}  // namespace qovi::base
