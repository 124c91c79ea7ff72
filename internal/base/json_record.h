// Records as data: one table of members per record type drives both writing
// the record (members in table order, through JsonWriter) and reading it
// (keys matched against the table by json_read's rules). A record type R
// takes part by specialising JsonRecord<R> with:
//
//   static constexpr std::string_view kName;  // the record in field errors
//   static constexpr std::string_view kType;  // the type in value errors
//   static constexpr JsonRecordRules kRules;  // where its readers differ
//   static inline const JsonMember<R> kMembers[];
//
// Templates over plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/instant.h"
#include "internal/base/json.h"
#include "internal/base/json_read.h"
#include "internal/base/result.h"

namespace qovi::base {

template <class R>
struct JsonRecord;

// How an instant member reads.
enum class JsonTimeErrors {
  // A value that is not a text is a type error of type "time"; a text that
  // is not RFC 3339 fails as `parsing time "<text>" as RFC 3339`.
  kPlain,
  // "Time.UnmarshalJSON: input is not a JSON string", and `parsing time
  // "<text>" as "2006-01-02T15:04:05Z07:00": not an RFC 3339 time`.
  kGo,
};

// The corners in which the readers of one record differ from json_read's
// record rules; the defaults are those rules.
struct JsonRecordRules {
  TypeErrorWording wording = TypeErrorWording::kGo;
  // A member of a nested record is named in errors by its path from the
  // top record ("organisation._id"); false names it alone ("step").
  bool full_paths = true;
  // A number that is not an int64 names its literal in an int64 member's
  // type error ("number 1.5"); the parse must keep the literals
  // (JsonParseOptions::keep_float_literals) for fractions and exponents.
  bool number_in_int_errors = false;
  // A member of the wrong type is passed over (the field keeps its value,
  // the other members still count) instead of failing the whole decode.
  bool skip_wrong_types = false;
  // Member names fold ASCII letters only: U+017F and U+212A name nothing.
  bool ascii_fold_only = false;
  JsonTimeErrors time_errors = JsonTimeErrors::kPlain;
};

// A member holding raw JSON: read as any value and kept as its compact text
// (decoded later into the record it stands for), written as it stands.
template <class R>
struct JsonRaw {
  std::string R::*field;
};

struct JsonReadPlace;

// A member holding another record, an optional one or a list of them (see
// JsonNested below).
template <class R>
struct JsonSub {
  void (*write)(JsonWriter& w, const R& rec);
  bool (*empty)(const R& rec);
  Status (*read)(const OrderedJson& v, const JsonReadPlace& place, R* rec);
};

template <class R>
using JsonField = std::variant<std::string R::*, bool R::*, int64_t R::*, Instant R::*,
                               std::vector<std::string> R::*, JsonRaw<R>, JsonSub<R>>;

enum class JsonOmit {
  kNever,
  // An empty text, list or raw value, a zero integer, an absent record.
  kWhenEmpty,
};

// One member of a record: its name, its field and when it is left out of the
// written record (`omit`, or whenever `omit_if` holds).
template <class R>
struct JsonMember {
  std::string_view name;
  JsonField<R> field;
  JsonOmit omit = JsonOmit::kNever;
  bool (*omit_if)(const R&) = nullptr;
};

// Where a record's value sits: the place of the value as a whole (the outer
// record and member, or the top level) and the path its members extend.
struct JsonReadPlace {
  JsonPlace place;
  std::string_view path;
};

namespace json_record_internal {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

template <class T>
struct Shape {
  using Record = T;
  static constexpr int kind = 0;  // plain
};
template <class T>
struct Shape<std::optional<T>> {
  using Record = T;
  static constexpr int kind = 1;
};
template <class T>
struct Shape<std::vector<T>> {
  using Record = T;
  static constexpr int kind = 2;
};

bool KeyMatchesAscii(std::string_view key, std::string_view name);
Status ReadInstant(const OrderedJson& v, const JsonPlace& place, JsonTimeErrors errors, Instant* out);
// An int64 member's type error naming the number's literal.
Error IntTypeErrorWithNumber(const OrderedJson& v, const JsonPlace& place);

template <class R>
const JsonMember<R>* FindMember(std::string_view key) {
  for (const JsonMember<R>& m : JsonRecord<R>::kMembers) {
    const bool match = JsonRecord<R>::kRules.ascii_fold_only ? KeyMatchesAscii(key, m.name)
                                                              : JsonKeyMatches(key, m.name);
    if (match) return &m;
  }
  return nullptr;
}

template <class R>
bool IsEmpty(const JsonMember<R>& m, const R& rec) {
  return std::visit(Overloaded{
                        [&](std::string R::*p) { return (rec.*p).empty(); },
                        [&](bool R::*) { return false; },
                        [&](int64_t R::*p) { return rec.*p == 0; },
                        [&](Instant R::*) { return false; },
                        [&](std::vector<std::string> R::*p) { return (rec.*p).empty(); },
                        [&](JsonRaw<R> raw) { return (rec.*raw.field).empty(); },
                        [&](JsonSub<R> sub) { return sub.empty(rec); },
                    },
                    m.field);
}

}  // namespace json_record_internal

// Writes rec as an object, members in table order.
template <class R>
void WriteJsonRecord(JsonWriter& w, const R& rec) {
  using namespace json_record_internal;
  w.BeginObject();
  for (const JsonMember<R>& m : JsonRecord<R>::kMembers) {
    if (m.omit_if != nullptr && m.omit_if(rec)) continue;
    if (m.omit == JsonOmit::kWhenEmpty && IsEmpty(m, rec)) continue;
    w.Key(m.name);
    std::visit(Overloaded{
                   [&](std::string R::*p) { w.String(rec.*p); },
                   [&](bool R::*p) { w.Bool(rec.*p); },
                   [&](int64_t R::*p) { w.Int(rec.*p); },
                   [&](Instant R::*p) { w.String((rec.*p).RFC3339Nano()); },
                   [&](std::vector<std::string> R::*p) {
                     w.BeginArray();
                     for (const auto& s : rec.*p) w.String(s);
                     w.EndArray();
                   },
                   [&](JsonRaw<R> raw) { w.Raw(rec.*raw.field); },
                   [&](JsonSub<R> sub) { sub.write(w, rec); },
               },
               m.field);
  }
  w.EndObject();
}

// rec as JSON text: compact, or indented by `indent` spaces per level.
template <class R>
std::string EncodeJsonRecord(const R& rec, int indent = 0) {
  std::string out;
  JsonWriter w(&out, indent);
  WriteJsonRecord(w, rec);
  return out;
}

// Reads v into *rec member by member, over what *rec already holds: null
// changes nothing, a value that is neither null nor an object fails as
// `at.place` (a value error of kType at the top level), and each key
// naming a member sets it in document order, so the last one wins.
template <class R>
Status ReadJsonRecord(const OrderedJson& v, const JsonReadPlace& at, R* rec) {
  using namespace json_record_internal;
  using T = JsonRecord<R>;
  constexpr const JsonRecordRules& rules = T::kRules;
  return ForEachJsonMember(v, at.place, T::kType, [&](std::string_view key, const OrderedJson& value) {
    const JsonMember<R>* m = FindMember<R>(key);
    if (m == nullptr) return OkStatus();
    std::string joined;
    std::string_view path = m->name;
    if (rules.full_paths && !at.path.empty()) {
      joined.reserve(at.path.size() + 1 + m->name.size());
      joined.append(at.path).append(".").append(m->name);
      path = joined;
    }
    const JsonPlace place{T::kName, path, rules.wording};
    Status st = std::visit(
        Overloaded{
            [&](std::string R::*p) { return ReadJsonString(value, place, &(rec->*p)); },
            [&](bool R::*p) { return ReadJsonBool(value, place, &(rec->*p)); },
            [&](int64_t R::*p) {
              Status read = ReadJsonInt64(value, place, &(rec->*p));
              if (!read.ok() && rules.number_in_int_errors && JsonKind(value) == "number") {
                return Status(IntTypeErrorWithNumber(value, place));
              }
              return read;
            },
            [&](Instant R::*p) { return ReadInstant(value, place, rules.time_errors, &(rec->*p)); },
            [&](std::vector<std::string> R::*p) { return ReadJsonStrings(value, place, &(rec->*p)); },
            [&](JsonRaw<R> raw) {
              rec->*raw.field = DumpJson(value);
              return OkStatus();
            },
            [&](JsonSub<R> sub) { return sub.read(value, {place, path}, rec); },
        },
        m->field);
    if (!st.ok() && rules.skip_wrong_types) return OkStatus();
    return st;
  });
}

// The place of a top-level value of record type R.
template <class R>
JsonReadPlace JsonTopPlace() {
  JsonReadPlace at{};
  at.place.wording = JsonRecord<R>::kRules.wording;
  return at;
}

// The top-level value read into *rec.
template <class R>
Status ReadJsonRecord(const OrderedJson& v, R* rec) {
  return ReadJsonRecord(v, JsonTopPlace<R>(), rec);
}

// A list of records ("[]" and the record's kType): null empties it; each
// element is read into a fresh record. *out changes only when all read.
template <class R>
Status ReadJsonRecords(const OrderedJson& v, const JsonReadPlace& at, std::vector<R>* out) {
  const std::string type = "[]" + std::string(JsonRecord<R>::kType);
  return ReadJsonList(v, at.place, type, out,
                      [&at](const OrderedJson& e, R* item) { return ReadJsonRecord(e, at, item); });
}

template <class R>
Status ReadJsonRecords(const OrderedJson& v, std::vector<R>* out) {
  return ReadJsonRecords(v, JsonTopPlace<R>(), out);
}

// The member P (a record, an optional record or a list of records) of its
// record, as a table entry's field: JsonNested<&Outer::member>(). An absent
// optional is empty and reads null as absent; a list reads null as empty;
// a plain record is never empty and null leaves it.
template <auto P>
struct JsonNestedOf;
template <class R, class F, F R::*P>
struct JsonNestedOf<P> {
  using Outer = R;
  using S = json_record_internal::Shape<F>;
  using Sub = typename S::Record;

  static void Write(JsonWriter& w, const R& rec) {
    if constexpr (S::kind == 0) {
      WriteJsonRecord(w, rec.*P);
    } else if constexpr (S::kind == 1) {
      if (rec.*P) {
        WriteJsonRecord(w, *(rec.*P));
      } else {
        w.Null();
      }
    } else {
      w.BeginArray();
      for (const Sub& s : rec.*P) WriteJsonRecord(w, s);
      w.EndArray();
    }
  }
  static bool Empty(const R& rec) {
    if constexpr (S::kind == 0) {
      return false;
    } else if constexpr (S::kind == 1) {
      return !(rec.*P).has_value();
    } else {
      return (rec.*P).empty();
    }
  }
  static Status Read(const OrderedJson& v, const JsonReadPlace& at, R* rec) {
    if constexpr (S::kind == 0) {
      return ReadJsonRecord(v, at, &(rec->*P));
    } else if constexpr (S::kind == 1) {
      std::optional<Sub>& out = rec->*P;
      if (v.is_null()) {
        out.reset();
        return OkStatus();
      }
      if (!v.is_object()) return JsonTypeError(v, at.place, JsonRecord<Sub>::kType);
      if (!out) out.emplace();
      return ReadJsonRecord(v, at, &*out);
    } else {
      return ReadJsonRecords(v, at, &(rec->*P));
    }
  }
};

template <auto P>
JsonSub<typename JsonNestedOf<P>::Outer> JsonNested() {
  return {&JsonNestedOf<P>::Write, &JsonNestedOf<P>::Empty, &JsonNestedOf<P>::Read};
}

}  // namespace qovi::base
