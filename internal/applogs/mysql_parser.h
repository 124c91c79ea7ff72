// Parsers of MySQL and MariaDB logs: the error log, the slow query log
// (entries of several lines), the general query log and the MariaDB audit
// plug-in's file.
//
// The error, general and audit parsers hold nothing but the clock and serve
// every file. MySQLSlowParser keeps the open entry of each file and is
// thread-safe (its lock is held for each whole Parse).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/applogs/parser.h"
#include "internal/sys/clock.h"

namespace qovi::applogs {

// A parser that holds only its clock: any two of one type stand for each
// other.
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

class MySQLErrorParser final : public StatelessParser<MySQLErrorParser> {
 public:
  explicit MySQLErrorParser(sys::Clock& clock = sys::SystemClock()) : StatelessParser(clock) {}
  std::vector<telemetry::Doc> Parse(const tail::Line& line, std::string_view device_id) override;
};

class MySQLGeneralParser final : public StatelessParser<MySQLGeneralParser> {
 public:
  explicit MySQLGeneralParser(sys::Clock& clock = sys::SystemClock()) : StatelessParser(clock) {}
  std::vector<telemetry::Doc> Parse(const tail::Line& line, std::string_view device_id) override;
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
