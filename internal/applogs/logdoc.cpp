/*
 * Builds the documents that log parsers emit and the small readers they share. newDocValues
 * derives a line's identity: event.id comes from the device, "file:" plus the path, and the file
 * id plus the offset. newDoc puts those values into a shape built once. rawDoc wraps a line no
 * pattern reads. atoi and the nanosecond converters saturate instead of wrapping. decodeObject,
 * jsonString and flattenScalars turn a JSON line into fields.
 */
#include "internal/applogs/logdoc.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>

#include "internal/base/net.h"
#include "internal/base/strings.h"

namespace qovi::applogs {

using base::OrderedJson;
using telemetry::Doc;

void newDocValues(std::string_view dataset, const tail::Line& line, std::string_view device_id,
                  const base::Instant& t, std::span<telemetry::Value, kNewDocFields> out) {
  // The id of "file:" and the path, and of the line's key (Line::Key),
  // written into the thread's own scratch texts: every line has one.
  thread_local std::string file, key;
  // to_chars writes no terminator; end marks where the digits stop.
  char offset[24];
  const auto end = std::to_chars(offset, offset + sizeof offset, line.offset).ptr;
  // For example, path "/var/log/x.log", file_id "1:2@3" and offset 40 give "file:/var/log/x.log"
  // and "1:2@3:40".
  file.assign("file:").append(line.path);
  key.assign(line.file_id).append(":").append(offset, end);
  // The common fields come first, in telemetry's order, so out[4] and out[5] line up with
  // "event.id" and "log.file.path" in kNewDocPaths.
  telemetry::NewValues("event", dataset, t, out.first<telemetry::kNewFields>());
  out[4] = telemetry::EventID(device_id, file, key);
  out[5] = line.path.str();
}

Doc newDoc(std::string_view dataset, std::string_view service, const tail::Line& line, std::string_view device_id,
           const base::Instant& t) {
  // Built once, on the first call, with the language's thread-safe static initialization; paths
  // follow the order of the values array.
  static const telemetry::DocShape shape = [] {
    std::vector<std::string_view> paths(std::begin(kNewDocPaths), std::end(kNewDocPaths));
    paths.push_back(kServiceTypePath);
    return telemetry::DocShape(paths);
  }();
  telemetry::Value values[kNewDocFields + 1];
  newDocValues(dataset, line, device_id, t, std::span<telemetry::Value, kNewDocFields>(values, kNewDocFields));
  // The service goes in the last slot, matching kServiceTypePath pushed last onto the shape's
  // paths.
  values[kNewDocFields] = service;
  return shape.Build(values);
}

std::vector<Doc> one(Doc doc) {
  std::vector<Doc> out;
  out.push_back(std::move(doc));
  return out;
}

std::vector<Doc> rawDoc(std::string_view dataset, std::string_view service, const tail::Line& line,
                        std::string_view device_id, const base::Instant& now) {
  std::vector<Doc> out;
  // A line of only white space, no-break space included, gives no document; the message keeps the
  // untrimmed text.
  if (base::TrimSpace(line.text).empty()) return out;
  out.push_back(newDoc(dataset, service, line, device_id, now));
  out.back().Set("message", line.text);
  return out;
}

std::string validIP(std::string_view text) {
  // White space is trimmed before brackets, so " [::1] " reads. The "::ffff:" prefix is removed so
  // a mapped IPv4 address comes out as dotted decimal.
  std::string_view s = base::Trim(base::TrimSpace(text), "[]");
  if (s.size() >= 7 && s.starts_with("::ffff:")) s.remove_prefix(7);
  return base::CanonicalIP(s).value_or("");
}

int64_t atoi(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // An empty text or a lone sign reads as 0.
  if (digits.empty()) return 0;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    // A non-digit anywhere, even after overflow, makes the whole text 0.
    if (c < '0' || c > '9') return 0;
    // The check comes before multiplying: above (2^64-1-9)/10, v*10+9 could wrap. From then on v
    // stops growing while the rest of the characters are still checked.
    if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
    if (!overflow) v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (overflow || v > kMax + 1) return std::numeric_limits<int64_t>::min();
    // A magnitude of kMax+1 (2^63) fits only int64's minimum, and negating it as int64 would
    // overflow, so "-9223372036854775808" returns the minimum directly.
    return v == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  }
  if (overflow || v > kMax) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}

std::optional<int64_t> secondsToNanos(std::string_view seconds) {
  std::optional<double> v = base::ParseFloat(seconds);
  if (!v) return std::nullopt;
  // Only ParseFloat fails (also on "nan" and "1.2.3"); an out-of-range product saturates in
  // roundNanos, so "1e30" milliseconds gives the int64 maximum.
  return roundNanos(*v * 1e9);
}

std::optional<int64_t> millisToNanos(std::string_view millis) {
  std::optional<double> v = base::ParseFloat(millis);
  if (!v) return std::nullopt;
  return roundNanos(*v * 1e6);
}

// std::round takes halves away from zero: -1.5 gives -2 and 0.5 gives 1.
int64_t roundNanos(double nanos) { return base::SaturatingInt64(std::round(nanos)); }

int64_t unitsToNanos(int64_t count, int64_t unit_nanos) {
  int64_t out;
  // On overflow the true product is negative exactly when the signs differ, which picks the bound:
  // 9223372036854776 times 1000 gives the maximum.
  if (__builtin_mul_overflow(count, unit_nanos, &out)) {
    return (count < 0) != (unit_nanos < 0) ? std::numeric_limits<int64_t>::min()
                                           : std::numeric_limits<int64_t>::max();
  }
  return out;
}

std::optional<OrderedJson> decodeObject(std::string_view text) {
  Result<OrderedJson> v = base::ParseJson(text, {.max_depth = base::kPeerMaxDepth});
  if (!v.ok() || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// A non-number reads as 0.
double jsonNumber(const OrderedJson& v) { return v.is_number() ? v.get<double>() : 0; }

const std::string* jsonString(const OrderedJson& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  // The pointer aims into object and is valid only while object lives unchanged.
  return it->get_ptr<const std::string*>();
}

namespace {

using Fields = std::vector<std::pair<std::string, telemetry::Value>>;

// The compact JSON text of a decoded value as documents carry it: map keys
// sorted, every number a double.
std::string CompactJson(const OrderedJson& v) { return base::DumpJson(v, base::JsonDumpForm::kSortedDoubles); }

void flattenInto(Fields& out, std::string_view prefix, const OrderedJson& object, int depth) {
  if (!object.is_object()) return;
  for (const auto& [name, value] : object.items()) {
    std::string field(prefix);
    field += '.';
    // Dots become underscores so a key cannot add path levels: "a.b" under prefix p is "p.a_b".
    for (char c : name) field += c == '.' ? '_' : c;
    switch (value.type()) {
      case OrderedJson::value_t::string:
        out.emplace_back(std::move(field), value.get_ref<const std::string&>());
        break;
      case OrderedJson::value_t::boolean:
        out.emplace_back(std::move(field), value.get<bool>());
        break;
      case OrderedJson::value_t::number_integer:
      case OrderedJson::value_t::number_unsigned:
      case OrderedJson::value_t::number_float:
        out.emplace_back(std::move(field), value.get<double>());
        break;
      case OrderedJson::value_t::object:
        // Called at depth 0, objects found at depths 0 and 1 recurse and one met at depth 2
        // becomes text, so recursion stops two calls down however deep the value nests.
        if (depth > 1) {
          out.emplace_back(std::move(field), CompactJson(value));
        } else {
          flattenInto(out, field, value, depth + 1);
        }
        break;
      case OrderedJson::value_t::array:
        out.emplace_back(std::move(field), CompactJson(value));
        break;
      // Nulls produce no field.
      default:
        break;
    }
  }
}

}  // namespace

void flattenScalars(Doc* doc, std::string_view prefix, const OrderedJson& object, int depth) {
  // An object of a line may have any number of members: they are set at
  // once, in path order.
  Fields fields;
  flattenInto(fields, prefix, object, depth);
  doc->SetAll(fields);
}

}  // namespace qovi::applogs
