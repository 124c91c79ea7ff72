// PostgreSQL: the logging collector's directory of each server found, then
// the package managers' log files; checks of connection and slow-statement
// logging over every server.
#include <memory>

#include "internal/applogs/module.h"
#include "internal/applogs/options.h"
#include "internal/applogs/postgresql_parser.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/sys/place.h"

namespace qovi::applogs {
namespace {

bool logsConnections(const PGInstance& inst) {
  // Compared in lower case. Unset or empty counts as off, and any value other than off, false, 0
  // or no counts as on.
  const std::string v = base::ToLower(optionValue(inst.opts, "log_connections"));
  return !(v.empty() || v == "off" || v == "false" || v == "0" || v == "no");
}

bool logsSlowStatements(const PGInstance& inst) {
  const std::string value = optionValue(inst.opts, "log_min_duration_statement");
  // Only unset, empty or -1 count as off. Any other value, 0 included, counts as on.
  const std::string_view v = base::TrimSpace(value);
  return !(v.empty() || v == "-1");
}

}  // namespace

Module postgresqlModule(sys::Clock* clock) {
  Module m;
  m.id = "postgresql";
  // Both parsers are made once and shared by every source that each discovery returns. The CSV
  // parser's pending records therefore carry over from one discovery to the next.
  auto plain = std::make_shared<PostgresParser>(*clock, m.id);
  auto csv = NewPostgresCSVParser(*clock, m.id);
  m.procs = {"postgres", "postmaster"};
  m.sources = [plain, csv](const Env& env) {
    std::vector<LogSource> out;
    for (const PGInstance& inst : pgInstances(env)) {
      if (!isOn(optionValue(inst.opts, "logging_collector"))) continue;
      std::string dir = optionValue(inst.opts, "log_directory");
      if (dir.empty()) dir = "log";
      if (dir[0] != '/') dir = base::JoinPath({inst.dataDir, dir});
      dir = sys::GlobEscape(dir);  // a path, not a pattern
      out.push_back({base::JoinPath({dir, "*.log"}), plain, inst.word});
      out.push_back({base::JoinPath({dir, "*.json"}), plain, inst.word});
      out.push_back({base::JoinPath({dir, "*.csv"}), csv, inst.word});
    }
    // Package prefixes get their own glob whether or not any server was found.
    for (const std::string& prefix : env.brew) {
      out.push_back({base::JoinPath({prefix, "var/log", "postgres*.log"}), plain});
    }
    return out;
  };
  m.inspect = [](const Env& env) {
    const std::vector<PGInstance> instances = pgInstances(env);
    Inspection in;
    // With no server found, the module does not apply and makes no checks.
    if (instances.empty()) return in;
    in.applies = true;
    bool connections = true, slow = true;
    for (const PGInstance& inst : instances) {
      // A check passes only when every server passes it: one server without connection logging
      // fails the check for all.
      connections = connections && logsConnections(inst);
      slow = slow && logsSlowStatements(inst);
    }
    in.checks.push_back({"postgresql.log_connections", "PostgreSQL connection logging", connections,
                         "set log_connections=on (and log_disconnections) so logins and their sources are recorded"});
    in.checks.push_back({"postgresql.slow_statements", "PostgreSQL slow statement logging", slow,
                         "set log_min_duration_statement (e.g. 1000 ms) to record slow statements with their duration"});
    return in;
  };
  return m;
}

}  // namespace qovi::applogs
