// nginx: access and error logs under each package-manager prefix.
#include <memory>

#include "internal/applogs/module.h"
#include "internal/applogs/web_parser.h"
#include "internal/base/path.h"

namespace qovi::applogs {

Module nginxModule(sys::Clock* clock) {
  // One access parser for every access log of the module: its counters feed
  // the module's checks.
  Module m;
  m.id = "nginx";
  auto access = std::make_shared<AccessParser>("qovi.nginx.access", *clock, m.id);
  auto error = std::make_shared<NginxErrorParser>(*clock, m.id);
  m.procs = {"nginx"};
  m.sources = [access, error](const Env& env) {
    std::vector<LogSource> out;
    for (const std::string& prefix : env.brew) {
      out.push_back({base::JoinPath({prefix, "var/log/nginx", "*access*.log"}), access});
      out.push_back({base::JoinPath({prefix, "var/log/nginx", "*error*.log"}), error});
    }
    return out;
  };
  m.access = accessCounts(access);
  m.durationHint = "append $request_time to the nginx log_format used by access_log so latency rules (73, 74) work";
  return m;
}

}  // namespace qovi::applogs
