// Parsers of MySQL and MariaDB logs: the error log, the slow query log
// (entries of several lines), the general query log and the MariaDB audit
// plug-in's file.
//
// The audit parser holds nothing but the clock and serves every file. The
// error and general parsers serve every file too; between the lines of one
// poll they hold the open entry of each file, whose message may go on over
// the next lines, and hand it out by Flush at the latest (OpenEntries).
// MySQLGeneralParser also keeps the last time of each file across polls,
// and MySQLSlowParser the open entry of each file. All are thread-safe (the
// general and slow parsers' locks are held for each whole Parse).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/applogs/open_entries.h"
#include "internal/applogs/parser.h"
#include "internal/applogs/patterns.h"
#include "internal/sys/clock.h"

namespace qovi::applogs {

// The patterns of these logs.
struct MySQLPatterns {
  RE2 mysql_error;
  RE2 mysql_error_old;
  RE2 slow_user_host;
  RE2 slow_query_time;
  RE2 slow_timestamp;
  RE2 mysql_general;
  RE2 mysql_banner;
  RE2 mysql_audit_note;
  RE2 general_banner;
  RE2 general_banner_port;
  RE2 mysqld_safe;
  RE2 own_prefix;

  MySQLPatterns();
};
const MySQLPatterns& mysqlPatterns();

// Whether a line that begins no entry still has a prefix of its own (a time,
// or a program's name and ":"), so that it is no continuation of the entry
// before it: a start script's note, another program's message.
bool hasOwnPrefix(std::string_view text);

// The error log. Besides the server's own lines it reads the start banner
// ("Version: ..."), a document with "event.action" "banner", the audit
// plug-in's notes ("261216  3:03:41 server_audit: ...") and the start
// script's ("261216 03:04:08 mysqld_safe ..."); a line that begins no entry
// (the body of a deadlock report) continues the open one, unless it has a
// prefix of its own (hasOwnPrefix).
class MySQLErrorParser final : public InterchangeableParser<MySQLErrorParser> {
 public:
  explicit MySQLErrorParser(sys::Clock& clock = sys::SystemClock(), std::string service = "")
      : InterchangeableParser(clock, std::move(service)) {}
  std::vector<telemetry::Doc> Parse(const tail::Line& line, std::string_view device_id) override;
  std::vector<telemetry::Doc> Flush(std::string_view device_id) override;

 private:
  // The entries the line begins: none for a continuation line, two when the
  // audit plug-in ran two notes into one line.
  std::vector<OpenEntries::Entry> begun(const tail::Line& line, std::string_view device_id) const;

  OpenEntries open_;
};

// The general query log. Its banner (written at start and at each flush of
// the logs: the server's version, then its port and socket, then the column
// heads) is one document with "event.action" "banner"; a line that holds no
// command continues the open statement (its second line), unless it has a
// prefix of its own.
//
// The server writes the time only on the first line of each second; the
// lines under it are of that second. So the parser keeps, per file path, the
// last time the file showed, and gives it to the lines without one; until a
// file has shown a time (after a restart of the agent) they take the time of
// reading. The path, not the file, keeps it: after a flush of the logs the
// new file goes on in the second the old one was in.
class MySQLGeneralParser final : public Parser {
 public:
  // The paths whose last time is kept; past them the table starts afresh.
  static constexpr size_t kMaxPaths = 256;

  explicit MySQLGeneralParser(sys::Clock& clock = sys::SystemClock(), std::string service = "")
      : Parser(ParserKind::Of<MySQLGeneralParser>(), std::move(service)), clock_(&clock) {}
  std::vector<telemetry::Doc> Parse(const tail::Line& line, std::string_view device_id) override;
  std::vector<telemetry::Doc> Flush(std::string_view device_id) override;

 private:
  std::optional<OpenEntries::Entry> begunLocked(const tail::Line& line, std::string_view device_id);

  sys::Clock* clock_;
  OpenEntries open_;
  std::mutex mu_;
  std::map<std::string, base::Instant, std::less<>> last_time_;  // guarded by mu_
};

class MariaDBAuditParser final : public InterchangeableParser<MariaDBAuditParser> {
 public:
  explicit MariaDBAuditParser(sys::Clock& clock = sys::SystemClock(), std::string service = "")
      : InterchangeableParser(clock, std::move(service)) {}
  std::vector<telemetry::Doc> Parse(const tail::Line& line, std::string_view device_id) override;
};

class MySQLSlowParser final : public Parser {
 public:
  // An entry whose statement never ends is emitted as it stands once it
  // holds this many lines or bytes.
  static constexpr size_t kMaxEntryLines = 10000;
  static constexpr size_t kMaxEntryBytes = 1 << 20;

  explicit MySQLSlowParser(sys::Clock& clock = sys::SystemClock(), std::string service = "")
      : Parser(ParserKind::Of<MySQLSlowParser>(), std::move(service)), clock_(&clock) {}
  std::vector<telemetry::Doc> Parse(const tail::Line& line, std::string_view device_id) override;

 private:
  struct slowEntry {
    tail::Line first;                 // the line that opened the entry
    std::vector<std::string> header;  // lines beginning with "#", the first included
    std::vector<std::string> query;   // the other lines
    size_t bytes = 0;
  };

  telemetry::Doc slowDoc(const slowEntry& entry, std::string_view device_id) const;

  sys::Clock* clock_;
  std::mutex mu_;
  std::map<std::string, slowEntry, std::less<>> pending_;  // guarded by mu_
};

std::shared_ptr<MySQLSlowParser> NewMySQLSlowParser(sys::Clock& clock = sys::SystemClock(), std::string service = "");

}  // namespace qovi::applogs
