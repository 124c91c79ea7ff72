// The ingest sender: posts one batch of spooled documents to the service's
// ingest endpoint as gzip-compressed NDJSON and classifies the answer for the
// delivery loop.
//
// Send keeps no state between calls but a scratch buffer. It is meant for the
// delivery loop alone, though nothing breaks if two threads call it: the
// buffer has its own lock, the HTTP client is thread-safe and the token
// function is the caller's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/instant.h"
#include "internal/base/result.h"
#include "internal/sys/clock.h"
#include "internal/sys/http/http.h"

namespace qovi::telemetry {

// The class of an answer. The numbers are part of the contract: they order
// the outcomes in logs and tests.
enum class SendOutcome : int {
  kDelivered = 0,    // 2xx: commit
  kRetry = 1,        // compression or transport failure, any status not named here
  kRejected = 2,     // 400, or a request that cannot be built: commit, counting as rejected
  kTooLarge = 3,     // 413: split the batch
  kCredentials = 4,  // 401, 403: wait 300 s and retry
};

// "delivered", "retry", "rejected", "too large", "credentials".
std::string_view OutcomeName(SendOutcome outcome);

struct SendResult {
  SendOutcome outcome = SendOutcome::kRetry;
  // 0 when no answer arrived.
  int status = 0;
  // Zero unless the outcome is kRetry for an answered request; may be zero or
  // negative when the server named an instant in the past.
  std::chrono::nanoseconds retry_after{0};
  // Ok exactly for kDelivered.
  Status error;
};

// The header values and exchange limits of an ingest request.
inline constexpr char kIngestContentType[] = "application/x-ndjson";
inline constexpr char kIngestSchema[] = "1";
inline constexpr std::chrono::milliseconds kIngestTimeout{60000};
inline constexpr size_t kMaxAnswerBody = 1048576;
// Once the status and headers are in, the body (read only to be discarded)
// has this long of its own; running out of it leaves the status standing.
inline constexpr std::chrono::milliseconds kIngestBodyTimeout{5000};
inline constexpr int kIngestGzipLevel = 6;

class Sender {
 public:
  using TokenFunc = std::function<std::string()>;

  // endpoint: URL of the ingest endpoint. token: called once per send; the
  // access token, empty while the device is unregistered. client: used when
  // given; otherwise the sender makes its own and every send is bounded by a
  // 60 s time-out for the whole exchange. clock: "now" for Retry-After dates.
  // body_timeout: the answer body's own limit.
  Sender(std::string endpoint, TokenFunc token, std::string agent_version,
         std::shared_ptr<sys::HttpClient> client = nullptr, sys::Clock* clock = &sys::SystemClock(),
         std::chrono::milliseconds body_timeout = kIngestBodyTimeout);

  // One POST of the lines (each followed by "\n"), gzip-compressed, bound to
  // stop (a stop request aborts the exchange). Nothing is retried here.
  SendResult Send(std::stop_token stop, std::span<const std::string> lines);
  // The same for lines already joined, each followed by its "\n" (a run of a
  // spooled batch's lines): compressed as they are, without a copy.
  SendResult SendJoined(std::stop_token stop, std::string_view joined);
  SendResult Send(std::stop_token stop, const std::vector<std::string>& lines) {
    return Send(std::move(stop), std::span<const std::string>(lines));
  }

  const std::string& endpoint() const { return endpoint_; }
  const std::string& agent_version() const { return agent_version_; }

 private:
  // The exchange for a compressed body (or the compressor's error).
  SendResult Post(std::stop_token stop, Result<std::string> gz);

  const std::string endpoint_;
  const TokenFunc token_;
  const std::string agent_version_;
  const std::shared_ptr<sys::HttpClient> client_;
  sys::Clock* const clock_;
  const std::chrono::milliseconds body_timeout_;

  // Up to a full batch (4 MiB and one line) plus slack.
  static constexpr size_t kKeptScratch = 8 << 20;
  std::mutex scratch_mu_;
  std::string scratch_;  // guarded by scratch_mu_
};

// The outcome of an answered request: the status class, the error text and,
// for kRetry, the Retry-After duration from the header value. Pure.
SendResult classifyAnswer(int status, std::string_view retry_after_header, const base::Instant& now);

// The value of a "Retry-After" header as a duration from now: a decimal
// number of seconds that is not negative, or an HTTP-date (IMF-fixdate,
// RFC 850 or asctime form) less now, which is zero or negative for a past
// instant. Anything else, and an empty value, gives zero. Not bounded above
// (saturating at the largest duration). Pure but for the local time zone,
// which names like "PST" in the RFC 850 form are looked up in.
std::chrono::nanoseconds parseRetryAfter(std::string_view value, const base::Instant& now);

// An HTTP-date in one of the three forms HTTP/1.1 accepts, tried in this
// order: "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
// "Sun Nov  6 08:49:37 1994". Month and weekday names in any case (the
// weekday is not checked against the date), one-or-two-digit hours, a
// fraction after the seconds, two-digit years from 69 in the 1900s and below
// it in the 2000s, fields range-checked (a day past its month's end does not
// parse).
std::optional<base::Instant> parseHTTPDate(std::string_view value);

}  // namespace qovi::telemetry
