/*
 * Tests the api Client against a FakeService, which records every request it receives and plays
 * back scripted answers, and also tests the decode functions directly. Each ClientTest client is
 * built on the fake's base URL and shares recorder_, a ScriptedHttpClient that wraps the real HTTP
 * client. Tests can therefore check both what reached the service (method, target, headers, body)
 * and what the client asked of its HTTP layer, such as timeouts. Table-driven tests reset the
 * script or the request log before each case, so a case sees only its own answer and request. The
 * transport tests use a closed port and a token that is already stopped. Error texts are compared
 * exactly, so any change of wording in Client or decode shows up here.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/api/api.h"
#include "internal/testkit/closed_port.h"
#include "internal/api/decode.h"
#include "internal/base/json_read_testing.h"
#include "internal/testkit/fake_service.h"
#include "internal/testkit/scripted_http.h"

namespace qovi::api {
namespace {

using testkit::FakeAnswer;
using testkit::FakeRequest;
using testkit::FakeService;

using RefusingPort = testkit::ClosedPort;

// Returns a token whose source has already had stop requested. The source is static, so every call
// hands out a token from the same stopped source. Passing it to a call shows how the client
// reports being cancelled before any connection is tried.
std::stop_token Stopped() {
  static std::stop_source source = [] {
    std::stop_source s;
    s.request_stop();
    return s;
  }();
  return source.get_token();
}

class ClientTest : public ::testing::Test {
 protected:
  // The suffix is joined to the base URL as plain text. It lets a test add a path prefix with no
  // slash handling. Every client shares recorder_, so requests from all clients built here end up
  // in one recorded list.
  Client NewClient(const std::string& suffix = "") { return Client(svc_.BaseURL() + suffix, recorder_); }

  // Records a non-fatal failure unless exactly one request arrived. When none arrived it returns
  // an empty FakeRequest, so the checks that follow fail on field values instead of reading past
  // an empty vector.
  FakeRequest OnlyRequest() {
    std::vector<FakeRequest> requests = svc_.Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? FakeRequest{} : requests.front();
  }

  // Its request log and its script outlive the short-lived Clients. They are only reset by Clear
  // and ClearScript.
  FakeService svc_;
  // Passes every request to the real client and remembers what was asked.
  std::shared_ptr<testkit::ScriptedHttpClient> recorder_ =
      std::make_shared<testkit::ScriptedHttpClient>(sys::NewHttpClient());
};

// ---------------------------------------------------------------------------
// The requests as they arrive

TEST_F(ClientTest, RequestsCarryExactMethodPathHeadersAndBody) {
  // full sets every field of the request. bare sets only name, life cycle stage and organisation.
  // Comparing the two expected bodies shows that unset fields are left out of the JSON, not sent
  // as empty strings.
  AssetRequest full;
  full.name = "mac-1";
  full.description = "Qovi Agent managed device";
  full.serial = "C02XK0AAJGH6";
  full.life_cycle_stage = "Procurement";
  full.organisation = "org-9";
  full.category = "cat-1";
  full.sub_category = "parent-1";
  full.manufacturer = "man-1";
  AssetRequest bare;
  bare.name = "mac-2";
  bare.life_cycle_stage = "Procurement";
  bare.organisation = "org-9";

  // target is the raw request target, with its query and percent escapes. path is the decoded path
  // as the fake service sees it. An empty authorization or content_type means the header must be
  // absent.
  struct Case {
    std::string name;
    std::function<void(const Client&)> call;
    std::string method;
    std::string target;
    std::string path;
    std::string authorization;  // "" when none may be sent
    std::string content_type;   // "" when none may be sent
    std::string body;
  };
  const std::vector<Case> cases = {
      {"login", [](const Client& c) { (void)c.Login("org-typed", "12<34&\"5"); }, "POST", "/auth/login/qovi",
       "/auth/login/qovi", "", "application/json",
       R"({"organization_id":"org-typed","pin_code":"12\u003c34\u0026\"5"})"},
      {"category", [](const Client& c) { (void)c.FindCategory("tok-1", "laptop"); }, "GET",
       "/asset-category?$text=laptop", "/asset-category", "Bearer tok-1", "", ""},
      {"manufacturers", [](const Client& c) { (void)c.ListManufacturers("tok-2"); }, "GET", "/manufacturer",
       "/manufacturer", "Bearer tok-2", "", ""},
      {"check", [](const Client& c) { (void)c.CheckDevice("tok-3", "64f0c2aa91"); }, "GET", "/asset/64f0c2aa91",
       "/asset/64f0c2aa91", "Bearer tok-3", "", ""},
      {"check escaped", [](const Client& c) { (void)c.CheckDevice("tok-3", "a b/c?d%e"); }, "GET",
       "/asset/a%20b%2Fc%3Fd%25e", "/asset/a b/c?d%e", "Bearer tok-3", "", ""},
      {"create full", [&](const Client& c) { (void)c.CreateAsset("tok-4", full); }, "POST", "/asset", "/asset",
       "Bearer tok-4", "application/json",
       R"([{"name":"mac-1","description":"Qovi Agent managed device","serial":"C02XK0AAJGH6",)"
       R"("lifeCycleStage":"Procurement","organisation":"org-9","category":"cat-1","subCategory":"parent-1",)"
       R"("manufacturer":"man-1"}])"},
      {"create bare", [&](const Client& c) { (void)c.CreateAsset("tok-4", bare); }, "POST", "/asset", "/asset",
       "Bearer tok-4", "application/json", R"([{"name":"mac-2","lifeCycleStage":"Procurement","organisation":"org-9"}])"},
  };
  // The request log is cleared before each case so that OnlyRequest sees only this call. The
  // call's result is thrown away, because only the request it sent is checked.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    svc_.Clear();
    tc.call(NewClient());
    FakeRequest r = OnlyRequest();
    EXPECT_EQ(r.method, tc.method);
    EXPECT_EQ(r.target, tc.target);
    EXPECT_EQ(r.path, tc.path);
    EXPECT_EQ(r.Header("Authorization"), tc.authorization);
    EXPECT_EQ(r.Header("Content-Type"), tc.content_type);
    EXPECT_EQ(r.body, tc.body);
  }
}

// The fake splits the query into pairs. Exactly one pair with the key "$text" must arrive,
// carrying the category word unescaped after decoding.
TEST_F(ClientTest, CategoryWordIsTheQueryValue) {
  (void)NewClient().FindCategory("t", "desktop");
  FakeRequest r = OnlyRequest();
  ASSERT_EQ(r.query.size(), 1u);
  EXPECT_EQ(r.query[0].first, "$text");
  EXPECT_EQ(r.query[0].second, "desktop");
}

TEST_F(ClientTest, BaseURLPathPrefixIsKeptAsText) {
  // With a trailing slash in the base URL, the join still adds its own leading slash, so the
  // target has "//". This shows that the client concatenates and does not normalise.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/v2", "/api/v2/auth/login/qovi"},
      {"/api/v2/", "/api/v2//auth/login/qovi"},  // no slash removed
  };
  for (const auto& [suffix, target] : cases) {
    SCOPED_TRACE(suffix);
    svc_.Clear();
    (void)NewClient(suffix).Login("o", "p");
    EXPECT_EQ(OnlyRequest().target, target);
  }
}

// The recorder sees the HttpRequest objects before they are sent. It must see one for each of the
// five methods, and every one carries a 20000 ms timeout. The fake answers whatever it answers;
// the results are ignored.
TEST_F(ClientTest, EveryRequestHasTheTwentySecondTimeOut) {
  Client c = NewClient();
  (void)c.Login("o", "p");
  (void)c.FindCategory("t", "laptop");
  (void)c.ListManufacturers("t");
  (void)c.CheckDevice("t", "d");
  (void)c.CreateAsset("t", AssetRequest{});
  std::vector<sys::HttpRequest> requests = recorder_->requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const sys::HttpRequest& r : requests) {
    SCOPED_TRACE(r.url);
    EXPECT_EQ(r.timeout, std::chrono::milliseconds(20000));
  }
}

// QueryEscape turns a space into "+" and percent-encodes &, =, /, ?, # and + while keeping ~ . -
// _. PathEscape turns a space into "%20" and encodes / ; , ? # % but keeps $ & + : = @ as they
// are. Both escape each byte of a multi-byte character or a control byte separately, using
// upper-case hex.
TEST(Escapes, QueryAndPathSegment) {
  EXPECT_EQ(QueryEscape("laptop"), "laptop");
  EXPECT_EQ(QueryEscape("a b&c=d/e?f#g+h~i.j-k_l"), "a+b%26c%3Dd%2Fe%3Ff%23g%2Bh~i.j-k_l");
  EXPECT_EQ(QueryEscape("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(PathEscape("64f0c2aa91ABC"), "64f0c2aa91ABC");
  EXPECT_EQ(PathEscape("a b/c;d,e?f#g%h"), "a%20b%2Fc%3Bd%2Ce%3Ff%23g%25h");
  EXPECT_EQ(PathEscape("$&+:=@-_.~"), "$&+:=@-_.~");
  EXPECT_EQ(PathEscape("\xC3\xA9\n"), "%C3%A9%0A");
}

// ---------------------------------------------------------------------------
// Login

TEST_F(ClientTest, LoginAnswers) {
  // Outcomes shown by the cases: 200 and 201 succeed, and 204 counts as a refusal. Keys match
  // regardless of case, and the later of two matching keys wins. A null member leaves its field
  // empty. A missing or empty token is an error even when the parse succeeds. A refusal uses the
  // body's string "message" when it is non-empty, and otherwise falls back to "status N".
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string error;  // "" for success
    LoginResponse want;
  };
  const std::vector<Case> cases = {
      {"200", FakeAnswer::Json(200, R"({"accessToken":"tok","organisation":{"_id":"o1","name":"Acme","code":"AC"}})"),
       "", {"tok", {"o1", "Acme", "AC"}}},
      {"201 is a success", FakeAnswer::Json(201, R"({"accessToken":"tok","extra":[1,2]})"), "", {"tok", {}}},
      {"names match in any case",
       FakeAnswer::Json(200, R"({"ACCESSTOKEN":"tok","Organisation":{"_ID":"o1","NAME":"Acme","Code":"AC"}})"), "",
       {"tok", {"o1", "Acme", "AC"}}},
      {"the later of two keys wins", FakeAnswer::Json(200, R"({"accessToken":"a","accesstoken":"b"})"), "",
       {"b", {}}},
      {"null members stay empty", FakeAnswer::Json(200, R"({"accessToken":"tok","organisation":null})"), "",
       {"tok", {}}},
      {"empty token", FakeAnswer::Json(200, R"({"accessToken":"","organisation":{"_id":"o1"}})"),
       "no access token in response", {}},
      {"no token", FakeAnswer::Json(201, "{}"), "no access token in response", {}},
      {"null body", FakeAnswer::Json(200, "null"), "no access token in response", {}},
      {"empty body", FakeAnswer::Json(200, ""), "parsing login response: unexpected end of JSON input", {}},
      {"wrong member type", FakeAnswer::Json(200, R"({"accessToken":5})"),
       "parsing login response: json: cannot unmarshal number into Go struct field LoginResponse.accessToken of "
       "type string",
       {}},
      {"wrong nested type", FakeAnswer::Json(200, R"({"accessToken":"t","organisation":{"_id":true}})"),
       "parsing login response: json: cannot unmarshal bool into Go struct field Organisation.organisation._id of "
       "type string",
       {}},
      {"organisation not an object", FakeAnswer::Json(200, R"({"accessToken":"t","organisation":"o1"})"),
       "parsing login response: json: cannot unmarshal string into Go struct field LoginResponse.organisation of "
       "type api.Organisation",
       {}},
      {"list instead of object", FakeAnswer::Json(200, "[]"),
       "parsing login response: json: cannot unmarshal array into Go value of type api.LoginResponse", {}},
      {"refused with message", FakeAnswer::Json(401, R"({"statusCode":401,"message":"Invalid PIN code"})"),
       "authentication failed: Invalid PIN code", {}},
      {"refused, empty body", FakeAnswer::Status(401), "authentication failed: status 401", {}},
      {"refused, not JSON", FakeAnswer::Status(401, "<html>Unauthorized</html>"),
       "authentication failed: status 401", {}},
      {"refused, empty message", FakeAnswer::Json(403, R"({"message":""})"), "authentication failed: status 403",
       {}},
      {"refused, message of another type", FakeAnswer::Json(400, R"({"message":["a","b"]})"),
       "authentication failed: status 400", {}},
      {"refused, later message counts", FakeAnswer::Json(400, R"({"message":1,"MESSAGE":"bad org"})"),
       "authentication failed: bad org", {}},
      {"server error with message", FakeAnswer::Json(500, R"({"message":"down for maintenance"})"),
       "authentication failed: down for maintenance", {}},
      {"204 is not a success", FakeAnswer::Status(204), "authentication failed: status 204", {}},
  };
  // The script is cleared before each case so that the previous case's answer for the same route
  // cannot be served instead.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    svc_.ClearScript();
    svc_.Script("POST", "/auth/login/qovi", tc.answer);
    Result<LoginResponse> got = NewClient().Login("org", "1234");
    if (tc.error.empty()) {
      // The error text is streamed into the failure output so that an unexpected refusal explains
      // itself. The fields are then compared one by one, including the nested organisation.
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->access_token, tc.want.access_token);
      EXPECT_EQ(got->organisation.id, tc.want.organisation.id);
      EXPECT_EQ(got->organisation.name, tc.want.organisation.name);
      EXPECT_EQ(got->organisation.code, tc.want.organisation.code);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), tc.error);
    }
  }
}

TEST_F(ClientTest, LoginBodyThatIsNotJsonGivesTheParserError) {
  // The second body has text after a complete value. Its failing shows that Login needs the whole
  // body to be one JSON value, unlike FindCategory.
  for (std::string body : {"<html>", R"({"accessToken":"t"} trailing)", R"({"accessToken":])"}) {
    SCOPED_TRACE(body);
    svc_.ClearScript();
    svc_.Script("POST", "/auth/login/qovi", FakeAnswer::Json(200, body));
    Result<LoginResponse> got = NewClient().Login("org", "1234");
    ASSERT_FALSE(got.ok());
    // The expected text comes from decode::LoginAnswer on the same body, so this test does not
    // depend on the parser's exact wording. Only the "parse error" substring and the prefix added
    // by Login are pinned.
    Result<LoginResponse> direct = decode::LoginAnswer(body);
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(got.error().message(), "parsing login response: " + direct.error().message());
    EXPECT_NE(direct.error().message().find("parse error"), std::string::npos) << direct.error().message();
  }
}

TEST(ClientTransport, FailuresOfEveryCallAreWordedByTheirOperation) {
  // No fake service is used here. The port refuses connections, so every call fails in transport
  // before any answer exists.
  RefusingPort refusing;
  Client refused(refusing.BaseURL());
  const std::string base = refusing.BaseURL();

  struct Case {
    std::string name;
    std::function<Error(const Client&, std::stop_token)> call;
    // Login and CreateAsset put their own operation words in front of the "Method \"URL\": " part.
    // The three GET calls do not.
    std::string prefix;  // before the HTTP client's own cause
  };
  const std::vector<Case> cases = {
      {"login", [](const Client& c, std::stop_token s) { return c.Login("o", "p", s).error(); },
       "reaching server: Post \"" + base + "/auth/login/qovi\": "},
      {"category", [](const Client& c, std::stop_token s) { return c.FindCategory("t", "server", s).error(); },
       "Get \"" + base + "/asset-category?$text=server\": "},
      {"manufacturers", [](const Client& c, std::stop_token s) { return c.ListManufacturers("t", s).error(); },
       "Get \"" + base + "/manufacturer\": "},
      {"check", [](const Client& c, std::stop_token s) { return c.CheckDevice("t", "d1", s).error(); },
       "Get \"" + base + "/asset/d1\": "},
      {"create", [](const Client& c, std::stop_token s) { return c.CreateAsset("t", AssetRequest{}, s).error(); },
       "creating asset: Post \"" + base + "/asset\": "},
  };
  // Each call runs twice. Once with the stopped token, so the full text is known exactly. Once
  // with a default token, which is never stopped, so the connection is actually tried and refused.
  // For the refusal only the prefix is pinned, plus the fact that some cause follows it.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Cancelled before it starts: the cause is exact.
    EXPECT_EQ(tc.call(refused, Stopped()).message(), tc.prefix + "context canceled");
    // Refused connection: the cause is curl's.
    std::string refusal = tc.call(refused, {}).message();
    EXPECT_EQ(refusal.substr(0, tc.prefix.size()), tc.prefix) << refusal;
    EXPECT_GT(refusal.size(), tc.prefix.size());
    EXPECT_FALSE(Error(refusal).Is(kErrTokenRefused));
  }
}

TEST(ClientTransport, UnbuildableURLFailsLikeATransportFailure) {
  // "notaport" cannot be parsed as a port, so the URL cannot be used. The error is still worded
  // like a transport failure, with the operation prefix and the URL quoted as given.
  Client bad("http://127.0.0.1:notaport");
  Result<LoginResponse> login = bad.Login("o", "p");
  ASSERT_FALSE(login.ok());
  const std::string prefix = "reaching server: Post \"http://127.0.0.1:notaport/auth/login/qovi\": ";
  EXPECT_EQ(login.error().message().substr(0, prefix.size()), prefix) << login.error().message();
  Result<std::string> created = bad.CreateAsset("t", AssetRequest{});
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message().rfind("creating asset: Post \"", 0), 0u) << created.error().message();
}

// ---------------------------------------------------------------------------
// FindCategory and ListManufacturers

// A body that breaks off is read as far as it came; the callers decide on
// what arrived, as they do on a whole body.
FakeAnswer Cut(int status, std::string whole, size_t sent) {
  // cut_after makes the fake send only the first sent bytes of the body and then break off. The
  // status and headers stay as scripted.
  FakeAnswer a = FakeAnswer::Json(status, std::move(whole));
  a.cut_after = sent;
  return a;
}

// The whole refusal JSON arrives before the cut, so its message is still used. The 79 padding
// spaces are what gets lost.
TEST_F(ClientTest, BodiesThatBreakOffAreReadAsFarAsTheyCame) {
  const std::string refusal = R"({"message":"bad pin"})";
  const std::string login = R"({"accessToken":"tok","organisation":{"_id":"o1","name":"Acme","code":"AC"}})";
  const std::string categories = R"({"docs":[{"_id":"c1","name":"Laptop","key":"laptop"}]})";
  {
    SCOPED_TRACE("a cut 401 body");
    svc_.Script("POST", "/auth/login/qovi", Cut(401, refusal + std::string(79, ' '), refusal.size()));
    Result<LoginResponse> got = NewClient().Login("org", "1234");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "authentication failed: bad pin");
  }
  {
    SCOPED_TRACE("a 200 login body cut inside its value");
    // Thirty bytes end inside the token's value, so the parse runs out of input and reports the
    // same error as an empty body.
    svc_.Script("POST", "/auth/login/qovi", Cut(200, login, 30));
    Result<LoginResponse> got = NewClient().Login("org", "1234");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "parsing login response: unexpected end of JSON input");
  }
  {
    SCOPED_TRACE("a 200 login body cut after its value");
    // Only the three trailing newlines are lost, so the login value is whole and the call
    // succeeds.
    svc_.Script("POST", "/auth/login/qovi", Cut(200, login + "\n\n\n", login.size()));
    Result<LoginResponse> got = NewClient().Login("org", "1234");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->access_token, "tok");
    EXPECT_EQ(got->organisation.name, "Acme");
  }
  {
    SCOPED_TRACE("a category list broken after its first value");
    // The cut falls 5 bytes after the first value, which is the newline plus 4 bytes of the second
    // value. FindCategory reads only the first value and ignores the broken rest.
    svc_.Script("GET", "/asset-category",
                Cut(200, categories + "\n" + categories, categories.size() + 5));
    Result<std::optional<AssetCategory>> got = NewClient().FindCategory("tok", "laptop");
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->id, "c1");
  }
  {
    SCOPED_TRACE("an asset answer cut after its value");
    const std::string created = R"([{"_id":"a1"}])";
    svc_.Script("POST", "/asset", Cut(201, created + "    ", created.size()));
    Result<std::string> got = NewClient().CreateAsset("tok", AssetRequest{});
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, "a1");
  }
}

// FindCategory never looks at the status. It returns the first doc, or nullopt when the docs are
// empty, null or absent, even for a 404. Only the first JSON value of the body is read. A null
// inside "parent" becomes an empty string. Decoder errors come back as they are, with no prefix,
// and "EOF" is returned for an empty body.
TEST_F(ClientTest, FindCategoryAnswers) {
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string error;  // "" for no error
    std::optional<AssetCategory> want;
  };
  // The expected category for the three cases whose first doc is c1 with two parents.
  const AssetCategory laptop{"c1", "Laptop", "laptop", {"p1", "p2"}};
  const std::vector<Case> cases = {
      {"first of the docs",
       FakeAnswer::Json(200, R"({"docs":[{"_id":"c1","name":"Laptop","key":"laptop","parent":["p1","p2"]},)"
                             R"({"_id":"c2","name":"Other"}],"total":2})"),
       "", laptop},
      {"the status is not looked at",
       FakeAnswer::Json(500, R"({"docs":[{"_id":"c1","name":"Laptop","key":"laptop","parent":["p1","p2"]}]})"), "",
       laptop},
      {"only the first value is read",
       FakeAnswer::Json(200, R"({"docs":[{"_id":"c1","name":"Laptop","key":"laptop","parent":["p1","p2"]}]} {"x")"),
       "", laptop},
      {"parent null element", FakeAnswer::Json(200, R"({"docs":[{"_id":"c3","parent":[null,"p"]}]})"), "",
       AssetCategory{"c3", "", "", {"", "p"}}},
      {"empty docs", FakeAnswer::Json(200, R"({"docs":[]})"), "", std::nullopt},
      {"null docs", FakeAnswer::Json(200, R"({"docs":null})"), "", std::nullopt},
      {"no docs", FakeAnswer::Json(200, R"({"total":0})"), "", std::nullopt},
      {"not found without docs", FakeAnswer::Json(404, R"({"message":"no route"})"), "", std::nullopt},
      {"empty body", FakeAnswer::Status(200), "EOF", std::nullopt},
      {"docs of another type", FakeAnswer::Json(200, R"({"docs":"none"})"),
       "json: cannot unmarshal string into Go struct field categorySearchResponse.docs of type []api.AssetCategory",
       std::nullopt},
      {"doc of another type", FakeAnswer::Json(200, R"({"docs":[7]})"),
       "json: cannot unmarshal number into Go struct field categorySearchResponse.docs of type api.AssetCategory",
       std::nullopt},
      {"parent of another type", FakeAnswer::Json(200, R"({"docs":[{"_id":"c","parent":"p"}]})"),
       "json: cannot unmarshal string into Go struct field AssetCategory.docs.parent of type []string",
       std::nullopt},
      {"parent element of another type", FakeAnswer::Json(200, R"({"docs":[{"_id":"c","parent":[1]}]})"),
       "json: cannot unmarshal number into Go struct field AssetCategory.docs.parent of type string", std::nullopt},
      {"a list", FakeAnswer::Json(200, R"([{"_id":"c"}])"),
       "json: cannot unmarshal array into Go value of type api.categorySearchResponse", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    svc_.ClearScript();
    svc_.Script("GET", "/asset-category", tc.answer);
    Result<std::optional<AssetCategory>> got = NewClient().FindCategory("tok", "laptop");
    if (!tc.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), tc.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Presence is compared first, so the fields are only read when both sides hold a value.
    ASSERT_EQ(got->has_value(), tc.want.has_value());
    if (!tc.want) continue;
    EXPECT_EQ((*got)->id, tc.want->id);
    EXPECT_EQ((*got)->name, tc.want->name);
    EXPECT_EQ((*got)->key, tc.want->key);
    EXPECT_EQ((*got)->parent, tc.want->parent);
  }
}

// Unlike Login and CreateAsset, FindCategory adds no prefix. The message is exactly
// decode::CategoryDocs' error on the same body, and it begins with "parse error".
TEST_F(ClientTest, FindCategoryBodyThatIsNotJsonGivesTheDecoderErrorUnwrapped) {
  svc_.Script("GET", "/asset-category", FakeAnswer::Status(502, "<html>Bad gateway</html>"));
  Result<std::optional<AssetCategory>> got = NewClient().FindCategory("tok", "laptop");
  ASSERT_FALSE(got.ok());
  Result<std::vector<AssetCategory>> direct = decode::CategoryDocs("<html>Bad gateway</html>");
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(got.error().message(), direct.error().message());
  EXPECT_EQ(got.error().message().rfind("parse error", 0), 0u) << got.error().message();
}

// All docs are returned in the order they came. Keys match regardless of case, and a missing
// "text" becomes an empty string. As with categories, the status is ignored and an empty body
// gives an unprefixed "EOF".
TEST_F(ClientTest, ListManufacturersAnswers) {
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string error;
    std::vector<std::pair<std::string, std::string>> want;
  };
  const std::vector<Case> cases = {
      {"whole list in order",
       FakeAnswer::Json(200, R"({"docs":[{"_id":"m2","text":"Dell"},{"_ID":"m1","TEXT":"Apple"},{"_id":"m3"}]})"),
       "", {{"m2", "Dell"}, {"m1", "Apple"}, {"m3", ""}}},
      {"status not looked at", FakeAnswer::Json(503, R"({"docs":[{"_id":"m1","text":"Apple"}]})"), "",
       {{"m1", "Apple"}}},
      {"empty", FakeAnswer::Json(200, R"({"docs":[]})"), "", {}},
      {"absent", FakeAnswer::Json(200, "{}"), "", {}},
      {"text of another type", FakeAnswer::Json(200, R"({"docs":[{"_id":"m1","text":{}}]})"),
       "json: cannot unmarshal object into Go struct field Manufacturer.docs.text of type string", {}},
      {"empty body", FakeAnswer::Status(500), "EOF", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    svc_.ClearScript();
    svc_.Script("GET", "/manufacturer", tc.answer);
    Result<std::vector<Manufacturer>> got = NewClient().ListManufacturers("tok");
    if (!tc.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), tc.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    std::vector<std::pair<std::string, std::string>> pairs;
    // Each result is turned into (id, text) pairs so that order and contents can be compared in
    // one check.
    for (const Manufacturer& m : *got) pairs.emplace_back(m.id, m.text);
    EXPECT_EQ(pairs, tc.want);
  }
}

// ---------------------------------------------------------------------------
// CheckDevice

TEST_F(ClientTest, CheckDeviceByStatus) {
  struct Case {
    FakeAnswer answer;
    std::string error;  // "" for no error
    bool known;
    bool refused;
  };
  // 200 means known and 404 means unknown. 401 and 403 give the token-refused error. Every other
  // status, including 201 and a 302 redirect, gives "unexpected status N". The 3 << 20 body is
  // 3,145,728 bytes and must not be needed for the 200 result.
  const std::vector<Case> cases = {
      {FakeAnswer::Json(200, R"({"_id":"d1"})"), "", true, false},
      {FakeAnswer::Status(200, std::string(3 << 20, 'x')), "", true, false},  // the body is not read
      {FakeAnswer::Json(404, R"({"message":"not found"})"), "", false, false},
      {FakeAnswer::Status(401), "the server refused the access token", false, true},
      {FakeAnswer::Json(403, R"({"message":"forbidden"})"), "the server refused the access token", false, true},
      {FakeAnswer::Status(500), "unexpected status 500", false, false},
      {FakeAnswer::Status(201), "unexpected status 201", false, false},
      {FakeAnswer{302, {{"Location", "/elsewhere"}}, "", 0, false}, "unexpected status 302", false, false},
  };
  for (const Case& tc : cases) {
    // The cases have no names, so the scripted status labels each one.
    SCOPED_TRACE(tc.answer.status);
    svc_.ClearScript();
    svc_.Script("GET", "/asset/d1", tc.answer);
    // Clear empties the request log, but the script set just above stays in force, since the call
    // still gets its scripted answer.
    svc_.Clear();
    Result<bool> got = NewClient().CheckDevice("tok", "d1");
    // For the 302 case, a second request would mean the client followed the Location header.
    EXPECT_EQ(svc_.RequestCount(), 1u);  // no redirect followed
    if (tc.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, tc.known);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), tc.error);
    EXPECT_EQ(got.error().Is(kErrTokenRefused), tc.refused);
    // The identity survives wrapping by callers.
    EXPECT_EQ(Wrap("checking device", got.error()).Is(kErrTokenRefused), tc.refused);
  }
}

// Is compares the error's identity, not its text. The identity survives two layers of Wrap, while
// an Error built from the same words does not match.
TEST(TokenRefused, IsAFixedValue) {
  Error e = ErrTokenRefused();
  EXPECT_EQ(e.message(), "the server refused the access token");
  EXPECT_TRUE(e.Is(kErrTokenRefused));
  EXPECT_TRUE(Wrap("b", Wrap("a", e)).Is(kErrTokenRefused));
  EXPECT_FALSE(Error("the server refused the access token").Is(kErrTokenRefused));
}

// ---------------------------------------------------------------------------
// CreateAsset

TEST_F(ClientTest, CreateAssetAnswers) {
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string error;
    std::string id;
  };
  // 200 and 201 succeed, and the first element's "_id" is taken, even when later elements have
  // IDs. An empty first ID is an error even though the second element has one. Parse failures are
  // prefixed "parsing asset response:". Other statuses give "asset creation failed:" with the
  // body's message, or "status N" when there is none.
  const std::vector<Case> cases = {
      {"201", FakeAnswer::Json(201, R"([{"_id":"a1","name":"mac-1"}])"), "", "a1"},
      {"200, first of several", FakeAnswer::Json(200, R"([{"_id":"a1"},{"_id":"a2"}])"), "", "a1"},
      {"case of the key", FakeAnswer::Json(201, R"([{"_ID":"a1"}])"), "", "a1"},
      {"empty list", FakeAnswer::Json(201, "[]"), "no asset ID in response", ""},
      {"empty ID", FakeAnswer::Json(201, R"([{"_id":""},{"_id":"a2"}])"), "no asset ID in response", ""},
      {"no ID", FakeAnswer::Json(201, "[{}]"), "no asset ID in response", ""},
      {"null", FakeAnswer::Json(201, "null"), "no asset ID in response", ""},
      {"object instead of list", FakeAnswer::Json(201, R"({"_id":"a1"})"),
       "parsing asset response: json: cannot unmarshal object into Go value of type []api.assetCreated", ""},
      {"element of another type", FakeAnswer::Json(201, R"(["a1"])"),
       "parsing asset response: json: cannot unmarshal string into Go value of type api.assetCreated", ""},
      {"ID of another type", FakeAnswer::Json(201, R"([{"_id":12}])"),
       "parsing asset response: json: cannot unmarshal number into Go struct field assetCreated._id of type string",
       ""},
      {"empty body", FakeAnswer::Status(201), "parsing asset response: unexpected end of JSON input", ""},
      {"refused with message", FakeAnswer::Json(400, R"({"message":"serial already exists"})"),
       "asset creation failed: serial already exists", ""},
      {"refused without message", FakeAnswer::Status(500, "Internal Server Error"),
       "asset creation failed: status 500", ""},
      {"refused, empty body", FakeAnswer::Status(403), "asset creation failed: status 403", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    svc_.ClearScript();
    svc_.Script("POST", "/asset", tc.answer);
    Result<std::string> got = NewClient().CreateAsset("tok", AssetRequest{});
    if (!tc.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), tc.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, tc.id);
  }
}

TEST_F(ClientTest, CreateAssetBodyThatIsNotJsonGivesTheParserError) {
  // The list is never closed, so the body is not valid JSON. The expected text is
  // decode::CreatedIDs' own error on the same body, behind CreateAsset's prefix.
  svc_.Script("POST", "/asset", FakeAnswer::Json(201, "[{\"_id\":\"a1\"}"));
  Result<std::string> got = NewClient().CreateAsset("tok", AssetRequest{});
  ASSERT_FALSE(got.ok());
  Result<std::vector<std::string>> direct = decode::CreatedIDs("[{\"_id\":\"a1\"}");
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(got.error().message(), "parsing asset response: " + direct.error().message());
}

TEST(Decode, InvalidUtf8IsReplacedNotRejected) {
  // The 0xFF byte is not valid UTF-8. Decoding still succeeds, and the byte is replaced by the
  // three-byte UTF-8 form of the Unicode replacement character.
  Result<LoginResponse> got = decode::LoginAnswer("{\"accessToken\":\"t\",\"organisation\":{\"name\":\"A\xFF\"}}");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->organisation.name, "A\xEF\xBF\xBD");
}

// The corners every reader of the system's records reads alike, here in the
// organisation of a login answer.
TEST(Decode, RecordCorners) {
  // The shared helper feeds many edge-case texts to read and compares the results. Each text is
  // placed as the organisation value of a login answer, and its "_id" is returned. type_error
  // words a wrongly typed "_id". value_error words an organisation that is not an object.
  base::testing::ExpectReadsRecordCornersAlike({
      .member = "_id",
      .read = [](std::string_view text) -> Result<std::string> {
        // A byte-order mark stays in front of the whole answer.
        std::string bom;
        // A byte-order mark is only meaningful at the very start of a body, so it is moved in
        // front of the wrapper instead of being left in the middle of it.
        if (text.starts_with("\xEF\xBB\xBF")) {
          bom = text.substr(0, 3);
          text.remove_prefix(3);
        }
        Result<LoginResponse> got = decode::LoginAnswer(bom + R"({"organisation":)" + std::string(text) + "}");
        if (!got.ok()) return std::move(got).error();
        return got->organisation.id;
      },
      .type_error =
          [](std::string_view kind) {
            return "json: cannot unmarshal " + std::string(kind) +
                   " into Go struct field Organisation.organisation._id of type string";
          },
      .value_error =
          [](std::string_view kind) {
            return "json: cannot unmarshal " + std::string(kind) +
                   " into Go struct field LoginResponse.organisation of type api.Organisation";
          },
  });
}

// The match folds case, including Unicode characters that fold to ASCII letters. It ignores no
// other difference: underscores, extra letters and a missing leading underscore all fail to match.
TEST(Decode, KeyMatchesUnderCaseFolding) {
  EXPECT_TRUE(decode::KeyMatches("accessToken", "accessToken"));
  EXPECT_TRUE(decode::KeyMatches("ACCESSTOKEN", "accessToken"));
  EXPECT_TRUE(decode::KeyMatches("acce\xC5\xBFstoken", "accessToken"));  // long s
  EXPECT_TRUE(decode::KeyMatches("accessto\xE2\x84\xAA" "en", "accessToken"));  // Kelvin sign
  EXPECT_FALSE(decode::KeyMatches("access_token", "accessToken"));
  EXPECT_FALSE(decode::KeyMatches("accessTokens", "accessToken"));
  EXPECT_FALSE(decode::KeyMatches("id", "_id"));
}

}  // namespace
}  // namespace qovi::api
