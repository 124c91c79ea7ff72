/*
 * Tests the built-in module list, each family's sources and checks, and the process count, all
 * against a temporary root. The fixture puts Env's root and both brew prefixes inside one
 * temporary directory. Each test writes option files there and calls sources or inspect again,
 * because module functions read files as they are when called. Globs and CheckIDs flatten a
 * module's results for comparison, and processNames is driven through a stubbed runner.
 */
#include "internal/applogs/module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/testkit/fake_clock.h"
#include "internal/testkit/stub_runner.h"
#include "internal/testkit/temp_dir.h"

namespace qovi::applogs {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Both prefixes and root lie in the temporary directory, so Fixed("/etc/my.cnf") becomes
// dir/etc/my.cnf and WriteFile("etc/my.cnf", ...) writes the file the MySQL module reads.
struct Fixture {
  testkit::TempDir dir;
  testkit::FakeClock clock;
  Env env{"darwin", {dir.Join("opt/homebrew"), dir.Join("usr/local")}, dir.path()};

  std::string P(std::string_view rel) const { return dir.Join(rel); }
};

std::vector<std::string> Globs(const Module& m, const Env& env) {
  std::vector<std::string> out;
  for (const LogSource& s : m.sources(env)) out.push_back(s.glob);
  return out;
}

// Appends "+" to a passing check and "-" to a failing one, so "mysql.slow_query_log-" means that
// check failed. It calls inspect unguarded, so it may only be given modules that set inspect.
std::vector<std::string> CheckIDs(const Module& m, const Env& env) {
  std::vector<std::string> out;
  for (const health::Check& c : m.inspect(env).checks) out.push_back(c.id + (c.ok ? "+" : "-"));
  return out;
}

TEST(ModulesTest, OrderAndFacts) {
  testkit::FakeClock clock;
  const std::vector<Module> mods = modules(&clock);
  std::vector<std::string> ids;
  for (const Module& m : mods) ids.push_back(m.id);
  EXPECT_THAT(ids, ElementsAre("nginx", "apache", "mysql", "postgresql", "mongodb", "redis"));
  EXPECT_THAT(mods[1].procs, ElementsAre("httpd", "apache2"));
  EXPECT_THAT(mods[5].procs, ElementsAre("redis-server", "valkey-server"));
  // nginx sets no inspect function while mysql does, so a caller must test the std::function
  // before calling it.
  EXPECT_FALSE(mods[0].inspect);
  EXPECT_TRUE(mods[2].inspect);
  const Env env = defaultEnv();
  EXPECT_EQ(env.goos, "darwin");
  EXPECT_THAT(env.brew, ElementsAre("/opt/homebrew", "/usr/local"));
  EXPECT_EQ(env.Fixed("/etc/my.cnf"), "/etc/my.cnf");
}

TEST(ModulesTest, WebServerGlobs) {
  Fixture f;
  // Globs come prefix by prefix, and within a prefix access comes before error; Apache's fixed
  // system location precedes both prefixes.
  EXPECT_THAT(Globs(nginxModule(&f.clock), f.env),
              ElementsAre(f.P("opt/homebrew/var/log/nginx/*access*.log"), f.P("opt/homebrew/var/log/nginx/*error*.log"),
                          f.P("usr/local/var/log/nginx/*access*.log"), f.P("usr/local/var/log/nginx/*error*.log")));
  EXPECT_THAT(Globs(apacheModule(&f.clock), f.env),
              ElementsAre(f.P("private/var/log/apache2/access_log"), f.P("private/var/log/apache2/error_log"),
                          f.P("opt/homebrew/var/log/httpd/access_log"), f.P("opt/homebrew/var/log/httpd/error_log"),
                          f.P("usr/local/var/log/httpd/access_log"), f.P("usr/local/var/log/httpd/error_log")));
  // One parser instance per kind of log, shared by the module's globs.
  const Module nginx = nginxModule(&f.clock);
  const std::vector<LogSource> s = nginx.sources(f.env);
  // Indices 0 and 2 are the access globs of the two prefixes and share one parser; 0 and 1 are
  // access and error and have different parsers.
  EXPECT_EQ(s[0].parser, s[2].parser);
  EXPECT_NE(s[0].parser, s[1].parser);
}

TEST(ModulesTest, MySQLSources) {
  Fixture f;
  const Module m = mysqlModule(&f.clock);
  const std::vector<std::string> fixed{
      f.P("opt/homebrew/var/mysql/*.err"), f.P("opt/homebrew/var/mysql/*-slow.log"),
      f.P("opt/homebrew/var/mysql/server_audit.log"), f.P("usr/local/var/mysql/*.err"),
      f.P("usr/local/var/mysql/*-slow.log"), f.P("usr/local/var/mysql/server_audit.log")};
  EXPECT_THAT(Globs(m, f.env), ElementsAreArray(fixed));

  // A data directory equal to a prefix's var/mysql gives its globs twice (the
  // collector keeps the first). "log_error" of "1" adds no configured file.
  f.dir.WriteFile("etc/my.cnf", "[mysqld]\ndatadir = " + f.P("usr/local/var/mysql") +
                                    "\nlog-error\nslow_query_log_file = slow.log\n"
                                    "log_slow_query_file = /var/log/mariadb-slow.log\n"
                                    "server_audit_file_path = /var/log/audit.log\n"
                                    "general_log_file = general.log\n");
  // Configured files come first: the slow log resolved against datadir, then the MariaDB slow path
  // and the audit path as written. The six prefix globs follow, then the last three again because
  // datadir equals usr/local/var/mysql. general.log is absent because general_log is not on, and
  // the bare log-error adds nothing.
  std::vector<std::string> want{f.P("usr/local/var/mysql/slow.log"), "/var/log/mariadb-slow.log", "/var/log/audit.log"};
  want.insert(want.end(), fixed.begin(), fixed.end());
  want.insert(want.end(), fixed.begin() + 3, fixed.end());
  EXPECT_THAT(Globs(m, f.env), ElementsAreArray(want));

  // The general log only when it is on; a relative name without a data
  // directory stays relative.
  f.dir.WriteFile("etc/my.cnf", "[mysqld]\ngeneral_log = ON\ngeneral_log_file = general.log\nlog_error = err.log\n");
  // Without datadir, err.log and general.log stay relative and come before the fixed globs, the
  // error log first.
  std::vector<std::string> relative{"err.log", "general.log"};
  relative.insert(relative.end(), fixed.begin(), fixed.end());
  EXPECT_THAT(Globs(m, f.env), ElementsAreArray(relative));
}

TEST(ModulesTest, MySQLChecks) {
  Fixture f;
  const Module m = mysqlModule(&f.clock);
  // applies becomes true once a prefix's data directory exists, even an empty one; all three
  // checks then fail on the default settings.
  EXPECT_FALSE(m.inspect(f.env).applies);  // no option file, no data directory
  f.dir.MakeDir("opt/homebrew/var/mysql");
  EXPECT_TRUE(m.inspect(f.env).applies);
  EXPECT_THAT(CheckIDs(m, f.env),
              ElementsAre("mysql.slow_query_log-", "mysql.deadlock_logging-", "mysql.log_error_verbosity-"));

  f.dir.WriteFile("etc/my.cnf", "[mysqld]\nlog_slow_query = 1\ninnodb_print_all_deadlocks=on\nlog_error_verbosity=3\n");
  EXPECT_THAT(CheckIDs(m, f.env),
              ElementsAre("mysql.slow_query_log+", "mysql.deadlock_logging+", "mysql.log_error_verbosity+"));
  // An audit option makes it MariaDB; so does Debian's mariadb.conf.d.
  f.dir.WriteFile("etc/my.cnf", "[mariadb]\nserver_audit_logging = ON\n");
  EXPECT_THAT(CheckIDs(m, f.env).back(), "mariadb.server_audit+");
  f.dir.WriteFile("etc/my.cnf", "[mysqld]\nlog_error_verbosity=3\n");
  // With no audit option, the mariadb.conf.d directory alone marks the server as MariaDB, so the
  // failing audit check is still added; its detail text is compared word for word.
  f.dir.MakeDir("etc/mysql/mariadb.conf.d");
  const Inspection in = m.inspect(f.env);
  ASSERT_EQ(in.checks.size(), 3u);
  EXPECT_EQ(in.checks[2].id, "mariadb.server_audit");
  EXPECT_EQ(in.checks[2].name, "MariaDB audit plugin");
  EXPECT_EQ(in.checks[2].detail,
            "load the server_audit plugin and set server_audit_logging=ON "
            "(server_audit_events=CONNECT,QUERY_DDL,QUERY_DCL) for login and privilege auditing (read from the "
            "option files; settings changed only at runtime are not visible)");
}

TEST(ModulesTest, PostgreSQLSourcesAndChecks) {
  Fixture f;
  const Module m = postgresqlModule(&f.clock);
  const std::vector<std::string> fixed{f.P("opt/homebrew/var/log/postgres*.log"), f.P("usr/local/var/log/postgres*.log")};
  EXPECT_THAT(Globs(m, f.env), ElementsAreArray(fixed));
  EXPECT_FALSE(m.inspect(f.env).applies);

  // Of the two instances only the first has logging_collector on, so only its log directory adds
  // *.log, *.json and *.csv globs, which come before the fixed postgres*.log globs.
  f.dir.WriteFile("opt/homebrew/var/postgresql@16/postgresql.conf",
                  "logging_collector = on\nlog_connections = on\nlog_min_duration_statement = 0\n");
  f.dir.WriteFile("usr/local/var/postgres/postgresql.conf",
                  "logging_collector = off\nlog_directory = '/abs/log'\nlog_min_duration_statement = -1\n");
  const std::string dir = f.P("opt/homebrew/var/postgresql@16/log");
  std::vector<std::string> want{dir + "/*.log", dir + "/*.json", dir + "/*.csv"};
  want.insert(want.end(), fixed.begin(), fixed.end());
  EXPECT_THAT(Globs(m, f.env), ElementsAreArray(want));
  // The second instance logs neither connections nor slow statements.
  EXPECT_THAT(CheckIDs(m, f.env), ElementsAre("postgresql.log_connections-", "postgresql.slow_statements-"));
}

TEST(ModulesTest, MongoDBAndRedis) {
  Fixture f;
  const Module mongo = mongodbModule(&f.clock);
  const Module redis = redisModule(&f.clock);
  EXPECT_FALSE(mongo.inspect(f.env).applies);
  EXPECT_FALSE(redis.inspect(f.env).applies);

  f.dir.WriteFile("opt/homebrew/etc/mongod.conf",
                  "systemLog:\n  destination: file\n  path: /var/log/mongod.log\n"
                  "auditLog:\n  destination: file\n  format: json\n  path: /var/log/audit.json\n");
  f.dir.WriteFile("usr/local/etc/mongod.conf",
                  "systemLog:\n  destination: syslog\nauditLog:\n  destination: console\n  format: JSON\n  path: /a\n");
  // Only the first file names log files. The second sends the system log to syslog and the audit
  // log to the console, so it yields no glob even with a JSON format and a path.
  EXPECT_THAT(Globs(mongo, f.env),
              ElementsAre("/var/log/mongod.log", "/var/log/audit.json", f.P("opt/homebrew/var/log/mongodb/mongo.log"),
                          f.P("usr/local/var/log/mongodb/mongo.log")));
  EXPECT_THAT(CheckIDs(mongo, f.env), ElementsAre("mongodb.log_file+"));  // the first file decides

  // A relative logfile yields no glob; the quoted absolute path is unquoted and listed before the
  // prefix logs.
  f.dir.WriteFile("opt/homebrew/etc/redis.conf", "logfile relative.log\n");
  f.dir.WriteFile("usr/local/etc/redis.conf", "logfile \"/var/log/redis/redis.log\"\n");
  EXPECT_THAT(Globs(redis, f.env), ElementsAre("/var/log/redis/redis.log", f.P("opt/homebrew/var/log/redis.log"),
                                               f.P("usr/local/var/log/redis.log")));
  EXPECT_THAT(CheckIDs(redis, f.env), ElementsAre("redis.logfile+"));
  // An empty quoted logfile in the first file turns the single check into a failure.
  f.dir.WriteFile("opt/homebrew/etc/redis.conf", "logfile \"\"\n");
  EXPECT_THAT(CheckIDs(redis, f.env), ElementsAre("redis.logfile-"));
}

TEST(ModulesTest, ProcessNames) {
  testkit::StubRunner runner;
  runner.StubOutput({"ps", "-axo", "comm="},
                    "/opt/homebrew/opt/nginx/bin/nginx\nNGINX\n  /usr/sbin/httpd  \n\n/usr/libexec/Some Tool\n");
  auto counts = processNames(runner);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(*counts, (std::map<std::string, int>{{"nginx", 2}, {"httpd", 1}, {"some tool", 1}}));
  ASSERT_EQ(runner.Calls().size(), 1u);
  EXPECT_TRUE(runner.Calls()[0].options.timeout.has_value());

  // A nonzero exit makes processNames return the run's error instead of counts.
  runner.StubExit({"ps", "-axo", "comm="}, 1);
  auto failed = processNames(runner);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "exit status 1");
}

}  // namespace
}  // namespace qovi::applogs
