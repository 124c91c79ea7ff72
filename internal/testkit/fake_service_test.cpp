/*
 * Tests of FakeService driven through the real HTTP client. Each fixture has a fresh service on an
 * ephemeral port and its own client, and Send turns a method, path, body and headers into one
 * request. The tests cover queue-then-default-then-catch-all order and route precedence. They also
 * cover what a handler sees, gzip recording, generated bodies, request waits, script clearing, and
 * ending while an answer is held.
 */
#include "internal/testkit/fake_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/sys/gzip.h"
#include "internal/sys/http/http.h"

namespace qovi::testkit {
namespace {

class FakeServiceTest : public ::testing::Test {
 protected:
  // Sends one request with a 30-second limit. A transport error fails the test and yields an empty
  // response, so the caller's checks still run.
  sys::HttpResponse Send(std::string method, std::string path, std::string body = "",
                         sys::HttpHeaders headers = {}) {
    sys::HttpRequest req;
    req.method = std::move(method);
    req.url = service_.BaseURL() + path;
    req.body = std::move(body);
    req.headers = std::move(headers);
    req.timeout = std::chrono::seconds(30);
    // An empty stop token, so the request is never cancelled from here.
    Result<sys::HttpResponse> resp = client_->Do(req, {});
    EXPECT_TRUE(resp.ok()) << resp.error().message();
    return resp.ok() ? std::move(resp).value() : sys::HttpResponse{};
  }

  FakeService service_;
  std::unique_ptr<sys::HttpClient> client_ = sys::NewHttpClient();
};

TEST_F(FakeServiceTest, BaseURLIsLoopbackWithItsPort) {
  EXPECT_GT(service_.port(), 0);
  EXPECT_EQ(service_.BaseURL(), "http://127.0.0.1:" + std::to_string(service_.port()));
}

TEST_F(FakeServiceTest, AnswersFromTheQueueThenTheDefaultThenTheCatchAll) {
  service_.Script("POST", "/ingest", FakeAnswer::Status(500, "first"));
  service_.Script("POST", "/ingest", FakeAnswer::Status(429, "second"));
  service_.SetDefault("POST", "/ingest", FakeAnswer::Status(200, "default"));
  service_.Script("GET", "/once", FakeAnswer::Status(201, "once"));
  struct Step {
    std::string method;
    std::string path;
    int status;
    std::string body;
  };
  // Two queued answers come out in order, then the default serves every later POST. GET /ingest
  // gets 404 because the route is POST-only, and /once answers once before falling to the
  // catch-all.
  const Step steps[] = {
      {"POST", "/ingest", 500, "first"}, {"POST", "/ingest", 429, "second"},
      {"POST", "/ingest", 200, "default"}, {"POST", "/ingest", 200, "default"},
      {"GET", "/ingest", 404, ""},       {"GET", "/once", 201, "once"},
      {"GET", "/once", 404, ""},         {"GET", "/unknown", 404, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.method + " " + s.path);
    sys::HttpResponse resp = Send(s.method, s.path);
    EXPECT_EQ(resp.status, s.status);
    EXPECT_EQ(resp.body, s.body);
  }
  // The 404 answers are counted too, all eight of them.
  EXPECT_EQ(service_.RequestCount(), std::size(steps));
}

TEST_F(FakeServiceTest, PicksTheMostSpecificRoute) {
  service_.SetDefault("", "/asset", FakeAnswer::Status(200, "any method, prefix /asset"), PathMatch::kPrefix);
  service_.SetDefault("GET", "/asset/", FakeAnswer::Status(200, "GET, prefix /asset/"), PathMatch::kPrefix);
  service_.SetDefault("GET", "/asset/known", FakeAnswer::Status(200, "GET, exact"));
  service_.SetDefault("", "/asset/any", FakeAnswer::Status(200, "any method, exact"));
  service_.SetFallback(FakeAnswer::Status(418, "fallback"));
  struct Case {
    std::string method;
    std::string path;
    std::string body;
  };
  // POST /asset/other skips the GET prefix route by method. GET /assets matches prefix "/asset" as
  // a plain string, and /other matches nothing, so the fallback answers.
  const Case cases[] = {
      {"GET", "/asset/known", "GET, exact"},
      {"GET", "/asset/other", "GET, prefix /asset/"},
      {"POST", "/asset", "any method, prefix /asset"},
      {"POST", "/asset/other", "any method, prefix /asset"},
      {"GET", "/asset/any", "any method, exact"},
      {"DELETE", "/asset/any", "any method, exact"},
      {"GET", "/assets", "any method, prefix /asset"},
      {"GET", "/other", "fallback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(Send(c.method, c.path).body, c.body);
  }
}

TEST_F(FakeServiceTest, ExhaustedRoutePassesToTheNextMatch) {
  service_.SetDefault("", "/api", FakeAnswer::Status(200, "prefix"), PathMatch::kPrefix);
  service_.Script("GET", "/api/login", FakeAnswer::Status(201, "scripted"));
  // The exact route answers first. With an empty queue and no default it passes the second request
  // to the prefix route.
  EXPECT_EQ(Send("GET", "/api/login").body, "scripted");
  EXPECT_EQ(Send("GET", "/api/login").body, "prefix");
}

TEST_F(FakeServiceTest, HandlerSeesTheRequest) {
  service_.SetDefault("GET", "/asset-category", [](const FakeRequest& r) {
    FakeAnswer a = FakeAnswer::Json(200, "{\"word\":\"" + r.Query("$text") + "\"}");
    a.headers.emplace_back("X-Auth", r.Header("authorization"));
    return a;
  });
  // The query value is decoded. The handler's lowercase "authorization" still finds the sent
  // "Authorization", because header lookup ignores case.
  sys::HttpResponse resp = Send("GET", "/asset-category?$text=laptop", "", {{"Authorization", "Bearer t"}});
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "{\"word\":\"laptop\"}");
  EXPECT_EQ(resp.Header("Content-Type"), "application/json");
  EXPECT_EQ(resp.Header("X-Auth"), "Bearer t");
}

TEST_F(FakeServiceTest, RecordsGzipBodiesRawAndDecoded) {
  service_.SetDefault("POST", "/ingest", FakeAnswer::Status(202));
  std::string lines = "{\"a\":1}\n{\"b\":2}\n";
  std::string gz = sys::GzipCompress(lines).value();
  Send("POST", "/ingest", gz, {{"Content-Encoding", "gzip"}, {"Content-Type", "application/x-ndjson"}});
  // A body labelled gzip that is not gzip fails both decoders, and the recorded error is
  // GzipDecompress's message.
  Send("POST", "/ingest", "not gzip", {{"Content-Encoding", "gzip"}});
  Send("POST", "/ingest", "plain");

  std::vector<FakeRequest> got = service_.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].body == gz);
  EXPECT_EQ(got[0].decoded_body, lines);
  EXPECT_EQ(got[0].decode_error, "");
  EXPECT_EQ(got[0].Header("Content-Encoding"), "gzip");
  EXPECT_EQ(got[0].Header("content-type"), "application/x-ndjson");
  EXPECT_EQ(got[1].body, "not gzip");
  EXPECT_EQ(got[1].decoded_body, "");
  EXPECT_EQ(got[1].decode_error, "gzip: incorrect header check");
  EXPECT_EQ(got[2].body, "plain");
  EXPECT_EQ(got[2].decoded_body, "plain");
  EXPECT_EQ(got[2].Header("Content-Encoding"), "");
  for (const FakeRequest& r : got) {
    // Parked names must be restored, and headers added by the server must not be recorded.
    for (const auto& [k, v] : r.headers) EXPECT_THAT(k, testing::Not(testing::HasSubstr("Parked"))) << k;
    EXPECT_EQ(r.Header("REMOTE_ADDR"), "");
  }
}

TEST_F(FakeServiceTest, GeneratesLargeBodies) {
  FakeAnswer big = FakeAnswer::Status(200, "abc");
  // 200000 bytes span several 64 KiB chunks. The second starts at offset 65536, which is 1 modulo
  // 3, so it checks the resumed position in "abc".
  big.body_size = 200000;
  service_.Script("GET", "/big", big);
  FakeAnswer filler = FakeAnswer::Status(200);
  filler.body_size = 5;
  service_.Script("GET", "/x", filler);

  sys::HttpResponse resp = Send("GET", "/big");
  ASSERT_EQ(resp.body.size(), 200000u);
  EXPECT_EQ(resp.Header("Content-Length"), "200000");
  for (size_t i = 0; i < resp.body.size(); ++i) {
    if (resp.body[i] != "abc"[i % 3]) {
      ADD_FAILURE() << "byte " << i;
      break;
    }
  }
  // An empty body repeats 'x' up to body_size.
  EXPECT_EQ(Send("GET", "/x").body, "xxxxx");
}

TEST_F(FakeServiceTest, WaitsForRequestsUntilItsDeadline) {
  EXPECT_FALSE(service_.WaitForRequests(1, std::chrono::milliseconds(20)));
  Send("GET", "/a");
  Send("GET", "/b");
  // A zero timeout still checks the count once, and two requests have arrived.
  EXPECT_TRUE(service_.WaitForRequests(2, std::chrono::milliseconds(0)));
  EXPECT_FALSE(service_.WaitForRequests(3, std::chrono::milliseconds(20)));
  service_.Clear();
  EXPECT_EQ(service_.RequestCount(), 0u);
  EXPECT_FALSE(service_.WaitForRequests(1, std::chrono::milliseconds(0)));
}

TEST_F(FakeServiceTest, ClearScriptRestoresTheCatchAll) {
  service_.SetDefault("GET", "/a", FakeAnswer::Status(200, "a"));
  service_.SetFallback(FakeAnswer::Status(503));
  // Clears routes and also resets the fallback from 503 back to the 404 catch-all.
  service_.ClearScript();
  EXPECT_EQ(Send("GET", "/a").status, 404);
  EXPECT_EQ(Send("GET", "/b").status, 404);
}

TEST(FakeServiceLifetimeTest, EndsWhileAnAnswerIsHeld) {
  auto service = std::make_unique<FakeService>();
  FakeAnswer held = FakeAnswer::Status(200, "held");
  held.block = true;
  service->Script("GET", "/hold", held);
  std::stop_source stop;
  std::unique_ptr<sys::HttpClient> client = sys::NewHttpClient();
  sys::HttpRequest req;
  req.url = service->BaseURL() + "/hold";
  // The client blocks on the held answer, so it runs on its own thread.
  std::jthread caller([&] { (void)client->Do(req, stop.get_token()); });
  ASSERT_TRUE(service->WaitForRequests(1, std::chrono::seconds(20)));
  service.reset();  // must not hang on the held answer
  // Runs before caller's jthread joins at the end of the scope, so client->Do returns if it is
  // still waiting.
  stop.request_stop();
}

}  // namespace
}  // namespace qovi::testkit
