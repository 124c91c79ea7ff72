// MySQL and MariaDB: logs named by the option files, then the usual names in
// the package managers' and the server's data directories; checks of the
// settings that make the logs useful.
#include <sys/stat.h>

#include <memory>

#include "internal/applogs/module.h"
#include "internal/applogs/mysql_parser.h"
#include "internal/applogs/options.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/sys/place.h"

namespace qovi::applogs {
namespace {

constexpr std::string_view kSuffix =
    " (read from the option files; settings changed only at runtime are not visible)";

// A configured log file: none for an empty value or a switch ("0", "1",
// "ON"...); a relative name lives in the data directory when there is one.
std::string resolveFile(const std::string& value, const std::string& data_dir) {
  if (value.empty() || value == "0" || value == "1" || isOn(value)) return "";
  if (value[0] == '/' || data_dir.empty()) return value;
  return base::JoinPath({data_dir, value});
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isMariaDB(const Env& env, const OptionMap& opts) {
  for (const auto& [name, value] : opts) {
    if (name.starts_with("server_audit")) return true;
  }
  for (const std::string& f : mysqlConfigFiles(env)) {
    if (base::Contains(base::ToLower(f), "mariadb")) return true;
  }
  return isDir(env.Fixed("/etc/mysql/mariadb.conf.d"));
}

health::Check check(std::string id, std::string name, bool ok, std::string_view detail) {
  return {std::move(id), std::move(name), ok, std::string(detail) + std::string(kSuffix)};
}

}  // namespace

Module mysqlModule(sys::Clock* clock) {
  // One parser of each kind for every file of the module: the slow log's
  // open entries, the general log's last times, and the error and general
  // logs' entries of one poll, are kept by file path.
  Module m;
  m.id = "mysql";
  auto error = std::make_shared<MySQLErrorParser>(*clock, m.id);
  auto slow = NewMySQLSlowParser(*clock, m.id);
  auto general = std::make_shared<MySQLGeneralParser>(*clock, m.id);
  auto audit = std::make_shared<MariaDBAuditParser>(*clock, m.id);
  m.procs = {"mysqld", "mariadbd"};
  m.sources = [error, slow, general, audit](const Env& env) {
    const MySQLOptions mo = mysqlOptions(env);
    const OptionMap& o = mo.options;
    std::vector<LogSource> out;
    auto configured = [&](const std::string& name, const std::shared_ptr<Parser>& parser) {
      const std::string file = resolveFile(optionValue(o, name), mo.data_dir);
      if (!file.empty()) out.push_back({sys::GlobEscape(file), parser, mo.word});
    };
    configured("log_error", error);
    configured("slow_query_log_file", slow);
    configured("log_slow_query_file", slow);  // MariaDB 10.11's name for it
    configured("server_audit_file_path", audit);
    if (isOn(optionValue(o, "general_log"))) configured("general_log_file", general);
    std::vector<std::string> dirs = brewPaths(env, "var/mysql");
    if (!mo.data_dir.empty()) dirs.push_back(sys::GlobEscape(mo.data_dir));
    for (size_t i = 0; i < dirs.size(); ++i) {
      // The data directory an option names is read on the options' word.
      const sys::Reader word = i < env.brew.size() ? sys::Reader{} : mo.word;
      out.push_back({base::JoinPath({dirs[i], "*.err"}), error, word});
      out.push_back({base::JoinPath({dirs[i], "*-slow.log"}), slow, word});
      out.push_back({base::JoinPath({dirs[i], "server_audit.log"}), audit, word});
    }
    return out;
  };
  m.inspect = [](const Env& env) {
    const MySQLOptions mo = mysqlOptions(env);
    Inspection in;
    if (!mo.found) return in;
    in.applies = true;
    const OptionMap& o = mo.options;
    in.checks.push_back(check("mysql.slow_query_log", "MySQL slow query log",
                              isOn(optionValue(o, "slow_query_log")) || isOn(optionValue(o, "log_slow_query")),
                              "set slow_query_log=ON and long_query_time for slow-query alerts (rule 85)"));
    in.checks.push_back(check("mysql.deadlock_logging", "MySQL deadlock logging",
                              isOn(optionValue(o, "innodb_print_all_deadlocks")),
                              "set innodb_print_all_deadlocks=ON so deadlocks reach the error log (rule 84)"));
    if (!isMariaDB(env, o)) {
      in.checks.push_back(check("mysql.log_error_verbosity", "MySQL error log verbosity",
                                optionValue(o, "log_error_verbosity") == "3",
                                "set log_error_verbosity=3 so aborted connections and deadlock reports reach "
                                "the error log (rules 83, 84)"));
    } else {
      in.checks.push_back(check("mariadb.server_audit", "MariaDB audit plugin", isOn(optionValue(o, "server_audit_logging")),
                                "load the server_audit plugin and set server_audit_logging=ON "
                                "(server_audit_events=CONNECT,QUERY_DDL,QUERY_DCL) for login and privilege auditing"));
    }
    return in;
  };
  return m;
}

}  // namespace qovi::applogs
