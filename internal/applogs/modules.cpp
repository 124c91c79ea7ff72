/*
 * Builds the platform facts that module functions receive, lists the built-in modules in their
 * claiming order, and counts running processes by name. Env::Fixed and brewPaths turn each
 * module's fixed and prefix-relative paths into full ones, globAll expands such patterns through
 * the discovery's option reads, and processNames runs ps under a timeout so that a stalled ps
 * cannot hold the poll.
 */
#include <chrono>

#include "internal/applogs/module.h"
#include "internal/applogs/option_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace qovi::applogs {
namespace {

// ps answers at once; a hung one must not hold the poll for long.
constexpr std::chrono::seconds kPsTimeout{10};

}  // namespace

std::string Env::Fixed(std::string_view absolute) const {
  // An empty root, as in the program, leaves the path as it is; tests set root to a temporary
  // directory so "/etc/my.cnf" lands inside it.
  if (root.empty()) return std::string(absolute);
  return base::JoinPath({root, absolute});
}

Env defaultEnv() { return Env{"darwin", {"/opt/homebrew", "/usr/local"}, ""}; }

std::vector<std::string> brewPaths(const Env& env, std::string_view rel) {
  std::vector<std::string> out;
  for (const std::string& prefix : env.brew) out.push_back(base::JoinPath({prefix, rel}));
  return out;
}

std::vector<std::string> globAll(const std::vector<std::string>& patterns, OptionReads* reads, sys::Reader reader) {
  ReadsOr r(reads);
  std::vector<std::string> out;
  for (const std::string& p : patterns) {
    // Results are appended pattern by pattern with no removal of duplicates, so overlapping
    // patterns list a file more than once.
    for (std::string& m : r->Glob(p, reader)) out.push_back(std::move(m));
  }
  return out;
}

std::vector<Module> modules(sys::Clock* clock) {
  std::vector<Module> out;
  out.push_back(nginxModule(clock));
  out.push_back(apacheModule(clock));
  out.push_back(mysqlModule(clock));
  out.push_back(postgresqlModule(clock));
  out.push_back(mongodbModule(clock));
  out.push_back(redisModule(clock));
  return out;
}

Result<std::map<std::string, int>> processNames(sys::CommandRunner& runner) {
  sys::CommandOptions options;
  options.timeout = kPsTimeout;
  // The empty header name after "comm=" leaves ps with no header line, so every output line is a
  // command name.
  sys::CommandResult r = runner.Run({"ps", "-axo", "comm="}, options);
  if (!r.status.ok()) return r.status.error();
  std::map<std::string, int> counts;
  for (std::string_view line : base::Split(r.out, "\n")) {
    std::string_view name = base::TrimSpace(line);
    if (name.empty()) continue;
    // Keeps only what follows the last slash, so "/usr/sbin/httpd" counts as "httpd"; lower-casing
    // then merges "nginx" and "NGINX" into one entry with a count of 2.
    if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    ++counts[base::ToLower(name)];
  }
  return counts;
}

}  // namespace qovi::applogs
