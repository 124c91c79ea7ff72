// Helpers for the control socket's tests: hosts, raw socket ends and a
// scripted one-shot peer. Tests only.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/ipc/line_io.h"
#include "internal/testkit/fake_host.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"

namespace qovi::ipc::testing {

using testkit::kPatience;
using testkit::ShortTempDir;

// A host of the given effective user whose home directory is home.
inline testkit::FakeHost HostOf(uid_t euid, std::string home) {
  testkit::FakeHost host;
  host.euid = euid;
  host.uid = euid;
  host.home = std::move(home);
  host.hostname = "test-host";
  return host;
}

inline sockaddr_un UnixAddr(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  EXPECT_LT(path.size(), sizeof addr.sun_path) << path;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// Safety net only: a peer that never answers fails the read instead of
// hanging the binary.
inline void SetReadPatience(int fd) {
  timeval tv{};
  tv.tv_sec = kPatience.count();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A raw client connection.
class RawConn {
 public:
  explicit RawConn(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = UnixAddr(path);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    SetReadPatience(fd_);
    reader_.emplace(fd_);
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void Send(std::string_view data) { ASSERT_TRUE(WriteAll(fd_, data).ok()); }
  // The next line, nullopt at the end of the stream (or on an error).
  std::optional<std::string> ReadLine() {
    auto line = reader_->Next();
    if (!line.ok()) return std::nullopt;
    return *line;
  }
  std::string Exchange(std::string_view request_line) {
    Send(std::string(request_line) + "\n");
    return ReadLine().value_or("<closed>");
  }

 private:
  int fd_ = -1;
  std::optional<LineReader> reader_;
};

// A peer that plays the agent for one connection: records the request line
// and writes the scripted answer bytes, then hangs up.
class ScriptedPeer {
 public:
  ScriptedPeer(const std::string& path, std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = UnixAddr(path);
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedPeer() {
    // Unblocks accept() when no client came.
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // The request line received (waits for it).
  std::string request() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return request_.has_value(); });
    return request_.value_or("<none>");
  }
  bool accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }

 private:
  void Run() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    {
      std::lock_guard lock(mu_);
      accepted_ = true;
    }
    SetReadPatience(c);
    LineReader reader(c);
    auto line = reader.Next();
    {
      std::lock_guard lock(mu_);
      request_ = (line.ok() && line->has_value()) ? **line : "<none>";
    }
    cv_.notify_all();
    (void)WriteAll(c, answer_);
    ::close(c);
  }

  int fd_ = -1;
  std::string answer_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> request_;  // guarded by mu_
  bool accepted_ = false;               // guarded by mu_
};

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

using testkit::Exists;

}  // namespace qovi::ipc::testing
