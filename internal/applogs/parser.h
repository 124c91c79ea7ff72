// The interfaces between the log collector and the log parsers.
//
// A Parser turns one line of a log file into zero or more event documents.
// Parsers that keep state between lines (open slow-log entries, CSV records
// that span lines, multi-line events, access counters) guard it with a lock
// of their own, taken inside Parse and Flush; the collector calls them with
// its own lock held, so the order is collector, then parser.
#pragma once

#include <string_view>
#include <vector>

#include "internal/tail/line.h"
#include "internal/telemetry/doc/doc.h"

namespace qovi::applogs {

class Parser {
 public:
  virtual ~Parser() = default;

  // The documents of one line; device_id only enters their ids.
  virtual std::vector<telemetry::Doc> Parse(const tail::Line& line, std::string_view device_id) = 0;

  // Whether this parser may stand in for `other` on a glob that other read
  // before: the same instance, or, for parsers that hold no state, an equal
  // value.
  virtual bool SameAs(const Parser& other) const { return this == &other; }
};

// A parser that holds lines back (the multi-line wrapper): Flush returns the
// documents that are due. The collector calls it once per parser after it
// has read every file of a poll.
class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual std::vector<telemetry::Doc> Flush(std::string_view device_id) = 0;
};

}  // namespace qovi::applogs
