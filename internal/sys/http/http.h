// The one HTTP client of the system, over libcurl.
//
// One request per Do(): a time-out for the whole exchange (connecting to
// reading the answer), cancellation through a stop token, the system's
// certificate trust, no redirects followed, no signals. The answer body is read
// up to a cap; the rest is left unread and the status still returned.
//
// Once the status line and headers are in, the answer is the caller's: a body
// that breaks off (the connection closes early or fails, the body's own time
// limit or the exchange's runs out) is handed back as far as it came, with
// the status and the reason in body_error. Only cancellation still fails the
// whole exchange.
// Thread-safe: an HttpClient may serve several threads, one request each.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace qovi::sys {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  std::chrono::milliseconds timeout{60000};
  // Bytes of the answer's body kept; the rest is not read.
  size_t max_response_body = 1 << 20;
  // The time the body may take once the headers are in; zero sets no limit
  // of its own (the exchange's time-out still holds).
  std::chrono::milliseconds body_timeout{0};
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  // True when the body was longer than the cap.
  bool body_truncated = false;
  // Ok unless the body broke off after the headers; `body` then holds what
  // arrived. The error names the method and URL as Do's errors do.
  Status body_error;

  // The first header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A transport failure, time-out or cancellation is an error whose text
  // names the method and URL, e.g. `Post "https://x/y": <cause>`.
  virtual Result<HttpResponse> Do(const HttpRequest& request, std::stop_token stop) = 0;
};

// The exchange was ended by the caller's stop request ("... context
// canceled"): nothing is known of the answer, and nothing failed on its own.
extern const ErrorCode kErrCanceled;

// Calls curl_global_init once; call from main before any thread starts (Do
// calls it too, for tests).
void InitHttp();

// The libcurl client.
std::unique_ptr<HttpClient> NewHttpClient();

}  // namespace qovi::sys
