// The parser of the Redis and Valkey server log. It holds only its clock and
// serves every file.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/applogs/parser.h"
#include "internal/applogs/patterns.h"
#include "internal/sys/clock.h"

namespace qovi::applogs {

struct RedisPatterns {
  RE2 redis_line;

  RedisPatterns();
};
const RedisPatterns& redisPatterns();

class RedisParser final : public InterchangeableParser<RedisParser> {
 public:
  explicit RedisParser(sys::Clock& clock = sys::SystemClock(), std::string service = "")
      : InterchangeableParser(clock, std::move(service)) {}
  std::vector<telemetry::Doc> Parse(const tail::Line& line, std::string_view device_id) override;
};

}  // namespace qovi::applogs
