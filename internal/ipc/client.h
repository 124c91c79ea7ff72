// The client side of the control socket: finds the running agent (the
// system daemon's socket first, then the calling user's own agent), sends
// one request per connection with the caller's admin token when it can be
// read, hands progress lines to a callback and turns the final answer into
// a Response and a Status.
//
// A token read from the system data directory (a root caller's) goes only
// to the system socket; a per-user socket, which its user controls, never
// receives it.
//
// Thread-safe: every call opens its own connection and shares nothing.
#pragma once

#include <chrono>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/ipc/messages.h"
#include "internal/sys/fd.h"

namespace qovi::ipc {

// "the Qovi service is not running": no socket accepted a connection.
// Compare with err.Is(kErrServiceNotRunning).
extern const ErrorCode kErrServiceNotRunning;
// A record that can be written as a parameter record.
template <class T>
concept ParamRecord = requires(const T& t) {
  { ToJson(t) } -> std::convertible_to<std::string>;
};

Error ErrServiceNotRunning();

// An open connection to an agent. Move-only; closes on destruction.
class Connection {
 public:
  Connection(sys::Fd fd, bool system_socket) : fd_(std::move(fd)), system_socket_(system_socket) {}

  int fd() const { return fd_.get(); }
  // True for the system daemon's socket, false for a per-user one.
  bool system_socket() const { return system_socket_; }

 private:
  sys::Fd fd_;
  bool system_socket_ = false;
};

// The outcome of one Call: the final answer (empty when none arrived) and
// the error, if any. Both are set when the agent answered with a failure.
struct CallResult {
  Response response;
  Status status;
};

class Client {
 public:
  static constexpr std::chrono::milliseconds kDialTimeout{2000};

  explicit Client(config::Layout layout = config::Layout(),
                  std::chrono::milliseconds dial_timeout = kDialTimeout);

  // Connects to the system socket, then to the per-user socket, each within
  // the dial time-out. ErrServiceNotRunning when neither accepts.
  Result<Connection> Dial() const;

  // Sends one request and reads up to its final answer. params is the JSON
  // of the parameter record (absent for methods without one). Errors:
  // ErrServiceNotRunning; "sending request: ..."; "invalid response: ...";
  // the read error when the stream breaks; "connection closed without a
  // response"; or, for a final answer with "ok" false, its "error" text as a
  // plain error (no identity survives the socket).
  CallResult Call(std::string_view method, std::optional<std::string> params = std::nullopt,
                  const ProgressFunc& progress = nullptr) const;

  // The same with a parameter record (PauseRequest, RegisterRequest,
  // LegacyConfig, ...).
  template <ParamRecord T>
  CallResult Call(std::string_view method, const T& params,
                  const ProgressFunc& progress = nullptr) const {
    return Call(method, std::optional<std::string>(ToJson(params)), progress);
  }

 private:
  const config::Layout layout_;
  std::chrono::milliseconds dial_timeout_;
};

// Dial and Call with the process's own layout.
Result<Connection> Dial();
CallResult Call(std::string_view method, std::optional<std::string> params = std::nullopt,
                const ProgressFunc& progress = nullptr);
template <ParamRecord T>
CallResult Call(std::string_view method, const T& params, const ProgressFunc& progress = nullptr) {
  return Client().Call(method, params, progress);
}

}  // namespace qovi::ipc
