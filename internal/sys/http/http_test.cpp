#include "internal/sys/http/http.h"
#include "internal/testkit/closed_port.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "internal/testkit/fake_service.h"

namespace qovi::sys {
namespace {

using testkit::FakeAnswer;
using testkit::FakeRequest;
using testkit::FakeService;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::chrono::seconds kWait{20};

using testkit::ClosedPort;

// A one-connection server that shows the request's bytes exactly as sent
// and answers with canned bytes, for what the fake service's parser hides.
class RawServer {
 public:
  // hold_open: after the reply, keep the connection open until the client
  // closes it.
  explicit RawServer(std::string reply, bool hold_open = false) : hold_open_(hold_open) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int port = testkit::BindLoopback(listen_fd_);
    if (port == 0 || listen(listen_fd_, 1) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = port;
    thread_ = std::jthread([this, reply = std::move(reply)] { Serve(reply); });
  }
  ~RawServer() {
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  std::string URL(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  // The request as received; call after the exchange.
  std::string Received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  // Reads one request (head and Content-Length body), answers, closes.
  void Serve(const std::string& reply) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    if (poll(&pfd, 1, 20000) != 1) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    size_t want = std::string::npos;
    char buf[4096];
    while (want == std::string::npos || received_.size() < want) {
      pollfd cfd{fd, POLLIN, 0};
      if (poll(&cfd, 1, 20000) != 1) break;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      received_.append(buf, static_cast<size_t>(n));
      size_t head_end = received_.find("\r\n\r\n");
      if (want == std::string::npos && head_end != std::string::npos) {
        size_t body = 0;
        size_t cl = received_.find("Content-Length: ");
        if (cl != std::string::npos && cl < head_end) body = std::stoul(received_.substr(cl + 16));
        want = head_end + 4 + body;
      }
    }
    (void)!write(fd, reply.data(), reply.size());
    if (!hold_open_) shutdown(fd, SHUT_WR);
    for (;;) {
      pollfd cfd{fd, POLLIN, 0};
      if (poll(&cfd, 1, 20000) != 1 || read(fd, buf, sizeof buf) <= 0) break;
    }
    close(fd);
  }

  bool hold_open_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::string received_;  // written by the server thread, read after join
  std::jthread thread_;
};

class HttpTest : public ::testing::Test {
 protected:
  HttpRequest Request(std::string method, std::string path) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = service_.BaseURL() + path;
    r.timeout = std::chrono::seconds(30);
    return r;
  }

  FakeService service_;
  std::unique_ptr<HttpClient> client_ = NewHttpClient();
};

TEST_F(HttpTest, RoundTripsStatusHeadersAndBody) {
  FakeAnswer answer = FakeAnswer::Status(201, "created\n");
  answer.headers = {{"X-Reply", "yes"}, {"Retry-After", "30"}, {"Content-Type", "application/json"}};
  service_.Script("POST", "/api/items", answer);

  HttpRequest req = Request("POST", "/api/items?a=1&b=two%20words");
  req.headers = {{"Content-Type", "application/x-ndjson"}, {"Authorization", "Bearer tok"}};
  req.body = "{\"n\":1}\n";
  Result<HttpResponse> resp = client_->Do(req, {});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "created\n");
  EXPECT_FALSE(resp->body_truncated);
  EXPECT_EQ(resp->Header("x-reply"), "yes");
  EXPECT_EQ(resp->Header("RETRY-AFTER"), "30");
  EXPECT_EQ(resp->Header("Content-Type"), "application/json");
  EXPECT_EQ(resp->Header("Content-Length"), "8");
  EXPECT_EQ(resp->Header("X-Absent"), "");

  std::vector<FakeRequest> got = service_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/api/items");
  EXPECT_EQ(got[0].target, "/api/items?a=1&b=two%20words");
  EXPECT_EQ(got[0].Query("a"), "1");
  EXPECT_EQ(got[0].Query("b"), "two words");
  EXPECT_EQ(got[0].body, "{\"n\":1}\n");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(got[0].Header("Content-Length"), "8");
  // Only what the request asked for: no "Expect: 100-continue", no "Accept".
  EXPECT_EQ(got[0].Header("Expect"), "");
  EXPECT_EQ(got[0].Header("Accept"), "");
}

TEST_F(HttpTest, SendsEachMethodAsItIs) {
  struct Case {
    std::string method;
    std::string body;
    std::string content_length;  // as the service sees it
  };
  const Case cases[] = {
      {"GET", "", ""},       {"POST", "", "0"},          {"POST", "x=1", "3"},
      {"PUT", "put", "3"},   {"PATCH", "{}", "2"},       {"DELETE", "", ""},
      {"DELETE", "d", "1"},  {"OPTIONS", "", ""},
  };
  service_.SetDefault("", "/m", FakeAnswer::Status(200, "ok"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    service_.Clear();
    HttpRequest req = Request(c.method, "/m");
    req.body = c.body;
    Result<HttpResponse> resp = client_->Do(req, {});
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "ok");
    std::vector<FakeRequest> got = service_.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].body, c.body);
    EXPECT_EQ(got[0].Header("Content-Length"), c.content_length);
    EXPECT_EQ(got[0].Header("Content-Type"), "");
  }
}

TEST_F(HttpTest, HeadReturnsStatusAndHeadersOnly) {
  FakeAnswer answer = FakeAnswer::Status(200, "body that HEAD does not carry");
  answer.headers = {{"X-Reply", "head"}};
  service_.Script("GET", "/h", answer);
  Result<HttpResponse> resp = client_->Do(Request("HEAD", "/h"), {});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->Header("X-Reply"), "head");
  EXPECT_EQ(resp->body, "");
  ASSERT_EQ(service_.Requests().size(), 1u);
  EXPECT_EQ(service_.Requests()[0].method, "HEAD");
}

TEST_F(HttpTest, RequestBodyWithNulBytesArrivesIntact) {
  std::string body("a\0b\0\0c", 6);
  for (int i = 0; i < 256; ++i) body.push_back(static_cast<char>(i));
  body.append(std::string(3, '\0'));
  service_.Script("POST", "/bin", FakeAnswer::Status(204));
  HttpRequest req = Request("POST", "/bin");
  req.headers = {{"Content-Type", "application/octet-stream"}};
  req.body = body;
  Result<HttpResponse> resp = client_->Do(req, {});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 204);
  std::vector<FakeRequest> got = service_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, body);
  EXPECT_EQ(got[0].Header("Content-Length"), std::to_string(body.size()));
}

TEST_F(HttpTest, KeepsTheBodyUpToTheCap) {
  const std::string unit = "0123456789abcdef-";
  auto generated = [&unit](size_t n) {
    std::string s;
    while (s.size() < n) s += unit;
    s.resize(n);
    return s;
  };
  struct Case {
    std::string name;
    size_t body_size;
    size_t cap;
    bool truncated;
  };
  const size_t mib = 1 << 20;
  const Case cases[] = {
      {"far over the cap", 3 * mib + 5, mib, true},
      {"one byte over", mib + 1, mib, true},
      {"exactly the cap", mib, mib, false},
      {"under the cap", 1000, mib, false},
      {"cap of zero", 10, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAnswer answer = FakeAnswer::Status(503, unit);
    answer.body_size = c.body_size;
    answer.headers = {{"Retry-After", "7"}};
    service_.Script("GET", "/big", answer);
    HttpRequest req = Request("GET", "/big");
    req.max_response_body = c.cap;
    Result<HttpResponse> resp = client_->Do(req, {});
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, 503);
    EXPECT_EQ(resp->Header("Retry-After"), "7");
    EXPECT_EQ(resp->body_truncated, c.truncated);
    ASSERT_EQ(resp->body.size(), std::min(c.body_size, c.cap));
    EXPECT_EQ(resp->body, generated(std::min(c.body_size, c.cap)));
  }
}

TEST_F(HttpTest, EmptyBodyUnderAZeroCapIsNotTruncated) {
  service_.Script("GET", "/empty", FakeAnswer::Status(200));
  HttpRequest req = Request("GET", "/empty");
  req.max_response_body = 0;
  Result<HttpResponse> resp = client_->Do(req, {});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "");
  EXPECT_FALSE(resp->body_truncated);
}

TEST_F(HttpTest, StopRequestAbortsABlockedRequest) {
  FakeAnswer held = FakeAnswer::Status(200, "late");
  held.block = true;
  service_.Script("GET", "/hold", held);
  HttpRequest req = Request("GET", "/hold");
  req.timeout = std::chrono::minutes(5);

  std::stop_source stop;
  std::promise<Result<HttpResponse>> done;
  std::future<Result<HttpResponse>> result = done.get_future();
  std::jthread caller([&] { done.set_value(client_->Do(req, stop.get_token())); });
  ASSERT_TRUE(service_.WaitForRequests(1, kWait));
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(result.wait_for(kWait), std::future_status::ready);
  Result<HttpResponse> resp = result.get();
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(), "Get \"" + req.url + "\": context canceled");
  EXPECT_TRUE(resp.error().Is(kErrCanceled));
  service_.ReleaseBlocked();
}

TEST_F(HttpTest, AlreadyStoppedRequestIsNotSent) {
  std::stop_source stop;
  stop.request_stop();
  HttpRequest req = Request("POST", "/never");
  req.body = "x";
  Result<HttpResponse> resp = client_->Do(req, stop.get_token());
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(), "Post \"" + req.url + "\": context canceled");
  EXPECT_TRUE(resp.error().Is(kErrCanceled));
  EXPECT_EQ(service_.RequestCount(), 0u);
}

TEST_F(HttpTest, TimeOutEndsABlockedRequest) {
  FakeAnswer held = FakeAnswer::Status(200, "late");
  held.block = true;
  service_.SetDefault("GET", "/slow", held);
  HttpRequest req = Request("GET", "/slow");
  req.timeout = std::chrono::milliseconds(200);
  Result<HttpResponse> resp = client_->Do(req, {});
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(),
            "Get \"" + req.url + "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_FALSE(resp.error().Is(kErrCanceled));  // a time-out is a failure of its own
  service_.ReleaseBlocked();
}

TEST_F(HttpTest, DoesNotFollowRedirects) {
  FakeAnswer moved = FakeAnswer::Status(302, "moved");
  moved.headers = {{"Location", "/new"}};
  service_.Script("GET", "/old", moved);
  service_.SetDefault("GET", "/new", FakeAnswer::Status(200, "new"));
  Result<HttpResponse> resp = client_->Do(Request("GET", "/old"), {});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->Header("Location"), "/new");
  EXPECT_EQ(resp->body, "moved");
  ASSERT_EQ(service_.RequestCount(), 1u);
  EXPECT_EQ(service_.Requests()[0].path, "/old");
}

TEST(HttpWireTest, SendsExactlyTheRequestedHeaders) {
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  HttpRequest req;
  req.method = "POST";
  req.url = server.URL("/qovi-ingest");
  req.headers = {{"Content-Encoding", "gzip"}, {"Authorization", "Bearer "}, {"X-Empty", ""}};
  req.body = std::string("z\0z", 3);
  std::unique_ptr<HttpClient> client = NewHttpClient();
  Result<HttpResponse> resp = client->Do(req, {});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "ok");
  EXPECT_EQ(server.Received(), "POST /qovi-ingest HTTP/1.1\r\n"
                               "Host: 127.0.0.1:" + req.url.substr(17, req.url.find('/', 17) - 17) + "\r\n"
                               "Content-Encoding: gzip\r\n"
                               "Authorization: Bearer\r\n"
                               "X-Empty:\r\n"
                               "Content-Length: 3\r\n"
                               "\r\n" + std::string("z\0z", 3));
}

TEST(HttpWireTest, ReadsTheFinalAnswerAfterAnInterimOne) {
  RawServer server(
      "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
      "HTTP/1.1 429 Too Many Requests\r\nRetry-After:   120  \r\nX-Folded: first\r\n  second\r\n"
      "Content-Length: 4\r\nConnection: close\r\n\r\nslow");
  HttpRequest req;
  req.url = server.URL("/");
  std::unique_ptr<HttpClient> client = NewHttpClient();
  Result<HttpResponse> resp = client->Do(req, {});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 429);
  EXPECT_EQ(resp->body, "slow");
  EXPECT_EQ(resp->Header("X-Interim"), "");
  EXPECT_EQ(resp->Header("Retry-After"), "120");
  EXPECT_EQ(resp->Header("X-Folded"), "first second");
  HttpHeaders want = {{"Retry-After", "120"}, {"X-Folded", "first second"}, {"Content-Length", "4"},
                      {"Connection", "close"}};
  EXPECT_EQ(resp->headers, want);
}

TEST(HttpWireTest, AnswerlessHangUpIsAnError) {
  RawServer server("");
  HttpRequest req;
  req.url = server.URL("/x");
  std::unique_ptr<HttpClient> client = NewHttpClient();
  Result<HttpResponse> resp = client->Do(req, {});
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(), "Get \"" + req.url + "\": Empty reply from server");
}

// Once the headers are in, the answer is handed back however its body ends.
TEST(HttpWireTest, ABodyThatBreaksOffIsHandedBackAsFarAsItCame) {
  struct Case {
    std::string name;
    std::string answer;
    bool hold_open;
    int status;
    std::string body;
    std::string cause;
  };
  const Case cases[] = {
      {"closed early", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\n\r\n{\"message\":\"bad pin\"}", false,
       401, R"({"message":"bad pin"})", "transfer closed with 79 bytes remaining to read"},
      {"exchange timed out", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part", true, 200, "only part",
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
  };
  std::unique_ptr<HttpClient> client = NewHttpClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.answer, c.hold_open);
    HttpRequest req;
    req.url = server.URL("/partial");
    req.timeout = std::chrono::milliseconds(300);
    Result<HttpResponse> resp = client->Do(req, {});
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body);
    ASSERT_FALSE(resp->body_error.ok());
    EXPECT_EQ(resp->body_error.error().message(), "Get \"" + req.url + "\": " + c.cause);
  }
}

TEST_F(HttpTest, ATricklingBodyRunsOutOfItsOwnTimeAndTheStatusStands) {
  FakeAnswer slow = FakeAnswer::Status(503, std::string(1000, 's'));
  slow.headers.emplace_back("Retry-After", "30");
  slow.trickle = std::chrono::milliseconds(10);
  service_.SetDefault("POST", "/ingest", slow);
  HttpRequest req = Request("POST", "/ingest");
  req.body_timeout = std::chrono::milliseconds(100);
  Result<HttpResponse> resp = client_->Do(req, {});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->Header("Retry-After"), "30");
  EXPECT_LT(resp->body.size(), 1000u);
  EXPECT_EQ(resp->body, std::string(resp->body.size(), 's'));
  ASSERT_FALSE(resp->body_error.ok());
  EXPECT_EQ(resp->body_error.error().message(),
            "Post \"" + req.url +
                "\": context deadline exceeded (Client.Timeout or context cancellation while reading body)");

  // A whole body within its time has no error.
  FakeAnswer quick = FakeAnswer::Status(200, "done");
  service_.SetDefault("GET", "/quick", quick);
  HttpRequest get = Request("GET", "/quick");
  get.body_timeout = std::chrono::seconds(5);
  resp = client_->Do(get, {});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "done");
  EXPECT_TRUE(resp->body_error.ok());
}

TEST(HttpErrorTest, RefusedConnectionNamesMethodAndURL) {
  ClosedPort closed;
  std::string base = "http://127.0.0.1:" + std::to_string(closed.port());
  struct Case {
    std::string method;
    std::string url;
    std::string prefix;
  };
  const Case cases[] = {
      {"GET", base + "/x", "Get \"" + base + "/x\": "},
      {"POST", base + "/qovi-ingest", "Post \"" + base + "/qovi-ingest\": "},
      {"PUT", base + "/p?q=1", "Put \"" + base + "/p?q=1\": "},
      {"DELETE", base + "/d", "Delete \"" + base + "/d\": "},
      // A password never reaches an error text.
      {"GET", "http://agent:s3cret@127.0.0.1:" + std::to_string(closed.port()) + "/u",
       "Get \"http://agent:xxxxx@127.0.0.1:" + std::to_string(closed.port()) + "/u\": "},
  };
  std::unique_ptr<HttpClient> client = NewHttpClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    HttpRequest req;
    req.method = c.method;
    req.url = c.url;
    req.body = c.method == "POST" ? "body" : "";
    Result<HttpResponse> resp = client->Do(req, {});
    ASSERT_FALSE(resp.ok());
    EXPECT_THAT(resp.error().message(), StartsWith(c.prefix));
    EXPECT_GT(resp.error().message().size(), c.prefix.size());
    EXPECT_THAT(resp.error().message(), Not(HasSubstr("s3cret")));
  }
}

TEST_F(HttpTest, RejectsRequestsThatCannotBeSent) {
  struct Case {
    std::string name;
    std::string method;
    HttpHeaders headers;
    std::string cause;
  };
  const Case cases[] = {
      {"line break in a value", "GET", {{"X-Token", "a\r\nX-Injected: 1"}}, "net/http: invalid header field value for \"X-Token\""},
      {"NUL in a value", "GET", {{"X-Token", std::string("a\0b", 3)}}, "net/http: invalid header field value for \"X-Token\""},
      {"space in a name", "GET", {{"X Token", "v"}}, "net/http: invalid header field name \"X Token\""},
      {"empty name", "GET", {{"", "v"}}, "net/http: invalid header field name \"\""},
      {"space in the method", "GE T", {}, "net/http: invalid method \"GE T\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req = Request(c.method, "/r");
    req.headers = c.headers;
    Result<HttpResponse> resp = client_->Do(req, {});
    ASSERT_FALSE(resp.ok());
    EXPECT_THAT(resp.error().message(), testing::EndsWith("\": " + c.cause));
  }
  EXPECT_EQ(service_.RequestCount(), 0u);
}

TEST_F(HttpTest, RejectsSchemesOtherThanHTTP) {
  HttpRequest req;
  req.url = "file:///etc/passwd";
  Result<HttpResponse> resp = client_->Do(req, {});
  ASSERT_FALSE(resp.ok());
  EXPECT_THAT(resp.error().message(), StartsWith("Get \"file:///etc/passwd\": "));
}

TEST_F(HttpTest, ServesSeveralThreadsAtOnce) {
  service_.SetDefault("POST", "/n", [](const FakeRequest& r) { return FakeAnswer::Status(200, "echo:" + r.body); });
  constexpr int kThreads = 6;
  constexpr int kEach = 5;
  std::vector<std::string> failures[kThreads];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t, &failures] {
        for (int i = 0; i < kEach; ++i) {
          HttpRequest req = Request("POST", "/n");
          req.body = std::to_string(t) + "-" + std::to_string(i);
          Result<HttpResponse> resp = client_->Do(req, {});
          if (!resp.ok()) {
            failures[t].push_back(resp.error().message());
          } else if (resp->status != 200 || resp->body != "echo:" + req.body) {
            failures[t].push_back(req.body + " got " + std::to_string(resp->status) + " " + resp->body);
          }
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_THAT(failures[t], testing::IsEmpty()) << "thread " << t;
  EXPECT_EQ(service_.RequestCount(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(HttpTest, ReusesTheConnectionForTheNextRequest) {
  service_.SetDefault("GET", "/k", FakeAnswer::Status(200, "k"));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Result<HttpResponse> resp = client_->Do(Request("GET", "/k"), {});
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->body, "k");
  }
  std::vector<FakeRequest> got = service_.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].remote_port, 0);
  EXPECT_EQ(got[1].remote_port, got[0].remote_port);
  EXPECT_EQ(got[2].remote_port, got[0].remote_port);
}

}  // namespace
}  // namespace qovi::sys
