// PostgreSQL's postgresql.conf and postgresql.auto.conf.
#include "internal/applogs/option_files.h"
#include "internal/applogs/options.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace qovi::applogs {
namespace {

// A quoted value runs to the next lone single quote ("''" is one quote);
// what follows it is ignored, and an unterminated one runs to the end.
std::string quotedValue(std::string_view v) {
  std::string out;
  // Starts at 1 because the caller passes text whose first byte is the opening quote. With 'it''s'
  // x the result is it's, and " x" is dropped.
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] != '\'') {
      out += v[i];
    } else if (i + 1 < v.size() && v[i + 1] == '\'') {
      out += '\'';
      ++i;
    } else {
      break;
    }
  }
  return out;
}

}  // namespace

// Files are read in order. A later file or a later line sets a name again and wins, and names are
// kept in lower case. An unreadable file is skipped, and when word is given, each file is read
// under it and then joined into it.
OptionMap readPGConf(const std::vector<std::string>& paths, OptionReads* reads, sys::Reader* word) {
  ReadsOr r(reads);
  OptionMap options;
  for (const std::string& path : paths) {
    ReadInfo info;
    std::optional<std::string> content = r->Read(path, kOptionFileCap, &info, nullptr, word != nullptr ? *word : sys::Reader{});
    if (!content) continue;
    if (word != nullptr) *word = sys::Reader::Both(*word, info.word);
    for (std::string_view raw : optionLines(*content)) {
      std::string_view line = base::TrimSpace(raw);
      if (line.empty() || line[0] == '#') continue;
      // "name = value", "name=value" and "name value" read alike.
      const size_t sep = line.find_first_of(" \t=");
      std::string_view name = line.substr(0, sep);
      std::string_view rest;
      if (sep != std::string_view::npos) {
        rest = base::TrimSpace(base::TrimPrefix(base::TrimSpace(line.substr(sep)), "="));
      }
      std::string value;
      // A quoted value may hold '#'. Only an unquoted value has a trailing comment cut, so "port =
      // 5432 # main" gives "5432".
      if (!rest.empty() && rest[0] == '\'') {
        value = quotedValue(rest);
      } else {
        value = std::string(base::TrimSpace(rest.substr(0, rest.find('#'))));
      }
      // Include directives are stored like options, not followed.
      options[base::ToLower(name)] = std::move(value);
    }
  }
  return options;
}

std::vector<PGInstance> pgInstances(const Env& env) {
  std::vector<std::string> patterns;
  for (const std::string& prefix : env.brew) {
    patterns.push_back(base::JoinPath({prefix, "var", "postgresql*", "postgresql.conf"}));
    patterns.push_back(base::JoinPath({prefix, "var", "postgres", "postgresql.conf"}));
  }
  std::vector<PGInstance> out;
  // Each postgresql.conf found under a package prefix is one server.
  for (const std::string& file : globAll(patterns, env.reads)) {
    PGInstance inst;
    inst.opts = readPGConf({file}, env.reads, &inst.word);
    auto dd = inst.opts.find("data_directory");
    // An empty or missing data_directory falls back to the directory holding the conf file.
    inst.dataDir = dd != inst.opts.end() && !dd->second.empty() ? dd->second : base::DirName(file);
    // postgresql.auto.conf in the data directory is read after the main file. Each of its values
    // replaces the main file's.
    for (auto& [k, v] : readPGConf({base::JoinPath({inst.dataDir, "postgresql.auto.conf"})}, env.reads, &inst.word)) {
      inst.opts[k] = std::move(v);
    }
    out.push_back(std::move(inst));
  }
  return out;
}

}  // namespace qovi::applogs
