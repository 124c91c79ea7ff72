#include "internal/applogs/options.h"

#include "internal/applogs/option_files.h"
#include "internal/base/strings.h"
#include "internal/sys/fs.h"

namespace qovi::applogs {

bool isOn(std::string_view value) {
  const std::string v = base::ToLower(base::TrimSpace(value));
  return v == "1" || v == "on" || v == "yes" || v == "true" || v == "force" || v == "force_plus_permanent";
}

std::string optionValue(const OptionMap& options, const std::string& name) {
  auto it = options.find(name);
  return it == options.end() ? std::string() : it->second;
}

std::optional<std::string> readOptionFile(const std::string& path, size_t cap) {
  Result<std::string> data = sys::ReadFileSafely(path, cap);
  if (!data.ok()) return std::nullopt;
  return std::move(data).value();
}

std::vector<std::string_view> optionLines(std::string_view content) { return base::Split(content, "\n"); }

void IncludeWalk::Read(const std::string& path, int depth) {
  if (depth > kMaxIncludeDepth || read_.count(path) != 0) return;
  std::optional<std::string> content = readOptionFile(path, kOptionFileCap);
  if (!content) return;
  read_.insert(path);
  on_file_(*content, depth);
}

}  // namespace qovi::applogs
