/*
 * Encodes a payload and posts it as JSON with a bearer token, judging the outcome by the HTTP
 * status alone. The request goes through the caller's client, or through one client made on first
 * use and shared by later sends.
 */
#include "internal/metrics/send/send.h"

#include <memory>

namespace qovi::metrics {
namespace {

using namespace std::chrono_literals;

// The limit of one whole exchange with the metrics endpoint.
constexpr std::chrono::milliseconds kSendTimeout = 30s;

sys::HttpClient& SharedClient() {
  // A function-local static is built once, even when several threads make the first call at the
  // same time.
  static const std::unique_ptr<sys::HttpClient> client = sys::NewHttpClient();
  return *client;
}

}  // namespace

Status Send(const Payload& payload, const std::string& token, const SendOptions& options) {
  Result<std::string> body = payload.Encode();
  if (!body.ok()) return body.error();
  if (options.url.empty()) return Wrap("creating request", Error("missing URL"));
  sys::HttpRequest request;
  request.method = "POST";
  request.url = options.url;
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  request.body = std::move(body).value();
  request.timeout = kSendTimeout;
  // The answer's body is not read: the status alone decides.
  request.max_response_body = 0;
  sys::HttpClient& client = options.client != nullptr ? *options.client : SharedClient();
  Result<sys::HttpResponse> response = client.Do(request, {});
  if (!response.ok()) return Wrap("sending metrics", response.error());
  const int status = response.value().status;
  // Only 200 to 299 pass: 204 succeeds, 401 fails with the code in the message.
  if (status < 200 || status > 299) return Error("metrics endpoint returned " + std::to_string(status));
  return OkStatus();
}

}  // namespace qovi::metrics
