// Parsers of MongoDB's structured JSON log and of its JSON audit log. They
// hold only their clock and serve every file.
#pragma once

#include "internal/applogs/mysql_parser.h"

namespace qovi::applogs {

class MongoParser final : public StatelessParser<MongoParser> {
 public:
  explicit MongoParser(sys::Clock& clock = sys::SystemClock()) : StatelessParser(clock) {}
  std::vector<telemetry::Doc> Parse(const tail::Line& line, std::string_view device_id) override;
};

class MongoAuditParser final : public StatelessParser<MongoAuditParser> {
 public:
  explicit MongoAuditParser(sys::Clock& clock = sys::SystemClock()) : StatelessParser(clock) {}
  std::vector<telemetry::Doc> Parse(const tail::Line& line, std::string_view device_id) override;
};

}  // namespace qovi::applogs
