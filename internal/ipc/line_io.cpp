#include "internal/ipc/line_io.h"

#include <algorithm>
#include <span>

#include "internal/ipc/messages.h"
#include "internal/sys/socket.h"

namespace qovi::ipc {

namespace {

std::string TakeLine(std::string& buf, size_t start, size_t end) {
  size_t n = end - start;
  if (n > 0 && buf[start + n - 1] == '\r') --n;
  return buf.substr(start, n);
}

}  // namespace

Result<std::optional<std::string>> LineReader::Next(const sys::Deadline& deadline) {
  for (;;) {
    size_t pending = buf_.size() - start_;
    auto nl = buf_.find('\n', start_ + scanned_);
    if (nl != std::string::npos) {
      // The line's "\n" must fall within the limit too.
      if (nl - start_ + 1 > kMaxLineBytes) return Error("line too long");
      std::string line = TakeLine(buf_, start_, nl);
      start_ = nl + 1;
      scanned_ = 0;
      return std::optional<std::string>(std::move(line));
    }
    scanned_ = pending;
    if (pending >= kMaxLineBytes) return Error("line too long");
    if (eof_) {
      if (pending == 0) return std::optional<std::string>();
      std::string line = TakeLine(buf_, start_, buf_.size());
      buf_.clear();
      start_ = scanned_ = 0;
      return std::optional<std::string>(std::move(line));
    }
    // Drop what has been handed out before reading more.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    // The buffer grows by doubling from its initial size, never past the
    // limit; old < kMaxLineBytes here, so there is always room.
    size_t old = buf_.size();
    size_t room = std::max(kInitialLineBuffer, std::min(old * 2, kMaxLineBytes));
    buf_.resize(room);
    auto n = sys::RecvSome(fd_, std::span<char>(buf_.data() + old, room - old), deadline);
    buf_.resize(old + (n.ok() ? *n : 0));
    if (!n.ok()) return std::move(n).error();
    if (*n == 0) eof_ = true;
  }
}

Status WriteAll(int fd, std::string_view data) { return sys::SendAll(fd, data); }

}  // namespace qovi::ipc
