// Line framing of the control socket, shared by the server and the client:
// "\n"-ended lines of at most kMaxLineBytes (the "\n" included), read with a
// buffer that starts at kInitialLineBuffer and grows up to that limit, and
// whole writes that never raise SIGPIPE.
//
// A LineReader belongs to one thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/sys/socket.h"

namespace qovi::ipc {

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its "\n" (and without a "\r" just before it); a
  // last line without "\n" counts. nullopt at the clean end of the stream.
  // Errors: a failed read ("read: <errno text>"), "read: i/o timeout" when
  // the line is not complete by the deadline, or "line too long" when a line
  // does not fit the limit; the stream is then unusable.
  Result<std::optional<std::string>> Next(const sys::Deadline& deadline = std::nullopt);

 private:
  int fd_;
  std::string buf_;   // bytes read and not yet returned start at start_
  size_t start_ = 0;
  size_t scanned_ = 0;  // bytes after start_ known to hold no "\n"
  bool eof_ = false;
};

// Writes all of data, retrying short writes. Error "write: <errno text>".
Status WriteAll(int fd, std::string_view data);

}  // namespace qovi::ipc
