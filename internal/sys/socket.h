// Unix-domain stream sockets and the self-pipe that wakes a poll: listening,
// accepting, dialling with a time-out, the peer's user, and reads and writes
// bounded by a deadline that never raise SIGPIPE.
//
// Every descriptor is close-on-exec from birth: other threads spawn programs,
// and a child that inherited a connection would keep its peer from ever
// seeing the end of the stream. Stateless functions; thread-safe. A WakePipe
// may be woken from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/sys/fd.h"

namespace qovi::sys {

// A point of the steady clock by which a read or write must be done; none
// waits as long as it takes.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A listener on path (which must not exist), non-blocking so that an accept
// loop can poll it. Errors "bind: <errno text>" (a path too long for the
// socket address is "bind: invalid argument"), "socket: ...", "listen: ...";
// a listener that could not be completed leaves no file behind.
Result<Fd> ListenUnix(const std::string& path);

// One connection from a listener, as a blocking descriptor. The error keeps
// the errno ("accept: <errno text>"); see TransientAcceptError.
Result<Fd> AcceptUnix(int listen_fd);

// True for the accept errors after which the listener is as good as before:
// a connection that went away before it was taken (ECONNABORTED, EPROTO), an
// interrupted or premature call (EINTR, EAGAIN), and a shortage of
// descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) that passes once
// connections close. Only the listener's own end is final.
bool TransientAcceptError(int err);
// The shortages among them, after which the caller should wait before it
// tries again (the listener stays readable, so it would spin).
bool ResourceShortage(int err);

// A connection to the listener at path, within timeout (a full backlog makes
// connect wait). Its reads and writes then have no time-out of their own.
// Errors keep the errno ("dial unix <path>: <errno text>").
Result<Fd> DialUnix(const std::string& path, std::chrono::milliseconds timeout);

// The effective user of the process that made a Unix-domain connection, as
// the kernel recorded it at connect (SO_PEERCRED on Linux, getpeereid on
// macOS); nullopt when it cannot be told.
std::optional<uid_t> PeerUid(int fd);

// Reads what is there, up to buf.size() bytes, waiting until the deadline
// for something to arrive. 0 at the end of the stream. Errors "read: <errno
// text>", "read: i/o timeout" when the deadline passed.
Result<size_t> RecvSome(int fd, std::span<char> buf, const Deadline& deadline = std::nullopt);

// Writes all of data (MSG_NOSIGNAL), done by the deadline or not at all.
// Errors "write: <errno text>", "write: i/o timeout".
Status SendAll(int fd, std::string_view data, const Deadline& deadline = std::nullopt);

// Writes what the socket takes now without waiting; the count of bytes
// written (0 when it is full). Errors as SendAll.
Result<size_t> SendNow(int fd, std::string_view data);

// The deadline `timeout` from now; a zero or negative timeout sets none.
Deadline DeadlineAfter(std::chrono::nanoseconds timeout);

// A self-pipe: Wake makes read_fd() readable, so that a thread blocked in
// poll() on it returns; Drain takes the wake-ups back. Both ends are
// non-blocking, so a full pipe (wake-ups already pending) never blocks Wake.
class WakePipe {
 public:
  // An invalid pipe; Open makes a working one.
  WakePipe() = default;
  static Result<WakePipe> Open();

  int read_fd() const { return read_.get(); }
  bool valid() const { return read_.valid(); }
  void Wake() const;
  void Drain() const;

 private:
  Fd read_;
  Fd write_;
};

}  // namespace qovi::sys
