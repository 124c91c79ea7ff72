#include "internal/sys/http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/strings.h"

namespace qovi::sys {

const ErrorCode kErrCanceled{"canceled"};

namespace {

std::once_flag g_init_once;
CURLcode g_init_result = CURLE_OK;

// Idle transfer handles kept per client: enough for the few tasks that talk
// to the service at once, each keeping its connections warm.
constexpr size_t kMaxIdleHandles = 4;

// How long one wait for socket activity may last before the loop looks at
// the stop token again; a stop request also wakes the wait at once.
constexpr int kPollMillis = 1000;

// The operation word of an HTTP error: the method with only its first letter
// upper-case ("POST" -> "Post"), as callers' messages expect.
std::string OperationName(std::string_view method) {
  std::string op = base::ToLower(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

// The URL as errors show it: a password in the user information is replaced
// by "xxxxx", so that credentials never reach a log.
std::string RedactedURL(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t auth_start = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_start + colon + 1));
  out += "xxxxx";
  out += url.substr(auth_start + at);
  return out;
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// A field value may hold any byte but the control characters (tab excepted):
// a line break in a value would let it smuggle further headers.
bool IsValidHeaderValue(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool HasHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return true;
  }
  return false;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// State of one exchange, shared with curl's callbacks.
struct Exchange {
  size_t cap = 0;
  std::stop_token stop;
  HttpResponse response;
  // The status of the header block being read.
  int status = 0;
  // The final answer's header block has ended (a 1xx block starts over).
  bool headers_done = false;
  // When it ended.
  std::chrono::steady_clock::time_point headers_at;
};

// The status code of a status line ("HTTP/1.1 200 OK"), 0 when unreadable.
int StatusOf(std::string_view line) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  int code = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * count;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer's headers are not the answer's.
    ex->response.headers.clear();
    ex->headers_done = false;
    ex->status = StatusOf(line);
    return len;
  }
  if (ex->headers_done) return len;  // trailers
  std::string_view trimmed = TrimOWS(line);
  if (trimmed.empty()) {
    // The end of an interim (1xx) block is not the answer's.
    if (ex->status >= 200) {
      ex->headers_done = true;
      ex->headers_at = std::chrono::steady_clock::now();
    }
    return len;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !ex->response.headers.empty()) {
    std::string& value = ex->response.headers.back().second;
    if (!value.empty()) value += ' ';
    value += trimmed;
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  ex->response.headers.emplace_back(std::string(line.substr(0, colon)),
                                    std::string(TrimOWS(line.substr(colon + 1))));
  return len;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * count;
  std::string& body = ex->response.body;
  size_t room = ex->cap - body.size();
  if (len <= room) {
    body.append(data, len);
    return len;
  }
  // Past the cap: keep what fits and end the transfer with a short write.
  body.append(data, room);
  ex->response.body_truncated = true;
  return 0;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->stop.stop_requested() ? 1 : 0;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// One reusable transfer: an easy handle driven through its own multi handle,
// so that a stop request can wake the wait for the socket at once (the
// progress callback alone only runs about once a second on a quiet
// connection). The multi handle keeps the connection cache between requests.
struct Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

void FreeTransfer(Transfer t) {
  if (t.easy != nullptr) curl_easy_cleanup(t.easy);
  if (t.multi != nullptr) curl_multi_cleanup(t.multi);
}

class CurlClient final : public HttpClient {
 public:
  ~CurlClient() override {
    for (Transfer t : idle_) FreeTransfer(t);
  }

  Result<HttpResponse> Do(const HttpRequest& request, std::stop_token stop) override;

 private:
  std::optional<Transfer> Acquire();
  void Release(Transfer t);

  std::mutex mu_;
  std::vector<Transfer> idle_;  // guarded by mu_
};

std::optional<Transfer> CurlClient::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      Transfer t = idle_.back();
      idle_.pop_back();
      return t;
    }
  }
  Transfer t{curl_easy_init(), curl_multi_init()};
  if (t.easy == nullptr || t.multi == nullptr) {
    FreeTransfer(t);
    return std::nullopt;
  }
  return t;
}

void CurlClient::Release(Transfer t) {
  curl_easy_reset(t.easy);
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(t);
      return;
    }
  }
  FreeTransfer(t);
}

// Why the request cannot be sent as it stands, or nullopt.
std::optional<std::string> InvalidRequest(const HttpRequest& request) {
  if (!IsToken(request.method)) return "net/http: invalid method " + base::Quote(request.method);
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) return "net/http: invalid header field name " + base::Quote(name);
    if (!IsValidHeaderValue(value)) return "net/http: invalid header field value for " + base::Quote(name);
  }
  return std::nullopt;
}

// The header lines curl sends: the request's own, and an empty one for each
// header curl would add on its own that the request did not ask for, so
// that the service sees exactly the request's headers. nullopt when out of
// memory.
std::optional<Slist> HeaderLines(const HttpHeaders& request_headers) {
  curl_slist* raw = nullptr;
  auto append = [&raw](const std::string& line) {
    curl_slist* next = curl_slist_append(raw, line.c_str());
    if (next == nullptr) return false;
    raw = next;
    return true;
  };
  bool ok = true;
  for (const auto& [name, raw_value] : request_headers) {
    // Surrounding blanks are not part of a field value (they are dropped on
    // the wire, "Bearer " goes as "Bearer"); "Name;" is curl's way to send
    // a header with an empty value.
    std::string value(TrimOWS(raw_value));
    ok = ok && append(value.empty() ? name + ";" : name + ": " + value);
  }
  for (const char* name : {"Expect", "Accept", "Content-Type"}) {
    if (!HasHeader(request_headers, name)) ok = ok && append(std::string(name) + ":");
  }
  Slist lines(raw);
  if (!ok) return std::nullopt;
  return lines;
}

// The options of every transfer: the URL, no redirects nor signals, the
// time-out, the header lines and the callbacks, which share *ex.
void SetUp(CURL* h, const HttpRequest& request, curl_slist* headers, Exchange* ex, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  long timeout_ms = 0;  // none
  if (request.timeout.count() > 0) {
    timeout_ms = request.timeout.count() > LONG_MAX ? LONG_MAX : static_cast<long>(request.timeout.count());
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, ex);
}

// The method, and the body of a method that sends one (any request with a
// body, and POST, PUT and PATCH even without).
void SetBody(CURL* h, const HttpRequest& request) {
  const std::string& method = request.method;
  bool sends_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    // The size is given, so the body may hold NUL bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// How a transfer ended.
struct Performed {
  bool started = false;  // the transfer was added to its multi handle
  CURLMcode mc = CURLM_OK;
  bool canceled = false;
  bool body_timed_out = false;
  std::optional<CURLcode> result;  // the transfer's own result, when it finished
  long status = 0;
};

// Runs the transfer until it ends, the stop token is triggered or the body
// outlives its time-out, and takes it off its multi handle again.
Performed Perform(const Transfer& t, const HttpRequest& request, const Exchange& ex, std::stop_token stop) {
  Performed p;
  CURL* h = t.easy;
  p.mc = curl_multi_add_handle(t.multi, h);
  if (p.mc != CURLM_OK) return p;
  p.started = true;
  {
    std::stop_callback wake(stop, [multi = t.multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      p.mc = curl_multi_perform(t.multi, &running);
      if (p.mc != CURLM_OK || running == 0) break;
      if (stop.stop_requested()) {
        p.canceled = true;
        break;
      }
      int wait_ms = kPollMillis;
      if (ex.headers_done && request.body_timeout.count() > 0) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(ex.headers_at + request.body_timeout -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          p.body_timed_out = true;
          break;
        }
        wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, left.count()));
      }
      p.mc = curl_multi_poll(t.multi, nullptr, 0, wait_ms, nullptr);
      if (p.mc != CURLM_OK) break;
      if (stop.stop_requested()) {
        p.canceled = true;
        break;
      }
    }
  }
  if (!p.canceled && p.mc == CURLM_OK) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(t.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) p.result = msg->data.result;
    }
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &p.status);
  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(t.multi, h);
  return p;
}

// What a request that errors name by `prefix` ("Post \"<url>\": ") comes to.
class Failures {
 public:
  explicit Failures(std::string prefix) : prefix_(std::move(prefix)) {}
  Error Fail(std::string_view cause) const { return Error(prefix_ + std::string(cause)); }
  Error Canceled() const { return Error(prefix_ + "context canceled", &kErrCanceled); }

 private:
  std::string prefix_;
};

// The answer, or the error, of a transfer that ran: before the headers were
// in, a failure is the exchange's; after them it is only the body's.
Result<HttpResponse> Answer(const Performed& p, Exchange& ex, const char* errbuf, const Failures& f,
                            std::stop_token stop) {
  constexpr std::string_view kBodyDeadline =
      "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
  if (!p.started) return f.Fail(curl_multi_strerror(p.mc));
  if (p.canceled) return f.Canceled();
  Status outcome;
  if (p.body_timed_out) {
    outcome = f.Fail(kBodyDeadline);
  } else if (p.mc != CURLM_OK) {
    outcome = f.Fail(curl_multi_strerror(p.mc));
  } else if (!p.result) {
    outcome = f.Fail("transfer ended without a result");
  } else {
    CURLcode code = *p.result;
    if (code == CURLE_WRITE_ERROR && ex.response.body_truncated) code = CURLE_OK;  // stopped at the cap
    if (code == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) return f.Canceled();
    if (code == CURLE_OPERATION_TIMEDOUT) {
      outcome = f.Fail(ex.headers_done ? kBodyDeadline
                                       : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    } else if (code != CURLE_OK) {
      std::string_view cause = TrimOWS(errbuf);
      outcome = f.Fail(cause.empty() ? std::string_view(curl_easy_strerror(code)) : cause);
    }
  }
  if (!outcome.ok() && !ex.headers_done) return std::move(outcome).error();
  ex.response.status = static_cast<int>(p.status);
  ex.response.body_error = std::move(outcome);
  return std::move(ex.response);
}

Result<HttpResponse> CurlClient::Do(const HttpRequest& request, std::stop_token stop) {
  const Failures f(OperationName(request.method) + " " + base::Quote(RedactedURL(request.url)) + ": ");
  InitHttp();
  if (g_init_result != CURLE_OK) {
    return f.Fail(std::string("initialising libcurl: ") + curl_easy_strerror(g_init_result));
  }
  if (std::optional<std::string> invalid = InvalidRequest(request)) return f.Fail(*invalid);
  if (stop.stop_requested()) return f.Canceled();

  std::optional<Slist> headers = HeaderLines(request.headers);
  if (!headers) return f.Fail("out of memory");
  std::optional<Transfer> acquired = Acquire();
  if (!acquired) return f.Fail("out of memory");
  const Transfer t = *acquired;

  Exchange ex;
  ex.cap = request.max_response_body;
  ex.stop = stop;
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  SetUp(t.easy, request, headers->get(), &ex, errbuf);
  SetBody(t.easy, request);
  const Performed performed = Perform(t, request, ex, stop);
  Release(t);
  return Answer(performed, ex, errbuf, f, stop);
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

void InitHttp() {
  std::call_once(g_init_once, [] { g_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::unique_ptr<HttpClient> NewHttpClient() { return std::make_unique<CurlClient>(); }

}  // namespace qovi::sys
