/*
 * Turns batches of telemetry lines into gzip-compressed POST requests to one ingest endpoint and
 * maps each answer to a SendOutcome. Send joins the lines into a reused scratch buffer under a
 * mutex, while SendJoined takes text that is already joined; both hand the compressed body to
 * Post. Post checks the URL, adds headers that include a bearer token fetched from the callback on
 * every call, and runs the request on the shared client with the caller's stop token.
 * classifyAnswer then picks the outcome from the status, and reads Retry-After only when the
 * outcome is a retry.
 */
#include "internal/telemetry/sender.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "internal/base/strings.h"
#include "internal/base/time_layout.h"
#include "internal/sys/gzip.h"

namespace qovi::telemetry {
namespace {

using std::chrono::nanoseconds;

// A request that cannot be built is never sendable, whatever the server's
// state: the checks here are those that make a URL unparsable, as opposed to
// one that parses but cannot be reached (which is a retry).
Status CheckRequestURL(std::string_view url) {
  // Every failure message quotes the whole URL before giving the reason.
  auto fail = [url](std::string_view why) { return Error("parse " + base::Quote(url) + ": " + std::string(why)); };
  for (unsigned char c : url) {
    // Bytes below 0x20 and DEL reject the URL, so a stray trailing newline makes it unsendable.
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  // A leading colon means the scheme before it is empty.
  if (!url.empty() && url[0] == ':') return fail("missing protocol scheme");
  auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    // Each '%' needs two hex digits after it. For "a%2", i is 1 and i+2 is 3, which is not below
    // the size of 3, so it fails with the quoted text "%2".
    if (i + 2 >= url.size() || !is_hex(url[i + 1]) || !is_hex(url[i + 2])) {
      return fail("invalid URL escape " + base::Quote(url.substr(i, 3)));
    }
  }
  return OkStatus();
}

// kMaxSeconds is about 9.2e9. Anything larger returns nanoseconds::max() instead of overflowing
// the multiplication.
nanoseconds SecondsSaturating(int64_t seconds) {
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
  if (seconds > kMaxSeconds) return nanoseconds::max();
  return nanoseconds(seconds * 1000000000);
}

// The three HTTP-date forms that HTTP/1.1 accepts.
using base::LayoutChunk;
using base::LayoutField;

constexpr LayoutChunk kIMFFixdate[] = {
    {LayoutField::kWeekDay},    {LayoutField::kLiteral, ", "},   {LayoutField::kZeroDay},
    {LayoutField::kLiteral, " "}, {LayoutField::kMonth},         {LayoutField::kLiteral, " "},
    {LayoutField::kLongYear},   {LayoutField::kLiteral, " "},    {LayoutField::kHour},
    {LayoutField::kLiteral, ":"}, {LayoutField::kZeroMinute},    {LayoutField::kLiteral, ":"},
    {LayoutField::kZeroSecond}, {LayoutField::kLiteral, " GMT"},
};
constexpr LayoutChunk kRFC850[] = {
    {LayoutField::kLongWeekDay}, {LayoutField::kLiteral, ", "}, {LayoutField::kZeroDay},
    {LayoutField::kLiteral, "-"}, {LayoutField::kMonth},        {LayoutField::kLiteral, "-"},
    {LayoutField::kYear},        {LayoutField::kLiteral, " "},  {LayoutField::kHour},
    {LayoutField::kLiteral, ":"}, {LayoutField::kZeroMinute},   {LayoutField::kLiteral, ":"},
    {LayoutField::kZeroSecond},  {LayoutField::kLiteral, " "},  {LayoutField::kZone},
};
constexpr LayoutChunk kAsctime[] = {
    {LayoutField::kWeekDay},    {LayoutField::kLiteral, " "}, {LayoutField::kMonth},
    {LayoutField::kLiteral, " "}, {LayoutField::kUnderDay},   {LayoutField::kLiteral, " "},
    {LayoutField::kHour},       {LayoutField::kLiteral, ":"}, {LayoutField::kZeroMinute},
    {LayoutField::kLiteral, ":"}, {LayoutField::kZeroSecond}, {LayoutField::kLiteral, " "},
    {LayoutField::kLongYear},
};

}  // namespace

// Values outside the listed enumerators fall through to "unknown".
std::string_view OutcomeName(SendOutcome outcome) {
  switch (outcome) {
    case SendOutcome::kDelivered:
      return "delivered";
    case SendOutcome::kRetry:
      return "retry";
    case SendOutcome::kRejected:
      return "rejected";
    case SendOutcome::kTooLarge:
      return "too large";
    case SendOutcome::kCredentials:
      return "credentials";
  }
  return "unknown";
}

// The layouts are tried in order and the first that parses wins; if none match, the result is
// empty.
std::optional<base::Instant> parseHTTPDate(std::string_view value) {
  if (auto t = base::ParseLayout(kIMFFixdate, value)) return t;
  if (auto t = base::ParseLayout(kRFC850, value)) return t;
  return base::ParseLayout(kAsctime, value);
}

// A value of "120" yields 120 s. A negative integer is not used as seconds and goes on to the date
// parse. Empty or unparsable text yields zero.
nanoseconds parseRetryAfter(std::string_view value, const base::Instant& now) {
  if (value.empty()) return nanoseconds(0);
  if (std::optional<int64_t> seconds = base::ParseInt(value)) {
    if (*seconds >= 0) return SecondsSaturating(*seconds);
  }
  if (std::optional<base::Instant> when = parseHTTPDate(value)) return nanoseconds(when->NanosSince(now));
  return nanoseconds(0);
}

// Only the else branch sets retry_after. That branch covers every status not named here, so 1xx,
// 3xx, 429 and 5xx all count as retries; a 503 with "30" gives kRetry and 30 s.
SendResult classifyAnswer(int status, std::string_view retry_after_header, const base::Instant& now) {
  SendResult r;
  r.status = status;
  if (status >= 200 && status <= 299) {
    r.outcome = SendOutcome::kDelivered;
  } else if (status == 400) {
    r.outcome = SendOutcome::kRejected;
    r.error = Error("server rejected batch as malformed (400)");
  } else if (status == 401 || status == 403) {
    r.outcome = SendOutcome::kCredentials;
    r.error = Error("server refused credentials (" + std::to_string(status) + ")");
  } else if (status == 413) {
    r.outcome = SendOutcome::kTooLarge;
    r.error = Error("batch too large (413)");
  } else {
    r.outcome = SendOutcome::kRetry;
    r.error = Error("ingest endpoint returned " + std::to_string(status));
    r.retry_after = parseRetryAfter(retry_after_header, now);
  }
  return r;
}

Sender::Sender(std::string endpoint, TokenFunc token, std::string agent_version,
               std::shared_ptr<sys::HttpClient> client, sys::Clock* clock,
               std::chrono::milliseconds body_timeout)
    : endpoint_(std::move(endpoint)),
      token_(std::move(token)),
      agent_version_(std::move(agent_version)),
      // One client of its own for the life of the sender keeps the
      // connection warm between batches; every request still carries the
      // 60 s time-out.
      client_(client != nullptr ? std::move(client) : std::shared_ptr<sys::HttpClient>(sys::NewHttpClient())),
      clock_(clock),
      body_timeout_(body_timeout) {}

// gz starts as an empty string and is assigned only inside the locked block, so concurrent Send
// calls never share the scratch buffer.
SendResult Sender::Send(std::stop_token stop, std::span<const std::string> lines) {
  Result<std::string> gz = std::string();
  {
    // The joined lines go into a buffer kept from one send to the next: a
    // fresh one of several MiB costs a page fault per page every time.
    std::lock_guard lock(scratch_mu_);
    scratch_.clear();
    for (const std::string& line : lines) {
      scratch_ += line;
      scratch_ += '\n';
    }
    gz = sys::GzipCompress(scratch_, kIngestGzipLevel);
    // A batch far above the usual size does not stay reserved.
    if (scratch_.capacity() > kKeptScratch) std::string().swap(scratch_);
  }
  // Post runs outside the lock, so the next batch can be joined while this one waits on the
  // network.
  return Post(std::move(stop), std::move(gz));
}

// The text is compressed as given, with no newline added after the last line.
SendResult Sender::SendJoined(std::stop_token stop, std::string_view joined) {
  return Post(std::move(stop), sys::GzipCompress(joined, kIngestGzipLevel));
}

SendResult Sender::Post(std::stop_token stop, Result<std::string> gz) {
  auto failed = [](SendOutcome outcome, Error error) {
    SendResult r;
    r.outcome = outcome;
    r.error = std::move(error);
    return r;
  };

  // A compression failure is marked as a retry, not a rejection.
  if (!gz.ok()) return failed(SendOutcome::kRetry, Wrap("compressing batch", gz.error()));
  sys::HttpRequest request;
  request.body = std::move(gz).value();

  // A malformed endpoint is kRejected, because resending the same request cannot succeed.
  if (Status st = CheckRequestURL(endpoint_); !st.ok()) {
    return failed(SendOutcome::kRejected, Wrap("building request", st.error()));
  }
  request.method = "POST";
  request.url = endpoint_;
  request.timeout = kIngestTimeout;
  request.max_response_body = kMaxAnswerBody;
  request.body_timeout = body_timeout_;
  // Without a callback the token is empty, and the header is still sent as "Bearer " with nothing
  // after it.
  std::string token = token_ ? token_() : std::string();
  request.headers = {
      {"Content-Type", kIngestContentType},     {"Content-Encoding", "gzip"},     {"Authorization", "Bearer " + token},
      {"X-Qovi-Agent-Version", agent_version_}, {"X-Qovi-Schema", kIngestSchema},
  };

  Result<sys::HttpResponse> answer = client_->Do(request, stop);
  // A transport error or a cancel through stop returns kRetry and never reaches classifyAnswer.
  if (!answer.ok()) return failed(SendOutcome::kRetry, Wrap("sending batch", answer.error()));
  // The time is read after the answer arrives, so a date in Retry-After is measured from the
  // moment of the reply.
  return classifyAnswer(answer->status, answer->Header("Retry-After"), clock_->Now());
}

}  // namespace qovi::telemetry
