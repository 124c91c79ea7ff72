#include "internal/applogs/options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "internal/base/strings.h"
#include "internal/testkit/temp_dir.h"

namespace qovi::applogs {
namespace {

using testkit::TempDir;

// A temporary root with the package managers' prefixes under it.
struct Root {
  TempDir dir;
  Env env{"darwin", {dir.Join("opt/homebrew"), dir.Join("usr/local")}, dir.path()};

  // Writes a file under the root; "@ROOT@" in the text stands for the root.
  std::string Write(std::string_view name, std::string_view text) const {
    std::string t(text);
    for (size_t at; (at = t.find("@ROOT@")) != std::string::npos;) t.replace(at, 6, dir.path());
    return dir.WriteFile(name, t);
  }
};

TEST(OptionValuesTest, ServerGroupsAndSwitches) {
  for (const char* g : {"mysqld", "server", "mariadb", "mariadbd", "mysqld_safe", "mysqld-8.0", "mariadb-10.11",
                        "mariadbd-11.4"}) {
    EXPECT_TRUE(isServerGroup(g)) << g;
  }
  for (const char* g : {"client", "mysql", "client-server", "mysqldump", "embedded", "galera", ""}) {
    EXPECT_FALSE(isServerGroup(g)) << g;
  }
  for (const char* v : {"1", "on", "ON", " Yes ", "true", "force", "FORCE_PLUS_PERMANENT"}) EXPECT_TRUE(isOn(v)) << v;
  for (const char* v : {"", "0", "off", "no", "2", "onn"}) EXPECT_FALSE(isOn(v)) << v;
}

TEST(ReadMyCnfTest, GroupsNamesValuesAndComments) {
  Root r;
  const std::string path = r.Write("etc/my.cnf",
                                   "\xEF\xBB\xBF# a comment\n"
                                   "log_error = /before/any/group\n"
                                   "[client]\n"
                                   "port = 3307\n"
                                   "slow_query_log = client-value\n"
                                   "[ mysqld ]\n"
                                   "; another comment\n"
                                   "port = 3306\n"
                                   "loose-slow-query-log-file = \"/var/log/my slow.log\" # trailing\n"
                                   "skip-log-bin\n"
                                   "general-log\n"
                                   "datadir='/data'\n"
                                   "  Innodb_Print_All_Deadlocks = ON  \r\n"
                                   "url = a#b\n"
                                   "[mysqld-8.0]\n"
                                   "log_error_verbosity = 3\n"
                                   "[mysqldump]\n"
                                   "quick\n");
  auto o = readMyCnf({path});
  ASSERT_TRUE(o.has_value());
  const OptionMap want{{"port", "3306"},
                       {"slow_query_log_file", "/var/log/my slow.log"},
                       {"log_bin", "0"},
                       {"general_log", "1"},
                       {"datadir", "/data"},
                       {"innodb_print_all_deadlocks", "ON"},
                       {"url", "a#b"},
                       {"log_error_verbosity", "3"}};
  EXPECT_EQ(*o, want);
  EXPECT_FALSE(readMyCnf({r.dir.Join("missing.cnf")}).has_value());
}

TEST(ReadMyCnfTest, IncludesInOrderOnceAndToTheDepthLimit) {
  Root r;
  r.Write("conf.d/b.cnf", "[mysqld]\nfrom = b\nb = 1\n");
  r.Write("conf.d/a.ini", "[mysqld]\nfrom = a\na = 1\n");
  r.Write("conf.d/c.txt", "[mysqld]\nfrom = c\n");
  // The included file's group does not leak back: "after" stays in [client].
  const std::string top = r.Write("top.cnf",
                                  "[client]\n!includedir @ROOT@/conf.d\nafter = 1\n"
                                  "[mysqld]\n!include @ROOT@/top.cnf\n!include @ROOT@/missing.cnf\nlast = 1\n");
  auto o = readMyCnf({top});
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(*o, (OptionMap{{"from", "b"}, {"a", "1"}, {"b", "1"}, {"last", "1"}}));

  // A chain of ten nested includes: the top file is level 0, and files below
  // the eighth level are not read.
  for (int i = 0; i <= 10; ++i) {
    const std::string next = i < 10 ? "!include @ROOT@/chain" + std::to_string(i + 1) + ".cnf\n" : "";
    r.Write("chain" + std::to_string(i) + ".cnf", "[mysqld]\nlevel" + std::to_string(i) + " = 1\n" + next);
  }
  auto chain = readMyCnf({r.dir.Join("chain0.cnf")});
  ASSERT_TRUE(chain.has_value());
  EXPECT_EQ(chain->count("level8"), 1u);
  EXPECT_EQ(chain->count("level9"), 0u);
}

TEST(ReadMyCnfTest, OversizedAndSpecialFilesAreSkipped) {
  Root r;
  const std::string fifo = r.dir.Join("fifo.cnf");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", r.dir.Join("zero.cnf").c_str()), 0);
  const std::string big = r.Write("big.cnf", "[mysqld]\nbig = 1\n" + std::string(kOptionFileCap, '#'));
  const std::string top = r.Write("my.cnf", "[mysqld]\n!include " + fifo + "\n!include @ROOT@/zero.cnf\nok = 1\n");
  auto o = readMyCnf({top, big});
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(*o, (OptionMap{{"ok", "1"}}));
}

// The layout a Debian MariaDB package installs: my.cnf includes two
// directories, the server settings live in mariadb.conf.d, mysqld_safe's
// group turns the error log off, and the compression providers repeat one
// option.
TEST(ReadMyCnfTest, DebianMariaDBLayout) {
  Root r;
  const std::string top = r.Write("etc/mysql/my.cnf",
                                  "# The MariaDB configuration file\n"
                                  "[client-server]\n"
                                  "socket = /run/mysqld/mysqld.sock\n"
                                  "\n"
                                  "!includedir @ROOT@/etc/mysql/conf.d/\n"
                                  "!includedir @ROOT@/etc/mysql/mariadb.conf.d/\n");
  r.Write("etc/mysql/conf.d/mysql.cnf", "[mysql]\n");
  r.Write("etc/mysql/conf.d/mysqldump.cnf", "[mysqldump]\nquick\nquote-names\nmax_allowed_packet\t= 16M\n");
  r.Write("etc/mysql/mariadb.conf.d/50-client.cnf", "[client]\n#default-character-set = utf8mb4\n[client-mariadb]\n");
  r.Write("etc/mysql/mariadb.conf.d/50-mysqld_safe.cnf", "[mysqld_safe]\nnice = 0\nskip_log_error\nsyslog\n");
  r.Write("etc/mysql/mariadb.conf.d/50-server.cnf",
          "[server]\n\n[mysqld]\n"
          "pid-file                = /run/mysqld/mysqld.pid\n"
          "basedir                 = /usr\n"
          "#datadir                 = /var/lib/mysql\n"
          "bind-address            = 127.0.0.1\n"
          "#general_log_file       = /var/log/mysql/mysql.log\n"
          "#log_error = /var/log/mysql/error.log\n"
          "#log_slow_query_file    = /var/log/mysql/mariadb-slow.log\n"
          "expire_logs_days        = 10\n"
          "character-set-server  = utf8mb4\n"
          "collation-server      = utf8mb4_general_ci\n"
          "[embedded]\n[mariadb]\n[mariadb-10.11]\n");
  r.Write("etc/mysql/mariadb.conf.d/60-galera.cnf", "[galera]\n#wsrep_on                 = ON\n");
  for (const char* p : {"bzip2", "lz4", "lzma", "lzo", "snappy"}) {
    r.Write(std::string("etc/mysql/mariadb.conf.d/provider_") + p + ".cnf",
            std::string("[server]\nplugin_load_add=provider_") + p + "\nprovider_" + p + "=force_plus_permanent\n");
  }
  auto o = readMyCnf({top});
  ASSERT_TRUE(o.has_value());
  const OptionMap want{{"pid_file", "/run/mysqld/mysqld.pid"},
                       {"basedir", "/usr"},
                       {"bind_address", "127.0.0.1"},
                       {"expire_logs_days", "10"},
                       {"character_set_server", "utf8mb4"},
                       {"collation_server", "utf8mb4_general_ci"},
                       {"nice", "0"},
                       {"log_error", "0"},
                       {"syslog", "1"},
                       {"plugin_load_add", "provider_snappy"},
                       {"provider_bzip2", "force_plus_permanent"},
                       {"provider_lz4", "force_plus_permanent"},
                       {"provider_lzma", "force_plus_permanent"},
                       {"provider_lzo", "force_plus_permanent"},
                       {"provider_snappy", "force_plus_permanent"}};
  EXPECT_EQ(*o, want);
}

TEST(MySQLOptionsTest, DataDirectoryAndPersistedSettings) {
  Root r;
  // No option file: the last package-manager data directory that exists.
  r.dir.MakeDir("opt/homebrew/var/mysql");
  r.dir.MakeDir("usr/local/var/mysql");
  r.Write("usr/local/var/mysql/mysqld-auto.cnf",
          R"({"Version": 2, "mysql_server": {"slow_query_log": {"Value": "ON", "Metadata": {"Host": ""}},
              "mysql_server_static_options": {"innodb_print_all_deadlocks": {"Value": "ON"}},
              "Log_Error_Verbosity": {"Value": "3"}, "ignored": "x", "nested": {"no_value": {"Value": 3}}}})");
  MySQLOptions mo = mysqlOptions(r.env);
  EXPECT_TRUE(mo.found);
  EXPECT_EQ(mo.data_dir, r.dir.Join("usr/local/var/mysql"));
  EXPECT_EQ(mo.options, (OptionMap{{"slow_query_log", "ON"},
                                   {"innodb_print_all_deadlocks", "ON"},
                                   {"log_error_verbosity", "3"}}));

  // The option files' datadir wins, and its persisted settings override them.
  const std::string data = r.dir.MakeDir("data");
  r.Write("etc/my.cnf", "[mysqld]\ndatadir = @ROOT@/data\nslow_query_log = OFF\n");
  r.Write("data/mysqld-auto.cnf", R"({"mysql_server": {"slow_query_log": {"Value": "ON"}}})");
  mo = mysqlOptions(r.env);
  EXPECT_EQ(mo.data_dir, data);
  EXPECT_EQ(mo.options.at("slow_query_log"), "ON");

  // Broken persisted settings change nothing.
  for (const char* text : {"not json", "[]", R"({"mysql_server": 3})"}) {
    r.Write("data/mysqld-auto.cnf", text);
    EXPECT_EQ(mysqlOptions(r.env).options.at("slow_query_log"), "OFF") << text;
  }

  Root empty;
  const MySQLOptions none = mysqlOptions(empty.env);
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.data_dir, "");
}

TEST(ReadPGConfTest, ValuesQuotesAndComments) {
  Root r;
  const std::string conf = r.Write("postgresql.conf",
                                   "# comment\n"
                                   "log_line_prefix = '%m [%p] it''s # not a comment' # but this is\n"
                                   "logging_collector on\n"
                                   "log_directory='pg_log'\n"
                                   "log_min_duration_statement = 250ms   # slow\n"
                                   "Log_Connections\t=\ton\n"
                                   "unterminated = 'runs to the end\n"
                                   "bare\n"
                                   "include_dir = 'conf.d'\n");
  const std::string later = r.Write("auto.conf", "logging_collector = 'off'\n");
  const OptionMap o = readPGConf({conf, r.dir.Join("missing.conf"), later});
  const OptionMap want{{"log_line_prefix", "%m [%p] it's # not a comment"},
                       {"logging_collector", "off"},
                       {"log_directory", "pg_log"},
                       {"log_min_duration_statement", "250ms"},
                       {"log_connections", "on"},
                       {"unterminated", "runs to the end"},
                       {"bare", ""},
                       {"include_dir", "conf.d"}};
  EXPECT_EQ(o, want);
}

// postgresql.conf as a Debian cluster has it (data directory elsewhere, an
// include directory, tab-aligned trailing comments), read through a package
// manager's prefix; postgresql.auto.conf in the data directory wins.
TEST(PGInstancesTest, InstancesInPatternOrderWithAutoConf) {
  Root r;
  r.Write("opt/homebrew/var/postgresql@16/postgresql.conf",
          "data_directory = '@ROOT@/pgdata/16/main'\t\t# use data in another directory\n"
          "hba_file = '/etc/postgresql/16/main/pg_hba.conf'\t# host-based authentication file\n"
          "port = 5432\t\t\t\t# (change requires restart)\n"
          "#log_connections = off\n"
          "log_line_prefix = '%m [%p] %q%u@%d '\t\t# special values:\n"
          "cluster_name = '16/main'\t\t\t# added to process titles if nonempty\n"
          "include_dir = 'conf.d'\t\t\t# include files ending in '.conf' from\n");
  r.Write("pgdata/16/main/postgresql.auto.conf",
          "# Do not edit this file manually!\nlogging_collector = 'on'\nlog_connections = 'on'\n");
  r.Write("opt/homebrew/var/postgresql@14/postgresql.conf", "logging_collector = on\n");
  r.Write("usr/local/var/postgres/postgresql.conf", "log_connections = on\n");
  const std::vector<PGInstance> got = pgInstances(r.env);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].dataDir, r.dir.Join("opt/homebrew/var/postgresql@14"));
  EXPECT_EQ(got[1].dataDir, r.dir.Join("pgdata/16/main"));
  EXPECT_EQ(got[1].opts.at("logging_collector"), "on");
  EXPECT_EQ(got[1].opts.at("log_connections"), "on");
  EXPECT_EQ(got[1].opts.at("port"), "5432");
  EXPECT_EQ(got[1].opts.at("log_line_prefix"), "%m [%p] %q%u@%d ");
  EXPECT_EQ(got[1].opts.count("include_dir"), 1u);
  EXPECT_EQ(got[2].dataDir, r.dir.Join("usr/local/var/postgres"));
}

TEST(ReadMongoConfTest, SectionsBecomeDottedKeys) {
  Root r;
  const std::string path = r.Write("mongod.conf",
                                   "# mongod.conf\n"
                                   "systemLog:\n"
                                   "  destination: file\n"
                                   "  path: \"/opt/homebrew/var/log/mongodb/mongo.log\"  # where\n"
                                   "  logAppend: true\n"
                                   "storage:  # section with a comment\n"
                                   "  dbPath: '/opt/homebrew/var/mongodb'\n"
                                   "auditLog:\n"
                                   "   destination: file\n"
                                   "   format: json\n"
                                   "   path: /var/log/audit.json\n"
                                   "net:\n"
                                   "  bindIp: 127.0.0.1\n"
                                   "  tls:\n"
                                   "    mode: disabled\n"
                                   "no colon here\n"
                                   "top: level\n");
  auto o = readMongoConf(path);
  ASSERT_TRUE(o.has_value());
  const OptionMap want{{"systemLog.destination", "file"},
                       {"systemLog.path", "/opt/homebrew/var/log/mongodb/mongo.log"},
                       {"systemLog.logAppend", "true"},
                       {"storage.dbPath", "/opt/homebrew/var/mongodb"},
                       {"auditLog.destination", "file"},
                       {"auditLog.format", "json"},
                       {"auditLog.path", "/var/log/audit.json"},
                       {"net.bindIp", "127.0.0.1"},
                       {"net.tls.mode", "disabled"},
                       {"top", "level"}};
  EXPECT_EQ(*o, want);
  EXPECT_FALSE(readMongoConf(r.dir.Join("missing.conf")).has_value());
  auto empty = readMongoConf(r.Write("empty.conf", ""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(ReadRedisConfTest, IncludesAtTheirPlaceAndQuotesKept) {
  Root r;
  r.Write("conf.d/b.conf", "logfile /var/log/b.log\nport 6380\n");
  r.Write("conf.d/a.conf", "logfile /var/log/a.log\ninclude @ROOT@/redis.conf\n");
  const std::string top = r.Write("redis.conf",
                                  "# redis\n"
                                  "Port 6379\n"
                                  "include @ROOT@/conf.d/*.conf\n"
                                  "logfile \"/opt/homebrew/var/log/redis.log\"\n"
                                  "save 900 1\n");
  auto o = readRedisConf(top);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(*o, (OptionMap{{"port", "6380"}, {"logfile", "\"/opt/homebrew/var/log/redis.log\""}, {"save", "900 1"}}));
  EXPECT_FALSE(readRedisConf(r.dir.Join("missing.conf")).has_value());
}

}  // namespace
}  // namespace qovi::applogs
