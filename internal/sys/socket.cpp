/*
 * Unix-domain stream sockets for a listener, its accepted connections and a client dialer, with
 * the send and receive helpers and a self-wake pipe used alongside them. Descriptors made here are
 * close-on-exec. Sends use MSG_NOSIGNAL where it is defined, and sockets made on the fallback
 * paths get SO_NOSIGPIPE, so a write to a gone peer gives an error instead of SIGPIPE. A Deadline
 * is an optional steady-clock point: with none, calls block; with one, they use MSG_DONTWAIT plus
 * poll through WaitReady and fail as "i/o timeout". The listener is non-blocking, while accepted
 * and dialled sockets are returned blocking.
 */
#include "internal/sys/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace qovi::sys {
namespace {

bool FillAddr(const std::string& path, sockaddr_un* addr) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating NUL, so a path as long as the array or longer
  // is refused, and callers report EINVAL. The zeroed struct fills the rest.
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A stream socket, close-on-exec (and non-blocking when asked) from birth
// where the system can; macOS sets the flags just after.
int StreamSocket(bool nonblocking) {
#ifdef SOCK_CLOEXEC
  return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
#else
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (nonblocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
  }
  return fd;
#endif
}

void SetNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  // If the flags cannot be read, the descriptor is left unchanged.
  if (flags < 0) return;
  ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// Milliseconds left until the deadline for poll(): -1 without one, 0 once
// it has passed, rounded up so that a wait never ends just short of it.
int PollMillis(const Deadline& deadline) {
  if (!deadline) return -1;
  auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // 1.2 ms left becomes 2 and 0.3 ms becomes 1, so poll never wakes just short of the deadline and
  // spins on 0. The min keeps a far deadline within poll's int.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

// Waits until fd is ready for events or the deadline passes. 0 when ready,
// ETIMEDOUT when the time is up, else the errno of poll.
int WaitReady(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, PollMillis(deadline));
    if (n > 0) return 0;  // ready, hung up or failed: the next call tells which
    if (n == 0) return ETIMEDOUT;
    // On EINTR the loop polls again with the time recomputed from the deadline, so a signal does
    // not lengthen the total wait.
    if (errno != EINTR) return errno;
  }
}

Error IoError(std::string_view op, int err) {
  // ETIMEDOUT here means the deadline passed, so it gets its own message rather than the errno
  // text.
  if (err == ETIMEDOUT) return Error(std::string(op) + ": i/o timeout");
  return Error::FromErrno(std::string(op), err);
}

}  // namespace

Result<Fd> ListenUnix(const std::string& path) {
  sockaddr_un addr;
  if (!FillAddr(path, &addr)) return Error::FromErrno("bind", EINVAL);
  Fd fd(StreamSocket(/*nonblocking=*/true));
  if (!fd.valid()) return Error::FromErrno("socket", errno);
  // A bind failure, such as a path that already exists, unlinks nothing. A listen failure removes
  // the socket file this bind just created.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Error::FromErrno("bind", errno);
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return Error::FromErrno("listen", err);
  }
  return fd;
}

Result<Fd> AcceptUnix(int listen_fd) {
#ifdef __linux__
  // accept4 sets close-on-exec at once, and without SOCK_NONBLOCK the new connection is blocking
  // whatever the listener is.
  Fd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno("accept", errno);
#else
  Fd fd(::accept(listen_fd, nullptr, nullptr));
  if (!fd.valid()) return Error::FromErrno("accept", errno);
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
  // The listener's O_NONBLOCK is inherited here; connections block.
  SetNonBlocking(fd.get(), false);
#endif
  return fd;
}

// Running out of descriptors, buffers or memory: conditions that may clear once other descriptors
// are closed.
bool ResourceShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Errors after which accept may be retried: an interruption, nothing pending on the non-blocking
// listener, a connection that went away before it was taken, or a resource shortage.
bool TransientAcceptError(int err) {
  return err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED ||
         err == EPROTO || ResourceShortage(err);
}

Result<Fd> DialUnix(const std::string& path, std::chrono::milliseconds timeout) {
  const std::string op = "dial unix " + path;
  sockaddr_un addr;
  if (!FillAddr(path, &addr)) return Error::FromErrno(op, EINVAL);
  Fd fd(StreamSocket(/*nonblocking=*/true));
  if (!fd.valid()) return Error::FromErrno(op, errno);
  // A timeout of zero or less gives no deadline. PollMillis then returns -1, so both waits below
  // go on until the connect settles.
  const Deadline deadline = DeadlineAfter(timeout);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // A Unix-domain connect whose backlog is full either waits (EINPROGRESS,
    // macOS) or refuses at once (EAGAIN, Linux); both retry until the
    // deadline.
    for (;;) {
      if (errno == EINPROGRESS) {
        if (int err = WaitReady(fd.get(), POLLOUT, deadline); err != 0) return IoError(op, err);
        int soerr = 0;
        socklen_t len = sizeof soerr;
        // SO_ERROR holds the result of the pending connect, and 0 means it succeeded. If
        // getsockopt itself fails, its errno is used instead.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
        if (soerr == 0) break;
        return Error::FromErrno(op, soerr);
      }
      // On EAGAIN the loop retries every 10 ms (poll with no descriptors only sleeps) until
      // PollMillis reports the deadline passed. Any other errno, such as ECONNREFUSED or ENOENT
      // when there is no listener, fails at once.
      if (errno != EAGAIN || PollMillis(deadline) == 0) return Error::FromErrno(op, errno);
      ::poll(nullptr, 0, 10);
      rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      if (rc == 0) break;
    }
  }
  // The socket was non-blocking only for the timed connect; callers get a blocking one and pass
  // deadlines per call.
  SetNonBlocking(fd.get(), false);
  return fd;
}

std::optional<uid_t> PeerUid(int fd) {
#if defined(SO_PEERCRED)
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // A length other than the full struct is treated as failure, as is an error from getsockopt.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  return cred.uid;
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return uid;
#endif
}

Result<size_t> RecvSome(int fd, std::span<char> buf, const Deadline& deadline) {
  for (;;) {
    // With a deadline, it waits for readability and then reads with MSG_DONTWAIT, so a wake-up
    // with nothing to read shows as EAGAIN and loops back to wait. Without one, recv blocks. A
    // return of 0 is end of stream.
    if (deadline) {
      if (int err = WaitReady(fd, POLLIN, deadline); err != 0) return IoError("read", err);
    }
    ssize_t n = ::recv(fd, buf.data(), buf.size(), deadline ? MSG_DONTWAIT : 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || (deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
    return Error::FromErrno("read", errno);
  }
}

#ifdef MSG_NOSIGNAL
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
constexpr int kNoSignal = 0;  // SO_NOSIGPIPE is set on every socket instead
#endif

// Sends what fits without blocking and returns the count. A full buffer stops it early, possibly
// at 0, rather than failing, and the caller keeps the rest.
Result<size_t> SendNow(int fd, std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, kNoSignal | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return Error::FromErrno("write", errno);
  }
  return sent;
}

Status SendAll(int fd, std::string_view data, const Deadline& deadline) {
  while (!data.empty()) {
    // Without a deadline, send blocks until it takes everything. With one, EAGAIN waits for
    // POLLOUT and resumes from the bytes still left in data.
    ssize_t n = ::send(fd, data.data(), data.size(), kNoSignal | (deadline ? MSG_DONTWAIT : 0));
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (int err = WaitReady(fd, POLLOUT, deadline); err != 0) return IoError("write", err);
      continue;
    }
    return Error::FromErrno("write", errno);
  }
  return OkStatus();
}

Deadline DeadlineAfter(std::chrono::nanoseconds timeout) {
  // Zero or negative gives no deadline, which the helpers above treat as waiting without limit,
  // not as already expired.
  if (timeout <= std::chrono::nanoseconds::zero()) return std::nullopt;
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

Result<WakePipe> WakePipe::Open() {
  int fds[2];
#ifdef __linux__
  // Both ends are non-blocking, so Wake never blocks on a full pipe and Drain stops once the pipe
  // is empty.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Error::FromErrno("pipe", errno);
#else
  if (::pipe(fds) != 0) return Error::FromErrno("pipe", errno);
  for (int fd : fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    SetNonBlocking(fd, true);
  }
#endif
  // The WakePipe owns both descriptors through Fd, which closes them.
  WakePipe p;
  p.read_ = Fd(fds[0]);
  p.write_ = Fd(fds[1]);
  return p;
}

void WakePipe::Wake() const {
  if (!write_.valid()) return;
  const char b = 1;
  // A full pipe already holds a pending wake-up.
  (void)!::write(write_.get(), &b, 1);
}

void WakePipe::Drain() const {
  if (!read_.valid()) return;
  char sink[64];
  // Reads until the pipe is empty or closed and discards the bytes, so any number of Wakes is
  // cleared by one Drain.
  while (::read(read_.get(), sink, sizeof sink) > 0) {
  }
}

}  // namespace qovi::sys
