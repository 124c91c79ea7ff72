// Parsers of MongoDB's structured JSON log and of its JSON audit log. They
// hold only their clock and serve every file.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/applogs/parser.h"
#include "internal/sys/clock.h"

namespace qovi::applogs {

class MongoParser final : public InterchangeableParser<MongoParser> {
 public:
  explicit MongoParser(sys::Clock& clock = sys::SystemClock(), std::string service = "")
      : InterchangeableParser(clock, std::move(service)) {}
  std::vector<telemetry::Doc> Parse(const tail::Line& line, std::string_view device_id) override;
};

class MongoAuditParser final : public InterchangeableParser<MongoAuditParser> {
 public:
  explicit MongoAuditParser(sys::Clock& clock = sys::SystemClock(), std::string service = "")
      : InterchangeableParser(clock, std::move(service)) {}
  std::vector<telemetry::Doc> Parse(const tail::Line& line, std::string_view device_id) override;
};

}  // namespace qovi::applogs
