// The one HTTP client of the system, over libcurl.
//
// One request per Do(): a time-out for the whole exchange (connecting to
// reading the answer), cancellation through a stop token, the system's
// certificate trust, no redirects followed, no signals. The answer body is read
// up to a cap; the rest is left unread and the status still returned.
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
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  // True when the body was longer than the cap.
  bool body_truncated = false;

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

// Calls curl_global_init once; call from main before any thread starts (Do
// calls it too, for tests).
void InitHttp();

// The libcurl client.
std::unique_ptr<HttpClient> NewHttpClient();

}  // namespace qovi::sys
