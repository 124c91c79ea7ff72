#include "internal/ipc/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include <openssl/crypto.h>

#include "internal/base/crypto.h"
#include "internal/ipc/line_io.h"
#include "internal/sys/fs.h"

namespace qovi::ipc {

namespace {

constexpr size_t kTokenBytes = 32;

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// A Unix-domain stream listener on path, close-on-exec and non-blocking (the
// accept loop polls it before accepting).
Result<int> Listen(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Error::FromErrno("bind", EINVAL);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::FromErrno("socket", errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return Error::FromErrno("bind", err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Error::FromErrno("listen", err);
  }
  return fd;
}

// Accepts one connection as a blocking, close-on-exec descriptor. The flag
// is set atomically where the system can: other threads spawn programs, and
// a child that inherited a connection would keep its client from seeing EOF.
int AcceptConnection(int listen_fd) {
#ifdef __linux__
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
#else
  int fd = ::accept(listen_fd, nullptr, nullptr);
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return fd;
#endif
}

bool TransientAcceptError(int err) {
  return err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED ||
         err == EPROTO;
}

void Send(int fd, const Response& r) {
  std::string line = ToJson(r);
  line += '\n';
  // A client that hung up loses its answer; the work is not undone.
  (void)WriteAll(fd, line);
}

}  // namespace

Server::Server(Handler& handler, config::Layout layout, ServerOptions options)
    : handler_(handler), layout_(std::move(layout)), options_(std::move(options)) {
  if (!options_.spawn) {
    options_.spawn = [](std::function<void(std::stop_token)> body) {
      return std::jthread(std::move(body));
    };
  }
  if (!options_.random) options_.random = base::SecureRandomFill;
}

Server::~Server() {
  on_stop_.reset();
  {
    std::lock_guard lock(conns_mu_);
    stopping_ = true;
  }
  Wake();
  if (accept_thread_.joinable()) accept_thread_.join();
  // Wake every connection still being served (a blocked read returns at
  // once) and tell its handler call to give up.
  {
    std::lock_guard lock(conns_mu_);
    for (Conn& c : conns_) {
      c.thread.request_stop();
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  for (Conn& c : conns_) {
    if (c.thread.joinable()) c.thread.join();
  }
  for (Conn& c : conns_) CloseFd(c.fd);
  CloseFd(wake_read_);
  CloseFd(wake_write_);
}

Status Server::Start(std::stop_token stop) {
  if (wake_read_ >= 0) return Error("control server already started");

  privileged_ = layout_.IsPrivileged();
  socket_path_ = layout_.LegacySocketPath();
  if (!privileged_) {
    std::string dir = layout_.UserDir();
    if (auto st = sys::MkdirAll(dir, 0700); !st.ok()) return Wrap("creating " + dir, st.error());
  } else {
    if (auto st = layout_.PrepareSystemDir(); !st.ok()) {
      return Wrap("preparing " + layout_.Dir(), st.error());
    }
    socket_path_ = layout_.SocketPath();
  }

  QOVI_RETURN_IF_ERROR(WriteAdminToken());

  // A socket file left by an earlier run would make the bind fail.
  ::unlink(socket_path_.c_str());

  auto listener = Listen(socket_path_);
  if (!listener.ok()) return Wrap("listening on " + socket_path_, listener.error());
  int fd = *listener;

  Status mode = privileged_ ? config::AllowLocalUsers(socket_path_)
                            : config::RestrictToAdmins(socket_path_);
  if (!mode.ok()) {
    ::close(fd);
    return Wrap("setting socket permissions", mode.error());
  }

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(socket_path_.c_str());
    return Wrap("starting the accept loop", Error::FromErrno("pipe", err));
  }
  listen_fd_ = fd;
  wake_read_ = pipe_fds[0];
  wake_write_ = pipe_fds[1];

  try {
    accept_thread_ = std::jthread([this] { AcceptLoop(); });
  } catch (const std::exception& e) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path_.c_str());
    return Wrap("starting the accept loop", Error(e.what()));
  }
  // Runs at once when the stop was requested already.
  on_stop_.emplace(std::move(stop), [this] {
    {
      std::lock_guard lock(conns_mu_);
      stopping_ = true;
    }
    Wake();
  });
  return OkStatus();
}

Status Server::WriteAdminToken() {
  uint8_t raw[kTokenBytes];
  if (auto st = options_.random(std::span<uint8_t>(raw, sizeof raw)); !st.ok()) {
    return Wrap("generating admin token", st.error());
  }
  admin_token_ = base::HexEncode(std::span<const uint8_t>(raw, sizeof raw));
  OPENSSL_cleanse(raw, sizeof raw);

  std::string path = layout_.AdminTokenPath();
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    (void)sys::MkdirAll(path.substr(0, slash), 0755);
  }
  ::unlink(path.c_str());
  // Created fresh (never through whatever might have replaced the old file)
  // and private from the first byte.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Wrap("writing admin token", Error::FromErrno("open " + path, errno));
  std::string_view rest = admin_token_;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Wrap("writing admin token", Error::FromErrno("write " + path, err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) {
    return Wrap("writing admin token", Error::FromErrno("close " + path, errno));
  }
  return config::RestrictToAdmins(path);
}

void Server::Wake() {
  if (wake_write_ < 0) return;
  const char b = 1;
  // A full pipe already holds a pending wake-up.
  (void)!::write(wake_write_, &b, 1);
}

void Server::AcceptLoop() {
  bool accepting = true;
  for (;;) {
    pollfd fds[2] = {{wake_read_, POLLIN, 0}, {accepting ? listen_fd_ : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ENOMEM) continue;
      std::fprintf(stderr, "qovi: control socket: poll: %s\n", ErrnoText(errno).c_str());
      break;
    }
    if (fds[0].revents != 0) {
      char drain[64];
      while (::read(wake_read_, drain, sizeof drain) > 0) {
      }
      {
        std::lock_guard lock(conns_mu_);
        if (stopping_) break;
      }
      Reap();
    }
    if (accepting && fds[1].revents != 0) {
      int fd = AcceptConnection(listen_fd_);
      if (fd >= 0) {
        StartConnection(fd);
      } else if (!TransientAcceptError(errno)) {
        // The first real failure ends accepting for good; the listener stays
        // until shutdown closes it.
        std::fprintf(stderr, "qovi: control socket: accept: %s\n", ErrnoText(errno).c_str());
        accepting = false;
      }
    }
  }
  ::close(listen_fd_);
  listen_fd_ = -1;
  ::unlink(socket_path_.c_str());
  {
    std::lock_guard lock(conns_mu_);
    closed_ = true;
  }
  closed_cv_.notify_all();
  Reap();
}

bool Server::WaitListenerClosed(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(conns_mu_);
  return closed_cv_.wait_for(lock, timeout, [&] { return closed_; });
}

void Server::StartConnection(int fd) {
  std::list<Conn>::iterator it;
  {
    std::lock_guard lock(conns_mu_);
    it = conns_.emplace(conns_.end());
    it->fd = fd;
  }
  Conn* conn = &*it;
  try {
    conn->thread = options_.spawn([this, conn](std::stop_token stop) { Serve(conn, stop); });
  } catch (const std::exception& e) {
    // Only this client loses its connection; the daemon serves on.
    std::fprintf(stderr, "qovi: control socket: starting a connection task: %s\n", e.what());
    std::lock_guard lock(conns_mu_);
    CloseFd(conn->fd);
    conns_.erase(it);
  }
}

void Server::Reap() {
  std::list<Conn> finished;
  {
    std::lock_guard lock(conns_mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), conns_, it);
      it = next;
    }
  }
  for (Conn& c : finished) {
    if (c.thread.joinable()) c.thread.join();
  }
}

void Server::Serve(Conn* conn, std::stop_token stop) {
  const int fd = conn->fd;  // only this thread closes it, below
  try {
    LineReader reader(fd);
    for (;;) {
      auto line = reader.Next();
      // End of stream, a read error or a line over the limit: hang up
      // without an answer.
      if (!line.ok() || !line->has_value()) break;
      Request req;
      if (!DecodeJson(**line, &req).ok()) {
        Send(fd, InvalidRequestResponse());
        continue;
      }
      Send(fd, Dispatch(req, fd, stop));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qovi: control socket connection: %s\n", e.what());
  }
  {
    std::lock_guard lock(conns_mu_);
    CloseFd(conn->fd);
    conn->fd = -1;
    conn->done = true;
  }
  Wake();
}

bool Server::TokenMatches(const std::string& given) const {
  if (given.empty() || given.size() != admin_token_.size()) return false;
  return CRYPTO_memcmp(given.data(), admin_token_.data(), given.size()) == 0;
}

Response Server::Dispatch(const Request& req, int fd, std::stop_token stop) {
  const std::string& m = req.method;
  if (m == "about") return OkResponse(ToJson(handler_.About()));
  if (m == "status") return OkResponse(ToJson(handler_.Status()));

  if (m == "pause") {
    if (!TokenMatches(req.admin_token)) return FailResponse(std::string(kAdminRequiredText));
    // No record, or one that does not parse, means resume.
    PauseRequest p;
    if (!DecodeJson(req.params, &p).ok()) p = PauseRequest{};
    std::lock_guard lock(mu_);
    Status st = handler_.SetPaused(p.paused);
    return st.ok() ? OkResponse() : FailResponse(st.error().message());
  }

  if (m == "register") {
    RegisterRequest r;
    if (!DecodeJson(req.params, &r).ok() || r.org_id.empty() || r.pin.empty()) {
      return FailResponse("org_id and pin are required");
    }
    // Progress lines go out from this thread as the enrolment reports them,
    // so the lines of one connection never interleave.
    ProgressFunc progress = [fd](const RegisterProgress& p) { Send(fd, ProgressResponse(p)); };
    std::lock_guard lock(mu_);
    auto result = handler_.Register(r.org_id, r.pin, progress, stop);
    if (!result.ok()) return FailResponse(result.error().message());
    return OkResponse(ToJson(*result));
  }

  if (m == "disconnect") {
    if (!TokenMatches(req.admin_token)) return FailResponse(std::string(kAdminRequiredText));
    std::lock_guard lock(mu_);
    Status st = handler_.Disconnect();
    return st.ok() ? OkResponse() : FailResponse(st.error().message());
  }

  if (m == "import_legacy") {
    LegacyConfig legacy;
    if (!DecodeJson(req.params, &legacy).ok()) return FailResponse("invalid legacy config");
    std::lock_guard lock(mu_);
    Status st = handler_.ImportLegacy(legacy, stop);
    return st.ok() ? OkResponse() : FailResponse(st.error().message());
  }

  return FailResponse("unknown method: " + m);
}

}  // namespace qovi::ipc
