#include "internal/ipc/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

// The accept loop's wait after a shortage of descriptors or memory: from
// the first to the longest, doubling while the shortage lasts.
constexpr std::chrono::milliseconds kFirstBackoff{10};
constexpr std::chrono::milliseconds kLongestBackoff{1000};

// Answers waiting for a client that reads slowly. Far above anything the
// protocol sends at once (an answer and the progress lines of one
// registration); past it the client is taken for one that does not read.
constexpr size_t kMaxPending = 16 << 20;

// The user counted for a connection whose peer cannot be told.
constexpr uid_t kUnknownUser = static_cast<uid_t>(-1);

}  // namespace

// The answers on their way to one client. Queue never waits, so it may run
// under the server lock (the progress lines of a registration); what the
// socket does not take at once waits here for Flush, which runs with no lock
// held and gives the client the write time-out to take it. A client that
// does not, or that is gone, breaks the outbox: its connection is shut down
// and what it would still have been sent is dropped.
class Server::Outbox {
 public:
  explicit Outbox(int fd) : fd_(fd) {}

  void Queue(const Response& r) {
    if (broken_) return;
    std::string line = ToJson(r);
    line += '\n';
    std::string_view rest = line;
    if (pending_.empty()) {
      auto sent = sys::SendNow(fd_, rest);
      if (!sent.ok()) return Break();
      rest.remove_prefix(*sent);
      if (rest.empty()) return;
    }
    if (pending_.size() + rest.size() > kMaxPending) return Break();
    pending_ += rest;
  }

  // False when the client did not take everything in time.
  bool Flush(std::chrono::nanoseconds timeout) {
    if (broken_) return false;
    if (pending_.empty()) return true;
    if (!sys::SendAll(fd_, pending_, sys::DeadlineAfter(timeout)).ok()) {
      Break();
      return false;
    }
    pending_.clear();
    return true;
  }

 private:
  void Break() {
    broken_ = true;
    std::string().swap(pending_);
    ::shutdown(fd_, SHUT_RDWR);
  }

  const int fd_;
  std::string pending_;
  bool broken_ = false;
};

Server::Server(Handler& handler, config::Layout layout, ServerOptions options)
    : handler_(handler), layout_(std::move(layout)), options_(std::move(options)) {
  if (!options_.spawn) {
    options_.spawn = [](std::function<void(std::stop_token)> body) {
      return std::jthread(std::move(body));
    };
  }
  if (!options_.random) options_.random = base::SecureRandomFill;
  if (!options_.poll) options_.poll = [](pollfd* fds, nfds_t n, int ms) { return ::poll(fds, n, ms); };
}

Server::~Server() {
  on_stop_.reset();
  {
    std::lock_guard lock(conns_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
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
    // Whatever escapes the loop ends it with one line; the listener and
    // the socket file stay for the shutdown step, and the daemon carries on.
    accept_thread_ = std::jthread([this] {
      sys::RunGuarded("control socket", {}, [this] { AcceptLoop(); });
      sys::RunGuarded("control socket", {}, [this] { ShutDownListener(); });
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
    stop_cv_.notify_all();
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
  // The old token goes first: it is never valid again. The new one is
  // written whole beside it, private from the first byte, and renamed into
  // place, so that a full disk leaves no file rather than a broken one.
  ::unlink(path.c_str());
  if (auto st = sys::WriteFileAtomic(path, admin_token_, 0600); !st.ok()) {
    return Wrap("writing admin token", st.error());
  }
  return config::RestrictToAdmins(path);
}

void Server::AcceptLoop() {
  using std::chrono::milliseconds;
  using Steady = std::chrono::steady_clock;
  milliseconds backoff{0};
  bool waiting = false;         // after a shortage, until retry_at
  Steady::time_point retry_at;  // meaningful while waiting
  bool accepting = true;
  for (;;) {
    int timeout = -1;
    if (waiting) {
      auto left = std::chrono::ceil<milliseconds>(retry_at - Steady::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    pollfd fds[2] = {{wake_.read_fd(), POLLIN, 0},
                     {accepting && !waiting ? listener_.get() : -1, POLLIN, 0}};
    int n = options_.poll(fds, 2, timeout);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == ENOMEM) {
        backoff = std::min(std::max(backoff * 2, kFirstBackoff), kLongestBackoff);
        waiting = true;
        retry_at = Steady::now() + backoff;
        continue;
      }
      // The listener and the socket file stay for the shutdown step.
      std::fprintf(stderr, "qovi: control socket: poll: %s\n", ErrnoText(err).c_str());
      return;
    }
    if (fds[0].revents != 0) {
      wake_.Drain();
      {
        std::lock_guard lock(conns_mu_);
        if (stopping_) return;
      }
      // A connection ended: its descriptor is free for the next one.
      Reap();
      waiting = false;
    }
    if (waiting && Steady::now() >= retry_at) waiting = false;
    if (fds[1].fd < 0 || fds[1].revents == 0) continue;

    auto fd = sys::AcceptUnix(listener_.get());
    if (fd.ok()) {
      backoff = milliseconds(0);
      Admit(std::move(fd).value());
      continue;
    }
    const int err = fd.error().sys_errno();
    if (sys::ResourceShortage(err)) {
      // The listener stays readable while the connection waits in its
      // backlog: wait, then try again, until descriptors are free.
      if (backoff == milliseconds(0)) {
        std::fprintf(stderr, "qovi: control socket: %s (accepting again shortly)\n",
                     fd.error().message().c_str());
      }
      backoff = std::min(std::max(backoff * 2, kFirstBackoff), kLongestBackoff);
      waiting = true;
      retry_at = Steady::now() + backoff;
    } else if (!sys::TransientAcceptError(err)) {
      // A listener that refuses to accept is not retried; it stays until
      // the shutdown step closes it.
      std::fprintf(stderr, "qovi: control socket: %s\n", fd.error().message().c_str());
      accepting = false;
    }
  }
}

void Server::ShutDownListener() {
  {
    std::unique_lock lock(conns_mu_);
    stop_cv_.wait(lock, [&] { return stopping_; });
  }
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

size_t Server::connections() {
  std::lock_guard lock(conns_mu_);
  return static_cast<size_t>(
      std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) { return !c.done; }));
}

void Server::Admit(sys::Fd fd) {
  const std::optional<uid_t> peer = sys::PeerUid(fd.get());
  std::list<Conn>::iterator it;
  {
    std::lock_guard lock(conns_mu_);
    std::optional<uid_t> counted;
    if (peer != 0u) {
      const uid_t who = peer.value_or(kUnknownUser);
      auto user = per_user_.find(who);
      const size_t mine = user == per_user_.end() ? 0 : user->second;
      // Over a bound: closed at once, unanswered.
      if (mine >= options_.max_per_user || counted_ >= options_.max_total) return;
      ++per_user_[who];
      ++counted_;
      counted = who;
    }
    it = conns_.emplace(conns_.end());
    it->fd = std::move(fd);
    it->counted = counted;
  }
  Conn* conn = &*it;
  try {
    conn->thread = options_.spawn([this, conn](std::stop_token stop) { Serve(conn, stop); });
  } catch (const std::exception& e) {
    // Only this client loses its connection; the daemon serves on.
    std::fprintf(stderr, "qovi: control socket: starting a connection task: %s\n", e.what());
    std::lock_guard lock(conns_mu_);
    conn->done = true;
    if (conn->counted) {
      if (--per_user_[*conn->counted] == 0) per_user_.erase(*conn->counted);
      --counted_;
    }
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
    Outbox out(fd);
    for (;;) {
      // End of stream, a read error, a line over the limit or one not
      // complete in time: hang up without an answer.
      auto line = reader.Next(sys::DeadlineAfter(options_.read_timeout));
      if (!line.ok() || !line->has_value()) break;
      Request req;
      if (!DecodeJson(**line, &req).ok()) {
        out.Queue(InvalidRequestResponse());
      } else {
        out.Queue(Dispatch(req, out, stop));
      }
      // A client that does not take its answer in time is disconnected.
      if (!out.Flush(options_.write_timeout)) break;
    }
  });
  {
    std::lock_guard lock(conns_mu_);
    conn->fd.Close();
    conn->done = true;
    if (conn->counted) {
      if (--per_user_[*conn->counted] == 0) per_user_.erase(*conn->counted);
      --counted_;
    }
  }
  wake_.Wake();
}

bool Server::TokenMatches(const std::string& given) const {
  if (given.empty() || given.size() != admin_token_.size()) return false;
  return CRYPTO_memcmp(given.data(), admin_token_.data(), given.size()) == 0;
}

Response Server::Dispatch(const Request& req, Outbox& out, std::stop_token stop) {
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
    // so the lines of one connection never interleave; under the lock they
    // are only queued, never waited for.
    ProgressFunc progress = [&out](const RegisterProgress& p) { out.Queue(ProgressResponse(p)); };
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
