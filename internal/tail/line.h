// One complete line of a tailed log file, as the tailer hands it to the log
// parsers. Plain value.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace qovi::tail {

// An immutable text shared by copies: every line read from one file in one
// read carries the same path and incarnation, and a copy of each per line
// cost more than a short line itself (a backlog of 2-byte lines took over
// 200 bytes a line). Reads as a const std::string.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string s)  // NOLINT: implicit, as the text it stands for
      : p_(std::make_shared<const std::string>(std::move(s))) {}
  SharedText(const char* s) : SharedText(std::string(s)) {}  // NOLINT

  const std::string& str() const { return p_ ? *p_ : Empty(); }
  operator const std::string&() const { return str(); }  // NOLINT
  bool empty() const { return str().empty(); }
  size_t size() const { return str().size(); }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.str() == b.str(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }
  // For maps keyed by text that look up without a copy.
  friend bool operator<(const SharedText& a, const std::string& b) { return a.str() < b; }
  friend bool operator<(const std::string& a, const SharedText& b) { return a < b.str(); }
  friend std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.str(); }

 private:
  static const std::string& Empty() {
    static const std::string empty;
    return empty;
  }
  std::shared_ptr<const std::string> p_;
};

struct Line {
  // The path of the file as its glob listed it; lines drained from a rotated
  // file carry the live file's path.
  SharedText path;
  // The line without its "\n" and one "\r" before it, cut to 256 KiB. Never
  // empty.
  std::string text;
  // The incarnation of the file the line was read from: "<dev>:<ino>@<first
  // seen, Unix ns>".
  SharedText file_id;
  // Byte offset of the line's first byte in that file.
  int64_t offset = 0;

  // "<file_id>:<offset>": one line of one incarnation, the same when the line
  // is read again. Log documents put it into their id.
  std::string Key() const { return file_id.str() + ":" + std::to_string(offset); }
};

}  // namespace qovi::tail
