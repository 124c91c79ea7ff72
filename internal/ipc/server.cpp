#include "internal/ipc/server.h"

#include <poll.h>
#include <sys/socket.h>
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
#include "internal/sys/task.h"

namespace qovi::ipc {

namespace {

constexpr size_t kTokenBytes = 32;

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
  wake_.Wake();
  if (accept_thread_.joinable()) accept_thread_.join();
  // Wake every connection still being served (a blocked read returns at
  // once) and tell its handler call to give up.
  {
    std::lock_guard lock(conns_mu_);
    for (Conn& c : conns_) {
      c.thread.request_stop();
      if (c.fd.valid()) ::shutdown(c.fd.get(), SHUT_RDWR);
    }
  }
  for (Conn& c : conns_) {
    if (c.thread.joinable()) c.thread.join();
  }
}

Status Server::Start(std::stop_token stop) {
  if (wake_.valid()) return Error("control server already started");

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

  auto listener = sys::ListenUnix(socket_path_);
  if (!listener.ok()) return Wrap("listening on " + socket_path_, listener.error());

  Status mode = privileged_ ? config::AllowLocalUsers(socket_path_)
                            : config::RestrictToAdmins(socket_path_);
  if (!mode.ok()) return Wrap("setting socket permissions", mode.error());

  auto wake = sys::WakePipe::Open();
  if (!wake.ok()) {
    ::unlink(socket_path_.c_str());
    return Wrap("starting the accept loop", wake.error());
  }
  listener_ = std::move(listener).value();
  wake_ = std::move(wake).value();

  try {
    // Whatever escapes the loop ends it with one line; the listener then
    // goes as at shutdown, and the daemon carries on.
    accept_thread_ = std::jthread([this] {
      sys::RunGuarded("control socket", {}, [this] { AcceptLoop(); });
      sys::RunGuarded("control socket", {}, [this] { CloseListener(); });
    });
  } catch (const std::exception& e) {
    listener_.Close();
    ::unlink(socket_path_.c_str());
    return Wrap("starting the accept loop", Error(e.what()));
  }
  // Runs at once when the stop was requested already.
  on_stop_.emplace(std::move(stop), [this] {
    {
      std::lock_guard lock(conns_mu_);
      stopping_ = true;
    }
    wake_.Wake();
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

void Server::AcceptLoop() {
  bool accepting = true;
  for (;;) {
    pollfd fds[2] = {{wake_.read_fd(), POLLIN, 0}, {accepting ? listener_.get() : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ENOMEM) continue;
      std::fprintf(stderr, "qovi: control socket: poll: %s\n", ErrnoText(errno).c_str());
      break;
    }
    if (fds[0].revents != 0) {
      wake_.Drain();
      {
        std::lock_guard lock(conns_mu_);
        if (stopping_) break;
      }
      Reap();
    }
    if (accepting && fds[1].revents != 0) {
      auto fd = sys::AcceptUnix(listener_.get());
      if (fd.ok()) {
        StartConnection(std::move(fd).value());
      } else if (int err = fd.error().sys_errno();
                 !sys::TransientAcceptError(err) || sys::ResourceShortage(err)) {
        // The first real failure ends accepting for good; the listener stays
        // until shutdown closes it.
        std::fprintf(stderr, "qovi: control socket: %s\n", fd.error().message().c_str());
        accepting = false;
      }
    }
  }
}

void Server::CloseListener() {
  listener_.Close();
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

void Server::StartConnection(sys::Fd fd) {
  std::list<Conn>::iterator it;
  {
    std::lock_guard lock(conns_mu_);
    it = conns_.emplace(conns_.end());
    it->fd = std::move(fd);
  }
  Conn* conn = &*it;
  try {
    conn->thread = options_.spawn([this, conn](std::stop_token stop) { Serve(conn, stop); });
  } catch (const std::exception& e) {
    // Only this client loses its connection; the daemon serves on.
    std::fprintf(stderr, "qovi: control socket: starting a connection task: %s\n", e.what());
    std::lock_guard lock(conns_mu_);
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
  const int fd = conn->fd.get();  // only this thread closes it, below
  sys::RunGuarded("control socket connection", {}, [&] {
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
  });
  {
    std::lock_guard lock(conns_mu_);
    conn->fd.Close();
    conn->done = true;
  }
  wake_.Wake();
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
