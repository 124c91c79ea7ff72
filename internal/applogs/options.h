// Readers of the server applications' own configuration files, from which
// the built-in modules find log files and check log settings: MySQL and
// MariaDB option files ("my.cnf" and its includes) and persisted settings
// ("mysqld-auto.cnf"), PostgreSQL's "postgresql.conf" and
// "postgresql.auto.conf", MongoDB's "mongod.conf" and Redis's (or Valkey's)
// "redis.conf" with its includes.
//
// Each reader turns files into a flat map from lower-case option name (for
// MongoDB the dotted path) to text. They only read: a missing, unreadable or
// oversized file, or one that is not a regular file, is skipped. Files are
// opened by the rules for places other users own (OptionReads: no link
// followed that the place's owner could not follow, no hard link to another
// owner's file; what is refused is noted there for the module's checks),
// read up to kOptionFileCap bytes (kMysqldAutoCap for "mysqld-auto.cnf"),
// within one discovery's bounds. Includes are read once per file identity.
// The values are text: a path read from them is a literal path.
// Pure functions of the files and of the reads given (a fresh one when
// none); thread-safe apart from the reads.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/applogs/module.h"
#include "internal/applogs/option_files.h"

namespace qovi::applogs {

inline constexpr size_t kOptionFileCap = 4 << 20;
inline constexpr size_t kMysqldAutoCap = 1 << 20;
// Includes nest at most this many levels below a top-level file.
inline constexpr int kMaxIncludeDepth = 8;

// *word, when given, receives on whose word the values read stand: the
// least trusted file's (sys::Reader::Of).

// Within one reading a later occurrence of a name replaces an earlier one.
using OptionMap = std::map<std::string, std::string>;

// The value of an option; empty when it is not set.
std::string optionValue(const OptionMap& options, const std::string& name);

// A group of an option file that the server reads (already lower case):
// mysqld, server, mariadb, mariadbd, mysqld_safe and the version-specific
// mysqld-*, mariadb-*, mariadbd-*.
bool isServerGroup(std::string_view group);

// "1", "on", "yes", "true", "force" or "force_plus_permanent", trimmed and
// in any case.
bool isOn(std::string_view value);

// The server options of MySQL option files, following "!include" and
// "!includedir"; nullopt when no file was read.
std::optional<OptionMap> readMyCnf(const std::vector<std::string>& paths, OptionReads* reads = nullptr,
                                   sys::Reader* word = nullptr);

// "/etc/my.cnf", then "etc/my.cnf" under each prefix.
std::vector<std::string> mysqlConfigFiles(const Env& env);

// Merges the persisted settings of a "mysqld-auto.cnf" into options.
void readMysqldAuto(const std::string& path, OptionMap* options, OptionReads* reads = nullptr,
                    sys::Reader* word = nullptr);

struct MySQLOptions {
  OptionMap options;
  // "datadir", else the last existing "var/mysql" under the prefixes.
  std::string data_dir;
  // An option file was read or the data directory exists.
  bool found = false;
  // On whose word the options stand (the paths they name are read so).
  sys::Reader word;
};
MySQLOptions mysqlOptions(const Env& env);

// PostgreSQL configuration files, later files and lines winning.
OptionMap readPGConf(const std::vector<std::string>& paths, OptionReads* reads = nullptr, sys::Reader* word = nullptr);

// One PostgreSQL server found on the computer.
struct PGInstance {
  // postgresql.conf with the data directory's postgresql.auto.conf over it.
  OptionMap opts;
  std::string dataDir;
  // On whose word the options stand.
  sys::Reader word;
};
std::vector<PGInstance> pgInstances(const Env& env);

// nullopt only when the file cannot be read.
std::optional<OptionMap> readMongoConf(const std::string& path, OptionReads* reads = nullptr,
                                       sys::Reader* word = nullptr);
// "etc/mongod.conf" under each prefix.
std::vector<std::string> mongoConfigFiles(const Env& env);

// Follows "include" patterns; nullopt when no file was read.
std::optional<OptionMap> readRedisConf(const std::string& path, OptionReads* reads = nullptr,
                                       sys::Reader* word = nullptr);
// "etc/redis.conf" under each prefix.
std::vector<std::string> redisConfigFiles(const Env& env);

}  // namespace qovi::applogs
