/*
 * Tests the web log parsers: the access parser for nginx and Apache lines, with an optional
 * virtual host prefix and duration, and its request-line splitter; a matcher without the regex,
 * checked against the regex; the per-window statistics; the nginx and Apache error parsers; and
 * the W3C parser with its bounded header reader. Each case turns one line into a document through
 * OneLine and compares the flattened fields, with the time zone held at Europe/Berlin so local
 * timestamps convert in a known way. The fuzz test uses a fixed-seed generator, so any failing
 * variant shows up again on every run.
 */
#include "internal/applogs/web_parser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>

#include "internal/applogs/parser_testing.h"
#include "internal/testkit/scoped_tz.h"
#include "internal/testkit/temp_dir.h"

namespace qovi::applogs {
namespace {

using telemetry::Doc;

class WebParserTest : public ::testing::Test {
 protected:
  // Holding the zone matters: nginx and Apache error times carry no offset and are read as local
  // time, so December 03:04:55 becomes 02:04:55Z, while W3C times are taken as UTC.
  testkit::ScopedTz tz_{"Europe/Berlin"};
  // Passed to each parser's constructor; the tests never advance it.
  testkit::FakeClock clock_;
};

TEST_F(WebParserTest, AccessLines) {
  // The first argument is the dataset name; newDoc is given the same name below, so the shared
  // fields can match.
  AccessParser p("qovi.nginx.access", clock_);
  const struct {
    const char* line;
    const char* fields;  // without "message", which is the whole line
  } cases[] = {
      {R"(127.0.0.1 - - [16/Dec/2026:03:04:55 +0100] "GET /index.html?x=1&y=%20z HTTP/1.1" 200 6 "-" "curl/7.88.1" 1234)",
       R"({"event":{"category":["web"],"duration":1234000,"outcome":"success"},"http":{"request":{"method":"GET"},)"
       R"("response":{"body":{"bytes":6},"status_code":200},"version":"1.1"},"source":{"address":"127.0.0.1","ip":"127.0.0.1"},)"
       R"("url":{"extension":"html","original":"/index.html?x=1\u0026y=%20z","path":"/index.html","query":"x=1\u0026y=%20z"},"user_agent":{"original":"curl/7.88.1"}})"},
      {R"(::1 - bob [16/Dec/2026:03:04:57 +0000] "GET /a.b/c HTTP/1.0" 404 - "https://r.example/" "Agent \"q\"" 0.250)",
       R"({"event":{"category":["web"],"duration":250000000,"outcome":"failure"},"http":{"request":{"method":"GET","referrer":"https://r.example/"},)"
       R"("response":{"status_code":404},"version":"1.0"},"source":{"address":"::1","ip":"::1"},"url":{"original":"/a.b/c","path":"/a.b/c"},)"
       R"("user":{"name":"bob"},"user_agent":{"original":"Agent \\\"q\\\""}})"},
      {R"(shop.example:8080 10.0.0.1 - - [16/Dec/2026:03:05:39 +0000] "GARBAGE" 304 0)",
       R"({"event":{"category":["web"],"outcome":"success"},"http":{"response":{"body":{"bytes":0},"status_code":304}},)"
       R"("server":{"port":8080},"source":{"address":"10.0.0.1","ip":"10.0.0.1"},"url":{"domain":"shop.example"}})"},
      // nginx writes a user name with a blank as the client sent it, and an
      // empty host before the port for a request without a Host.
      {R"(127.0.0.1 - al ice [16/Dec/2026:03:04:58 +0000] "GET / HTTP/1.1" 401 179)",
       R"({"event":{"category":["web"],"outcome":"failure"},"http":{"request":{"method":"GET"},"response":{"body":{"bytes":179},)"
       R"("status_code":401},"version":"1.1"},"source":{"address":"127.0.0.1","ip":"127.0.0.1"},"url":{"original":"/","path":"/"},)"
       R"("user":{"name":"al ice"}})"},
      {R"(:18771 127.0.0.1 - - [16/Dec/2026:03:05:07 +0000] "GARBAGE" 400 157 "-" "-")",
       R"({"event":{"category":["web"],"outcome":"failure"},"http":{"response":{"body":{"bytes":157},"status_code":400}},)"
       R"("server":{"port":18771},"source":{"address":"127.0.0.1","ip":"127.0.0.1"}})"},
      // The same two as nginx 1.22 wrote them, and both at once.
      {R"(127.0.0.1 - al ice [16/Dec/2026:17:28:21 +0000] "GET /auth/ HTTP/1.1" 200 2 "-" "curl/7.88.1")",
       R"({"event":{"category":["web"],"outcome":"success"},"http":{"request":{"method":"GET"},"response":{"body":{"bytes":2},)"
       R"("status_code":200},"version":"1.1"},"source":{"address":"127.0.0.1","ip":"127.0.0.1"},"url":{"original":"/auth/","path":"/auth/"},)"
       R"("user":{"name":"al ice"},"user_agent":{"original":"curl/7.88.1"}})"},
      {R"(:18792 127.0.0.1 - - [16/Dec/2026:17:28:21 +0000] "GET / HTTP/1.0" 200 6 "-" "-")",
       R"({"event":{"category":["web"],"outcome":"success"},"http":{"request":{"method":"GET"},"response":{"body":{"bytes":6},"status_code":200},)"
       R"("version":"1.0"},"server":{"port":18792},"source":{"address":"127.0.0.1","ip":"127.0.0.1"},"url":{"original":"/","path":"/"}})"},
      {R"(:18792 127.0.0.1 - -x  y [16/Dec/2026:17:28:21 +0000] "GET / HTTP/1.0" 200 6)",
       R"({"event":{"category":["web"],"outcome":"success"},"http":{"request":{"method":"GET"},"response":{"body":{"bytes":6},"status_code":200},)"
       R"("version":"1.0"},"server":{"port":18792},"source":{"address":"127.0.0.1","ip":"127.0.0.1"},"url":{"original":"/","path":"/"},)"
       R"("user":{"name":"-x  y"}})"},
      // A target with raw blanks, as nginx 1.22 logs it (it answers 400),
      // and as Apache 2.4 does (it cuts the line at its second blank).
      {R"(127.0.0.1 - - [16/Dec/2026:17:28:21 +0000] "GET /dir with space/f.txt HTTP/1.1" 400 157 "-" "-")",
       R"({"event":{"category":["web"],"outcome":"failure"},"http":{"request":{"method":"GET"},"response":{"body":{"bytes":157},)"
       R"("status_code":400},"version":"1.1"},"source":{"address":"127.0.0.1","ip":"127.0.0.1"},)"
       R"("url":{"extension":"txt","original":"/dir with space/f.txt","path":"/dir with space/f.txt"}})"},
      {R"(127.0.0.1 - - [16/Dec/2026:17:29:48 +0000] "GET /dir with" 400 266 "-" "-")",
       R"({"event":{"category":["web"],"outcome":"failure"},"http":{"request":{"method":"GET"},"response":{"body":{"bytes":266},)"
       R"("status_code":400}},"source":{"address":"127.0.0.1","ip":"127.0.0.1"},"url":{"original":"/dir with","path":"/dir with"}})"},
      // Blanks inside the target stay as they came; a last word that is no
      // version is part of the target.
      {R"(127.0.0.1 - - [16/Dec/2026:17:28:21 +0000] "PUT  /a  b?q=1 c  HTTP/2.0 " 201 0)",
       R"({"event":{"category":["web"],"outcome":"success"},"http":{"request":{"method":"PUT"},"response":{"body":{"bytes":0},)"
       R"("status_code":201},"version":"2.0"},"source":{"address":"127.0.0.1","ip":"127.0.0.1"},)"
       R"("url":{"original":"/a  b?q=1 c","path":"/a  b","query":"q=1 c"}})"},
      // Microseconds past the nanoseconds' range saturate; seconds in
      // doubles are rounded (1.011089 s is 1011088999.9999999 ns).
      {R"(127.0.0.1 - - [16/Dec/2026:03:04:55 +0000] "GET / HTTP/1.1" 200 6 "-" "c" 9223372036854776)",
       R"({"event":{"category":["web"],"duration":9223372036854775807,"outcome":"success"},"http":{"request":{"method":"GET"},)"
       R"("response":{"body":{"bytes":6},"status_code":200},"version":"1.1"},"source":{"address":"127.0.0.1","ip":"127.0.0.1"},)"
       R"("url":{"original":"/","path":"/"},"user_agent":{"original":"c"}})"},
      {R"(127.0.0.1 - - [16/Dec/2026:03:04:55 +0000] "GET / HTTP/1.1" 200 6 "-" "c" 1.011089)",
       R"({"event":{"category":["web"],"duration":1011089000,"outcome":"success"},"http":{"request":{"method":"GET"},)"
       R"("response":{"body":{"bytes":6},"status_code":200},"version":"1.1"},"source":{"address":"127.0.0.1","ip":"127.0.0.1"},)"
       R"("url":{"original":"/","path":"/"},"user_agent":{"original":"c"}})"},
  };
  // A bare integer duration is microseconds (1234 gives 1234000 ns) and a decimal is seconds
  // (0.250 gives 250000000 ns). A "-" for bytes or referrer leaves that field out, and statuses of
  // 400 and up mark the outcome as failure, with 304 still a success.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<Doc> docs = p.Parse(OneLine(c.line), kDevice);
    ASSERT_EQ(docs.size(), 1u);
    // The message keeps the raw line, spaces and quotes included, whatever parts were extracted.
    EXPECT_EQ(docs[0].String("message"), c.line);
    std::string fields = Fields(docs[0]);
    // Drop "message" from the comparison.
    const std::string m = "\"message\":";
    // This assumes "message" is not the last key and that its value contains no "," sequence;
    // otherwise the erase below would stop at the wrong spot.
    const size_t at = fields.find(m);
    ASSERT_NE(at, std::string::npos);
    size_t end = fields.find("\",\"", at + m.size());
    // end points at the closing quote of the message value, so end + 2 lands on the opening quote
    // of the next key. That removes exactly the text "message":"...", and leaves valid JSON
    // behind.
    fields.erase(at, end + 2 - at);
    EXPECT_EQ(fields, c.fields);
    // And newDoc's fields as newDoc writes them.
    const std::optional<base::Instant> t = base::Instant::ParseRFC3339(docs[0].String("@timestamp"));
    ASSERT_TRUE(t.has_value());
    const Doc base = newDoc("qovi.nginx.access", "", OneLine(c.line), kDevice, *t);
    // Every path that newDoc sets must be present and equal, so the access parser must not
    // overwrite or drop any of the common fields.
    for (std::string_view path : kNewDocPaths) {
      ASSERT_NE(docs[0].Get(path), nullptr) << path;
      EXPECT_EQ(*docs[0].Get(path), *base.Get(path)) << path;
    }
  }
  // A duration that is not a number only drops event.duration: the line still gives a document,
  // and "x" is still taken as the client.
  EXPECT_EQ(p.Parse(OneLine(R"(x - - [16/Dec/2026:03:04:55 +0100] "GET / HTTP/1.1" 200 6 "-" "c" fast)"), kDevice)[0].Has("event.duration"), false);
  // A timestamp alone, without client, user or request, yields no document.
  EXPECT_EQ(p.Parse(OneLine("[16/Dec/2026:03:04:55 +0100]"), kDevice).size(), 0u);
  // The +0100 offset in the line is applied, so 03:04:55 local becomes 02:04:55Z.
  EXPECT_EQ(p.Parse(OneLine(R"(1.2.3.4 - - [16/Dec/2026:03:04:55 +0100] "GET / HTTP/1.1" 200 6)"), kDevice)[0].String("@timestamp"),
            "2026-12-16T02:04:55Z");
}

// Lines that only look like the format are not read (the lenient form keeps
// to a user name with a blank and an empty host before the port), and they
// count as unparsed.
TEST_F(WebParserTest, AccessLinesOutsideTheFormat) {
  // Each of these would match a looser pattern by absorbing the extra word into the client or the
  // user; the parser must reject all of them.
  const char* lines[] = {
      // A virtual host without its port: not a client "example.com" with a
      // user "- -".
      R"(example.com 10.0.0.1 - - [16/Dec/2026:03:04:55 +0000] "GET / HTTP/1.1" 200 6)",
      R"(:80 example.com 10.0.0.1 - - [16/Dec/2026:03:04:55 +0000] "GET / HTTP/1.1" 200 6)",
      // A field more between the user and the time.
      R"(10.0.0.1 - - extra [16/Dec/2026:03:04:55 +0000] "GET / HTTP/1.1" 200 6)",
      // nginx's ident is "-".
      R"(10.0.0.1 ident al ice [16/Dec/2026:03:04:55 +0000] "GET / HTTP/1.1" 200 6)",
      R"(10.0.0.1 -  alice [16/Dec/2026:03:04:55 +0000] "GET / HTTP/1.1" 200 6)",
  };
  AccessParser p("qovi.nginx.access", clock_);
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(p.Parse(OneLine(line), kDevice).empty());
  }
  // Each rejected line adds exactly one to unparsed for this window.
  EXPECT_EQ(p.stats().unparsed, static_cast<int64_t>(std::size(lines)));
}

TEST(SplitRequestTest, MethodTargetAndVersion) {
  const struct {
    // The version is filled only when the last word looks like HTTP/x.y and a target stands before
    // it. Otherwise every word after the method, blanks included, is the target, as in "GET
    // HTTP/1.1" and "GET /a HTTP/1.1 x".
    std::string_view request, method, target, version;
  } cases[] = {
      {"GET /a HTTP/1.1", "GET", "/a", "HTTP/1.1"},
      {"GET /dir with space/f.txt HTTP/1.1", "GET", "/dir with space/f.txt", "HTTP/1.1"},
      {"GET /dir with", "GET", "/dir with", ""},
      {"GET /a b c d e", "GET", "/a b c d e", ""},
      {"GET /a HTTP/1.1 x", "GET", "/a HTTP/1.1 x", ""},
      {" GET\t/a  b\tHTTP/1.0 ", "GET", "/a  b", "HTTP/1.0"},
      {"GET HTTP/1.1", "GET", "HTTP/1.1", ""},
      {"GET /", "GET", "/", ""},
      {"GARBAGE", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Tabs and runs of blanks separate method, target and version, and leading or trailing blanks
    // are dropped. Blanks inside the target are kept, so "/a  b" keeps its two spaces.
    const RequestLine r = splitRequest(c.request);
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.version, c.version);
  }
}

// The access lines read without the pattern are read as the pattern reads
// them: the recorded lines and many variants with the characters that steer
// the pattern put in, taken out or swapped.
TEST(MatchAccessTest, ReadsWhatThePatternReads) {
  // The seeds cover a host:port prefix, an IPv6 client, escaped quotes and backslashes, an escaped
  // newline with tab and form feed before the numbers, and a first field that resembles a vhost
  // but is the client.
  std::vector<std::string> seeds = {
      R"(shop.example:8080 10.0.0.1 - - [16/Dec/2026:03:05:39 +0000] "GARBAGE" 304 0)",
      R"(a:b:80 ::1 - bob [16/Dec/2026:03:04:57 +0000] "GET /a\"b HTTP/1.0" 404 - "r\\" "Agent \"q\"" 0.250)",
      R"(1.2.3.4 - - [16/Dec/2026:03:04:55 +0100] "GET / HTTP/1.1" 200 6 "-" "c" 15)",
      "x:1 y - - [t] \"a\\\nb\" 200 - \t\f 7 8",
      // A first field like a virtual host that is the client after all.
      R"(h:80 - u [t] "r" 200 1)",
  };
  for (const char* name : {"nginx_access.log", "nginx_timed_access.log", "nginx_vhost_access.log",
                           "apache_access_log", "apache_common_log", "apache_timed_log", "nginx_session_access.log",
                           "apache_session_vhost_timed_log"}) {
    for (const tail::Line& l : LinesOf(testkit::ReadTestdata(__FILE__, name))) seeds.push_back(l.text);
  }
  // Blank, quote, backslash, brackets, colon, dash and digits are the characters the pattern
  // branches on; \xff adds a byte outside ASCII.
  const std::string steer = " \t\n\"\\[]:-0123456789abc\xff";
  // Fixed nonzero seed: the variants are the same on every run, so a failure reproduces.
  uint64_t rng = 88172645463325252ull;
  // Marsaglia's xorshift64 with shifts 13, 7 and 17; its state never reaches zero from a nonzero
  // seed.
  auto next = [&] {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
  };
  size_t matched = 0, cases = 0;
  for (const std::string& seed : seeds) {
    for (int k = 0; k < 200; ++k) {
      std::string s = seed;
      // One to three edits per variant, stopping early if the string has become empty.
      for (int edits = 1 + static_cast<int>(next() % 3); edits > 0 && !s.empty(); --edits) {
        // at ranges over 0 to size inclusive, so an insert may append; erase and replace skip the
        // end position.
        const size_t at = next() % (s.size() + 1);
        const char c = steer[next() % steer.size()];
        switch (next() % 3) {
          case 0: s.insert(at, 1, c); break;
          case 1: if (at < s.size()) s.erase(at, 1); break;
          default: if (at < s.size()) s[at] = c; break;
        }
      }
      // The first of each seed's 200 runs keeps the seed unchanged, so every recorded line is
      // checked as it is.
      if (k == 0) s = seed;
      Groups want, got;
      // The regex is the reference: matchAccess must agree on whether the line matches and, when
      // it does, on every capture group.
      const bool re = Find(webPatterns().access, s, &want);
      ASSERT_EQ(matchAccess(s, &got), re) << s;
      ++cases;
      if (!re) continue;
      ++matched;
      // Only the regex's group count is walked; this assumes got has at least as many entries.
      for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "group " << i << " of " << s;
    }
  }
  // Both kinds of line are well represented.
  EXPECT_GT(matched, cases / 4);
  EXPECT_LT(matched, cases - cases / 4);
}

TEST_F(WebParserTest, AccessStatsWindows) {
  AccessParser p("qovi.apache.access", clock_);
  const tail::Line timed = OneLine(R"(1.2.3.4 - - [16/Dec/2026:03:04:55 +0100] "GET / HTTP/1.1" 200 6 "-" "c" 15)");
  const tail::Line plain = OneLine(R"(1.2.3.4 - - [16/Dec/2026:03:04:55 +0100] "GET / HTTP/1.1" 200 6 "-" "c")");
  (void)p.Parse(timed, kDevice);
  (void)p.Parse(plain, kDevice);
  (void)p.Parse(OneLine("junk"), kDevice);
  // Each stats() call closes a window. Both good lines count in lines, only the one with a
  // trailing number counts in with_duration, and "junk" counts in unparsed.
  AccessCounts s = p.stats();
  EXPECT_EQ(s.lines, 2);
  EXPECT_EQ(s.with_duration, 1);
  EXPECT_EQ(s.unparsed, 1);
  // A window without lines reports the earlier window's counts.
  s = p.stats();
  EXPECT_EQ(s.lines, 2);
  EXPECT_EQ(s.with_duration, 1);
  EXPECT_EQ(s.unparsed, 0);
  EXPECT_TRUE(s.unread_files.empty());
}

// The files of a window none of whose lines was read, in path order: a file
// with one line read is not among them, nor a file of an earlier window.
TEST_F(WebParserTest, AccessStatsNameTheFilesNotRead) {
  AccessParser p("qovi.nginx.access", clock_);
  const std::string good = R"(1.2.3.4 - - [16/Dec/2026:03:04:55 +0100] "GET / HTTP/1.1" 200 6)";
  // A JSON access line does not fit the text format, so every line like this counts as unparsed.
  const std::string json = R"({"time":"2026-12-16T03:04:55+01:00","status":200})";
  (void)p.Parse(OneLine(json, "/log/z.log"), kDevice);
  (void)p.Parse(OneLine(good, "/log/access.log"), kDevice);
  (void)p.Parse(OneLine(json, "/log/json_access.log"), kDevice);
  (void)p.Parse(OneLine(json, "/log/mixed.log"), kDevice);
  (void)p.Parse(OneLine(good, "/log/mixed.log"), kDevice);
  (void)p.Parse(OneLine(json, "/log/json_access.log"), kDevice);
  // mixed.log had one line read, so it is left out. json_access.log failed twice but appears once,
  // and the list is sorted, so json_access.log comes before z.log.
  AccessCounts s = p.stats();
  EXPECT_EQ(s.lines, 2);
  EXPECT_EQ(s.unparsed, 4);
  EXPECT_EQ(s.unread_files, (std::vector<std::string>{"/log/json_access.log", "/log/z.log"}));
  (void)p.Parse(OneLine(good, "/log/json_access.log"), kDevice);
  EXPECT_TRUE(p.stats().unread_files.empty());

  // A window keeps a bounded number of files apart.
  for (size_t i = 0; i < AccessParser::kMaxWindowFiles + 10; ++i) {
    (void)p.Parse(OneLine(json, "/log/" + std::to_string(1000 + i) + ".log"), kDevice);
  }
  // unparsed counts every failed line, kMaxWindowFiles + 10 of them, even though the file list
  // stops at the cap.
  s = p.stats();
  EXPECT_EQ(s.unparsed, static_cast<int64_t>(AccessParser::kMaxWindowFiles + 10));
  ASSERT_EQ(s.unread_files.size(), AccessParser::kMaxWindowFiles);
  // /log/1000.log is both the first file parsed and the lowest in path order, and it is kept.
  EXPECT_EQ(s.unread_files.front(), "/log/1000.log");
}

TEST_F(WebParserTest, NginxErrorLines) {
  NginxErrorParser p(clock_);
  std::vector<Doc> docs = p.Parse(
      OneLine(R"(2026/12/16 03:04:55 [error] 5050#5050: *4 access forbidden by rule, client: 127.0.0.1, server: , request: "GET /private/s.txt HTTP/1.1")"),
      kDevice);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].String("@timestamp"), "2026-12-16T02:04:55Z");
  EXPECT_EQ(Fields(docs[0]),
            R"({"log":{"level":"error"},"message":"access forbidden by rule, client: 127.0.0.1, server: , request: \"GET /private/s.txt HTTP/1.1\"",)"
            R"("process":{"pid":5050},"source":{"ip":"127.0.0.1"}})");
  // A startup line without the date prefix gives no document.
  EXPECT_TRUE(p.Parse(OneLine("nginx: [emerg] bad"), kDevice).empty());
}

TEST_F(WebParserTest, ApacheErrorLines) {
  ApacheErrorParser p(clock_);
  const struct {
    // The module comes from "module:level" in the second bracket, and only the pid is kept from
    // "pid:tid". The client's port is dropped, a "file.c(line):" prefix becomes log.origin, and
    // the "[client ...]" marker is cut from the message while a leading "(errno)text:" stays.
    std::string line;
    std::string fields;
  } cases[] = {
      {"[Wed Dec 16 03:05:40.204255 2026] [authz_core:error] [pid 5955:tid 6020] [client 127.0.0.1:39492] AH01630: client denied by server configuration: /x",
       R"({"apache":{"error":{"module":"authz_core"}},"error":{"code":"AH01630"},"log":{"level":"error"},)"
       R"("message":"AH01630: client denied by server configuration: /x","process":{"pid":5955},"source":{"ip":"127.0.0.1"}})"},
      {"[Wed Dec 16 03:05:41.193539 2026] [authz_core:debug] [pid 5957:tid 5970] mod_authz_core.c(815): [client ::1:44162] AH01626: authorization result of Require all denied: denied",
       R"({"apache":{"error":{"module":"authz_core"}},"error":{"code":"AH01626"},"log":{"level":"debug","origin":{"file":{"line":815,"name":"mod_authz_core.c"}}},)"
       R"("message":"AH01626: authorization result of Require all denied: denied","process":{"pid":5957},"source":{"ip":"::1"}})"},
      {"[Wed Dec 16 03:05:41.193539 2026] [proxy:error] [pid 12:tid 13] (111)Connection refused: [client 10.0.0.2:5000] AH00957: attempt to connect failed",
       R"({"apache":{"error":{"module":"proxy"}},"error":{"code":"AH00957"},"log":{"level":"error"},)"
       R"("message":"(111)Connection refused: AH00957: attempt to connect failed","process":{"pid":12},"source":{"ip":"10.0.0.2"}})"},
      {"[Wed Dec 16 03:05:37.745489 2026] [notice] [pid 5951] AH00489: Apache/2.4.72 (Debian) configured",
       R"({"error":{"code":"AH00489"},"log":{"level":"notice"},"message":"AH00489: Apache/2.4.72 (Debian) configured","process":{"pid":5951}})"},
      // As Apache 2.4 wrote them: the client after an error text, and after
      // a source location.
      {"[Wed Dec 16 17:29:48.554658 2026] [core:error] [pid 6262:tid 6299] (36)File name too long: [client 127.0.0.1:46342] "
       "AH00036: access to /" + std::string(300, 'n') + ".txt failed (filesystem path '/tmp/i22b-rec/apache/html/" +
           std::string(300, 'n') + ".txt')",
       R"j({"apache":{"error":{"module":"core"}},"error":{"code":"AH00036"},"log":{"level":"error"},"message":"(36)File name too long: AH00036: access to /)j" +
           std::string(300, 'n') + R"j(.txt failed (filesystem path '/tmp/i22b-rec/apache/html/)j" + std::string(300, 'n') +
           R"j(.txt')","process":{"pid":6262},"source":{"ip":"127.0.0.1"}})j"},
      {"[Wed Dec 16 17:29:48.551175 2026] [core:debug] [pid 6264:tid 6317] protocol.c(931): [client 127.0.0.1:59836] AH03449: "
       "HTTP Request Line; Extraneous text found 'space/f.txt HTTP/1.1' (perhaps whitespace was injected?)",
       R"j({"apache":{"error":{"module":"core"}},"error":{"code":"AH03449"},"log":{"level":"debug","origin":{"file":{"line":931,"name":"protocol.c"}}},)j"
       R"j("message":"AH03449: HTTP Request Line; Extraneous text found 'space/f.txt HTTP/1.1' (perhaps whitespace was injected?)",)j"
       R"j("process":{"pid":6264},"source":{"ip":"127.0.0.1"}})j"},
      {"[Wed Dec 16 17:29:48.502954 2026] [proxy:error] [pid 6263:tid 6273] (111)Connection refused: AH00957: http: attempt to "
       "connect to 127.0.0.1:18799 (127.0.0.1:18799) failed",
       R"j({"apache":{"error":{"module":"proxy"}},"error":{"code":"AH00957"},"log":{"level":"error"},"message":"(111)Connection refused: AH00957: http: attempt to )j"
       R"j(connect to 127.0.0.1:18799 (127.0.0.1:18799) failed","process":{"pid":6263}})j"},
      // A source location and an error text both.
      {"[Wed Dec 16 17:29:48.502954 2026] [proxy:debug] [pid 12:tid 13] proxy_util.c(3476): (111)Connection refused: "
       "[client 10.0.0.2:5000] AH00957: x",
       R"j({"apache":{"error":{"module":"proxy"}},"error":{"code":"AH00957"},"log":{"level":"debug","origin":{"file":{"line":3476,"name":"proxy_util.c"}}},)j"
       R"j("message":"(111)Connection refused: AH00957: x","process":{"pid":12},"source":{"ip":"10.0.0.2"}})j"},
      // A message that quotes a client keeps its words, and the quoted
      // client is not the line's.
      {"[Wed Dec 16 17:29:48.502954 2026] [proxy:error] [pid 12:tid 13] AH00957: message quoting [client 1.2.3.4:5] inside",
       R"j({"apache":{"error":{"module":"proxy"}},"error":{"code":"AH00957"},"log":{"level":"error"},)j"
       R"j("message":"AH00957: message quoting [client 1.2.3.4:5] inside","process":{"pid":12}})j"},
      {"[Wed Dec 16 17:29:48.502954 2026] [proxy:debug] [pid 12:tid 13] mod_proxy.c(1467): AH01143: quoting [client 1.2.3.4:5] x",
       R"j({"apache":{"error":{"module":"proxy"}},"error":{"code":"AH01143"},"log":{"level":"debug","origin":{"file":{"line":1467,"name":"mod_proxy.c"}}},)j"
       R"j("message":"AH01143: quoting [client 1.2.3.4:5] x","process":{"pid":12}})j"},
      // A debug message without a client has its source location too.
      {"[Wed Dec 16 17:29:44.028159 2026] [core:debug] [pid 6259:tid 6259] log.c(1628): AH02639: Using SO_REUSEPORT: yes (1)",
       R"j({"apache":{"error":{"module":"core"}},"error":{"code":"AH02639"},"log":{"level":"debug","origin":{"file":{"line":1628,"name":"log.c"}}},)j"
       R"j("message":"AH02639: Using SO_REUSEPORT: yes (1)","process":{"pid":6259}})j"},
  };
  // The client marker is recognised before the AH code, whether it follows the pid, a source
  // location, an error text or both. After the code it is ordinary message text, as the two
  // quoting cases show.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<Doc> docs = p.Parse(OneLine(c.line), kDevice);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(Fields(docs[0]), c.fields);
  }
  // Microseconds survive, and 03:05:40 local in December is 02:05:40Z.
  EXPECT_EQ(p.Parse(OneLine(cases[0].line), kDevice)[0].String("@timestamp"), "2026-12-16T02:05:40.204255Z");
}

TEST_F(WebParserTest, W3CLogs) {
  testkit::TempDir dir;
  const std::string path = dir.path() + "/u_ex.log";
  // The file has two #Fields lines; the fields are the later list's, so "old" plays no part.
  std::ofstream(path) << "#Software: IIS\n#Fields: date time old\n#Fields: date time c-ip cs-method cs-uri-stem cs-uri-query sc-status time-taken cs(User-Agent) s-port\n";
  W3CParser p("qovi.custom.iis", clock_);
  std::vector<Doc> docs = p.Parse(
      OneLine("\xEF\xBB\xBF" "2026-03-01 10:00:00 10.0.0.3 GET /a.aspx q=1 500 15 Mozilla/5.0+(Windows) 443", path), kDevice);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].String("@timestamp"), "2026-03-01T10:00:00Z");
  // time-taken is milliseconds (15 gives 15000000 ns), '+' in the user agent becomes a space, stem
  // and query are joined with '?' in url.original, and s-port gives server.port.
  EXPECT_EQ(Fields(docs[0]),
            R"j({"event":{"category":["web"],"duration":15000000,"outcome":"failure"},"http":{"request":{"method":"GET"},"response":{"status_code":500}},)j"
            R"j("message":"2026-03-01 10:00:00 10.0.0.3 GET /a.aspx q=1 500 15 Mozilla/5.0+(Windows) 443","server":{"port":443},)j"
            R"j("source":{"ip":"10.0.0.3"},"url":{"extension":"aspx","original":"/a.aspx?q=1","path":"/a.aspx","query":"q=1"},"user_agent":{"original":"Mozilla/5.0 (Windows)"}})j");
  // More values than the header names gives no document, while fewer values still give one.
  EXPECT_TRUE(p.Parse(OneLine("2026-03-01 10:00:00 10.0.0.3 GET /a - 200 1 UA 443 extra", path), kDevice).empty());
  // A #Fields line read as a log line gives no document.
  EXPECT_TRUE(p.Parse(OneLine("#Fields: date time x", path), kDevice).empty());
  EXPECT_EQ(p.Parse(OneLine("2026-03-01 10:00:00 y", path), kDevice).size(), 1u);
  // Milliseconds past the nanoseconds' range saturate.
  std::ofstream(path) << "#Fields: date time time-taken\n";
  EXPECT_TRUE(p.Parse(OneLine("#Fields: date time time-taken", path), kDevice).empty());
  // -9223372036855 ms is about -9223372036855000000 ns, below the int64 minimum, so the duration
  // clamps to that minimum.
  docs = p.Parse(OneLine("2026-03-01 10:00:00 -9223372036855", path), kDevice);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].Get("event.duration")->int_value(), std::numeric_limits<int64_t>::min());
  // A directory and a missing path both give an empty field list.
  EXPECT_TRUE(readW3CFields(dir.path()).empty());
  EXPECT_TRUE(readW3CFields(dir.path() + "/missing").empty());
}

// The header read is bounded: a FIFO and a link (to /dev/zero or to a real
// log) give no names and return at once; of a file of 1 GiB only the first
// bytes up to the cap are read, so a header past them is not seen.
TEST_F(WebParserTest, W3CHeaderReadOfHostileFiles) {
  testkit::TempDir dir;
  const std::string real = dir.path() + "/real.log";
  std::ofstream(real) << "#Fields: date time\n";
  // A regular file with one header line gives its names, in order.
  ASSERT_EQ(readW3CFields(real), (std::vector<std::string>{"date", "time"}));
  const std::string fifo = dir.path() + "/fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening the FIFO must not wait for a writer, or this test would hang.
  EXPECT_TRUE(readW3CFields(fifo).empty());
  // A link to a regular log is refused just as a link to /dev/zero is, so links are not followed.
  for (const char* target : {"/dev/zero", "real.log"}) {
    const std::string link = dir.path() + "/link.log";
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(target, link.c_str()), 0);
    EXPECT_TRUE(readW3CFields(link).empty()) << target;
  }
  const std::string sparse = dir.path() + "/sparse.log";
  {
    // "#Fields: a b\n" is 13 bytes, and each loop adds 100. The loop stops at 100013 bytes, so
    // "#Fields: late" begins past byte 100000.
    std::string data = "#Fields: a b\n";
    while (data.size() < 100000) {
      data.append(99, 'x');
      data += '\n';
    }
    std::ofstream(sparse) << data << "#Fields: late\n";
    // The file is extended to 1 GiB of holes, so reading it whole would be slow and large; only
    // the cap keeps the read short.
    ASSERT_EQ(::truncate(sparse.c_str(), int64_t{1} << 30), 0);
  }
  // A cap of 100000 bytes stops before the late header, so only "a b" is seen. At 200000 the later
  // header is reached and replaces the first.
  EXPECT_EQ(readW3CFields(sparse, 100000), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(readW3CFields(sparse, 200000), (std::vector<std::string>{"late"}));
}

// Logs written by nginx 1.22 and Apache 2.4 from Debian (the sessions'
// documents are checked whole by the collector's test).
TEST_F(WebParserTest, RecordedWebLogs) {
  AccessParser access("qovi.nginx.access", clock_);
  for (const char* name : {"nginx_access.log", "nginx_timed_access.log", "nginx_vhost_access.log",
                           "apache_access_log", "apache_common_log", "apache_timed_log", "nginx_session_access.log",
                           "nginx_session_timed_access.log", "nginx_session_vhost_access.log",
                           "apache_session_access_log", "apache_session_common_log", "apache_session_vhost_timed_log"}) {
    SCOPED_TRACE(name);
    const std::vector<tail::Line> lines = LinesOf(testkit::ReadTestdata(__FILE__, name));
    std::vector<Doc> docs = ParseAll(access, lines);
    EXPECT_EQ(docs.size(), lines.size());
    // Files whose name contains "timed" were written with a duration field, so every line in them,
    // and only those lines, must carry event.duration.
    const bool timed = std::string_view(name).find("timed") != std::string_view::npos;
    for (const Doc& d : docs) EXPECT_EQ(d.Has("event.duration"), timed) << d.String("message");
  }
  NginxErrorParser nginx(clock_);
  const std::vector<tail::Line> nginx_lines = LinesOf(testkit::ReadTestdata(__FILE__, "nginx_error.log"));
  EXPECT_EQ(ParseAll(nginx, nginx_lines).size(), nginx_lines.size());
  ApacheErrorParser apache(clock_);
  for (const char* name : {"apache_error_log", "apache_session_error_log"}) {
    SCOPED_TRACE(name);
    const std::vector<tail::Line> apache_lines = LinesOf(testkit::ReadTestdata(__FILE__, name));
    std::vector<Doc> docs = ParseAll(apache, apache_lines);
    EXPECT_EQ(docs.size(), apache_lines.size());
    // In the recorded Apache error logs every client marker is a real one, so none may stay in a
    // message.
    for (const Doc& d : docs) {
      if (d.String("message").find("[client") != std::string::npos) ADD_FAILURE() << d.String("message");
    }
  }
}

}  // namespace
}  // namespace qovi::applogs
