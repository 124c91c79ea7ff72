// What every log parser shares: the document of one log line, the fallback
// document of a line no pattern reads, number and duration readers, and the
// copying of decoded JSON objects into a document. Pure functions.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/instant.h"
#include "internal/base/json_read.h"
#include "internal/tail/line.h"
#include "internal/telemetry/doc/doc.h"

namespace qovi::applogs {

// The event document of one log line at time t: "@timestamp", "event.kind"
// "event", "event.dataset", "event.module", "event.id" (from the device ID,
// "file:" and the path, and the line's key), "log.file.path" and
// "service.type" (the parser's service, left out when empty).
telemetry::Doc newDoc(std::string_view dataset, std::string_view service, const tail::Line& line,
                      std::string_view device_id, const base::Instant& t);

// newDoc's fields but "service.type", for a parser that builds its whole
// document at once (telemetry::DocShape): their paths, and their values for
// a line in the same order, written to out[0, kNewDocFields).
inline constexpr std::string_view kNewDocPaths[] = {"@timestamp", "event.kind", "event.dataset",
                                                    "event.module", "event.id",  "log.file.path"};
inline constexpr size_t kNewDocFields = std::size(kNewDocPaths);
// They start with telemetry::New's.
static_assert(std::ranges::equal(std::span(kNewDocPaths).first<telemetry::kNewFields>(), telemetry::kNewPaths));
void newDocValues(std::string_view dataset, const tail::Line& line, std::string_view device_id,
                  const base::Instant& t, std::span<telemetry::Value, kNewDocFields> out);
// The path of the service's field, which such a parser adds to its shape.
inline constexpr std::string_view kServiceTypePath = "service.type";

// The list of one document, moved in (a braced list would copy it).
std::vector<telemetry::Doc> one(telemetry::Doc doc);

// The document of a line that cannot be read: newDoc at `now` with the whole
// line as "message"; none for a blank line.
std::vector<telemetry::Doc> rawDoc(std::string_view dataset, std::string_view service, const tail::Line& line,
                                   std::string_view device_id, const base::Instant& now);

// The canonical text of the address text holds (dotted decimal for IPv4 and
// IPv4-mapped IPv6, RFC 5952 text for IPv6), after trimming white space and
// enclosing brackets; empty when it holds none (a host name, a zone).
std::string validIP(std::string_view text);

// The decimal value of text with an optional sign; 0 when it is not a
// decimal number, the int64 bounds when it is out of their range.
int64_t atoi(std::string_view text);

// A decimal number of seconds or of milliseconds as integer nanoseconds
// (roundNanos); nullopt when the text is not a decimal number.
std::optional<int64_t> secondsToNanos(std::string_view seconds);
std::optional<int64_t> millisToNanos(std::string_view millis);

// Nanoseconds computed in doubles as an integer: the nearest (0.000123 s
// times 1e9 is 122999.99999999999), saturating at the int64 bounds.
int64_t roundNanos(double nanos);
// A whole count of a unit of unit_nanos nanoseconds (Apache's microseconds,
// IIS's milliseconds), saturating at the int64 bounds.
int64_t unitsToNanos(int64_t count, int64_t unit_nanos);

// A decoded log line as a JSON value: the text's invalid UTF-8 replaced,
// numbers read as doubles are read on demand (jsonNumber). nullopt when the
// text is not one JSON object, or nests deeper than the peers' decoder reads
// (base::kPeerMaxDepth).
std::optional<base::OrderedJson> decodeObject(std::string_view text);

// A JSON number as log fields carry every number: a double.
double jsonNumber(const base::OrderedJson& v);

// The member `name` of an object when it is a string; nullptr otherwise.
const std::string* jsonString(const base::OrderedJson& object, std::string_view name);

// Copies the members of object into doc under prefix: a member "a.b" becomes
// the field prefix + ".a_b"; strings, booleans and numbers (as doubles) as
// they are, nulls left out, arrays as their compact JSON text, nested objects
// flattened while depth is at most 1 (so a call at depth 0 flattens two
// levels of nesting) and written as compact JSON text below that.
void flattenScalars(telemetry::Doc* doc, std::string_view prefix, const base::OrderedJson& object,
                    int depth);

}  // namespace qovi::applogs
