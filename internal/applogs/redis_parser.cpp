/*
 * Turns each line of a Redis or Valkey server log into one document of the "qovi.redis.log"
 * dataset. One pattern, compiled once and shared, splits a line into pid, role letter, time, level
 * mark and message, and two small lookups turn the letter and the mark into names. A line the
 * pattern does not match becomes a raw document instead.
 */
#include "internal/applogs/redis_parser.h"

#include "internal/applogs/logdoc.h"
#include "internal/applogs/logtime.h"
#include "internal/base/strings.h"

namespace qovi::applogs {

using telemetry::Doc;

RedisPatterns::RedisPatterns()
    : redis_line(R"re(^(\d+):([A-Z]) (\d{1,2} \w{3} \d{4} \d{2}:\d{2}:\d{2}\.\d{3}) ([.\-*#]) (.*)$)re",
                 builtinOptions()) {
  requireCompiled({&redis_line});
}

const RedisPatterns& redisPatterns() {
  // Built on first use and never destroyed, so the reference stays valid during static
  // destruction.
  static const RedisPatterns* const p = new RedisPatterns;
  return *p;
}

namespace {

constexpr std::string_view kDataset = "qovi.redis.log";

// Any other letter gives an empty name.
std::string_view Role(std::string_view letter) {
  if (letter == "M") return "master";
  if (letter == "S") return "replica";
  if (letter == "C") return "child";
  if (letter == "X") return "sentinel";
  return {};
}

std::string_view Level(std::string_view mark) {
  if (mark == ".") return "debug";
  if (mark == "-") return "verbose";
  if (mark == "*") return "notice";
  if (mark == "#") return "warning";
  return {};
}

}  // namespace

// For example, "12:M <time> * Ready" gives pid 12, role "master", level "notice" and message
// "Ready".
std::vector<Doc> RedisParser::Parse(const tail::Line& line, std::string_view device_id) {
  Groups g;
  if (!Find(redisPatterns().redis_line, line.text, &g)) return rawDoc(kDataset, service(), line, device_id, Now());
  // A time that does not parse falls back to the clock's current time.
  Doc doc = newDoc(kDataset, service(), line, device_id, logtime::Local(logtime::kRedis, g[3]).value_or(Now()));
  if (std::optional<int64_t> pid = base::ParseInt(g[1])) doc.Set("process.pid", *pid);
  doc.Set("redis.log.role", Role(g[2]));
  doc.Set("log.level", Level(g[4]));
  doc.Set("message", g[5]);
  return one(std::move(doc));
}

}  // namespace qovi::applogs
