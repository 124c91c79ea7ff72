/*
 * Tests the ingest sender against a local fake service, and checks the pure Retry-After and
 * HTTP-date parsers against tables. Each SenderTest builds a Sender through MakeSender, which
 * shares one HTTP client and a fake clock and counts calls to the token function. A test scripts
 * the fake service's answers, sends, and then checks both the SendResult and the requests the
 * service recorded. Two tests cover a stop request: one made before the send and one made while
 * the service holds its answer. The parser tables use a fixed kNow so that dates come out as exact
 * durations, and one test sets the local time zone to check how RFC 850 zone names resolve.
 */
#include "internal/telemetry/sender.h"
#include "internal/testkit/scoped_tz.h"
#include "internal/testkit/closed_port.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/build.h"
#include "internal/sys/gzip.h"
#include "internal/sys/http/http.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/fake_service.h"

namespace qovi::telemetry {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::HasSubstr;
using testing::StartsWith;
using testkit::FakeAnswer;
using testkit::FakeClock;
using testkit::FakeRequest;
using testkit::FakeService;

// The path that every scripted answer and every expected request uses; Endpoint() appends it to
// the fake service's base URL.
constexpr char kPath[] = "/qovi-ingest";

using testkit::ClosedPort;

class SenderTest : public ::testing::Test {
 protected:
  // Builds a sender bound to the fixture's client and fake clock. The token lambda copies the
  // token by value and bumps token_calls_ on each call, so a test can check that the sender asks
  // for the token once per send.
  std::unique_ptr<Sender> MakeSender(std::string endpoint, std::string token = "tok-1") {
    return std::make_unique<Sender>(
        std::move(endpoint),
        [this, token] {
          ++token_calls_;
          return token;
        },
        config::Version(), client_, &clock_);
  }
  std::string Endpoint() const { return service_.BaseURL() + kPath; }

  // Passed as the sender's clock, so Retry-After dates are measured from its fixed start rather
  // than from wall time.
  FakeClock clock_;
  FakeService service_;
  // One client is shared by every sender in a test, so MakeSender never takes the sender's
  // own-client path. MakesItsOwnClientWhenNoneIsGiven builds its Sender directly to cover that
  // path.
  std::shared_ptr<sys::HttpClient> client_ = sys::NewHttpClient();
  std::atomic<int> token_calls_{0};
};

// Checks the wire form. The body must be the lines, each followed by a newline, compressed to
// exactly the bytes GzipCompress gives at level 6, and the request must carry the five ingest
// headers.
TEST_F(SenderTest, PostsTheLinesGzippedWithTheIngestHeaders) {
  service_.Script("POST", kPath, FakeAnswer::Status(204));
  auto sender = MakeSender(Endpoint());
  const std::vector<std::string> lines = {R"({"a":1})", R"({"b":"two"})", R"({"c":[3]})"};

  SendResult r = sender->Send({}, lines);

  EXPECT_EQ(r.outcome, SendOutcome::kDelivered);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.retry_after, nanoseconds(0));
  EXPECT_TRUE(r.error.ok());
  // A single send asks for the token exactly once.
  EXPECT_EQ(token_calls_.load(), 1);
  ASSERT_EQ(service_.RequestCount(), 1u);
  FakeRequest req = service_.Requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, kPath);
  EXPECT_EQ(req.decode_error, "");
  EXPECT_EQ(req.decoded_body, "{\"a\":1}\n{\"b\":\"two\"}\n{\"c\":[3]}\n");
  // One gzip stream from the delivery path's compressor at level 6.
  Result<std::string> expected = sys::GzipCompress(req.decoded_body, 6);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(req.body, *expected);
  EXPECT_EQ(req.Header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(req.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok-1");
  // MakeSender passes config::Version(), so this expects the build's version string to be 2.6.1.
  EXPECT_EQ(req.Header("X-Qovi-Agent-Version"), "2.6.1");
  EXPECT_EQ(req.Header("X-Qovi-Schema"), "1");
}

// Runs every case through one sender and scripts one answer per send. The final request count
// therefore also shows that Send retries nothing on its own.
TEST_F(SenderTest, ClassifiesAnswersByStatus) {
  // 2026-01-01T00:00:45Z, 45 s after the fake clock's start.
  const std::string ahead = "Thu, 01 Jan 2026 00:00:45 GMT";
  struct Case {
    int status;
    std::string retry_after;  // header value, "" for none
    SendOutcome outcome;
    std::string error;  // "" for none
    nanoseconds wait;
  };
  // The "soon" case shows that an unparsable header gives a zero wait. The 404 and 302 cases show
  // that a status not named in the outcome enum falls to kRetry.
  const Case cases[] = {
      {200, "", SendOutcome::kDelivered, "", seconds(0)},
      {204, "", SendOutcome::kDelivered, "", seconds(0)},
      {299, "", SendOutcome::kDelivered, "", seconds(0)},
      // Retry-After counts only for a retry.
      {202, "30", SendOutcome::kDelivered, "", seconds(0)},
      {400, "30", SendOutcome::kRejected, "server rejected batch as malformed (400)", seconds(0)},
      {401, "30", SendOutcome::kCredentials, "server refused credentials (401)", seconds(0)},
      {403, "", SendOutcome::kCredentials, "server refused credentials (403)", seconds(0)},
      {413, "30", SendOutcome::kTooLarge, "batch too large (413)", seconds(0)},
      {429, "30", SendOutcome::kRetry, "ingest endpoint returned 429", seconds(30)},
      {500, "", SendOutcome::kRetry, "ingest endpoint returned 500", seconds(0)},
      {503, ahead, SendOutcome::kRetry, "ingest endpoint returned 503", seconds(45)},
      {503, "soon", SendOutcome::kRetry, "ingest endpoint returned 503", seconds(0)},
      {404, "", SendOutcome::kRetry, "ingest endpoint returned 404", seconds(0)},
      // Redirects are not followed.
      {302, "", SendOutcome::kRetry, "ingest endpoint returned 302", seconds(0)},
  };
  auto sender = MakeSender(Endpoint());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " Retry-After " + c.retry_after);
    // A 204 carries no body: bytes after it would be read as the next answer.
    FakeAnswer answer = FakeAnswer::Status(c.status, c.status == 204 ? "" : "answer");
    if (!c.retry_after.empty()) answer.headers.emplace_back("Retry-After", c.retry_after);
    // The Location header makes the 302 a real redirect. Expecting kRetry with status 302 shows
    // that the client did not follow it to /elsewhere.
    if (c.status == 302) answer.headers.emplace_back("Location", service_.BaseURL() + "/elsewhere");
    service_.Script("POST", kPath, answer);

    // A default stop_token has no stop state, so nothing can cancel this exchange.
    SendResult r = sender->Send({}, {"{}"});

    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.retry_after, c.wait);
    if (c.error.empty()) {
      EXPECT_TRUE(r.error.ok()) << r.error.error().message();
    } else {
      ASSERT_FALSE(r.error.ok());
      EXPECT_EQ(r.error.error().message(), c.error);
    }
  }
  EXPECT_EQ(service_.RequestCount(), std::size(cases));
}

// The answer body is larger than kMaxAnswerBody. The outcome and status must still follow the
// status line for a success, a retry and a rejection alike.
TEST_F(SenderTest, AnswerBodyOverOneMebibyteIsStillClassifiedByStatus) {
  struct Case {
    int status;
    SendOutcome outcome;
  };
  const Case cases[] = {{200, SendOutcome::kDelivered}, {503, SendOutcome::kRetry}, {400, SendOutcome::kRejected}};
  auto sender = MakeSender(Endpoint());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeAnswer answer = FakeAnswer::Status(c.status, "0123456789");
    // 3 << 20 is 3,145,728 bytes, three times kMaxAnswerBody (1,048,576).
    answer.body_size = 3 << 20;
    service_.Script("POST", kPath, answer);
    SendResult r = sender->Send({}, {"{}"});
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.status, c.status);
  }
}

// An empty token still yields a request with an Authorization header. The 401 then comes back as
// kCredentials, rather than the request failing to build.
TEST_F(SenderTest, UnregisteredAgentSendsAnEmptyBearerToken) {
  service_.Script("POST", kPath, FakeAnswer::Status(401));
  auto sender = MakeSender(Endpoint(), "");
  SendResult r = sender->Send({}, {"{}"});
  EXPECT_EQ(r.outcome, SendOutcome::kCredentials);
  EXPECT_EQ(r.status, 401);
  ASSERT_EQ(service_.RequestCount(), 1u);
  // "Bearer " and nothing: the blank after it is not part of the field value
  // on the wire.
  EXPECT_EQ(service_.Requests()[0].Header("Authorization"), "Bearer");
}

// ClosedPort supplies a port with nothing listening, so the connect fails and no status arrives.
// The message must start with the request context and carry some transport detail after it.
TEST_F(SenderTest, TransportFailureIsARetryWithoutStatus) {
  ClosedPort closed;
  const std::string url = "http://127.0.0.1:" + std::to_string(closed.port()) + kPath;
  auto sender = MakeSender(url);
  SendResult r = sender->Send({}, {"{}"});
  EXPECT_EQ(r.outcome, SendOutcome::kRetry);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.retry_after, nanoseconds(0));
  ASSERT_FALSE(r.error.ok());
  const std::string prefix = "sending batch: Post \"" + url + "\": ";
  EXPECT_THAT(r.error.error().message(), StartsWith(prefix));
  EXPECT_GT(r.error.error().message().size(), prefix.size());
}

// Stop is requested before Send is called, so no request reaches the service. The count stays zero
// and the result is a retry with no status.
TEST_F(SenderTest, StopRequestCancelsTheExchange) {
  auto sender = MakeSender(Endpoint());
  std::stop_source stop;
  stop.request_stop();
  SendResult r = sender->Send(stop.get_token(), {"{}"});
  EXPECT_EQ(r.outcome, SendOutcome::kRetry);
  EXPECT_EQ(r.status, 0);
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.error().message(), "sending batch: Post \"" + Endpoint() + "\": context canceled");
  EXPECT_EQ(service_.RequestCount(), 0u);
}

// The service holds its answer. The canceller thread waits up to 10 s for the request to arrive
// and only then requests stop, so this covers cancellation in the middle of an exchange.
TEST_F(SenderTest, StopRequestAbortsAHeldAnswer) {
  FakeAnswer held = FakeAnswer::Status(200);
  held.block = true;
  service_.Script("POST", kPath, held);
  auto sender = MakeSender(Endpoint());
  std::stop_source stop;
  std::jthread canceller([&] {
    if (service_.WaitForRequests(1, std::chrono::seconds(10))) stop.request_stop();
  });
  SendResult r = sender->Send(stop.get_token(), {"{}"});
  canceller.join();
  // The held answer is released only after Send has returned, so the sender cannot have seen the
  // 200.
  service_.ReleaseBlocked();
  EXPECT_EQ(r.outcome, SendOutcome::kRetry);
  EXPECT_EQ(r.status, 0);
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.error().message(), "sending batch: Post \"" + Endpoint() + "\": context canceled");
  EXPECT_TRUE(r.error.error().Is(sys::kErrCanceled));  // what the delivery loop keeps quiet about
}

// Each malformed endpoint fails while the request is built. It must come back as kRejected with
// status 0 and the parse error text, and the final zero count shows that no request was sent.
TEST_F(SenderTest, RequestThatCannotBeBuiltIsRejected) {
  struct Case {
    std::string url;
    std::string error;
  };
  const std::string base = service_.BaseURL();
  const Case cases[] = {
      {base + "/qovi-ingest\n",
       "building request: parse \"" + base + "/qovi-ingest\\n\": net/url: invalid control character in URL"},
      {base + "/a%zz", "building request: parse \"" + base + "/a%zz\": invalid URL escape \"%zz\""},
      {base + "/a%4", "building request: parse \"" + base + "/a%4\": invalid URL escape \"%4\""},
      {"://127.0.0.1/x", "building request: parse \"://127.0.0.1/x\": missing protocol scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto sender = MakeSender(c.url);
    SendResult r = sender->Send({}, {"{}"});
    EXPECT_EQ(r.outcome, SendOutcome::kRejected);
    EXPECT_EQ(r.status, 0);
    ASSERT_FALSE(r.error.ok());
    EXPECT_EQ(r.error.error().message(), c.error);
  }
  EXPECT_EQ(service_.RequestCount(), 0u);
}

// Passes a null client and a null token function. Both sends through the sender's own client
// arrive, and the bare "Bearer" value shows that the request carries an empty token.
TEST_F(SenderTest, MakesItsOwnClientWhenNoneIsGiven) {
  service_.Script("POST", kPath, FakeAnswer::Status(200));
  service_.Script("POST", kPath, FakeAnswer::Status(200));
  Sender sender(Endpoint(), nullptr, "9.9.9", nullptr, &clock_);
  EXPECT_EQ(sender.Send({}, {"x"}).outcome, SendOutcome::kDelivered);
  EXPECT_EQ(sender.Send({}, {"y", "z"}).outcome, SendOutcome::kDelivered);
  std::vector<FakeRequest> reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].decoded_body, "x\n");
  EXPECT_EQ(reqs[1].decoded_body, "y\nz\n");
  EXPECT_EQ(reqs[1].Header("X-Qovi-Agent-Version"), "9.9.9");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer");
}

// Pins the enum values that logs and tests rely on, plus one name from OutcomeName.
TEST(OutcomeTest, NumbersAndNames) {
  EXPECT_EQ(static_cast<int>(SendOutcome::kDelivered), 0);
  EXPECT_EQ(static_cast<int>(SendOutcome::kRetry), 1);
  EXPECT_EQ(static_cast<int>(SendOutcome::kRejected), 2);
  EXPECT_EQ(static_cast<int>(SendOutcome::kTooLarge), 3);
  EXPECT_EQ(static_cast<int>(SendOutcome::kCredentials), 4);
  EXPECT_EQ(OutcomeName(SendOutcome::kTooLarge), "too large");
}

// ---- Retry-After and HTTP dates.

const base::Instant kNow = base::Instant::FromUnix(1767225600);  // 2026-01-01T00:00:00Z, a Thursday

// Each value is parsed against kNow, and zero stands for both an absent and an unusable value. For
// saturation, INT64_MAX nanoseconds is about 9223372036.85 s: 9223372036 s still fits, while
// 9223372037 s overflows and must give nanoseconds::max().
TEST(ParseRetryAfterTest, Table) {
  struct Case {
    std::string value;
    nanoseconds want;
  };
  const Case cases[] = {
      {"", seconds(0)},
      {"30", seconds(30)},
      {"0", seconds(0)},
      {"+30", seconds(30)},
      {"120", seconds(120)},
      {"-5", seconds(0)},
      {"soon", seconds(0)},
      {" 30", seconds(0)},
      {"30s", seconds(0)},
      {"1.5", seconds(0)},
      // Not bounded: saturates rather than wrapping.
      {"9223372037", nanoseconds::max()},
      {"9223372036", seconds(9223372036)},
      // Larger than int64: not a number, not a date.
      {"99999999999999999999", seconds(0)},
      // 45 s ahead in each of the three forms.
      {"Thu, 01 Jan 2026 00:00:45 GMT", seconds(45)},
      {"Thursday, 01-Jan-26 00:00:45 GMT", seconds(45)},
      {"Thu Jan  1 00:00:45 2026", seconds(45)},
      {"Thu Jan 1 00:00:45 2026", seconds(45)},
      {"Thu Jan 01 00:00:45 2026", seconds(45)},
      // A past date is negative (the loop treats it as none).
      {"Wed, 31 Dec 2025 23:59:00 GMT", seconds(-60)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", nanoseconds(base::Instant::FromUnix(784111777).NanosSince(kNow))},
      // Names in any case, a one-digit hour, a fraction after the seconds.
      {"thu, 01 JAN 2026 00:00:45 GMT", seconds(45)},
      {"Thu, 01 Jan 2026 0:00:45 GMT", seconds(45)},
      {"Thu, 01 Jan 2026 00:00:45.25 GMT", std::chrono::milliseconds(45250)},
      {"Thu, 01 Jan 2026 00:00:45,5 GMT", std::chrono::milliseconds(45500)},
      // The weekday is read but not checked against the date.
      {"Mon, 01 Jan 2026 00:00:45 GMT", seconds(45)},
      // Blanks stretch.
      {"Thu,  01 Jan  2026 00:00:45 GMT", seconds(45)},
      // Not HTTP-dates.
      {"Thu, 01 Jan 2026 00:00:45 UTC", seconds(0)},
      {"Thu, 01 Jan 2026 00:00:45 GMT extra", seconds(0)},
      {"Thu, 1 Jan 2026 00:00:45 GMT", seconds(0)},
      {"Thu, 30 Feb 2026 00:00:45 GMT", seconds(0)},
      {"Thu, 01 Jan 2026 24:00:00 GMT", seconds(0)},
      {"Thu, 01 Jan 2026 00:60:00 GMT", seconds(0)},
      {"Thu, 01 Jan 2026 00:00:60 GMT", seconds(0)},
      {"Thu, 01 Foo 2026 00:00:45 GMT", seconds(0)},
      {"Thu, 01 Jan 26 00:00:45 GMT", seconds(0)},
      {"2026-01-01T00:00:45Z", seconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.value + "\"");
    EXPECT_EQ(parseRetryAfter(c.value, kNow), c.want);
  }
}

// Results are compared as RFC 3339 text. Two-digit years split at 69: 69 maps into the 1900s and
// 68 into the 2000s. Leap years are checked too: 00 gives a valid February 29 in 2000, while 99
// and 2100 do not.
TEST(ParseHTTPDateTest, ThreeFormsAndTwoDigitYears) {
  struct Case {
    std::string value;
    std::string want;  // RFC 3339, "" for does not parse
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", "1994-11-06T08:49:37Z"},
      {"Sun Nov  6 08:49:37 1994", "1994-11-06T08:49:37Z"},
      {"Thursday, 01-Jan-69 00:00:00 GMT", "1969-01-01T00:00:00Z"},
      {"Tuesday, 31-Dec-68 23:59:59 GMT", "2068-12-31T23:59:59Z"},
      {"Saturday, 29-Feb-00 12:00:00 GMT", "2000-02-29T12:00:00Z"},
      {"Monday, 29-Feb-99 12:00:00 GMT", ""},
      {"Sat, 29 Feb 2020 00:00:00 GMT", "2020-02-29T00:00:00Z"},
      {"Sat, 29 Feb 2100 00:00:00 GMT", ""},
      {"Fri, 31 Dec 9999 23:59:59 GMT", "9999-12-31T23:59:59Z"},
      // The RFC 850 form wants the long weekday, the others the short one.
      {"Sun, 06-Nov-94 08:49:37 GMT", ""},
      {"Sunday, 06 Nov 1994 08:49:37 GMT", ""},
      // "UTC" is a zone of its own in the RFC 850 form; other names that the
      // local zone does not know read as UTC.
      {"Sunday, 06-Nov-94 08:49:37 UTC", "1994-11-06T08:49:37Z"},
      {"Sunday, 06-Nov-94 08:49:37 XYZ", "1994-11-06T08:49:37Z"},
      {"Sunday, 06-Nov-94 08:49:37 GMT+3", "1994-11-06T08:49:37Z"},
      {"Sunday, 06-Nov-94 08:49:37 gmt", ""},
      {"Sunday, 06-Nov-94 08:49:37", ""},
      {"Sun Nov  6 08:49:37 94", ""},
      {"Sun Nov 32 08:49:37 1994", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.value + "\"");
    std::optional<base::Instant> got = parseHTTPDate(c.value);
    if (c.want.empty()) {
      // gtest streams this message only when the expectation fails, which is exactly when got
      // holds a value, so the dereference shows what was wrongly parsed.
      EXPECT_FALSE(got.has_value()) << got->RFC3339();
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->RFC3339(), c.want);
    }
  }
}

// Sets TZ for the test and restores it.
using ScopedTZ = testkit::ScopedTz;

// With TZ set to America/Los_Angeles, PST adds 8 h and PDT adds 7 h to reach UTC, whichever is in
// effect on the date. For example, 08:49:37 PST becomes 16:49:37Z, while EST, which this zone does
// not know, reads as UTC.
TEST(ParseHTTPDateTest, ZoneNamesOfTheLocalZoneTakeTheirOffset) {
  ScopedTZ tz("America/Los_Angeles");
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"Sunday, 06-Nov-94 08:49:37 PST", "1994-11-06T16:49:37Z"},
      {"Friday, 01-Jul-94 08:00:00 PDT", "1994-07-01T15:00:00Z"},
      // A name of the zone that is not in effect at that time still counts.
      {"Friday, 01-Jul-94 08:00:00 PST", "1994-07-01T16:00:00Z"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", "1994-11-06T08:49:37Z"},
      {"Sunday, 06-Nov-94 08:49:37 EST", "1994-11-06T08:49:37Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::optional<base::Instant> got = parseHTTPDate(c.value);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->UTC().RFC3339(), c.want);
  }
}

}  // namespace
}  // namespace qovi::telemetry
