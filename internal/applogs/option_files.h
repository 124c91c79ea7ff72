// Helpers the option-file readers share: reading one file by the rules for
// places other users own (the package manager's prefix belongs to a user),
// within the bounds of one discovery, and a walk over a file and its
// includes that reads each file once and stops at the depth limit.
// One caller at a time per OptionReads and per walk.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/sys/place.h"

namespace qovi::applogs {

// What one discovery (or one health query) reads of option files, in all.
inline constexpr size_t kMaxOptionFiles = 256;
inline constexpr size_t kMaxOptionBytes = 4 << 20;
// Files one include pattern (or one fixed pattern of option files) names.
inline constexpr size_t kMaxIncludeMatches = 1000;

// A file's identity: an include reached by two spellings is one file.
using FileKey = std::pair<dev_t, ino_t>;

// What a read tells beside the contents: the file's identity, and on whose
// word what it says stands (a path it names is read only as far as that
// user could read it).
struct ReadInfo {
  FileKey key;
  sys::Reader word;
};

// The option files of one discovery, within its bounds; what was refused by
// the rules for places other users own, and what the bounds cut off, is
// noted ("<path>: <reason>") for the module's checks.
class OptionReads {
 public:
  // The contents of a regular file of at most cap bytes; nullopt otherwise,
  // and for a file whose identity is in *already (it is not read again).
  // *info, when given, receives what the read tells.
  // reader: on whose word the path is read (an include's: the including
  // file's).
  std::optional<std::string> Read(const std::string& path, size_t cap, ReadInfo* info = nullptr,
                                  const std::set<FileKey>* already = nullptr, sys::Reader reader = {});
  // The files a pattern names, in name order, at most kMaxIncludeMatches.
  std::vector<std::string> Glob(const std::string& pattern, sys::Reader reader = {});

  // "<path>: not read: <reason>" for each file refused or cut off, and
  // "<pattern>: listing stopped: <limit>" for each pattern cut short.
  const std::vector<std::string>& notes() const { return notes_; }
  sys::Places& places() { return places_; }

 private:
  void Note(const std::string& path, std::string_view what, std::string_view why);

  sys::Places places_;
  size_t files_ = 0;
  size_t bytes_ = 0;
  std::vector<std::string> notes_;
  std::set<std::string> noted_;
};

// The reads given, or a fresh one for this call alone.
class ReadsOr {
 public:
  explicit ReadsOr(OptionReads* given) : reads_(given != nullptr ? given : &own_) {}
  OptionReads* operator->() { return reads_; }
  OptionReads* get() { return reads_; }

 private:
  OptionReads own_;
  OptionReads* reads_;
};

// The lines of a file's contents, split at "\n".
std::vector<std::string_view> optionLines(std::string_view content);

class IncludeWalk {
 public:
  // Called with each file read and its depth; it may call Read for includes.
  using OnFile = std::function<void(std::string_view content, int depth)>;
  IncludeWalk(OptionReads* reads, OnFile on_file) : reads_(reads), on_file_(std::move(on_file)) {}

  // Reads path at depth unless the depth is past the limit or the file (by
  // its identity, however spelled) was read before in this walk; an
  // unreadable file is skipped and not remembered.
  void Read(const std::string& path, int depth);
  // Whether any file was read.
  bool found() const { return !read_.empty(); }
  // The word of everything read: the least trusted file's.
  sys::Reader word() const { return word_; }

 private:
  OptionReads* reads_;
  OnFile on_file_;
  std::set<FileKey> read_;
  sys::Reader word_;
};

}  // namespace qovi::applogs
