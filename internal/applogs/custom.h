// Custom log sources: the administrator's "sources.json" in the data
// directory, {"sources": [...]}, each source becoming a module whose id is its
// name and whose globs are its paths. Pure functions of the file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/applogs/module.h"
#include "internal/base/result.h"

namespace qovi::applogs {

// sources.json is the administrator's: read whole up to this size.
inline constexpr size_t kSourcesFileCap = 4 << 20;

struct CustomSource {
  // 1 to 40 of a-z, 0-9 and "_": the module id and the dataset suffix.
  std::string Name;
  std::vector<std::string> Paths;
  // "plain", "json", "syslog", "regex", "combined", "w3c", or empty.
  std::string Format;
  // For "regex": an RE2 pattern with at least one named group.
  std::string Pattern;
  // The pattern of an event's first line, when events span lines.
  struct MultilineRule {
    std::string Start;
  };
  std::optional<MultilineRule> Multiline;
};

// The sources of the file, all or none: a missing file has none; a read or
// decoding error, or the first source that fails its checks, is the error
// ("<path>: source \"x\": unknown format \"y\"" and the like).
Result<std::vector<CustomSource>> loadCustom(const std::string& path);

// The module of one source: dataset "qovi.custom." + name, one parser shared
// by all its paths, no processes, checks or access statistics.
Module customModule(const CustomSource& source, sys::Clock* clock);

// name "|" format "|" the paths joined by NUL bytes: a source keeps its
// module (and its parser's state) while these stay the same.
std::string customCacheKey(const CustomSource& source);

}  // namespace qovi::applogs
