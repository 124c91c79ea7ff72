// MySQL and MariaDB option files and persisted settings.
#include <sys/stat.h>

#include <algorithm>

#include "internal/applogs/option_files.h"
#include "internal/applogs/options.h"
#include "internal/base/json_read.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/sys/place.h"

namespace qovi::applogs {
namespace {

// Any kind of entry counts, not only a directory; a failed stat, whatever its cause, reads as
// absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// One option line of a server group: "name = value", "name" alone ("1"), or
// "skip-name" alone ("0"); dashes and underscores alike, "loose_" dropped.
void storeOption(std::string_view line, OptionMap* out) {
  // Without '=', eq is npos and substr(0, npos) takes the whole line as the name. For example,
  // "loose-skip-name-resolve" becomes "loose_skip_name_resolve", then "skip_name_resolve", and is
  // stored as "name_resolve" = "0".
  const size_t eq = line.find('=');
  std::string name = base::ToLower(base::TrimSpace(line.substr(0, eq)));
  std::replace(name.begin(), name.end(), '-', '_');
  name = std::string(base::TrimPrefix(name, "loose_"));
  std::string_view value;
  if (eq != std::string_view::npos) {
    value = line.substr(eq + 1);
  } else if (name.starts_with("skip_")) {
    name.erase(0, 5);
    value = "0";
  } else {
    value = "1";
  }
  // Only " #" with a blank before it starts a comment, so "a#b" keeps its hash. Quote characters
  // are trimmed from both ends after the cut: "'x' # note" gives x. A later line of the same name
  // overwrites the earlier value.
  value = base::TrimSpace(value);
  if (const size_t hash = value.find(" #"); hash != std::string_view::npos) {
    value = base::TrimSpace(value.substr(0, hash));
  }
  (*out)[name] = std::string(base::Trim(value, "\"'"));
}

// Each member that holds an object with a string "Value" sets the option of
// its name; other objects are walked into (the groups of static options).
void walkPersisted(const base::OrderedJson& object, OptionMap* out) {
  // Members that are not objects, such as a top-level number, are skipped and set nothing.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!it->is_object()) continue;
    auto value = it->find("Value");
    // The name is lowered but its dashes are kept, unlike storeOption; a later member of the same
    // name overwrites an earlier one.
    if (value != it->end() && value->is_string()) {
      (*out)[base::ToLower(it.key())] = value->get<std::string>();
    } else {
      walkPersisted(*it, out);
    }
  }
}

}  // namespace

// The exact server groups, or any of three prefixes followed by a dash and a suffix, such as
// "mysqld-8.0" or "mariadb-10.6"; lines of every other group are ignored.
bool isServerGroup(std::string_view group) {
  if (group == "mysqld" || group == "server" || group == "mariadb" || group == "mariadbd" ||
      group == "mysqld_safe") {
    return true;
  }
  return group.starts_with("mysqld-") || group.starts_with("mariadb-") || group.starts_with("mariadbd-");
}

// Lines of all files, including nested includes, go into one map in reading order, so the last
// setting read wins. The result is nullopt only when the walk found none of the files.
std::optional<OptionMap> readMyCnf(const std::vector<std::string>& paths, OptionReads* reads, sys::Reader* word) {
  ReadsOr r(reads);
  OptionMap options;
  IncludeWalk walk(r.get(), [&](std::string_view content, int depth) {
    // Every file starts outside any group; an include does not change the
    // including file's group.
    std::string group;
    for (std::string_view raw : optionLines(content)) {
      // The UTF-8 byte order mark is stripped from every line, not only the first.
      std::string_view line = base::TrimSpace(base::TrimPrefix(raw, "\xEF\xBB\xBF"));
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      // "!includedir" must be tested before "!include", which is a prefix of it.
      if (line.starts_with("!includedir")) {
        // The directory is a path, not a pattern.
        const std::string dir = sys::GlobEscape(base::TrimSpace(line.substr(11)));
        std::vector<std::string> files =
            globAll({base::JoinPath({dir, "*.cnf"}), base::JoinPath({dir, "*.ini"})}, r.get(), walk.word());
        // Sorting makes the files of a directory read in name order, so settings in later names
        // win.
        std::sort(files.begin(), files.end());
        for (const std::string& f : files) walk.Read(f, depth + 1);
      } else if (line.starts_with("!include")) {
        walk.Read(std::string(base::TrimSpace(line.substr(8))), depth + 1);
      } else if (line[0] == '[') {
        group = base::ToLower(base::Trim(line, "[] \t"));
      } else if (isServerGroup(group)) {
        storeOption(line, &options);
      }
    }
  });
  for (const std::string& p : paths) walk.Read(p, 0);
  // The reader word is handed back even when no file was found.
  if (word != nullptr) *word = walk.word();
  if (!walk.found()) return std::nullopt;
  return options;
}

std::vector<std::string> mysqlConfigFiles(const Env& env) {
  // /etc/my.cnf is read first, so settings in the brew files, read later, override it.
  std::vector<std::string> files{env.Fixed("/etc/my.cnf")};
  for (std::string& p : brewPaths(env, "etc/my.cnf")) files.push_back(std::move(p));
  return files;
}

// Persisted settings are read after the option files and overwrite them. A missing or unreadable
// file, JSON that is not an object, or a missing "mysql_server" object leaves the options as they
// were.
void readMysqldAuto(const std::string& path, OptionMap* options, OptionReads* reads, sys::Reader* word) {
  ReadsOr r(reads);
  ReadInfo info;
  std::optional<std::string> content = r->Read(path, kMysqldAutoCap, &info, nullptr, word != nullptr ? *word : sys::Reader{});
  if (!content) return;
  // The word becomes the combination of the option files' word and this read's.
  if (word != nullptr) *word = sys::Reader::Both(*word, info.word);
  Result<base::OrderedJson> j = base::ParseJson(*content);
  if (!j.ok() || !j->is_object()) return;
  auto server = j->find("mysql_server");
  if (server == j->end() || !server->is_object()) return;
  walkPersisted(*server, options);
}

MySQLOptions mysqlOptions(const Env& env) {
  MySQLOptions out;
  std::optional<OptionMap> read = readMyCnf(mysqlConfigFiles(env), env.reads, &out.word);
  out.found = read.has_value();
  if (read) out.options = std::move(*read);
  // The datadir option, if any set it, is the data directory.
  if (auto it = out.options.find("datadir"); it != out.options.end()) out.data_dir = it->second;
  if (out.data_dir.empty()) {
    for (const std::string& dir : brewPaths(env, "var/mysql")) {
      if (exists(dir)) out.data_dir = dir;  // the last one there wins
    }
  }
  if (!out.data_dir.empty()) {
    readMysqldAuto(base::JoinPath({out.data_dir, "mysqld-auto.cnf"}), &out.options, env.reads, &out.word);
    // A data directory that exists marks the server as found even when no option file was read.
    if (exists(out.data_dir)) out.found = true;
  }
  return out;
}

}  // namespace qovi::applogs
