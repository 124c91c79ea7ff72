// The contract between the log collector and the log parsers.
//
// A Parser turns one line of a log file into zero or more event documents,
// whole: every field of a document, "service.type" (the id of the parser's
// module) included, is set by the parser, and the collector hands the
// documents on as they come. A parser that holds lines back (an entry that
// the next lines may continue, an event of several lines) hands them out by
// Flush; every parser can be flushed, most have nothing to give.
//
// Parsers are made by their module, one set per module, and live as long as
// it. Parsers that keep state between lines (open slow-log entries, CSV
// records that span lines, multi-line events, access counters) guard it
// with a lock of their own, taken inside Parse and Flush; the collector
// calls them with its own lock held, so the order is collector, then parser.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/instant.h"
#include "internal/sys/clock.h"
#include "internal/tail/line.h"
#include "internal/telemetry/doc/doc.h"

namespace qovi::applogs {

// The class of a parser, told without run-time type information: each class
// has a tag of its own, and its kind is the tag's address.
class ParserKind {
 public:
  template <class T>
  static constexpr ParserKind Of() {
    return ParserKind(&kTag<T>);
  }
  friend bool operator==(ParserKind, ParserKind) = default;

 private:
  template <class T>
  static constexpr char kTag = 0;

  explicit constexpr ParserKind(const void* tag) : tag_(tag) {}
  const void* tag_;
};

class Parser {
 public:
  virtual ~Parser() = default;

  // The documents of one line; device_id only enters their ids.
  virtual std::vector<telemetry::Doc> Parse(const tail::Line& line, std::string_view device_id) = 0;

  // The documents of the lines held back that are due. The collector calls
  // it once per parser after it has read every file of a poll; a parser
  // that holds nothing back has none.
  virtual std::vector<telemetry::Doc> Flush(std::string_view /*device_id*/) { return {}; }

  // Whether this parser may stand in for `other` on a glob that other read
  // before: the same instance, or, for parsers that carry nothing from one
  // poll to the next, an equal value.
  virtual bool SameAs(const Parser& other) const { return this == &other; }

  ParserKind kind() const { return kind_; }
  // "service.type" of the parser's documents: its module's id. Empty leaves
  // the field out (a parser made on its own, as the tests make them).
  const std::string& service() const { return service_; }

 protected:
  Parser(ParserKind kind, std::string service) : kind_(kind), service_(std::move(service)) {}

 private:
  const ParserKind kind_;
  const std::string service_;
};

// A parser that carries nothing from one poll to the next: it holds only its
// clock, or entries that its Flush hands out by the end of each poll. Any two
// of one class and service stand for each other.
template <class Self>
class InterchangeableParser : public Parser {
 public:
  bool SameAs(const Parser& other) const override {
    return other.kind() == kind() && other.service() == service();
  }

 protected:
  InterchangeableParser(sys::Clock& clock, std::string service)
      : Parser(ParserKind::Of<Self>(), std::move(service)), clock_(&clock) {}

  base::Instant Now() const { return clock_->Now(); }

 private:
  sys::Clock* clock_;
};

}  // namespace qovi::applogs
