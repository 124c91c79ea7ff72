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
#include <vector>

#include "internal/applogs/logdoc.h"
#include "internal/applogs/parser.h"
#include "internal/sys/clock.h"

namespace qovi::applogs {

// A parser that holds only its clock, or entries that it hands out by the
// end of each poll: any two of one type stand for each other.
template <class Self>
class StatelessParser : public Parser {
 public:
  explicit StatelessParser(sys::Clock& clock) : clock_(&clock) {}
  bool SameAs(const Parser& other) const override { return dynamic_cast<const Self*>(&other) != nullptr; }

 protected:
  base::Instant Now() const { return clock_->Now(); }

 private:
  sys::Clock* clock_;
};

// The error log. Besides the server's own lines it reads the start banner
// ("Version: ..."), a document with "event.action" "banner", the audit
// plug-in's notes ("261216  3:03:41 server_audit: ...") and the start
// script's ("261216 03:04:08 mysqld_safe ..."); a line that begins no entry
// (the body of a deadlock report) continues the open one, unless it has a
// prefix of its own (hasOwnPrefix).
class MySQLErrorParser final : public StatelessParser<MySQLErrorParser>, public Flusher {
 public:
  explicit MySQLErrorParser(sys::Clock& clock = sys::SystemClock()) : StatelessParser(clock) {}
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
class MySQLGeneralParser final : public Parser, public Flusher {
 public:
  // The paths whose last time is kept; past them the table starts afresh.
  static constexpr size_t kMaxPaths = 256;

  explicit MySQLGeneralParser(sys::Clock& clock = sys::SystemClock()) : clock_(&clock) {}
  std::vector<telemetry::Doc> Parse(const tail::Line& line, std::string_view device_id) override;
  std::vector<telemetry::Doc> Flush(std::string_view device_id) override;

 private:
  std::optional<OpenEntries::Entry> begunLocked(const tail::Line& line, std::string_view device_id);

  sys::Clock* clock_;
  OpenEntries open_;
  std::mutex mu_;
  std::map<std::string, base::Instant, std::less<>> last_time_;  // guarded by mu_
};

class MariaDBAuditParser final : public StatelessParser<MariaDBAuditParser> {
 public:
  explicit MariaDBAuditParser(sys::Clock& clock = sys::SystemClock()) : StatelessParser(clock) {}
  std::vector<telemetry::Doc> Parse(const tail::Line& line, std::string_view device_id) override;
};

class MySQLSlowParser final : public Parser {
 public:
  // An entry whose statement never ends is emitted as it stands once it
  // holds this many lines or bytes.
  static constexpr size_t kMaxEntryLines = 10000;
  static constexpr size_t kMaxEntryBytes = 1 << 20;

  explicit MySQLSlowParser(sys::Clock& clock = sys::SystemClock()) : clock_(&clock) {}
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

std::shared_ptr<MySQLSlowParser> NewMySQLSlowParser(sys::Clock& clock = sys::SystemClock());

}  // namespace qovi::applogs
