#include "internal/ipc/client.h"

#include <utility>

#include "internal/base/strings.h"
#include "internal/ipc/line_io.h"
#include "internal/sys/fs.h"
#include "internal/sys/socket.h"

namespace qovi::ipc {

const ErrorCode kErrServiceNotRunning{"service not running"};

Error ErrServiceNotRunning() { return Error("the Qovi service is not running", &kErrServiceNotRunning); }

namespace {

// The admin token file holds 64 characters; anything far larger is not one.
constexpr size_t kTokenFileCap = 64 << 10;

}  // namespace

Client::Client(config::Layout layout, std::chrono::milliseconds dial_timeout)
    : layout_(std::move(layout)), dial_timeout_(dial_timeout) {}

Result<Connection> Client::Dial() const {
  // Which attempt failed, and why, is not reported: either way no agent
  // answers.
  if (auto fd = sys::DialUnix(layout_.SocketPath(), dial_timeout_); fd.ok()) {
    return Connection(std::move(fd).value(), true);
  }
  if (auto fd = sys::DialUnix(layout_.LegacySocketPath(), dial_timeout_); fd.ok()) {
    return Connection(std::move(fd).value(), false);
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
