// Redis's (and Valkey's) redis.conf with its includes.
#include "internal/applogs/option_files.h"
#include "internal/applogs/options.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace qovi::applogs {

std::optional<OptionMap> readRedisConf(const std::string& path, OptionReads* reads, sys::Reader* word) {
  ReadsOr r(reads);
  OptionMap options;
  IncludeWalk walk(r.get(), [&](std::string_view content, int depth) {
    for (std::string_view raw : optionLines(content)) {
      std::string_view line = base::TrimSpace(raw);
      if (line.empty() || line[0] == '#') continue;
      const size_t space = line.find(' ');
      const std::string name = base::ToLower(line.substr(0, space));
      const std::string_view value =
          space == std::string_view::npos ? std::string_view() : base::TrimSpace(line.substr(space + 1));
      if (name == "include") {
        // Read at this point, so later lines of this file win. Redis takes
        // the value as a pattern; each file is read once however often it
        // matches.
        for (const std::string& f : r->Glob(std::string(value), walk.word())) walk.Read(f, depth + 1);
      } else {
        options[name] = std::string(value);  // quotes are kept
      }
    }
  });
  walk.Read(path, 0);
  if (word != nullptr) *word = walk.word();
  if (!walk.found()) return std::nullopt;
  return options;
}

std::vector<std::string> redisConfigFiles(const Env& env) { return brewPaths(env, "etc/redis.conf"); }

}  // namespace qovi::applogs
