// Parsers of custom log sources: GenericParser for the formats "plain",
// "json", "syslog" and "regex", and the multi-line wrapper that joins
// continuation lines into one event before its inner parser sees them.
//
// GenericParser holds only its settings. multilineParser keeps each file's
// open event and is thread-safe: its lock is held for each whole Parse and
// Flush, the inner parser's calls included (lock order: wrapper, inner).
#pragma once

#include <re2/re2.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/applogs/parser.h"
#include "internal/applogs/patterns.h"
#include "internal/sys/clock.h"

namespace qovi::applogs {

// The patterns of the formats of custom sources.
struct CustomPatterns {
  RE2 syslog;
  RE2 source_name;

  CustomPatterns();
};
const CustomPatterns& customPatterns();

class GenericParser final : public Parser {
 public:
  // regex: the compiled pattern of a "regex" source (named groups), else
  // null.
  GenericParser(std::string name, std::string format, std::string dataset, std::shared_ptr<const RE2> regex,
                sys::Clock& clock = sys::SystemClock(), std::string service = "");
  std::vector<telemetry::Doc> Parse(const tail::Line& line, std::string_view device_id) override;
  bool SameAs(const Parser& other) const override;

 private:
  const std::string name_;
  const std::string format_;
  const std::string dataset_;
  const std::shared_ptr<const RE2> regex_;
  sys::Clock* clock_;
};

// Its documents are its inner parser's, of the inner parser's service.
class multilineParser final : public Parser {
 public:
  static constexpr size_t kMaxLines = 500;

  multilineParser(std::shared_ptr<const RE2> start, std::shared_ptr<Parser> inner)
      : Parser(ParserKind::Of<multilineParser>(), inner->service()),
        start_(std::move(start)),
        inner_(std::move(inner)) {}
  std::vector<telemetry::Doc> Parse(const tail::Line& line, std::string_view device_id) override;
  std::vector<telemetry::Doc> Flush(std::string_view device_id) override;

 private:
  struct pendingEvent {
    tail::Line first;
    std::vector<std::string> lines;
    bool touched = false;
  };

  std::vector<telemetry::Doc> emit(const pendingEvent& event, std::string_view device_id);

  const std::shared_ptr<const RE2> start_;
  const std::shared_ptr<Parser> inner_;
  std::mutex mu_;
  std::map<std::string, pendingEvent, std::less<>> pending_;  // guarded by mu_
};

// A syslog time: RFC 3339, or "Jan 2 15:04:05" in the local zone in the
// current year of the local clock, or the year before when that would lie
// more than a day ahead (a line from late December read in January).
std::optional<base::Instant> parseSyslogTime(std::string_view text, const base::Instant& now);

// The forms a custom pattern's "timestamp" group may hold, tried in order:
// RFC 3339; "2006-01-02 15:04:05.000" (or with a comma), "2006-01-02
// 15:04:05", the same two with "T"; the access-log form; a syslog time.
std::optional<base::Instant> parseAnyTime(std::string_view text, const base::Instant& now);

}  // namespace qovi::applogs
