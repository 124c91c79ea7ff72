/*
 * Turns one tailed line, or a joined run of lines, into a telemetry document for a custom source.
 * GenericParser starts every document with the whole text as its message, then the json, syslog or
 * regex branch may replace the message and add fields; plain and the empty format stop there.
 * multilineParser sits in front of an inner parser, buffering lines per file path until a
 * start-pattern line or a Flush closes the event, then passes the joined text to the inner parser.
 * The time helpers turn captured timestamp text into an Instant for @timestamp.
 */
#include "internal/applogs/custom_parser.h"

#include "internal/applogs/logdoc.h"
#include "internal/applogs/logtime.h"
#include "internal/base/strings.h"

namespace qovi::applogs {

using base::OrderedJson;
using telemetry::Doc;

CustomPatterns::CustomPatterns()
    : syslog(R"re(^(\w{3}\s+\d+\s+\d\d:\d\d:\d\d|\d{4}-\d{2}-\d{2}T\S+)\s+(\S+)\s+([^:\[\s]+)(?:\[(\d+)\])?:\s?(.*)$)re",
             builtinOptions()),
      source_name(R"re(^[a-z0-9_]{1,40}$)re", builtinOptions()) {
  requireCompiled({&syslog, &source_name});
}

const CustomPatterns& customPatterns() {
  // Built on first use, under C++ thread-safe static initialisation, and never destroyed.
  static const CustomPatterns* const p = new CustomPatterns;
  return *p;
}

std::optional<base::Instant> parseSyslogTime(std::string_view text, const base::Instant& now) {
  if (std::optional<base::Instant> t = logtime::RFC3339(text)) return t;
  const std::string collapsed = logtime::CollapseSpace(text);
  const int64_t year = now.Local().ToCivil().year;
  // "Feb 29" in a year without one is 1 March, as the year is added to a
  // date of year 0 (ParseLayout's default year).
  std::optional<base::Instant> t = base::ParseLayout(logtime::kSyslog, collapsed, {.local = true, .year = year});
  // More than a day ahead means the line is from last year: with now on 2 January, "Dec 31
  // 23:59:59" first lands about 363 days ahead and is parsed again with year - 1.
  if (t && t->NanosSince(now) > int64_t{86400} * 1000000000) {
    t = base::ParseLayout(logtime::kSyslog, collapsed, {.local = true, .year = year - 1});
  }
  return logtime::Writable(t);
}

std::optional<base::Instant> parseAnyTime(std::string_view text, const base::Instant& now) {
  if (std::optional<base::Instant> t = logtime::RFC3339(text)) return t;
  // Each millisecond layout is tried before its seconds-only form; the access-log form is read as
  // UTC, unlike these local layouts, and the syslog form comes last.
  for (base::TimeLayout layout : {base::TimeLayout(logtime::kDateTimeMillis), base::TimeLayout(logtime::kDateTime),
                                  base::TimeLayout(logtime::kDateTTimeMillis), base::TimeLayout(logtime::kDateTTime)}) {
    if (std::optional<base::Instant> t = logtime::Local(layout, text)) return t;
  }
  if (std::optional<base::Instant> t = logtime::UTC(logtime::kAccess, text)) return t;
  return parseSyslogTime(text, now);
}

GenericParser::GenericParser(std::string name, std::string format, std::string dataset,
                             std::shared_ptr<const RE2> regex, sys::Clock& clock, std::string service)
    : Parser(ParserKind::Of<GenericParser>(), std::move(service)),
      name_(std::move(name)),
      format_(std::move(format)),
      dataset_(std::move(dataset)),
      regex_(std::move(regex)),
      clock_(&clock) {}

bool GenericParser::SameAs(const Parser& other) const {
  if (other.kind() != kind()) return false;
  const auto* o = static_cast<const GenericParser*>(&other);
  // Patterns are compared by text; the separate presence test keeps a null regex from equalling a
  // regex whose pattern is empty.
  const std::string mine = regex_ ? regex_->pattern() : "", theirs = o->regex_ ? o->regex_->pattern() : "";
  return name_ == o->name_ && format_ == o->format_ && dataset_ == o->dataset_ && mine == theirs &&
         bool(regex_) == bool(o->regex_) && service() == o->service();
}

std::vector<Doc> GenericParser::Parse(const tail::Line& line, std::string_view device_id) {
  const std::string_view text = line.text;
  // Blank or all-space lines give no document.
  if (base::TrimSpace(text).empty()) return {};
  const base::Instant now = clock_->Now();
  Doc doc = newDoc(dataset_, service(), line, device_id, now);
  // This message stays when no branch below applies, for example on invalid JSON or a line the
  // syslog pattern misses.
  doc.Set("message", text);
  const std::string custom = "custom." + name_;
  if (format_ == "json") {
    if (std::optional<OrderedJson> v = decodeObject(text)) {
      // Scalars go under custom.<name>; the first of message, msg and log that holds a string
      // becomes the message, and the raw text moves to event.original.
      flattenScalars(&doc, custom, *v, 0);
      for (std::string_view key : {"message", "msg", "log"}) {
        if (const std::string* m = jsonString(*v, key)) {
          doc.Set("message", *m);
          doc.Set("event.original", text);
          break;
        }
      }
    }
  } else if (format_ == "syslog") {
    Groups g;
    // Groups are 1 time, 2 host (not stored), 3 program, 4 optional pid and 5 message; a time that
    // fails to parse leaves @timestamp untouched here.
    if (Find(customPatterns().syslog, text, &g)) {
      if (std::optional<base::Instant> t = parseSyslogTime(g[1], now)) doc.Set("@timestamp", t->UTC().RFC3339Nano());
      doc.Set("process.name", g[3]);
      if (std::optional<int64_t> pid = base::ParseInt(g[4])) doc.Set("process.pid", *pid);
      doc.Set("message", g[5]);
      doc.Set("event.original", text);
    }
  } else if (format_ == "regex" && regex_) {
    // Only the first line is matched, unanchored; the lines after it are appended to the message
    // group, so with (?P<message>.*) the text "E boom\n  at f()" gives the message "E boom\n  at
    // f()".
    const size_t nl = text.find('\n');
    const std::string_view first = text.substr(0, nl);
    const std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const int n = regex_->NumberOfCapturingGroups();
    std::vector<re2::StringPiece> groups(static_cast<size_t>(n) + 1);
    if (regex_->Match(re2::StringPiece(first.data(), first.size()), 0, first.size(), RE2::UNANCHORED,
                      groups.data(), n + 1)) {
      // Named groups in group order.
      for (const auto& [index, name] : regex_->CapturingGroupNames()) {
        const std::string_view value(groups[static_cast<size_t>(index)].data(), groups[static_cast<size_t>(index)].size());
        // Empty or non-participating groups set nothing, so an optional group never writes an
        // empty field.
        if (value.empty()) continue;
        // message, timestamp and level are reserved names; any other group becomes
        // custom.<name>.<group>.
        if (name == "message") {
          std::string m(value);
          if (!rest.empty()) {
            m += '\n';
            m += rest;
          }
          doc.Set("message", m);
          doc.Set("event.original", text);
        } else if (name == "timestamp") {
          // A timestamp that no form parses is dropped.
          if (std::optional<base::Instant> t = parseAnyTime(value, now)) doc.Set("@timestamp", t->UTC().RFC3339Nano());
        } else if (name == "level") {
          doc.Set("log.level", base::ToLower(value));
        } else {
          doc.Set(custom + "." + name, value);
        }
      }
    }
  }
  return one(std::move(doc));
}

std::vector<Doc> multilineParser::Parse(const tail::Line& line, std::string_view device_id) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(line.path);
  // A line joins its file's open event only if it fails start and the event holds fewer than
  // kMaxLines lines; at 500 lines, the next continuation line opens a new event of its own.
  if (it != pending_.end() && !RE2::PartialMatch(line.text, *start_) && it->second.lines.size() < kMaxLines) {
    it->second.lines.push_back(line.text);
    it->second.touched = true;
    return {};
  }
  std::vector<Doc> out;
  // The path's previous event is parsed before the new one replaces it, so documents follow line
  // order; a file's first line always opens an event, even when it fails start.
  if (it != pending_.end()) out = emit(it->second, device_id);
  pendingEvent fresh{line, {line.text}, true};
  if (it == pending_.end()) {
    pending_.emplace(line.path, std::move(fresh));
  } else {
    it->second = std::move(fresh);
  }
  return out;
}

std::vector<Doc> multilineParser::Flush(std::string_view device_id) {
  std::lock_guard lock(mu_);
  std::vector<Doc> out;
  for (auto it = pending_.begin(); it != pending_.end();) {
    // touched gives each event one Flush of grace: it is emitted only after a whole Flush interval
    // passes with no new line for its path.
    if (it->second.touched) {
      it->second.touched = false;
      ++it;
      continue;
    }
    for (Doc& d : emit(it->second, device_id)) out.push_back(std::move(d));
    it = pending_.erase(it);
  }
  return out;
}

std::vector<Doc> multilineParser::emit(const pendingEvent& event, std::string_view device_id) {
  // The joined line keeps the first line's metadata, path included, with its lines joined by '\n'.
  tail::Line joined = event.first;
  joined.text.clear();
  for (size_t i = 0; i < event.lines.size(); ++i) {
    if (i > 0) joined.text += '\n';
    joined.text += event.lines[i];
  }
  return inner_->Parse(joined, device_id);
}

}  // namespace qovi::applogs
