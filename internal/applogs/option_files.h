// Helpers the option-file readers share: reading one file by the rules for
// files in places other users may write, and a walk over a file and its
// includes that reads each file once and stops at the depth limit.
// One caller at a time per walk.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qovi::applogs {

// The contents of a regular file of at most cap bytes; nullopt otherwise.
std::optional<std::string> readOptionFile(const std::string& path, size_t cap);

// The lines of a file's contents, split at "\n".
std::vector<std::string_view> optionLines(std::string_view content);

class IncludeWalk {
 public:
  // Called with each file read and its depth; it may call Read for includes.
  using OnFile = std::function<void(std::string_view content, int depth)>;
  explicit IncludeWalk(OnFile on_file) : on_file_(std::move(on_file)) {}

  // Reads path at depth unless the depth is past the limit or the path (as
  // written) was read before in this walk; an unreadable file is skipped and
  // not remembered.
  void Read(const std::string& path, int depth);
  // Whether any file was read.
  bool found() const { return !read_.empty(); }

 private:
  OnFile on_file_;
  std::set<std::string> read_;
};

}  // namespace qovi::applogs
