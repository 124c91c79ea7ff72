// Apache httpd: the system's own log directory, then each prefix's.
#include <memory>

#include "internal/applogs/module.h"
#include "internal/applogs/web_parser.h"
#include "internal/base/path.h"

namespace qovi::applogs {

// A single access parser and a single error parser serve every directory, so the access counts
// used by Health come from one parser across all of them.
Module apacheModule(sys::Clock* clock) {
  Module m;
  m.id = "apache";
  auto access = std::make_shared<AccessParser>("qovi.apache.access", *clock, m.id);
  auto error = std::make_shared<ApacheErrorParser>(*clock, m.id);
  m.procs = {"httpd", "apache2"};
  m.sources = [access, error](const Env& env) {
    // The system directory comes first, so it claims any path that a prefix directory also names.
    std::vector<std::string> locations{env.Fixed("/private/var/log/apache2")};
    for (std::string& p : brewPaths(env, "var/log/httpd")) locations.push_back(std::move(p));
    std::vector<LogSource> out;
    for (const std::string& dir : locations) {
      out.push_back({base::JoinPath({dir, "access_log"}), access});
      out.push_back({base::JoinPath({dir, "error_log"}), error});
    }
    return out;
  };
  m.access = accessCounts(access);
  // Health shows this hint when access lines were read but none carried a duration.
  m.durationHint = "append %D to the Apache LogFormat used by CustomLog so latency rules (73, 74) work";
  return m;
}

}  // namespace qovi::applogs
