/*
 * Turns PostgreSQL server logs of three forms into event documents. In the plain stderr form, a
 * matching line opens an entry that later tab-indented lines continue, and Flush hands out what is
 * still open. The JSON form, one object per line, is taken by the same parser when the trimmed
 * line starts with '{'. In the CSV form, a quoted record may span lines, and it is gathered per
 * file path under the CSV parser's lock. All three forms share newDoc, the kPGFields table,
 * parsePGTime for the timestamp and pgMessageFields for duration, client address and failed
 * logins.
 */
#include "internal/applogs/postgresql_parser.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/applogs/logdoc.h"
#include "internal/applogs/logtime.h"
#include "internal/base/net.h"
#include "internal/base/time_layout.h"
#include "internal/base/strings.h"

namespace qovi::applogs {

using base::OrderedJson;
using telemetry::Doc;

namespace {

constexpr std::string_view kDataset = "qovi.postgresql.log";

// Column order of the CSV log: a name's index is its position in a record. "message" is index 13,
// which is why a record needs at least 14 fields.
constexpr std::string_view kCSVColumns[] = {
    "log_time",       "user_name",          "database_name",    "process_id",   "connection_from",
    "session_id",     "session_line_num",   "command_tag",      "session_start_time",
    "virtual_transaction_id", "transaction_id", "error_severity", "sql_state_code", "message",
    "detail",         "hint",               "internal_query",   "internal_query_pos", "context",
    "query",          "query_pos",          "location",         "application_name", "backend_type",
    "leader_pid",     "query_id"};

// The text fields that the JSON log and the CSV log both write, each under
// the name the log gives it, and the document field each fills; the
// severity in lower case.
struct PGField {
  std::string_view json;
  std::string_view csv;
  std::string_view field;
  bool lower = false;
};
constexpr PGField kPGFields[] = {
    {"message", "message", "message"},
    {"error_severity", "error_severity", "log.level", true},
    {"state_code", "sql_state_code", "error.code"},
    {"user", "user_name", "user.name"},
    {"dbname", "database_name", "postgresql.database"},
    {"application_name", "application_name", "postgresql.application_name"},
    {"backend_type", "backend_type", "postgresql.backend_type"},
    {"statement", "query", "postgresql.statement"},
    {"detail", "detail", "postgresql.detail"},
    {"hint", "hint", "postgresql.hint"},
};

// Sets every field of kPGFields from one record: value(name) is the text of
// the record's field of that name, named as the log's form (json or csv)
// names it.
template <class ValueOf>
void setPGFields(Doc* doc, std::string_view PGField::*form, const ValueOf& value) {
  // form picks the json or csv column of each row. Every row is set from each record, so a missing
  // field reaches Set as an empty value.
  for (const PGField& f : kPGFields) {
    const std::string_view v = value(f.*form);
    if (f.lower) {
      doc->Set(f.field, base::ToLower(v));
    } else {
      doc->Set(f.field, v);
    }
  }
}

}  // namespace

// The prefix group takes any text (the lazy match still stops at the first
// level keyword), so that prefixes holding colons, an IPv6 client
// ("client=::1") or an application name "a:b", still parse.
PostgresPatterns::PostgresPatterns()
    : pg_line(R"re(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(?:\.\d+)? \S+) \[(\d+)\]:?(.*?)\s*\b(DEBUG[1-5]?|INFO|NOTICE|WARNING|ERROR|LOG|FATAL|PANIC|DETAIL|HINT|STATEMENT|CONTEXT|QUERY|LOCATION):\s+(.*)$)re",
              builtinOptions()),
      pg_duration(R"re(^duration: ([\d.]+) ms)re", builtinOptions()),
      pg_key_value(R"re(\b(user|db|app|client|host)=([^,\s]*))re", builtinOptions()),
      pg_user_at_db(R"re((\S*)@(\S*)\s*$)re", builtinOptions()) {
  // Compiled in the initializer list. A pattern that fails stops the program before any caller can
  // use this set.
  requireCompiled({&pg_line, &pg_duration, &pg_key_value, &pg_user_at_db});
}

const PostgresPatterns& postgresPatterns() {
  // Function-local static setup runs once even when the first calls race. The set is never
  // destroyed, so references to it stay valid through exit.
  static const PostgresPatterns* const p = new PostgresPatterns;
  return *p;
}

namespace {

// log_timezone need not be the computer's zone. The abbreviations that name
// one offset wherever they are used, in seconds east of UTC; ambiguous ones
// ("IST", "BST", "AST") are not here, and "CST" is North America's.
constexpr struct {
  std::string_view name;
  int32_t offset;
} kPGZoneAbbreviations[] = {
    {"GMT", 0},          {"UTC", 0},           {"WET", 0},           {"WEST", 3600},       {"CET", 3600},
    {"CEST", 7200},      {"MET", 3600},        {"MEST", 7200},       {"EET", 7200},        {"EEST", 10800},
    {"MSK", 10800},      {"WAT", 3600},        {"CAT", 7200},        {"EAT", 10800},       {"SAST", 7200},
    {"PKT", 18000},      {"HKT", 28800},       {"AWST", 28800},      {"JST", 32400},       {"KST", 32400},
    {"ACST", 34200},     {"ACDT", 37800},      {"AEST", 36000},      {"AEDT", 39600},      {"NZST", 43200},
    {"NZDT", 46800},     {"HST", -36000},      {"AKST", -32400},     {"AKDT", -28800},     {"PST", -28800},
    {"PDT", -25200},     {"MST", -25200},      {"MDT", -21600},      {"CST", -21600},      {"CDT", -18000},
    {"EST", -18000},     {"EDT", -14400},
};

std::optional<int32_t> FixedZoneOffset(std::string_view name) {
  for (const auto& z : kPGZoneAbbreviations) {
    if (z.name == name) return z.offset;
  }
  return std::nullopt;
}

// t read with an abbreviation the local zone does not know (so as UTC),
// moved to the abbreviation's fixed offset when it has one.
base::Instant InFixedZone(const base::Instant& t, std::string_view abbreviation) {
  const std::optional<int32_t> offset = FixedZoneOffset(abbreviation);
  // Left as read when the name is unknown, when it is a zero offset, or when the local zone
  // reports an offset for it. Otherwise the wall time was read as UTC. For example, 10:00:00 JST
  // read as 10:00 UTC, moved back 32400 s, is 01:00 UTC, shown as 10:00 at +09:00.
  if (!offset || *offset == 0 || base::LocalZoneOffset(std::string(abbreviation), t.UnixSeconds())) return t;
  return t.AddSeconds(-*offset).In(*offset);
}

}  // namespace

base::Instant parsePGTime(std::string_view text, const base::Instant& now) {
  // A numeric offset is tried first: read as a zone name it would count as
  // an unknown abbreviation, and so as UTC.
  const size_t blank = text.rfind(' ');
  // A numeric zone is told by its last word starting with '+' or '-'. Text without a blank, such
  // as an empty string, skips both offset layouts.
  const bool numeric = blank != std::string_view::npos && blank + 1 < text.size() &&
                       (text[blank + 1] == '+' || text[blank + 1] == '-');
  if (numeric) {
    if (auto t = logtime::Local(logtime::kPGMillisOffset, text)) return *t;
    if (auto t = logtime::Local(logtime::kPGOffset, text)) return *t;
  }
  // The local zone's own abbreviations first, then the fixed ones; any other
  // reads as UTC.
  const std::string_view abbreviation = blank == std::string_view::npos ? "" : text.substr(blank + 1);
  if (auto t = logtime::Local(logtime::kPGMillisZone, text)) return InFixedZone(*t, abbreviation);
  if (auto t = logtime::Local(logtime::kPGZone, text)) return InFixedZone(*t, abbreviation);
  // When no layout reads the text, as with an empty JSON or CSV timestamp, the document gets the
  // current time.
  return now;
}

void pgMessageFields(Doc* doc, std::string_view message) {
  const PostgresPatterns& p = postgresPatterns();
  Groups g;
  // "duration: 12.5 ms ..." passes "12.5" to millisToNanos. A figure it cannot read leaves
  // event.duration unset.
  if (Find(p.pg_duration, message, &g)) {
    if (std::optional<int64_t> ns = millisToNanos(g[1])) doc->Set("event.duration", *ns);
  }
  if (message.starts_with("connection received:")) {
    size_t pos = 0;
    // Only the host= pair sets source.ip here, and when there are several, the last one wins.
    while (FindNext(p.pg_key_value, message, &pos, &g)) {
      if (g[1] == "host") doc->Set("source.ip", validIP(g[2]));
    }
  }
  if (message.find("authentication failed for user") != std::string_view::npos) {
    doc->Set("event.category", std::vector<std::string>{"authentication"});
    doc->Set("event.outcome", "failure");
  }
}

std::vector<Doc> PostgresParser::Parse(const tail::Line& line, std::string_view device_id) {
  const std::string_view text = line.text;
  // Before the JSON document, any open entry of this file is closed and emitted first, so
  // documents keep the file's line order.
  if (base::TrimSpace(text).starts_with('{')) {
    std::vector<Doc> out;
    if (std::optional<OpenEntries::Entry> open = open_.Close(line.path.str())) {
      out.push_back(OpenEntries::Finish(std::move(*open)));
    }
    for (Doc& d : postgresJSON(line, device_id)) out.push_back(std::move(d));
    return out;
  }
  const PostgresPatterns& p = postgresPatterns();
  std::vector<OpenEntries::Entry> begun;
  Groups g;
  // Groups: 1 is the time with its zone, 2 the pid, 3 the free-form prefix, 4 the level keyword
  // and 5 the message.
  if (Find(p.pg_line, text, &g)) {
    Doc doc = newDoc(kDataset, service(), line, device_id, parsePGTime(g[1], Now()));
    if (std::optional<int64_t> pid = base::ParseInt(g[2])) doc.Set("process.pid", *pid);
    const std::string_view prefix = base::TrimSpace(g[3]);
    size_t pos = 0;
    Groups kv;
    bool any = false;
    while (FindNext(p.pg_key_value, prefix, &pos, &kv)) {
      any = true;
      // "[unknown]" stands for what a connection has not told yet.
      if (kv[2] == "[unknown]") continue;
      if (kv[1] == "user") {
        doc.Set("user.name", kv[2]);
      } else if (kv[1] == "db") {
        doc.Set("postgresql.database", kv[2]);
      } else if (kv[1] == "app") {
        doc.Set("postgresql.application_name", kv[2]);
      } else if (!kv[2].empty()) {
        doc.Set("source.ip", validIP(kv[2]));
      }
    }
    // The user@db form is tried only when the prefix holds no key=value pair at all.
    if (!any && Find(p.pg_user_at_db, prefix, &kv)) {
      if (kv[1] != "[unknown]") doc.Set("user.name", kv[1]);
      if (kv[2] != "[unknown]") doc.Set("postgresql.database", kv[2]);
    }
    doc.Set("log.level", base::ToLower(g[4]));
    // The entry begins with its first line's message. pgMessageFields runs on it once the entry is
    // finished.
    begun.push_back({std::move(doc), std::string(g[5]), pgMessageFields});
  }
  std::optional<std::string_view> continues;
  // A tab-led line continues the file's open entry. A line that neither matches nor starts with a
  // tab reaches Take with nothing begun and nothing continued.
  if (text.starts_with('\t')) continues = text.substr(1);
  return open_.Take(line, std::move(begun), continues, kDataset, service(), device_id, Now());
}

std::vector<Doc> PostgresParser::Flush(std::string_view) { return open_.FlushAll(); }

std::vector<Doc> PostgresParser::postgresJSON(const tail::Line& line, std::string_view device_id) const {
  std::optional<OrderedJson> v = decodeObject(line.text);
  // A line that is not a JSON object becomes a raw document.
  if (!v) return rawDoc(kDataset, service(), line, device_id, Now());
  auto str = [&](std::string_view name) -> std::string_view {
    // A missing field or one that is not a string reads as empty.
    const std::string* s = jsonString(*v, name);
    return s == nullptr ? std::string_view() : std::string_view(*s);
  };
  Doc doc = newDoc(kDataset, service(), line, device_id, parsePGTime(str("timestamp"), Now()));
  setPGFields(&doc, &PGField::json, str);
  if (!str("remote_host").empty()) doc.Set("source.ip", validIP(str("remote_host")));
  // pid is taken only when it is a JSON number, and it is clamped to the int64 range.
  if (auto pid = v->find("pid"); pid != v->end() && pid->is_number()) {
    doc.Set("process.pid", base::SaturatingInt64(jsonNumber(*pid)));
  }
  pgMessageFields(&doc, str("message"));
  return one(std::move(doc));
}

std::optional<std::string_view> connectionHost(std::string_view from) {
  if (std::optional<base::HostPort> hp = base::SplitHostPort(from)) return hp->host;
  // PostgreSQL writes an IPv6 client without brackets ("::1:43536"): the
  // port is after the last colon.
  const size_t colon = from.rfind(':');
  // Brackets, no colon, or a lone colon that SplitHostPort already refused all give no host.
  if (colon == std::string_view::npos || from.find_first_of("[]") != std::string_view::npos ||
      from.find(':') == colon) {
    return std::nullopt;
  }
  return from.substr(0, colon);
}

// Reads one record: a doubled quote inside quotes is one quote, and a newline inside quotes stays
// in the field. An unquoted field ends at a comma or a newline, and anything after that newline is
// not read. For example, a,"b ""c""", gives a, b "c" and a last empty field. Empty text gives one
// empty field.
std::optional<std::vector<std::string>> readCSVRecord(std::string_view text) {
  std::vector<std::string> fields;
  size_t pos = 0;
  const size_t n = text.size();
  for (;;) {
    std::string field;
    if (pos < n && text[pos] == '"') {
      ++pos;
      for (;;) {
        const size_t quote = text.find('"', pos);
        if (quote == std::string_view::npos) return std::nullopt;  // unterminated
        field.append(text.substr(pos, quote - pos));
        pos = quote + 1;
        if (pos < n && text[pos] == '"') {
          field += '"';
          ++pos;
          continue;
        }
        // After a closing quote, only a comma, a newline or the end of the text may follow.
        if (pos < n && text[pos] != ',' && text[pos] != '\n') return std::nullopt;  // stray quote
        break;
      }
    } else {
      const size_t end = std::min(text.find_first_of(",\n", pos), n);
      field.assign(text.substr(pos, end - pos));
      if (field.find('"') != std::string::npos) return std::nullopt;  // bare quote
      pos = end;
    }
    fields.push_back(std::move(field));
    if (pos < n && text[pos] == ',') {
      ++pos;
      continue;
    }
    return fields;
  }
}

std::vector<Doc> PostgresCSVParser::Parse(const tail::Line& line, std::string_view device_id) {
  std::lock_guard lock(mu_);
  // Records are gathered per file path, so lines of two CSV files do not mix.
  auto it = pending_.find(line.path);
  if (it == pending_.end()) {
    it = pending_.emplace(line.path, csvRecord{line, ""}).first;
  } else {
    it->second.text += '\n';
  }
  csvRecord& r = it->second;
  r.text += line.text;
  r.quotes += static_cast<size_t>(std::count(line.text.begin(), line.text.end(), '"'));
  // An odd quote count means a quoted field is still open, because a doubled quote adds two. The
  // record waits for more lines until it reaches kMaxRecordBytes, and then it is read as it
  // stands.
  if (r.quotes % 2 == 1 && r.text.size() < kMaxRecordBytes) return {};

  const csvRecord record = std::move(r);
  // The pending record is removed before parsing, so a record that fails to parse never stays
  // behind for the next line.
  pending_.erase(it);
  const base::Instant now = clock_->Now();
  std::optional<std::vector<std::string>> fields = readCSVRecord(record.text);
  // A record that does not parse, or that stops before the message column, becomes a raw document
  // at the record's first line.
  if (!fields || fields->size() < 14) return rawDoc(kDataset, service(), record.first, device_id, now);
  auto col = [&](std::string_view name) -> std::string_view {
    for (size_t i = 0; i < std::size(kCSVColumns); ++i) {
      if (kCSVColumns[i] == name) return i < fields->size() ? std::string_view((*fields)[i]) : std::string_view();
    }
    return {};
  };
  // The document takes the path and offset of the record's first line, not of the line that
  // completed it.
  Doc doc = newDoc(kDataset, service(), record.first, device_id, parsePGTime(col("log_time"), now));
  setPGFields(&doc, &PGField::csv, col);
  if (std::optional<int64_t> pid = base::ParseInt(col("process_id"))) doc.Set("process.pid", *pid);
  if (std::optional<std::string_view> host = connectionHost(col("connection_from"))) {
    doc.Set("source.ip", validIP(*host));
  }
  pgMessageFields(&doc, col("message"));
  return one(std::move(doc));
}

std::shared_ptr<PostgresCSVParser> NewPostgresCSVParser(sys::Clock& clock, std::string service) {
  return std::make_shared<PostgresCSVParser>(clock, std::move(service));
}

}  // namespace qovi::applogs
