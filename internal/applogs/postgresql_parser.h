// Parsers of PostgreSQL logs: the plain-text (standard error) and JSON logs,
// one record a line, and the CSV log, whose records may span lines.
//
// PostgresParser serves every file; between the lines of one poll it holds
// the open entry of each file, whose message PostgreSQL continues on
// tab-indented lines, and hands it out by Flush at the latest (OpenEntries).
// PostgresCSVParser keeps the open record of each file across polls. Both
// are thread-safe (the CSV parser's lock is held for each whole Parse).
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

// The patterns of the plain-text log.
struct PostgresPatterns {
  RE2 pg_line;
  RE2 pg_duration;
  RE2 pg_key_value;
  RE2 pg_user_at_db;

  PostgresPatterns();
};
const PostgresPatterns& postgresPatterns();

// The plain-text log: a line that begins with a tab continues the message
// of the open entry (PostgreSQL writes a tab after each line break of a
// message; the tab is not part of the message). JSON lines are records of
// their own.
class PostgresParser final : public InterchangeableParser<PostgresParser> {
 public:
  explicit PostgresParser(sys::Clock& clock = sys::SystemClock(), std::string service = "")
      : InterchangeableParser(clock, std::move(service)) {}
  std::vector<telemetry::Doc> Parse(const tail::Line& line, std::string_view device_id) override;
  std::vector<telemetry::Doc> Flush(std::string_view device_id) override;

 private:
  std::vector<telemetry::Doc> postgresJSON(const tail::Line& line, std::string_view device_id) const;

  OpenEntries open_;
};

class PostgresCSVParser final : public Parser {
 public:
  // A record whose quotes never balance is read as it stands at this size.
  static constexpr size_t kMaxRecordBytes = 1 << 20;

  explicit PostgresCSVParser(sys::Clock& clock = sys::SystemClock(), std::string service = "")
      : Parser(ParserKind::Of<PostgresCSVParser>(), std::move(service)), clock_(&clock) {}
  std::vector<telemetry::Doc> Parse(const tail::Line& line, std::string_view device_id) override;

 private:
  struct csvRecord {
    tail::Line first;
    std::string text;  // the record's lines joined with "\n"
    // The double quotes in text, counted line by line as they come: a
    // record of many lines is not recounted at each.
    size_t quotes = 0;
  };

  sys::Clock* clock_;
  std::mutex mu_;
  std::map<std::string, csvRecord, std::less<>> pending_;  // guarded by mu_
};

std::shared_ptr<PostgresCSVParser> NewPostgresCSVParser(sys::Clock& clock = sys::SystemClock(),
                                                        std::string service = "");

// PostgreSQL's timestamp text in the local zone, an abbreviation taking the
// offset the local zone gives it ("UTC", "CET"), else the fixed offset of a
// common abbreviation that names one offset wherever it is used ("EST",
// "AEST"; any other reads as UTC), and a numeric hour offset read as written;
// `now` when unreadable.
base::Instant parsePGTime(std::string_view text, const base::Instant& now);

// What a message reveals: its duration, the client of a received connection,
// a failed authentication.
void pgMessageFields(telemetry::Doc* doc, std::string_view message);

// The host of a CSV record's "connection_from" ("127.0.0.1:43536",
// "[::1]:43536", and "::1:43536" as PostgreSQL writes it, split at the last
// colon); nullopt when it has no port ("[local]").
std::optional<std::string_view> connectionHost(std::string_view from);

// The first record of CSV text (comma separated, double quotes with doubled
// quotes inside, line breaks inside quoted fields); nullopt on a bare or
// unbalanced quote.
std::optional<std::vector<std::string>> readCSVRecord(std::string_view text);

}  // namespace qovi::applogs
