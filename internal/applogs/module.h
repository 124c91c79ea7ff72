// The description of a family of logs that the application-log collector
// reads: where its files are (its sources, found afresh at every discovery),
// which processes show that the application runs, and which checks of its
// log settings it reports. The built-in modules (one file per server family)
// and the custom sources of "sources.json" are both modules.
//
// Module functions read option files and list directories as they are when
// called; they hold no state of their own and run on the collector's task
// under its lock. The parsers a module hands out may keep state (guarded by
// their own locks) and live as long as the module.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/applogs/parser.h"
#include "internal/base/result.h"
#include "internal/health/check.h"
#include "internal/sys/clock.h"
#include "internal/sys/command.h"
#include "internal/sys/place.h"

namespace qovi::applogs {

class OptionReads;

// The platform facts every module function is given.
struct Env {
  std::string goos;
  // The package managers' prefixes, in order.
  std::vector<std::string> brew;
  // Prefix of the fixed absolute paths ("/etc/my.cnf", ...): empty in the
  // program, a temporary root in tests.
  std::string root;
  // The option files of the discovery under way and its bounds; none: each
  // reader reads on its own.
  OptionReads* reads = nullptr;

  // root followed by an absolute path.
  std::string Fixed(std::string_view absolute) const;
};

// macOS: "darwin", the prefixes "/opt/homebrew" then "/usr/local".
Env defaultEnv();

// Each prefix joined with rel, in prefix order.
std::vector<std::string> brewPaths(const Env& env, std::string_view rel);

// The matches of each pattern, pattern by pattern, each in the glob's order
// (at most kMaxIncludeMatches each, listed by the rules for places other
// users own); a malformed pattern contributes nothing.
std::vector<std::string> globAll(const std::vector<std::string>& patterns, OptionReads* reads = nullptr,
                                 sys::Reader reader = {});

// One glob of a module and the parser of its lines.
struct LogSource {
  std::string glob;
  std::shared_ptr<Parser> parser;
  // On whose word the glob is read: a path named in a user's option file is
  // read only as far as that user could read it.
  sys::Reader reader = {};
};

// What the health report reads of an access-log parser: the lines of the
// last window that had lines, how many carried a duration, and the unparsed
// lines since the previous call (which starts a new window); and the files
// that had lines since the previous call and none of them read, in path
// order (a file in another format under the module's globs, lost without a
// word while its other files read well).
struct AccessCounts {
  int64_t lines = 0;
  int64_t with_duration = 0;
  int64_t unparsed = 0;
  std::vector<std::string> unread_files;
};

// A module's checks of its application's log settings; applies is false when
// the application's configuration was not found (nothing is reported).
struct Inspection {
  std::vector<health::Check> checks;
  bool applies = false;
};

struct Module {
  // "service.type" of its documents, which its parsers are made with; a
  // custom source's name.
  std::string id;
  // Lower-case process names whose presence means the application runs.
  std::vector<std::string> procs;
  std::function<std::vector<LogSource>(const Env&)> sources;
  // Optional.
  std::function<Inspection(const Env&)> inspect;
  // The access-log statistics when they feed health checks; optional.
  std::function<AccessCounts()> access;
  // Detail of the module's request-duration check.
  std::string durationHint;
};

// The built-in modules in claiming order: nginx, apache, mysql, postgresql,
// mongodb, redis. Their stateful parsers are made here, one set per call.
// The clock gives the time of lines no pattern reads.
std::vector<Module> modules(sys::Clock* clock);

// The names of the running processes: "ps -axo comm=", each line trimmed,
// the part after its last "/", lower-cased, counted. The error of the run
// when ps fails.
Result<std::map<std::string, int>> processNames(sys::CommandRunner& runner);

// --- The module of each family (its file beside this one) ---

Module nginxModule(sys::Clock* clock);
Module apacheModule(sys::Clock* clock);
Module mysqlModule(sys::Clock* clock);
Module postgresqlModule(sys::Clock* clock);
Module mongodbModule(sys::Clock* clock);
Module redisModule(sys::Clock* clock);

}  // namespace qovi::applogs
