#include "internal/testkit/fake_service.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <csignal>
#include <exception>
#include <functional>
#include <thread>

#include <zlib.h>

#include "internal/base/strings.h"
#include "internal/sys/gzip.h"

namespace qovi::testkit {
namespace {

// httplib gunzips a request body before any handler sees it. The fake must
// record the bytes as they were sent, so the pre-routing hook parks
// "Content-Encoding" under this name and the handler restores it.
constexpr std::string_view kParked = "X-Fake-Service-Parked-";

// Headers that httplib adds to a request for its handlers.
constexpr std::string_view kAddedByServer[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};

constexpr size_t kWorkers = 16;
constexpr size_t kMaxDecodedBody = size_t{1} << 30;
constexpr size_t kGeneratedChunk = 64 * 1024;

// Returns the first header in stored order whose name matches case-insensitively, or "" when none
// does.
std::string FirstHeader(const sys::HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

// Gunzips a whole stream (members may follow one another) into *out,
// reusing its capacity: a fresh buffer of several MiB for every request
// costs more than the inflating. False on anything GzipDecompress would
// refuse, which then names the fault.
bool GunzipInto(std::string_view data, size_t cap, std::string* out) {
  out->clear();
  // avail_in is a 32-bit uInt, so larger inputs go to the fallback decoder. An empty body also
  // goes there, and it supplies the error text.
  if (data.empty() || data.size() > UINT32_MAX) return false;
  z_stream zs{};
  // Adding 16 to MAX_WBITS makes zlib expect and check a gzip wrapper rather than a zlib one.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return false;
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  zs.next_in = reinterpret_cast<unsigned char*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  size_t have = 0;
  // The first size is four times the input plus 4 KiB, or the buffer's existing capacity if
  // larger, capped at cap. For example, a 10 KiB body asks for 45056 bytes.
  out->resize(std::min(cap, std::max<size_t>(out->capacity(), data.size() * 4 + 4096)));
  for (;;) {
    if (have == out->size()) {
      // A stream that would exceed cap fails here, and the caller's fallback reports why.
      if (out->size() >= cap) return false;
      out->resize(std::min(cap, out->size() * 2));
    }
    // avail_out is 32-bit, so one inflate call gets at most UINT32_MAX bytes of room.
    const size_t room = std::min<size_t>(out->size() - have, UINT32_MAX);
    zs.next_out = reinterpret_cast<unsigned char*>(out->data() + have);
    zs.avail_out = static_cast<uInt>(room);
    int ret = inflate(&zs, Z_NO_FLUSH);
    have += room - zs.avail_out;
    if (ret == Z_STREAM_END) {
      // Stream end with input left means another gzip member follows, so the state is reset and
      // decoding continues into the same buffer.
      if (zs.avail_in == 0) break;
      if (inflateReset(&zs) != Z_OK) return false;
    } else if (ret == Z_BUF_ERROR) {
      // No progress with no input left means the stream was cut short. With input left, the buffer
      // was full and the loop top grows it.
      if (zs.avail_in == 0) return false;
    } else if (ret != Z_OK) {
      return false;
    }
  }
  out->resize(have);
  return true;
}

// The request is the server's own and is not read after the handler: its
// body is moved, not copied.
FakeRequest ToFakeRequest(httplib::Request& req, std::string* decode_buffer) {
  FakeRequest r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  r.remote_port = req.remote_port;
  for (const auto& [k, v] : req.params) r.query.emplace_back(k, v);
  for (const auto& [k, v] : req.headers) {
    // Drops the address and port entries that httplib adds, so only headers the client sent are
    // recorded.
    if (std::find(std::begin(kAddedByServer), std::end(kAddedByServer), k) != std::end(kAddedByServer)) continue;
    std::string name = k;
    // Strips the park prefix to restore the sent name "Content-Encoding". The length check keeps a
    // bare prefix from becoming an empty name.
    if (name.size() > kParked.size() && base::EqualFold(std::string_view(name).substr(0, kParked.size()), kParked)) {
      name = name.substr(kParked.size());
    }
    r.headers.emplace_back(std::move(name), v);
  }
  // Stable, so repeated names keep the order in which they arrived.
  std::stable_sort(r.headers.begin(), r.headers.end(),
                   [](const auto& a, const auto& b) { return base::ToLower(a.first) < base::ToLower(b.first); });
  r.body = std::move(req.body);
  // Header() already sees the restored name here, so a gzip body is detected by its sent encoding.
  if (base::EqualFold(r.Header("Content-Encoding"), "gzip")) {
    if (GunzipInto(r.body, kMaxDecodedBody, decode_buffer)) {
      // The swap hands the grown buffer to the request and leaves decode_buffer holding the
      // request's empty string. The handler swaps capacity back afterwards.
      r.decoded_body.swap(*decode_buffer);
      return r;
    }
    // Decodes a second time only to get GzipDecompress's verdict, which is either a decoded body
    // or an error message.
    Result<std::string> decoded = sys::GzipDecompress(r.body, kMaxDecodedBody);
    if (decoded.ok()) {
      r.decoded_body = std::move(decoded).value();
    } else {
      r.decode_error = decoded.error().message();
    }
  } else {
    r.decoded_body = r.body;
  }
  return r;
}

// wait_for(d) waits d, or less when the service ends: false then.
void WriteAnswer(const FakeAnswer& a, httplib::Response& res,
                 const std::function<bool(std::chrono::milliseconds)>& wait_for) {
  res.status = a.status;
  std::string content_type = "text/plain";
  for (const auto& [k, v] : a.headers) {
    if (base::EqualFold(k, "Content-Type")) {
      content_type = v;
    } else if (!base::EqualFold(k, "Content-Length")) {
      res.set_header(k, v);
    }
  }
  if (a.cut_after || a.trickle.count() > 0) {
    // Bytes actually sent, never more than the body. For example, a 10-byte body with cut_after 4
    // announces 10 bytes, writes 4, then refuses.
    const size_t sent = std::min(a.cut_after.value_or(a.body.size()), a.body.size());
    res.set_content_provider(
        a.body.size(), content_type,
        [body = a.body, sent, trickle = a.trickle, wait_for](size_t offset, size_t length, httplib::DataSink& sink) {
          // Refusing to go on ends the answer with its connection.
          if (offset >= sent) return false;
          size_t n = std::min(length, sent - offset);
          if (trickle.count() > 0) {
            // A false wait means the service is ending, so the answer stops early instead of
            // holding the destructor's join.
            if (!wait_for(trickle)) return false;
            // Trickling writes one byte per call, so each call to the provider waits one interval.
            n = 1;
          }
          return sink.write(body.data() + offset, n);
        });
    return;
  }
  // With the default body_size of 0 this is the plain case, where the body is sent as is.
  if (a.body_size <= a.body.size()) {
    res.set_content(a.body, content_type);
    return;
  }
  std::string unit = a.body.empty() ? "x" : a.body;
  size_t total = a.body_size;
  res.set_content_provider(total, content_type,
                           [unit = std::move(unit), total](size_t offset, size_t length, httplib::DataSink& sink) {
                             // Each call generates at most 64 KiB, so a large body_size never
                             // exists in memory at once.
                             size_t n = std::min({length, kGeneratedChunk, total - offset});
                             std::string chunk;
                             chunk.reserve(n);
                             // Resumes the repeating unit where the last chunk stopped. With unit
                             // "abc" and offset 65536, pos is 1, so the chunk starts at 'b'.
                             size_t pos = offset % unit.size();
                             while (chunk.size() < n) {
                               size_t take = std::min(unit.size() - pos, n - chunk.size());
                               chunk.append(unit, pos, take);
                               // After the first, possibly partial, piece, each copy starts at the
                               // unit's beginning.
                               pos = 0;
                             }
                             return sink.write(chunk.data(), chunk.size());
                           });
}

}  // namespace

std::string FakeRequest::Header(std::string_view name) const { return FirstHeader(headers, name); }

// Unlike header names, query names compare exactly, case included.
std::string FakeRequest::Query(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return "";
}

FakeAnswer FakeAnswer::Status(int status, std::string body) {
  FakeAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

FakeAnswer FakeAnswer::Json(int status, std::string body) {
  FakeAnswer a = Status(status, std::move(body));
  a.headers.emplace_back("Content-Type", "application/json");
  return a;
}

// The parts that touch httplib. started is set once the server has its worker pool or listen has
// returned, whichever comes first.
struct FakeService::Server {
  httplib::Server svr;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;  // guarded by mu
  std::jthread thread;

  // Notifies after releasing the lock, so the woken constructor does not block on mu again.
  void MarkStarted() {
    {
      std::lock_guard lock(mu);
      started = true;
    }
    cv.notify_all();
  }
};

// The catch-all starts as a 404 with an empty body, the same value that ClearScript restores.
FakeService::FakeService(int port) : catch_all_(FakeAnswer::Status(404)), server_(std::make_unique<Server>()) {
  // A client that hangs up before its answer is written (a cancelled or
  // capped request) must not end the test program.
  std::signal(SIGPIPE, SIG_IGN);

  Server& s = *server_;
  // Idle keep-alive connections close after one second rather than waiting longer for another
  // request.
  s.svr.set_keep_alive_timeout(1);
  // httplib writes an answer's head and body separately: without this each
  // answer waits out the client's delayed acknowledgement.
  s.svr.set_tcp_nodelay(true);
  // Runs before any handler. Returning Unhandled lets routing go on to handle.
  s.svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // The request object is the server's own, not const: only the view is.
    auto& headers = const_cast<httplib::Request&>(req).headers;
    // Every Content-Encoding entry is moved and renamed, so httplib finds none under its own name.
    auto [first, last] = headers.equal_range("Content-Encoding");
    std::vector<std::pair<std::string, std::string>> parked(first, last);
    headers.erase(first, last);
    for (auto& [k, v] : parked) headers.emplace(std::string(kParked) + k, v);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    // One gunzip buffer is kept between requests (not one per worker, which
    // would hold a body's worth of memory in each).
    std::string decode_buffer;
    {
      // Takes the spare buffer and leaves spare_buffer_ empty. A concurrent request then starts
      // with a fresh string and never shares this one.
      std::lock_guard lock(mu_);
      decode_buffer.swap(spare_buffer_);
    }
    FakeRequest request = ToFakeRequest(const_cast<httplib::Request&>(req), &decode_buffer);
    // The request is counted and kept before the handler runs or blocks, so WaitForRequests sees
    // held requests too.
    FakeHandler handler = TakeHandler(request);
    FakeAnswer answer = handler(request);
    // Whichever of the two strings has more capacity is offered back as the spare.
    if (decode_buffer.capacity() < request.decoded_body.capacity()) decode_buffer.swap(request.decoded_body);
    {
      std::lock_guard lock(mu_);
      // Keeps the larger of the current spare and this one, and the smaller is freed when
      // decode_buffer goes out of scope.
      if (spare_buffer_.capacity() < decode_buffer.capacity()) spare_buffer_.swap(decode_buffer);
    }
    if (answer.block) HoldUntilReleased();
    // Returns true when the full interval passed without the service ending.
    WriteAnswer(answer, res, [this](std::chrono::milliseconds d) {
      std::unique_lock lock(mu_);
      return !cv_.wait_for(lock, d, [this] { return stopping_; });
    });
  };
  // Each method routes every path to the same handler, and the script does the matching. HEAD is
  // served by httplib through the GET handler.
  s.svr.Get(".*", handle);
  s.svr.Post(".*", handle);
  s.svr.Put(".*", handle);
  s.svr.Patch(".*", handle);
  s.svr.Delete(".*", handle);
  s.svr.Options(".*", handle);
  // A throwing FakeHandler fails the current test and gets a 500, instead of leaving the client
  // without an answer.
  s.svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "fake service handler threw: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "fake service handler threw";
    }
    res.status = 500;
  });
  // The server takes its worker pool once it is running: from then on stop()
  // reaches it (a stop() before that would be lost and the join would hang).
  s.svr.new_task_queue = [&s] {
    s.MarkStarted();
    return new httplib::ThreadPool(kWorkers);
  };

  if (port > 0) {
    // For a fixed port, SO_REUSEADDR lets a port left in TIME_WAIT by a previous service be bound
    // again.
    s.svr.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // bind_to_port reports only success, so the requested port is used as is. bind_to_any_port
    // returns the chosen port, or a negative value on failure.
    port_ = s.svr.bind_to_port("127.0.0.1", port) ? port : 0;
  } else {
    port_ = s.svr.bind_to_any_port("127.0.0.1");
  }
  // On failure no thread is started, port_ stays 0 and the destructor skips stop and join.
  if (port_ <= 0) {
    ADD_FAILURE() << "fake service: cannot listen on 127.0.0.1";
    port_ = 0;
    return;
  }
  s.thread = std::jthread([&s] {
    try {
      s.svr.listen_after_bind();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "fake service: " << e.what();
    }
    // Also marks started when listen returns without having made its pool, so the wait below
    // cannot hang.
    s.MarkStarted();
  });
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&s] { return s.started; });
}

// stopping_ is set and signalled first, so held answers and trickles end and their workers can be
// joined. Without this, stop() would wait on them.
FakeService::~FakeService() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (server_->thread.joinable()) {
    server_->svr.stop();
    server_->thread.join();
  }
}

std::string FakeService::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Finds the route with this exact method, path and kind, or appends one. The caller holds mu_, and
// the reference is valid only until the next append.
FakeService::Route& FakeService::RouteLocked(std::string method, std::string path, PathMatch match) {
  for (Route& r : routes_) {
    if (r.method == method && r.path == path && r.match == match) return r;
  }
  routes_.push_back(Route{std::move(method), std::move(path), match, {}, std::nullopt});
  return routes_.back();
}

void FakeService::Script(std::string method, std::string path, FakeAnswer answer, PathMatch match) {
  // The answer is captured once and copied out for each request this handler serves.
  Script(std::move(method), std::move(path), [answer = std::move(answer)](const FakeRequest&) { return answer; },
         match);
}

void FakeService::Script(std::string method, std::string path, FakeHandler handler, PathMatch match) {
  std::lock_guard lock(mu_);
  RouteLocked(std::move(method), std::move(path), match).queue.push_back(std::move(handler));
}

void FakeService::SetDefault(std::string method, std::string path, FakeAnswer answer, PathMatch match) {
  SetDefault(std::move(method), std::move(path),
             [answer = std::move(answer)](const FakeRequest&) { return answer; }, match);
}

void FakeService::SetDefault(std::string method, std::string path, FakeHandler handler, PathMatch match) {
  std::lock_guard lock(mu_);
  RouteLocked(std::move(method), std::move(path), match).fallback = std::move(handler);
}

void FakeService::SetFallback(FakeAnswer answer) {
  std::lock_guard lock(mu_);
  catch_all_ = std::move(answer);
}

// Counts the request even when KeepRequests(false) skips the copy, and wakes WaitForRequests.
FakeHandler FakeService::TakeHandler(const FakeRequest& request) {
  std::lock_guard lock(mu_);
  ++request_count_;
  if (keep_requests_) requests_.push_back(request);
  cv_.notify_all();

  std::vector<Route*> matching;
  for (Route& r : routes_) {
    // A GET route answers HEAD too, as the server does.
    bool method_matches = r.method.empty() || r.method == request.method ||
                          (r.method == "GET" && request.method == "HEAD");
    if (!method_matches) continue;
    bool path_matches =
        r.match == PathMatch::kExact ? request.path == r.path : request.path.starts_with(r.path);
    if (path_matches) matching.push_back(&r);
  }
  // Ordering is exact before prefix, then longer path first, then named method before empty. For
  // example, GET /asset/other picks GET prefix "/asset/" over any-method prefix "/asset".
  std::stable_sort(matching.begin(), matching.end(), [](const Route* a, const Route* b) {
    if (a->match != b->match) return a->match == PathMatch::kExact;
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return !a->method.empty() && b->method.empty();
  });
  // The first route with anything to give answers. A queued handler is consumed, while a default
  // is copied and stays.
  for (Route* r : matching) {
    if (!r->queue.empty()) {
      FakeHandler h = std::move(r->queue.front());
      r->queue.pop_front();
      return h;
    }
    if (r->fallback) return *r->fallback;
  }
  // Copies the catch-all now, so a SetFallback made while this request is answered does not change
  // it.
  return [answer = catch_all_](const FakeRequest&) { return answer; };
}

void FakeService::HoldUntilReleased() {
  std::unique_lock lock(mu_);
  // released_ is never reset, so after ReleaseBlocked every later blocked answer goes at once.
  cv_.wait(lock, [this] { return released_ || stopping_; });
}

std::vector<FakeRequest> FakeService::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeService::RequestCount() const {
  std::lock_guard lock(mu_);
  return request_count_;
}

bool FakeService::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return request_count_ >= n; });
}

// Resets only the record and count. Routes, queues and the released state stay.
void FakeService::Clear() {
  std::lock_guard lock(mu_);
  requests_.clear();
  request_count_ = 0;
}

void FakeService::KeepRequests(bool keep) {
  std::lock_guard lock(mu_);
  keep_requests_ = keep;
}

void FakeService::ClearScript() {
  std::lock_guard lock(mu_);
  routes_.clear();
  catch_all_ = FakeAnswer::Status(404);
}

void FakeService::ReleaseBlocked() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

}  // namespace qovi::testkit
