#include "internal/telemetry/sender.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/sys/gzip.h"

namespace qovi::telemetry {
namespace {

using std::chrono::nanoseconds;

// A request that cannot be built is never sendable, whatever the server's
// state: the checks here are those that make a URL unparsable, as opposed to
// one that parses but cannot be reached (which is a retry).
Status CheckRequestURL(std::string_view url) {
  auto fail = [url](std::string_view why) { return Error("parse " + base::Quote(url) + ": " + std::string(why)); };
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  if (!url.empty() && url[0] == ':') return fail("missing protocol scheme");
  auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    if (i + 2 >= url.size() || !is_hex(url[i + 1]) || !is_hex(url[i + 2])) {
      return fail("invalid URL escape " + base::Quote(url.substr(i, 3)));
    }
  }
  return OkStatus();
}

nanoseconds SecondsSaturating(int64_t seconds) {
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
  if (seconds > kMaxSeconds) return nanoseconds::max();
  return nanoseconds(seconds * 1000000000);
}

// ---- HTTP-date parsing, after the rules of Go's time.Parse for the three
// layouts that net/http's ParseTime tries.

enum class Field {
  kLiteral,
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
  kZone,         // "MST"
};

struct Chunk {
  Field field;
  std::string_view text = {};  // for kLiteral
};

constexpr Chunk kIMFFixdate[] = {
    {Field::kWeekDay},    {Field::kLiteral, ", "},   {Field::kZeroDay},    {Field::kLiteral, " "},
    {Field::kMonth},      {Field::kLiteral, " "},    {Field::kLongYear},   {Field::kLiteral, " "},
    {Field::kHour},       {Field::kLiteral, ":"},    {Field::kZeroMinute}, {Field::kLiteral, ":"},
    {Field::kZeroSecond}, {Field::kLiteral, " GMT"},
};
constexpr Chunk kRFC850[] = {
    {Field::kLongWeekDay}, {Field::kLiteral, ", "}, {Field::kZeroDay},    {Field::kLiteral, "-"},
    {Field::kMonth},       {Field::kLiteral, "-"},  {Field::kYear},       {Field::kLiteral, " "},
    {Field::kHour},        {Field::kLiteral, ":"},  {Field::kZeroMinute}, {Field::kLiteral, ":"},
    {Field::kZeroSecond},  {Field::kLiteral, " "},  {Field::kZone},
};
constexpr Chunk kAsctime[] = {
    {Field::kWeekDay},    {Field::kLiteral, " "}, {Field::kMonth},      {Field::kLiteral, " "},
    {Field::kUnderDay},   {Field::kLiteral, " "}, {Field::kHour},       {Field::kLiteral, ":"},
    {Field::kZeroMinute}, {Field::kLiteral, ":"}, {Field::kZeroSecond}, {Field::kLiteral, " "},
    {Field::kLongYear},
};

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
    if (value->size() >= name.size() && base::EqualFold(value->substr(0, name.size()), name)) {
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

// The offset of a zone abbreviation of the computer's local zone: preferably
// the one in effect at the given time, else the zone's standard or daylight
// offset of that name. Unknown names give nullopt.
std::optional<int32_t> LocalZoneOffset(const std::string& name, int64_t unix_seconds) {
  ::tzset();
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

template <size_t N>
std::optional<base::Instant> ParseLayout(const Chunk (&layout)[N], std::string_view value) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  std::string zone;
  for (const Chunk& p : layout) {
    switch (p.field) {
      case Field::kLiteral:
        if (!Skip(&value, p.text)) return std::nullopt;
        break;
      case Field::kWeekDay:
        if (Lookup(kShortDays, &value) < 0) return std::nullopt;
        break;
      case Field::kLongWeekDay:
        if (Lookup(kLongDays, &value) < 0) return std::nullopt;
        break;
      case Field::kMonth: {
        int m = Lookup(kShortMonths, &value);
        if (m < 0) return std::nullopt;
        month = m + 1;
        break;
      }
      case Field::kUnderDay:
        if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
        if (!GetNum(&value, false, &day)) return std::nullopt;
        break;
      case Field::kZeroDay:
        if (!GetNum(&value, true, &day)) return std::nullopt;
        break;
      case Field::kLongYear:
        if (value.size() < 4 || !IsDigit(value, 0) || !Atoi(value.substr(0, 4), &year)) return std::nullopt;
        value.remove_prefix(4);
        break;
      case Field::kYear:
        if (value.size() < 2 || !Atoi(value.substr(0, 2), &year)) return std::nullopt;
        value.remove_prefix(2);
        year += year >= 69 ? 1900 : 2000;
        break;
      case Field::kHour:
        if (!GetNum(&value, false, &hour) || hour >= 24) return std::nullopt;
        break;
      case Field::kZeroMinute:
        if (!GetNum(&value, true, &minute) || minute >= 60) return std::nullopt;
        break;
      case Field::kZeroSecond: {
        if (!GetNum(&value, true, &second) || second >= 60) return std::nullopt;
        // A fraction is accepted although the layout has none; its first
        // nine digits count.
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
      case Field::kZone: {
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
    }
  }
  if (!value.empty()) return std::nullopt;  // extra text
  if (day < 1 || day > base::DaysInMonth(year, month)) return std::nullopt;
  base::Instant utc = base::Instant::FromCivil(year, month, day, hour, minute, second, nanos, 0);
  if (!zone.empty()) {
    // A name the local zone knows takes its offset; any other name (an
    // HTTP-date says "GMT") reads as UTC.
    if (std::optional<int32_t> offset = LocalZoneOffset(zone, utc.UnixSeconds())) {
      return base::Instant::FromCivil(year, month, day, hour, minute, second, nanos, *offset);
    }
  }
  return utc;
}

}  // namespace

std::string_view OutcomeName(SendOutcome outcome) {
  switch (outcome) {
    case SendOutcome::kDelivered:
      return "delivered";
    case SendOutcome::kRetry:
      return "retry";
    case SendOutcome::kRejected:
      return "rejected";
    case SendOutcome::kTooLarge:
      return "too large";
    case SendOutcome::kCredentials:
      return "credentials";
  }
  return "unknown";
}

std::optional<base::Instant> parseHTTPDate(std::string_view value) {
  if (auto t = ParseLayout(kIMFFixdate, value)) return t;
  if (auto t = ParseLayout(kRFC850, value)) return t;
  return ParseLayout(kAsctime, value);
}

nanoseconds parseRetryAfter(std::string_view value, const base::Instant& now) {
  if (value.empty()) return nanoseconds(0);
  if (std::optional<int64_t> seconds = base::ParseInt(value)) {
    if (*seconds >= 0) return SecondsSaturating(*seconds);
  }
  if (std::optional<base::Instant> when = parseHTTPDate(value)) return nanoseconds(when->NanosSince(now));
  return nanoseconds(0);
}

SendResult classifyAnswer(int status, std::string_view retry_after_header, const base::Instant& now) {
  SendResult r;
  r.status = status;
  if (status >= 200 && status <= 299) {
    r.outcome = SendOutcome::kDelivered;
  } else if (status == 400) {
    r.outcome = SendOutcome::kRejected;
    r.error = Error("server rejected batch as malformed (400)");
  } else if (status == 401 || status == 403) {
    r.outcome = SendOutcome::kCredentials;
    r.error = Error("server refused credentials (" + std::to_string(status) + ")");
  } else if (status == 413) {
    r.outcome = SendOutcome::kTooLarge;
    r.error = Error("batch too large (413)");
  } else {
    r.outcome = SendOutcome::kRetry;
    r.error = Error("ingest endpoint returned " + std::to_string(status));
    r.retry_after = parseRetryAfter(retry_after_header, now);
  }
  return r;
}

Sender::Sender(std::string endpoint, TokenFunc token, std::string agent_version,
               std::shared_ptr<sys::HttpClient> client, sys::Clock* clock)
    : endpoint_(std::move(endpoint)),
      token_(std::move(token)),
      agent_version_(std::move(agent_version)),
      // One client of its own for the life of the sender keeps the
      // connection warm between batches; every request still carries the
      // 60 s time-out.
      client_(client != nullptr ? std::move(client) : std::shared_ptr<sys::HttpClient>(sys::NewHttpClient())),
      clock_(clock) {}

SendResult Sender::Send(std::stop_token stop, std::span<const std::string> lines) {
  Result<std::string> gz = std::string();
  {
    // The joined lines go into a buffer kept from one send to the next: a
    // fresh one of several MiB costs a page fault per page every time.
    std::lock_guard lock(scratch_mu_);
    scratch_.clear();
    for (const std::string& line : lines) {
      scratch_ += line;
      scratch_ += '\n';
    }
    gz = sys::GzipCompress(scratch_, kIngestGzipLevel);
    // A batch far above the usual size does not stay reserved.
    if (scratch_.capacity() > kKeptScratch) std::string().swap(scratch_);
  }
  return Post(std::move(stop), std::move(gz));
}

SendResult Sender::SendJoined(std::stop_token stop, std::string_view joined) {
  return Post(std::move(stop), sys::GzipCompress(joined, kIngestGzipLevel));
}

SendResult Sender::Post(std::stop_token stop, Result<std::string> gz) {
  auto failed = [](SendOutcome outcome, Error error) {
    SendResult r;
    r.outcome = outcome;
    r.error = std::move(error);
    return r;
  };

  if (!gz.ok()) return failed(SendOutcome::kRetry, Wrap("compressing batch", gz.error()));
  sys::HttpRequest request;
  request.body = std::move(gz).value();

  if (Status st = CheckRequestURL(endpoint_); !st.ok()) {
    return failed(SendOutcome::kRejected, Wrap("building request", st.error()));
  }
  request.method = "POST";
  request.url = endpoint_;
  request.timeout = kIngestTimeout;
  request.max_response_body = kMaxAnswerBody;
  std::string token = token_ ? token_() : std::string();
  request.headers = {
      {"Content-Type", kIngestContentType},     {"Content-Encoding", "gzip"},     {"Authorization", "Bearer " + token},
      {"X-Qovi-Agent-Version", agent_version_}, {"X-Qovi-Schema", kIngestSchema},
  };

  Result<sys::HttpResponse> answer = client_->Do(request, stop);
  if (!answer.ok()) return failed(SendOutcome::kRetry, Wrap("sending batch", answer.error()));
  return classifyAnswer(answer->status, answer->Header("Retry-After"), clock_->Now());
}

}  // namespace qovi::telemetry
