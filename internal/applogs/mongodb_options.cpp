// MongoDB's mongod.conf: an indentation-structured file read as dotted keys.
#include <utility>

#include "internal/applogs/option_files.h"
#include "internal/applogs/options.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace qovi::applogs {
namespace {

// A step of the nesting: a key line that opened a section.
struct level {
  size_t indent;
  std::string key;
};

}  // namespace

std::optional<OptionMap> readMongoConf(const std::string& path, OptionReads* reads, sys::Reader* word) {
  ReadsOr r(reads);
  ReadInfo info;
  std::optional<std::string> content = r->Read(path, kOptionFileCap, &info);
  if (!content) return std::nullopt;
  if (word != nullptr) *word = info.word;
  OptionMap options;
  std::vector<level> stack;
  for (std::string_view line : optionLines(*content)) {
    const std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    const size_t indent = line.find_first_not_of(' ');  // tabs do not count
    const size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) continue;
    while (!stack.empty() && stack.back().indent >= indent) stack.pop_back();
    const std::string key(base::TrimSpace(trimmed.substr(0, colon)));
    std::string_view value = base::TrimSpace(trimmed.substr(colon + 1));
    if (const size_t hash = value.find(" #"); hash != std::string_view::npos) {
      value = base::TrimSpace(value.substr(0, hash));
    }
    // A key followed only by a comment opens a section, as a key alone does.
    if (!value.empty() && value[0] == '#') value = {};
    if (value.empty()) {
      stack.push_back({indent, key});
      continue;
    }
    std::string dotted;
    for (const level& l : stack) dotted += l.key + ".";
    dotted += key;
    options[dotted] = std::string(base::Trim(value, "\"'"));
  }
  return options;
}

std::vector<std::string> mongoConfigFiles(const Env& env) { return brewPaths(env, "etc/mongod.conf"); }

}  // namespace qovi::applogs
