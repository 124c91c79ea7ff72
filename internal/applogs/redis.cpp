// Redis and Valkey: the log file that redis.conf names, then the package
// managers' log file; a check that the log goes to a file.
#include <memory>

#include "internal/applogs/module.h"
#include "internal/applogs/options.h"
#include "internal/applogs/redis_parser.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/sys/place.h"

namespace qovi::applogs {
namespace {

std::string logfile(const OptionMap& opts) {
  auto it = opts.find("logfile");
  return it == opts.end() ? std::string() : std::string(base::Trim(it->second, "\""));
}

}  // namespace

Module redisModule(sys::Clock* clock) {
  Module m;
  m.id = "redis";
  auto log = std::make_shared<RedisParser>(*clock, m.id);
  m.procs = {"redis-server", "valkey-server"};
  m.sources = [log](const Env& env) {
    std::vector<LogSource> out;
    for (const std::string& file : redisConfigFiles(env)) {
      sys::Reader word;
      const std::optional<OptionMap> o = readRedisConf(file, env.reads, &word);
      if (!o) continue;
      // A path, not a pattern: "deep/*/*/redis.log" names one file.
      const std::string path = logfile(*o);
      if (!path.empty() && path[0] == '/') out.push_back({sys::GlobEscape(path), log, word});
    }
    for (const std::string& prefix : env.brew) out.push_back({base::JoinPath({prefix, "var/log", "redis.log"}), log});
    return out;
  };
  m.inspect = [](const Env& env) {
    Inspection in;
    for (const std::string& file : redisConfigFiles(env)) {
      const std::optional<OptionMap> o = readRedisConf(file, env.reads);
      if (!o) continue;
      in.applies = true;
      in.checks.push_back({"redis.logfile", "Redis log file", !logfile(*o).empty(),
                           "set logfile in redis.conf; with logfile \"\" the log goes to standard output and cannot "
                           "be collected"});
      break;
    }
    return in;
  };
  return m;
}

}  // namespace qovi::applogs
