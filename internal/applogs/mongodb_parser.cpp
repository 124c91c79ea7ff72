/*
 * Turns MongoDB's one-object-per-line JSON server log and its JSON audit log into documents. Each
 * Parse decodes the line and takes the time from the record, or from the clock when the record has
 * none. It then maps known top-level members to document fields and flattens the scalars of attr
 * or param under a mongodb prefix. The helpers look up members and read dates, returning nothing
 * for members that are missing or of the wrong type.
 */
#include "internal/applogs/mongodb_parser.h"

#include "internal/applogs/logdoc.h"
#include "internal/applogs/logtime.h"
#include "internal/base/net.h"
#include "internal/base/strings.h"

namespace qovi::applogs {

using base::OrderedJson;
using telemetry::Doc;

namespace {

std::string_view Severity(std::string_view s) {
  if (s == "F") return "critical";
  if (s == "E") return "error";
  if (s == "W") return "warning";
  if (s == "I") return "info";
  if (s.starts_with('D')) return "debug";  // D1 to D5
  // An unrecognised level gives an empty view, and in the tests such a line carries no log.level.
  return {};
}

const OrderedJson* Member(const OrderedJson& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string_view StringMember(const OrderedJson& object, std::string_view name) {
  const std::string* s = jsonString(object, name);
  return s == nullptr ? std::string_view() : std::string_view(*s);
}

// The log's "t" may be an object holding "$date" or a bare RFC 3339 string, while the audit's "ts"
// is read only as an object. An absent or unreadable time gives nothing, and the caller falls back
// to the clock.
std::optional<base::Instant> DateOf(const OrderedJson* t, bool string_allowed) {
  if (t == nullptr) return std::nullopt;
  if (t->is_object()) {
    const std::string* date = jsonString(*t, "$date");
    if (date != nullptr) return logtime::RFC3339(*date);
    return std::nullopt;
  }
  if (string_allowed && t->is_string()) return logtime::RFC3339(t->get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

std::vector<Doc> MongoParser::Parse(const tail::Line& line, std::string_view device_id) {
  std::optional<OrderedJson> v = decodeObject(line.text);
  // A line that is not a JSON object still becomes one document, stamped with the clock's time.
  if (!v) return rawDoc("qovi.mongodb.log", service(), line, device_id, Now());
  Doc doc = newDoc("qovi.mongodb.log", service(), line, device_id, DateOf(Member(*v, "t"), true).value_or(Now()));
  doc.Set("log.level", Severity(StringMember(*v, "s")));
  doc.Set("mongodb.component", StringMember(*v, "c"));
  // Only a numeric id becomes event.code, so a string id such as "7" is dropped.
  if (const OrderedJson* id = Member(*v, "id"); id != nullptr && id->is_number()) {
    doc.Set("event.code", std::to_string(base::SaturatingInt64(jsonNumber(*id))));
  }
  doc.Set("mongodb.context", StringMember(*v, "ctx"));
  doc.Set("message", StringMember(*v, "msg"));
  if (const OrderedJson* attr = Member(*v, "attr"); attr != nullptr && attr->is_object()) {
    flattenScalars(&doc, "mongodb.attr", *attr, 0);
    if (const OrderedJson* ms = Member(*attr, "durationMillis"); ms != nullptr && ms->is_number()) {
      // Converts milliseconds to nanoseconds with rounding: 8.2 times 1e6 is not exact in doubles
      // and rounds to 8200000.
      doc.Set("event.duration", roundNanos(jsonNumber(*ms) * 1e6));
    }
    if (const std::string* remote = jsonString(*attr, "remote")) {
      doc.Set("source.address", *remote);
      // source.ip is set only when the remote splits into host and port; "[::1]:27017" gives
      // "::1", which validIP then screens.
      if (std::optional<base::HostPort> hp = base::SplitHostPort(*remote)) {
        doc.Set("source.ip", validIP(hp->host));
      }
    }
    doc.Set("error.message", StringMember(*attr, "error"));
  }
  return one(std::move(doc));
}

std::vector<Doc> MongoAuditParser::Parse(const tail::Line& line, std::string_view device_id) {
  std::optional<OrderedJson> v = decodeObject(line.text);
  // Unlike a server-log line, an undecodable audit line yields no document.
  if (!v) return {};
  Doc doc = newDoc("qovi.mongodb.audit", service(), line, device_id, DateOf(Member(*v, "ts"), false).value_or(Now()));
  const std::string_view atype = StringMember(*v, "atype");
  doc.Set("event.action", atype);
  doc.Set("message", atype);
  if (const OrderedJson* remote = Member(*v, "remote"); remote != nullptr && remote->is_object()) {
    doc.Set("source.ip", validIP(StringMember(*remote, "ip")));
    if (const OrderedJson* port = Member(*remote, "port"); port != nullptr && port->is_number()) {
      doc.Set("source.port", base::SaturatingInt64(jsonNumber(*port)));
    }
  }
  // Only the first user of a non-empty array is recorded.
  if (const OrderedJson* users = Member(*v, "users");
      users != nullptr && users->is_array() && !users->empty() && (*users)[0].is_object()) {
    doc.Set("user.name", StringMember((*users)[0], "user"));
    doc.Set("user.domain", StringMember((*users)[0], "db"));
  }
  if (const OrderedJson* param = Member(*v, "param"); param != nullptr && param->is_object()) {
    flattenScalars(&doc, "mongodb.audit.param", *param, 0);
  }
  if (const OrderedJson* result = Member(*v, "result"); result != nullptr && result->is_number()) {
    const double r = jsonNumber(*result);
    // A nonzero result is a failure and its code becomes error.code (18 for the failed login in
    // the tests); zero is success, and an absent or non-numeric result sets no outcome.
    if (r != 0) {
      doc.Set("event.outcome", "failure");
      doc.Set("error.code", std::to_string(base::SaturatingInt64(r)));
    } else {
      doc.Set("event.outcome", "success");
    }
  }
  if (atype == "authenticate") doc.Set("event.category", std::vector<std::string>{"authentication"});
  return one(std::move(doc));
}

}  // namespace qovi::applogs
