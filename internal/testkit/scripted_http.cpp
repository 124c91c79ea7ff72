/*
 * Test HttpClient that records each request under mu_ and fails those whose URL contains a
 * scripted part. Otherwise it forwards to the next client, or answers with the scripted status.
 */
#include "internal/testkit/scripted_http.h"

#include <utility>

namespace qovi::testkit {

ScriptedHttpClient::ScriptedHttpClient(std::shared_ptr<sys::HttpClient> next) : next_(std::move(next)) {}

void ScriptedHttpClient::FailWhere(std::string url_part, std::string op, std::string cause) {
  std::lock_guard lock(mu_);
  failures_.push_back(Failure{std::move(url_part), std::move(op), std::move(cause)});
}

void ScriptedHttpClient::set_status(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

// Rules are checked in the order they were added, and the first whose part occurs anywhere in the
// URL fails the request.
Result<sys::HttpResponse> ScriptedHttpClient::Do(const sys::HttpRequest& request, std::stop_token stop) {
  sys::HttpResponse answer;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    for (const Failure& f : failures_) {
      if (request.url.find(f.url_part) != std::string::npos) {
        return Error(f.op + " \"" + request.url + "\": " + f.cause);
      }
    }
    answer.status = status_;
  }
  // Forwarding happens after the lock is released, so a slow next client does not block other
  // callers or the test.
  if (next_) return next_->Do(request, std::move(stop));
  return answer;
}

std::vector<sys::HttpRequest> ScriptedHttpClient::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace qovi::testkit
