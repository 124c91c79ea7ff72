/*
 * Out-of-line helpers for ReadJsonRecord in the header: a key comparison that folds ASCII letters
 * only, for records whose rules set ascii_fold_only; the reading of an instant member, with either
 * of the two error wordings of JsonTimeErrors; and an int64 member's type error that names the
 * offending number's literal, used when number_in_int_errors is set. Each takes the JsonPlace that
 * ReadJsonRecord built for the member, so errors name its record and path.
 */
#include "internal/base/json_record.h"

#include <string>

#include "internal/base/strings.h"

namespace qovi::base::json_record_internal {

// Only A-Z fold onto a-z; any other byte must match exactly. A key spelled with U+017F for "s" is
// one byte longer than the ASCII name, so the size check alone rejects it.
bool KeyMatchesAscii(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char x = key[i], y = name[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Status ReadInstant(const OrderedJson& v, const JsonPlace& place, JsonTimeErrors errors, Instant* out) {
  // Null leaves *out as it was and succeeds, like any other null member.
  if (v.is_null()) return OkStatus();
  const bool go = errors == JsonTimeErrors::kGo;
  if (!v.is_string()) {
    if (go) return Error("Time.UnmarshalJSON: input is not a JSON string");
    return JsonTypeError(v, place, "time");
  }
  const auto& s = v.get_ref<const std::string&>();
  std::optional<Instant> t = Instant::ParseRFC3339(s);
  if (!t) {
    if (go) return Error("parsing time " + Quote(s) + " as \"2006-01-02T15:04:05Z07:00\": not an RFC 3339 time");
    return Error("parsing time " + Quote(s) + " as RFC 3339");
  }
  *out = *t;
  return OkStatus();
}

Error IntTypeErrorWithNumber(const OrderedJson& v, const JsonPlace& place) {
  std::string literal;
  // A literal the parse kept is used as written, so "1.50" and "1e400" appear unchanged; an
  // unsigned value is printed in decimal, and anything else falls back to the value's compact
  // dump.
  if (std::optional<std::string> kept = JsonBigNumber(v)) {
    literal = *std::move(kept);
  } else if (v.is_number_unsigned()) {
    literal = std::to_string(v.get<uint64_t>());
  } else {
    literal = v.dump();
  }
  return JsonFieldTypeError("number " + literal, place.record, place.path, "int64", place.wording);
}

}  // namespace qovi::base::json_record_internal
