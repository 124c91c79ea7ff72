// ScriptedHttpClient: an HttpClient for tests, in place of the real one or
// in front of it. It records every request, then answers it by the first
// rule whose URL part the request's URL holds; a request that no rule takes
// goes on to the next client when one is given (the real one, pointed at a
// loopback FakeService), else is answered with the status set (200 at
// first) and no body. Thread-safe: requests may come from several threads
// while the test scripts and inspects.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/sys/http/http.h"

namespace qovi::testkit {

class ScriptedHttpClient : public sys::HttpClient {
 public:
  explicit ScriptedHttpClient(std::shared_ptr<sys::HttpClient> next = nullptr);

  // Requests whose URL holds url_part ("" for every URL) fail as a broken
  // transport does, with `<op> "<url>": <cause>` (the real client's op is
  // the method with only its first letter upper-case, "Post").
  void FailWhere(std::string url_part, std::string op, std::string cause);
  // The status of the answers that no rule and no next client give.
  void set_status(int status);

  Result<sys::HttpResponse> Do(const sys::HttpRequest& request, std::stop_token stop) override;

  // Every request so far, in order.
  std::vector<sys::HttpRequest> requests() const;

 private:
  struct Failure {
    std::string url_part;
    std::string op;
    std::string cause;
  };

  const std::shared_ptr<sys::HttpClient> next_;
  mutable std::mutex mu_;
  std::vector<Failure> failures_;           // guarded by mu_
  int status_ = 200;                        // guarded by mu_
  std::vector<sys::HttpRequest> requests_;  // guarded by mu_
};

}  // namespace qovi::testkit
