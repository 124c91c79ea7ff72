// Reading JSON the way the system's peers decode it: the text is sanitised
// (invalid UTF-8 and lone surrogate escapes become U+FFFD) and parsed with
// nlohmann, record members match keys case-insensitively, the last of
// several keys naming one member wins, unknown members are ignored (whatever
// they hold), null leaves a field as it is, and a member of the wrong type
// fails the whole decode with a "cannot unmarshal <kind> into ..." error.
//
// The one place for these rules: the service client, the control socket and
// the agent record all decode through it. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/result.h"

namespace qovi::base {

// Object members keep the order of the document, so that of two keys naming
// the same member the later one wins.
using OrderedJson = nlohmann::ordered_json;

// The kind of a value as decoding errors name it: "null", "bool", "number",
// "string", "array" or "object".
std::string_view JsonKind(nlohmann::json::value_t type);
inline std::string_view JsonKind(const OrderedJson& v) { return JsonKind(v.type()); }

// A parser exception's text without its tag:
// "[json.exception.parse_error.101] parse error at ..." -> "parse error at ...".
std::string JsonExceptionText(std::string_view what);

// What a parsed value is read into.
enum class JsonTarget {
  // A value kept as it is: every number must fit a double, and of two equal
  // keys of one object the later value is kept, in the earlier one's place
  // (found when the object closes, by sorting its keys: an object's cost
  // does not grow with the square of its width).
  kAnyValue,
  // A record read member by member (ReadJsonObject): every member is kept in
  // document order, equal keys included, so that the last one read wins;
  // and a number beyond a double's range is kept as its literal
  // (JsonBigNumber), which fails a member that reads it and is passed over
  // in one the record ignores.
  kRecord,
};

// The peers' decoder refuses a value nested more than this many objects and
// arrays deep. Whatever reads text that others write (log lines, the
// endpoint-security logger's events) sets it as max_depth: parsing is
// iterative, so only this bound keeps a line of brackets from costing memory
// in proportion to its length, and what walks a parsed value must not
// recurse once per level (a secondary thread's stack is 512 KiB on macOS).
inline constexpr int kPeerMaxDepth = 10000;

struct JsonParseOptions {
  // An object or array opened at this depth or deeper fails the parse with
  // "exceeded max depth" (so max_depth levels are read); 0 sets no limit.
  int max_depth = 0;
  JsonTarget target = JsonTarget::kAnyValue;
  // For kRecord: every number that is not an integer within 64 bits is kept
  // as its literal (JsonBigNumber), for readers whose errors quote it.
  bool keep_float_literals = false;
};

// Every reader below sees the text as the peers' decoder does: a leading
// byte-order mark is refused ("invalid character 'ï' looking for beginning
// of value"), invalid UTF-8 reads as U+FFFD, and so does a UTF-16 surrogate
// escape that is not half of a pair ("\ud83d" alone).

// The whole text as one JSON value (trailing data is an error). Blank text,
// or a text that ends inside a value, is "unexpected end of JSON input".
Result<OrderedJson> ParseJson(std::string_view text, const JsonParseOptions& options = {});
// Only the first JSON value of the text; what follows it is not read. Blank
// text is "EOF".
Result<OrderedJson> ParseFirstJson(std::string_view text, const JsonParseOptions& options = {});

// The same reading as events, for a reader that decodes as it goes. For
// kRecord a number beyond a double's range reaches the handler as
// number_float with an infinite value and the number's literal. A syntax
// error is returned, worded as ParseJson's (ParseFirstJson's with
// first_value_only); the handler's parse_error is never called.
Status ParseJsonEvents(std::string_view text, JsonTarget target,
                       nlohmann::json_sax<nlohmann::json>* handler, bool first_value_only = false);

// The literal of a number beyond a double's range that a kRecord parse kept,
// or nullopt for any other value. Such a value is of the kind "number".
std::optional<std::string> JsonBigNumber(const OrderedJson& v);

// How DumpJson writes a value.
enum class JsonDumpForm {
  // As dump() writes it: members in their order, keys, strings and numbers
  // in nlohmann's forms, every kept big number as its literal. The text of a
  // raw member, decoded again later as it was read.
  kAsRead,
  // As the system's writer (JsonWriter) writes a map: members sorted by key,
  // keys and strings with its escapes, every number as a double, a kept big
  // number as null. A log line's JSON value held whole in one field.
  kSortedDoubles,
};

// v as compact JSON in the form asked. The open containers are kept on a
// list of their own, not on the thread's stack, so a value nested as deep
// as kPeerMaxDepth costs no stack per level.
std::string DumpJson(const OrderedJson& v, JsonDumpForm form = JsonDumpForm::kAsRead);

// True when a JSON key names the member `name` (ASCII) under Unicode simple
// case folding: ASCII letters in either case, and U+017F (long s) and
// U+212A (Kelvin sign), which fold onto "s" and "k".
bool JsonKeyMatches(std::string_view key, std::string_view name);

// How a type error is worded.
enum class TypeErrorWording {
  // "json: cannot unmarshal <kind> into Go struct field <Rec>.<path> of type <t>",
  // "json: cannot unmarshal <kind> into Go value of type <t>".
  kGo,
  // "cannot unmarshal <kind> into <Rec>.<path> of type <t>",
  // "cannot unmarshal <kind> into value of type <t>".
  kPlain,
};

// `what` is the value's kind, or a kind with its text ("number 1.5").
Error JsonFieldTypeError(std::string_view what, std::string_view record, std::string_view path,
                         std::string_view type, TypeErrorWording wording = TypeErrorWording::kGo);
Error JsonValueTypeError(std::string_view what, std::string_view type,
                         TypeErrorWording wording = TypeErrorWording::kGo);

// Where a value sits, for its type errors: the innermost record's type and
// the path of members to the value. An empty record is the top-level value.
struct JsonPlace {
  std::string_view record;
  std::string_view path;
  TypeErrorWording wording = TypeErrorWording::kGo;
};

// v is not of type `type` (the field's or value's type as errors name it).
Error JsonTypeError(const OrderedJson& v, const JsonPlace& place, std::string_view type);

// Scalar fields: null leaves *out as it is; another kind fails.
Status ReadJsonString(const OrderedJson& v, const JsonPlace& place, std::string* out);
Status ReadJsonBool(const OrderedJson& v, const JsonPlace& place, bool* out);
// An integer literal within int64; a fraction or an exponent is not an
// integer, even when its value is.
Status ReadJsonInt64(const OrderedJson& v, const JsonPlace& place, int64_t* out);

// A list: null empties it; otherwise each element is read by
// read_one(element, &item) into a fresh item (so a null element leaves it
// empty). *out changes only when the whole list reads.
template <class T, class ReadOne>
Status ReadJsonList(const OrderedJson& v, const JsonPlace& place, std::string_view type,
                    std::vector<T>* out, ReadOne&& read_one) {
  if (v.is_null()) {
    out->clear();
    return OkStatus();
  }
  if (!v.is_array()) return JsonTypeError(v, place, type);
  std::vector<T> items;
  items.reserve(v.size());
  for (const OrderedJson& e : v) {
    items.emplace_back();
    QOVI_RETURN_IF_ERROR(read_one(e, &items.back()));
  }
  *out = std::move(items);
  return OkStatus();
}

// A list of strings ("[]string"); a null element is an empty string.
Status ReadJsonStrings(const OrderedJson& v, const JsonPlace& place,
                       std::vector<std::string>* out);

// Calls member(key, value) for each member of an object, in document order.
// Null is an object with no members; another kind fails as `type`.
using JsonMemberFn = std::function<Status(std::string_view key, const OrderedJson& value)>;
Status ForEachJsonMember(const OrderedJson& v, const JsonPlace& place, std::string_view type,
                         const JsonMemberFn& member);

// Calls on_member(entry, value) for each key of an object that names one of
// `entries` (the first that matches, under simple folding), in document
// order. An entry is a member name or a record with a `name`.
template <class Entry, class OnMember>
Status ReadJsonObject(const OrderedJson& v, const JsonPlace& place, std::string_view type,
                      std::span<const Entry> entries, OnMember&& on_member) {
  return ForEachJsonMember(v, place, type, [&](std::string_view key, const OrderedJson& value) {
    for (const Entry& entry : entries) {
      std::string_view name;
      if constexpr (std::is_convertible_v<const Entry&, std::string_view>) {
        name = entry;
      } else {
        name = entry.name;
      }
      if (JsonKeyMatches(key, name)) return Status(on_member(entry, value));
    }
    return OkStatus();
  });
}

template <class OnMember>
Status ReadJsonObject(const OrderedJson& v, const JsonPlace& place, std::string_view type,
                      std::initializer_list<std::string_view> names, OnMember&& on_member) {
  return ReadJsonObject(v, place, type, std::span<const std::string_view>(names.begin(), names.size()),
                        std::forward<OnMember>(on_member));
}

}  // namespace qovi::base
