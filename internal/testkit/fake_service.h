// FakeService: a scripted HTTP service on 127.0.0.1 (an ephemeral port) that
// tests point the real HTTP client at. It records every request and answers
// from a script: per route (method + path, exact or prefix) a queue of
// answers consumed in order, then the route's default, then a catch-all
// (404 with an empty body unless set).
//
// Started by the constructor on its own thread; the destructor releases held
// answers, stops the server and joins it. Thread-safe: requests arrive on the
// server's worker threads while the test scripts and inspects.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/sys/http/http.h"

namespace qovi::testkit {

struct FakeRequest {
  std::string method;
  // Decoded path, without the query.
  std::string path;
  // The request target as sent (path and query, still escaped).
  std::string target;
  // Decoded query parameters, ordered by name.
  std::vector<std::pair<std::string, std::string>> query;
  // In order of name (case-insensitive), names as sent.
  sys::HttpHeaders headers;
  // The body's bytes as they arrived.
  std::string body;
  // The body gunzipped when "Content-Encoding" is "gzip", else the body.
  std::string decoded_body;
  // Why a gzip body did not decode ("" when it did or was not gzip).
  std::string decode_error;
  // The client's port: requests on one connection share it.
  int remote_port = 0;

  // The first header / query parameter of that name ("" when absent); header
  // names compare case-insensitively.
  std::string Header(std::string_view name) const;
  std::string Query(std::string_view name) const;
};

struct FakeAnswer {
  int status = 200;
  // "Content-Type" defaults to "text/plain"; "Content-Length" is computed.
  sys::HttpHeaders headers;
  std::string body;
  // When larger than body.size(), the body sent is `body` repeated ('x' when
  // empty) to exactly this many bytes, generated as it is written.
  size_t body_size = 0;
  // The answer waits until ReleaseBlocked() or the service's end (the
  // request is recorded before the wait).
  bool block = false;
  // The body breaks off: its whole length is announced but only this many
  // bytes are sent before the connection closes.
  std::optional<size_t> cut_after;
  // The body goes out one byte per interval after the headers, until it is
  // all sent or the service ends.
  std::chrono::milliseconds trickle{0};

  static FakeAnswer Status(int status, std::string body = "");
  static FakeAnswer Json(int status, std::string body);
};

using FakeHandler = std::function<FakeAnswer(const FakeRequest&)>;

enum class PathMatch { kExact, kPrefix };

class FakeService {
 public:
  // Listens on 127.0.0.1 at the given port, or an ephemeral one for 0.
  explicit FakeService(int port = 0);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:<port>".
  std::string BaseURL() const;
  int port() const { return port_; }

  // Appends an answer to the route's queue. An empty method matches every
  // method, "GET" also HEAD. Of the routes that match a request, an exact path beats a prefix,
  // a longer prefix a shorter one and a named method the empty one; a route
  // with nothing left to give (empty queue, no default) passes the request
  // on to the next route that matches, the last being the catch-all.
  void Script(std::string method, std::string path, FakeAnswer answer, PathMatch match = PathMatch::kExact);
  void Script(std::string method, std::string path, FakeHandler handler, PathMatch match = PathMatch::kExact);
  // The route's answer once its queue is empty.
  void SetDefault(std::string method, std::string path, FakeAnswer answer, PathMatch match = PathMatch::kExact);
  void SetDefault(std::string method, std::string path, FakeHandler handler, PathMatch match = PathMatch::kExact);
  // The answer to requests that no route takes.
  void SetFallback(FakeAnswer answer);

  // Every request so far, in order of arrival.
  std::vector<FakeRequest> Requests() const;
  size_t RequestCount() const;
  // Waits until at least n requests have arrived or the time-out passes;
  // true when they have.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Forgets the recorded requests; the script stays.
  void Clear();
  // With false, requests are counted (RequestCount, WaitForRequests) and
  // handed to their handlers but not kept, so a long run of large bodies
  // costs no copies and no memory.
  void KeepRequests(bool keep);
  // Forgets every route and restores the 404 catch-all.
  void ClearScript();
  // Lets every held answer (FakeAnswer::block) go, now and from now on.
  void ReleaseBlocked();

 private:
  struct Route {
    std::string method;
    std::string path;
    PathMatch match;
    std::deque<FakeHandler> queue;  // consumed from the front
    std::optional<FakeHandler> fallback;
  };
  struct Server;

  Route& RouteLocked(std::string method, std::string path, PathMatch match);
  // Records the request and picks its handler.
  FakeHandler TakeHandler(const FakeRequest& request);
  void HoldUntilReleased();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<FakeRequest> requests_;  // guarded by mu_
  size_t request_count_ = 0;           // guarded by mu_; kept or not
  bool keep_requests_ = true;          // guarded by mu_
  std::string spare_buffer_;           // guarded by mu_; for gunzipping
  std::vector<Route> routes_;          // guarded by mu_
  FakeAnswer catch_all_;               // guarded by mu_
  bool released_ = false;              // guarded by mu_
  bool stopping_ = false;              // guarded by mu_

  int port_ = 0;
  std::unique_ptr<Server> server_;
};

}  // namespace qovi::testkit
