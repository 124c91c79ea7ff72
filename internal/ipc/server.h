// The control socket server: listens on the agent's Unix-domain socket,
// answers newline-delimited JSON requests through a Handler, and guards the
// privileged methods with an admin token that it writes anew at every start.
//
// The root daemon listens on the system socket (mode 0666, the token file
// readable by root only); an agent run by an ordinary user listens on the
// socket in that user's ".qovi" directory (mode 0600). One accept thread
// (woken through a self-pipe, so a stop request ends it promptly) and one
// thread per connection; an exception that escapes either is one "qovi: ..."
// line on standard error and ends only that thread. When the stop token given to Start is requested the
// listener is closed and the socket file removed; connections already open
// are served on until their clients hang up or the Server is destroyed.
//
// Its neighbours may be hostile: a shortage of descriptors or memory makes
// the accept loop wait and try again (only the shutdown ends it); the
// connections of one user and of all users together are bounded (root's
// always served); a connection that does not complete a request line in
// time, or does not take an answer in time, is closed; and nothing is
// written to a peer while the server lock is held, so a client that does not
// read never holds up another's request.
//
// Lock order: mu_ (the server lock, held for the whole handler call of
// "pause", "register", "disconnect" and "import_legacy") before any lock of
// the Handler; conns_mu_ is a leaf and is never held while calling out.
//
// Start once, from one thread; the destructor stops everything and joins
// every thread it started.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/ipc/handler.h"
#include "internal/ipc/messages.h"
#include "internal/sys/fd.h"
#include "internal/sys/socket.h"

namespace qovi::ipc {

struct ServerOptions {
  // Starts the thread that serves one connection. It may throw (the
  // system's std::system_error when no thread can be had); that connection
  // is then closed and the server goes on. Empty: a plain std::jthread.
  std::function<std::jthread(std::function<void(std::stop_token)>)> spawn;
  // Fills the buffer from the cryptographically secure random source.
  // Empty: base::SecureRandomFill.
  std::function<Status(std::span<uint8_t>)> random;
  // The accept loop's poll(2). Empty: the system's.
  std::function<int(pollfd*, nfds_t, int)> poll;

  // A request line must be complete this long after the connection is
  // ready for it; an answer must be taken by the client within write_timeout.
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(5);
  // Connections served at once per peer user and in all; the connections
  // of root count in neither and are always served.
  size_t max_per_user = 16;
  size_t max_total = 128;
};

class Server {
 public:
  explicit Server(Handler& handler, config::Layout layout = config::Layout(),
                  ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Prepares the directory, writes the admin token, listens on the socket,
  // sets its mode and starts serving; returns at once. Errors: "creating
  // <dir>: ...", "preparing <dir>: ...", "generating admin token: ...",
  // "writing admin token: ...", "listening on <path>: ...", "setting socket
  // permissions: ...".
  Status Start(std::stop_token stop);

  // Waits until the listener has been closed and the socket file removed
  // (after the stop request); false when that takes longer than timeout.
  bool WaitListenerClosed(std::chrono::nanoseconds timeout);

  // Connections being served now (root's included).
  size_t connections();

  // After a successful Start.
  const std::string& socket_path() const { return socket_path_; }
  const std::string& admin_token() const { return admin_token_; }

 private:
  struct Conn {
    sys::Fd fd;           // guarded by conns_mu_; closed once done
    bool done = false;    // guarded by conns_mu_
    std::optional<uid_t> counted;  // the user whose bound it counts in; none for root
    std::jthread thread;  // written and joined by the accept thread or the destructor
  };
  class Outbox;

  Status WriteAdminToken();
  void AcceptLoop();
  // Once the stop is requested: closes the listener, removes the socket
  // file and reaps what has ended.
  void ShutDownListener();
  // Starts serving fd unless its user is over a bound (then it is closed).
  void Admit(sys::Fd fd);
  void Reap();
  void Serve(Conn* conn, std::stop_token stop);
  Response Dispatch(const Request& req, Outbox& out, std::stop_token stop);
  bool TokenMatches(const std::string& given) const;

  Handler& handler_;
  const config::Layout layout_;
  ServerOptions options_;

  // Written by Start before any thread exists, read-only afterwards.
  std::string socket_path_;
  std::string admin_token_;
  bool privileged_ = false;
  sys::Fd listener_;    // then the accept thread's alone
  sys::WakePipe wake_;  // wakes the accept thread: a stop, a finished connection

  std::mutex mu_;  // the server lock; guards nothing but the handler calls

  std::mutex conns_mu_;
  std::list<Conn> conns_;  // guarded by conns_mu_
  std::map<uid_t, size_t> per_user_;  // guarded by conns_mu_: counted connections of each user
  size_t counted_ = 0;     // guarded by conns_mu_: all counted connections
  bool stopping_ = false;  // guarded by conns_mu_
  bool closed_ = false;    // guarded by conns_mu_: the listener is gone
  std::condition_variable closed_cv_;
  std::condition_variable stop_cv_;  // with conns_mu_: stopping_ was set

  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
  std::jthread accept_thread_;
};

}  // namespace qovi::ipc
