/*
 * Turns MySQL and MariaDB log lines into documents. All regular expressions are compiled once into
 * one shared MySQLPatterns. The error and general parsers first work out which entries a line
 * begins. They pass those entries to OpenEntries, or pass the line itself as a continuation when
 * it begins none and has no prefix of its own; OpenEntries joins the lines into messages and hands
 * out the finished documents. The slow parser gathers header and statement lines per file path
 * itself, until a statement ends or a new header opens. The audit parser maps each comma-separated
 * line to one document.
 */
#include "internal/applogs/mysql_parser.h"

#include "internal/applogs/logdoc.h"
#include "internal/applogs/logtime.h"
#include "internal/base/net.h"
#include "internal/base/strings.h"

namespace qovi::applogs {

using telemetry::Doc;

namespace {

constexpr std::string_view kErrorDataset = "qovi.mysql.error";
constexpr std::string_view kGeneralDataset = "qovi.mysql.general";

}  // namespace

// mysql_error captures the time, the thread id, the level, an optional MY- code, an optional
// subsystem and the message. mysql_error_old captures a date and time with no zone, the thread,
// the level and the message.
MySQLPatterns::MySQLPatterns()
    : mysql_error(R"re(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:\d{2})) (\d+) \[(\w+)\] (?:\[(MY-\d+)\] )?(?:\[(\w+)\] )?(.*)$)re",
                  builtinOptions()),
      mysql_error_old(R"re(^(\d{4}-\d{2}-\d{2}\s+\d{1,2}:\d{2}:\d{2}) (\d+) \[(\w+)\] (.*)$)re", builtinOptions()),
      slow_user_host(R"re(^# User@Host: (\S*?)\[[^\]]*\] @ (\S*) \[([^\]]*)\])re", builtinOptions()),
      slow_query_time(R"re(Query_time: ([\d.]+)\s+Lock_time: ([\d.]+)\s+Rows_sent: (\d+)\s+Rows_examined: (\d+))re",
                      builtinOptions()),
      slow_timestamp(R"re(^SET timestamp=(\d+);)re", builtinOptions()),
      mysql_general(R"re(^\s*(\d+)\s+([A-Za-z].*)$)re", builtinOptions()),
      // The error log's start banner, and the audit plug-in's notes in it
      // (searched for anywhere: one of them lacks its line end).
      mysql_banner(R"re(^Version: '([^']*)'\s+socket: '([^']*)'\s+port: (\d+))re", builtinOptions()),
      mysql_audit_note(R"re((\d{6}\s+\d{1,2}:\d{2}:\d{2}) server_audit: )re", builtinOptions()),
      // The general and slow logs' banner: "<program>, Version: <version>
      // (<comment>). started with:", then the port and socket line.
      general_banner(R"re(^(\S+), Version: (\S+) .*started with:$)re", builtinOptions()),
      general_banner_port(R"re(^Tcp port: (\d+)\s+Unix socket: (.*)$)re", builtinOptions()),
      // The start script's notes in the error log ("%y%m%d %H:%M:%S").
      mysqld_safe(R"re(^(\d{6}\s+\d{1,2}:\d{2}:\d{2}) mysqld_safe (.*)$)re", builtinOptions()),
      // A line that begins with a time or with a program's name and ":"
      // ("mariadbd: ", "/usr/bin/cp: ", "sshd[12]: ") is written by someone
      // on its own, never the rest of the entry before it. The name is in
      // lower case: the bodies of crash reports hold "Status: NOT_KILLED".
      own_prefix(R"re(^(?:\d{4}-\d{2}-\d{2}[ T]\s*\d{1,2}:\d{2}:\d{2}|\d{6}\s+\d{1,2}:\d{2}:\d{2}|/?(?:[\w.-]+/)*[a-z][\w.-]*(?:\[\d+\])?:(?:\s|$)))re",
                 builtinOptions()) {
  // Construction requires every one of the twelve patterns to have compiled.
  requireCompiled({&mysql_error, &mysql_error_old, &slow_user_host, &slow_query_time, &slow_timestamp,
                   &mysql_general, &mysql_banner, &mysql_audit_note, &general_banner, &general_banner_port,
                   &mysqld_safe, &own_prefix});
}

const MySQLPatterns& mysqlPatterns() {
  // Built on first use, with thread-safe initialization of a function-local static, and never
  // destroyed.
  static const MySQLPatterns* const p = new MySQLPatterns;
  return *p;
}

bool hasOwnPrefix(std::string_view text) {
  Groups g;
  return Find(mysqlPatterns().own_prefix, text, &g);
}

// The patterns are tried in order, and the first that matches decides what the line begins.
std::vector<OpenEntries::Entry> MySQLErrorParser::begun(const tail::Line& line, std::string_view device_id) const {
  const MySQLPatterns& p = mysqlPatterns();
  const std::string_view text = line.text;
  std::vector<OpenEntries::Entry> out;
  Groups g;
  if (Find(p.mysql_error, text, &g)) {
    // A time that RFC3339 cannot read falls back to the time of reading.
    Doc doc = newDoc(kErrorDataset, service(), line, device_id, logtime::RFC3339(g[1]).value_or(Now()));
    doc.Set("mysql.thread_id", atoi(g[2]));
    doc.Set("log.level", base::ToLower(g[3]));
    doc.Set("error.code", g[4]);
    doc.Set("mysql.subsystem", g[5]);
    out.push_back({std::move(doc), std::string(g[6])});
  } else if (Find(p.mysql_error_old, text, &g)) {
    // Runs of spaces are collapsed before parsing, since a one-digit hour is padded with a blank.
    std::optional<base::Instant> t = logtime::Local(logtime::kDateTime, logtime::CollapseSpace(g[1]));
    Doc doc = newDoc(kErrorDataset, service(), line, device_id, t.value_or(Now()));
    doc.Set("mysql.thread_id", atoi(g[2]));
    doc.Set("log.level", base::ToLower(g[3]));
    out.push_back({std::move(doc), std::string(g[4])});
  } else if (Find(p.mysql_banner, text, &g)) {
    // The banner carries no time of its own, so it takes the time of reading, and its message is
    // the whole line.
    Doc doc = newDoc(kErrorDataset, service(), line, device_id, Now());
    doc.Set("event.action", "banner");
    doc.Set("service.version", g[1]);
    doc.Set("mysql.socket", g[2]);
    doc.Set("server.port", atoi(g[3]));
    out.push_back({std::move(doc), std::string(text)});
  } else if (size_t pos = 0; FindNext(p.mysql_audit_note, text, &pos, &g) && g[0].data() == text.data()) {
    // Each note is an entry of its own, identified by its own offset.
    for (;;) {
      // The first note must start at the very beginning of the line, or no audit entry is begun.
      // Each note's body runs from the end of its prefix to the next note's prefix or to the
      // line's end. Example: "N1 server_audit: a N2 server_audit: b" gives two entries with bodies
      // "a " and "b", and the second is placed at line.offset plus its position in the line.
      const size_t at = static_cast<size_t>(g[0].data() - text.data());
      const std::string_view when = g[1];
      Groups next;
      const bool more = FindNext(p.mysql_audit_note, text, &pos, &next);
      const size_t end = more ? static_cast<size_t>(next[0].data() - text.data()) : text.size();
      std::optional<base::Instant> t = logtime::Local(logtime::kShortDateTime, logtime::CollapseSpace(when));
      Doc doc;
      if (at == 0) {
        doc = newDoc(kErrorDataset, service(), line, device_id, t.value_or(Now()));
      } else {
        // A later note gets a line of its own offset and no text, so its document is identified
        // apart from the first.
        tail::Line part{.path = line.path, .text = {}, .file_id = line.file_id,
                        .offset = line.offset + static_cast<int64_t>(at)};
        doc = newDoc(kErrorDataset, service(), part, device_id, t.value_or(Now()));
      }
      doc.Set("log.logger", "server_audit");
      const size_t body = at + g[0].size();
      out.push_back({std::move(doc), std::string(text.substr(body, end - body))});
      if (!more) break;
      // pos was already moved past the next note by FindNext, so the loop goes on from there.
      g = next;
    }
  } else if (Find(p.mysqld_safe, text, &g)) {
    std::optional<base::Instant> t = logtime::Local(logtime::kShortDateTime, logtime::CollapseSpace(g[1]));
    Doc doc = newDoc(kErrorDataset, service(), line, device_id, t.value_or(Now()));
    doc.Set("process.name", "mysqld_safe");
    out.push_back({std::move(doc), std::string(g[2])});
  }
  return out;
}

// A line that begins no entry but has a prefix of its own is passed with neither an entry nor a
// continuation.
std::vector<Doc> MySQLErrorParser::Parse(const tail::Line& line, std::string_view device_id) {
  std::vector<OpenEntries::Entry> entries = begun(line, device_id);
  std::optional<std::string_view> continues;
  if (entries.empty() && !hasOwnPrefix(line.text)) continues = line.text;
  return open_.Take(line, std::move(entries), continues, kErrorDataset, service(), device_id, Now());
}

// Every open entry is emitted, whatever the device id.
std::vector<Doc> MySQLErrorParser::Flush(std::string_view) { return open_.FlushAll(); }

namespace {

// The port and socket of the banner's second line.
void finishGeneralBanner(Doc* doc, std::string_view message) {
  // Each line of the joined banner message is scanned, so a later match overwrites an earlier one.
  Groups g;
  for (std::string_view l : base::Split(message, "\n")) {
    if (Find(mysqlPatterns().general_banner_port, l, &g)) {
      doc->Set("server.port", atoi(g[1]));
      doc->Set("mysql.socket", base::TrimSpace(g[2]));
    }
  }
}

}  // namespace

// Called only from Parse, with mu_ held; last_time_ is changed here.
std::optional<OpenEntries::Entry> MySQLGeneralParser::begunLocked(const tail::Line& line,
                                                                 std::string_view device_id) {
  const MySQLPatterns& p = mysqlPatterns();
  Groups g;
  if (Find(p.general_banner, line.text, &g)) {
    Doc doc = newDoc(kGeneralDataset, service(), line, device_id, clock_->Now());
    doc.Set("event.action", "banner");
    std::string_view program = g[1];
    // Only the program's base name is kept: "/usr/sbin/mysqld" becomes "mysqld".
    if (const size_t slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
    doc.Set("process.name", program);
    doc.Set("service.version", g[2]);
    return OpenEntries::Entry{std::move(doc), line.text, finishGeneralBanner};
  }
  // The command is looked for in the first three tab fields. For "<time>\t   12 Query\tSELECT 1",
  // command_at is 1 and the message is "SELECT 1". A line under the first of its second, "\t\t
  // 12 Query\t...", matches at field 2 with parts[0] empty.
  const std::vector<std::string_view> parts = base::Split(line.text, "\t");
  size_t command_at = parts.size();
  for (size_t i = 0; i < parts.size() && i < 3; ++i) {
    if (Find(p.mysql_general, parts[i], &g)) {
      command_at = i;
      break;
    }
  }
  // A line with no command in those fields begins no entry.
  if (command_at == parts.size()) return std::nullopt;

  std::optional<base::Instant> t;
  // A time is read only from a non-empty first field before the command. If it parses, it becomes
  // the path's last time; otherwise the line takes the last time kept for its path, or failing
  // that the time of reading.
  if (command_at > 0 && !parts[0].empty()) {
    t = logtime::RFC3339(parts[0]);
    if (!t) t = logtime::Local(logtime::kShortDateTime, logtime::CollapseSpace(parts[0]));
    if (t) {
      // When the table is full and a new path arrives, the whole table is cleared before the
      // insert.
      if (last_time_.size() >= kMaxPaths && !last_time_.contains(line.path)) last_time_.clear();
      last_time_.insert_or_assign(line.path, *t);
    }
  } else if (auto last = last_time_.find(line.path); last != last_time_.end()) {
    t = last->second;
  }
  Doc doc = newDoc(kGeneralDataset, service(), line, device_id, t.value_or(clock_->Now()));
  const std::string_view command = base::TrimSpace(g[2]);
  std::string action(command);
  // Spaces become underscores: "Init DB" gives "init_db".
  for (char& c : action) c = c == ' ' ? '_' : c;
  doc.Set("mysql.thread_id", atoi(g[1]));
  doc.Set("event.action", base::ToLower(action));
  std::string message;
  // The fields after the command are joined again with tabs, so tabs inside the argument survive.
  for (size_t i = command_at + 1; i < parts.size(); ++i) {
    if (i > command_at + 1) message += '\t';
    message += parts[i];
  }
  if (command == "Connect") {
    doc.Set("event.category", std::vector<std::string>{"authentication"});
    if (const size_t on = message.find(" on "); on != std::string::npos) {
      const std::string_view who = std::string_view(message).substr(0, on);
      if (const size_t at = who.find('@'); at != std::string_view::npos) {
        doc.Set("user.name", who.substr(0, at));
        doc.Set("source.ip", validIP(who.substr(at + 1)));
      }
    }
  }
  // Only a statement goes on over lines; the other commands' arguments
  // (a user, a database, nothing at all for a Quit) are one line.
  const bool statement = command == "Query" || command == "Prepare" || command == "Execute";
  return OpenEntries::Entry{.doc = std::move(doc), .message = std::move(message), .takes_lines = statement};
}

// The lock spans begunLocked and Take, so lines of one Parse call are never interleaved with
// another's.
std::vector<Doc> MySQLGeneralParser::Parse(const tail::Line& line, std::string_view device_id) {
  std::lock_guard lock(mu_);
  std::vector<OpenEntries::Entry> entries;
  if (std::optional<OpenEntries::Entry> e = begunLocked(line, device_id)) entries.push_back(std::move(*e));
  std::optional<std::string_view> continues;
  if (entries.empty() && !hasOwnPrefix(line.text)) continues = line.text;
  return open_.Take(line, std::move(entries), continues, kGeneralDataset, service(), device_id, clock_->Now());
}

std::vector<Doc> MySQLGeneralParser::Flush(std::string_view) { return open_.FlushAll(); }

// Fields: time, server host, user, host, connection id, query id, operation,
// database, object (which may hold commas), return code.
std::vector<Doc> MariaDBAuditParser::Parse(const tail::Line& line, std::string_view device_id) {
  // With a limit of 9 fields the last keeps the rest of the line, commas and all. The return code
  // is what follows its last comma: "'SELECT a,b',0" gives the object "'SELECT a,b'" and the code
  // "0". Lines with fewer fields, no comma there, or an unreadable time yield nothing.
  const std::vector<std::string_view> parts = base::Split(line.text, ",", 9);
  if (parts.size() < 9) return {};
  const size_t comma = parts[8].rfind(',');
  if (comma == std::string_view::npos) return {};
  std::string_view object = parts[8].substr(0, comma);
  const std::string_view code = parts[8].substr(comma + 1);
  std::optional<base::Instant> t = logtime::Local(logtime::kCompactDateTime, parts[0]);
  if (!t) return {};

  Doc doc = newDoc("qovi.mariadb.audit", service(), line, device_id, *t);
  doc.Set("user.name", parts[2]);
  std::string_view address = parts[3];
  // An address without a port is used whole.
  if (std::optional<base::HostPort> hp = base::SplitHostPort(parts[3])) address = hp->host;
  doc.Set("source.address", address);
  doc.Set("source.ip", validIP(address));
  doc.Set("mariadb.audit.connection_id", parts[4]);
  doc.Set("mariadb.audit.query_id", parts[5]);
  const std::string action = base::ToLower(parts[6]);
  doc.Set("event.action", action);
  doc.Set("mariadb.audit.database", parts[7]);
  // At most one quote is removed from each end.
  if (object.starts_with('\'')) object.remove_prefix(1);
  if (object.ends_with('\'')) object.remove_suffix(1);
  doc.Set("mariadb.audit.object", object);
  // An event with an empty object has the operation as its message.
  doc.Set("message", object.empty() ? parts[6] : object);
  if (action == "connect" || action == "failed_connect") {
    doc.Set("event.category", std::vector<std::string>{"authentication"});
  }
  // Table events (READ, WRITE, CREATE, ...) carry no return code: they are
  // neither a success nor a failure.
  if (code == "0") {
    doc.Set("event.outcome", "success");
  } else if (!code.empty()) {
    doc.Set("event.outcome", "failure");
    doc.Set("error.code", code);
  }
  return one(std::move(doc));
}

// "# Time:" always opens an entry. "# User@Host:" opens one only when no entry is pending, when
// the pending one already has a statement, or when its header already holds a User@Host line. So
// "# Time:" followed by "# User@Host:" stays one entry.
std::vector<Doc> MySQLSlowParser::Parse(const tail::Line& line, std::string_view device_id) {
  std::lock_guard lock(mu_);
  std::vector<Doc> out;
  auto it = pending_.find(line.path);
  const std::string_view text = line.text;
  bool opens = text.starts_with("# Time:");
  if (!opens && text.starts_with("# User@Host:")) {
    opens = it == pending_.end() || !it->second.query.empty();
    if (!opens) {
      for (const std::string& h : it->second.header) {
        if (h.starts_with("# User@Host:")) {
          opens = true;
          break;
        }
      }
    }
  }
  if (opens) {
    // The replaced entry is emitted only if it has a statement; an entry of headers alone is
    // dropped.
    if (it != pending_.end() && !it->second.query.empty()) out.push_back(slowDoc(it->second, device_id));
    slowEntry fresh;
    fresh.first = line;
    if (it == pending_.end()) {
      it = pending_.emplace(line.path, std::move(fresh)).first;
    } else {
      it->second = std::move(fresh);
    }
  }
  // Lines before the first header of a path are dropped.
  if (it == pending_.end()) return out;  // before the first header of the file

  slowEntry& e = it->second;
  // The +1 counts the line end.
  e.bytes += text.size() + 1;
  bool done = false;
  if (text.starts_with('#')) {
    e.header.emplace_back(text);
  } else {
    e.query.emplace_back(text);
    const std::string_view trimmed = base::TrimSpace(text);
    Groups g;
    // A line ending in ';' ends the statement unless it is "SET timestamp=...;" or "use db;",
    // which precede the statement. So "use shop;" and "SET timestamp=5;" leave the entry open,
    // while "SELECT 1;" closes it.
    done = trimmed.ends_with(';') && !Find(mysqlPatterns().slow_timestamp, text, &g) &&
           !base::ToLower(text).starts_with("use ");
  }
  if (!done && (e.header.size() + e.query.size() >= kMaxEntryLines || e.bytes >= kMaxEntryBytes)) {
    // A statement that never ends is not held without bound.
    done = true;
  }
  if (done) {
    if (!e.query.empty()) out.push_back(slowDoc(e, device_id));
    // The pending entry of the path is removed either way, so a closed entry without a statement
    // is discarded.
    pending_.erase(it);
  }
  return out;
}

// "SET timestamp=" lines are left out of the statement and give the time; if there are several,
// the last readable one wins. "use" lines stay in the statement. With no timestamp, the time of
// reading is used.
Doc MySQLSlowParser::slowDoc(const slowEntry& entry, std::string_view device_id) const {
  const MySQLPatterns& p = mysqlPatterns();
  std::optional<base::Instant> t;
  std::string statement;
  bool first = true;
  Groups g;
  for (const std::string& q : entry.query) {
    if (Find(p.slow_timestamp, q, &g)) {
      if (std::optional<int64_t> seconds = base::ParseInt(g[1])) t = logtime::UnixSeconds(*seconds);
      continue;
    }
    if (!first) statement += '\n';
    first = false;
    statement += q;
  }
  Doc doc = newDoc("qovi.mysql.slowlog", service(), entry.first, device_id, t.value_or(clock_->Now()));
  doc.Set("mysql.slowlog.query", statement);
  doc.Set("message", statement);
  for (const std::string& h : entry.header) {
    if (Find(p.slow_user_host, h, &g)) {
      doc.Set("user.name", g[1]);
      doc.Set("source.domain", g[2]);
      // Empty brackets after the host leave source.ip unset.
      if (!g[3].empty()) doc.Set("source.ip", validIP(g[3]));
    }
    if (Find(p.slow_query_time, h, &g)) {
      // Durations that secondsToNanos cannot convert, and lock times that do not parse, are left
      // out.
      if (std::optional<int64_t> ns = secondsToNanos(g[1])) doc.Set("event.duration", *ns);
      if (std::optional<double> lock = base::ParseFloat(g[2])) doc.Set("mysql.slowlog.lock_time.sec", *lock);
      doc.Set("mysql.slowlog.rows_sent", atoi(g[3]));
      doc.Set("mysql.slowlog.rows_examined", atoi(g[4]));
    }
  }
  return doc;
}

std::shared_ptr<MySQLSlowParser> NewMySQLSlowParser(sys::Clock& clock, std::string service) {
  return std::make_shared<MySQLSlowParser>(clock, std::move(service));
}

}  // namespace qovi::applogs
