#include "internal/ipc/client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/base/strings.h"
#include "internal/ipc/line_io.h"
#include "internal/sys/fs.h"

namespace qovi::ipc {

const ErrorCode kErrServiceNotRunning{"service not running"};

Error ErrServiceNotRunning() { return Error("the Qovi service is not running", &kErrServiceNotRunning); }

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), system_socket_(other.system_socket_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    system_socket_ = other.system_socket_;
  }
  return *this;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The admin token file holds 64 characters; anything far larger is not one.
constexpr size_t kTokenFileCap = 64 << 10;

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Connects to the socket at path within timeout (the send time-out bounds a
// connect that waits for room in the listener's backlog). -1 on failure.
int Connect(const std::string& path, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  timeval tv = ToTimeval(timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  // Neither side sets time-outs on the exchange itself.
  timeval none{};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return fd;
}

}  // namespace

Client::Client(config::Layout layout, std::chrono::milliseconds dial_timeout)
    : layout_(std::move(layout)), dial_timeout_(dial_timeout) {}

Result<Connection> Client::Dial() const {
  if (int fd = Connect(layout_.SocketPath(), dial_timeout_); fd >= 0) return Connection(fd, true);
  if (int fd = Connect(layout_.LegacySocketPath(), dial_timeout_); fd >= 0) {
    return Connection(fd, false);
  }
  return ErrServiceNotRunning();
}

CallResult Client::Call(std::string_view method, std::optional<std::string> params,
                        const ProgressFunc& progress) const {
  auto conn = Dial();
  if (!conn.ok()) return {Response{}, std::move(conn).error()};

  Request req;
  req.method = std::string(method);
  if (params) req.params = std::move(*params);
  // A root caller's token is the system daemon's: it must not reach a
  // per-user socket, whose owner could be anyone (sudo keeps HOME).
  if (!layout_.IsPrivileged() || conn->system_socket()) {
    if (auto token = sys::ReadFile(layout_.AdminTokenPath(), kTokenFileCap); token.ok()) {
      req.admin_token = std::string(base::TrimSpace(*token));
    }
  }

  std::string line = ToJson(req);
  line += '\n';
  if (auto st = WriteAll(conn->fd(), line); !st.ok()) {
    return {Response{}, Wrap("sending request", st.error())};
  }

  LineReader reader(conn->fd());
  for (;;) {
    auto next = reader.Next();
    if (!next.ok()) return {Response{}, std::move(next).error()};
    if (!next->has_value()) return {Response{}, Error("connection closed without a response")};
    Response resp;
    if (auto st = DecodeJson(**next, &resp); !st.ok()) {
      return {Response{}, Wrap("invalid response", st.error())};
    }
    if (resp.progress && progress) progress(*resp.progress);
    if (!resp.done) continue;
    if (!resp.ok && !resp.error.empty()) {
      Error err(resp.error);
      return {std::move(resp), std::move(err)};
    }
    return {std::move(resp), OkStatus()};
  }
}

Result<Connection> Dial() { return Client().Dial(); }

CallResult Call(std::string_view method, std::optional<std::string> params,
                const ProgressFunc& progress) {
  return Client().Call(method, std::move(params), progress);
}

}  // namespace qovi::ipc
