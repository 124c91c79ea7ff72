// The parser of the Redis and Valkey server log. It holds only its clock and
// serves every file.
#pragma once

#include "internal/applogs/mysql_parser.h"

namespace qovi::applogs {

class RedisParser final : public StatelessParser<RedisParser> {
 public:
  explicit RedisParser(sys::Clock& clock = sys::SystemClock()) : StatelessParser(clock) {}
  std::vector<telemetry::Doc> Parse(const tail::Line& line, std::string_view device_id) override;
};

}  // namespace qovi::applogs
