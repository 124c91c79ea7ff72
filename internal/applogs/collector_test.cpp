/*
 * Exercises the application-log collector end to end through its public calls only. Each fixture
 * builds a collector over a temporary directory, with a fake clock, a stubbed process runner and a
 * checkpoint store under that directory, so every module glob and the custom sources file resolve
 * there. Tests write log files, option files and "sources.json", then call Poll, PollInto or
 * Health and compare documents, stored read positions and check ids, names and details. Most tests
 * poll once before writing logs, because a glob's first read starts existing files at their end,
 * while lines written after it are read from their start.
 */
#include "internal/applogs/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/applogs/custom.h"
#include "internal/base/strings.h"
#include "internal/applogs/parser_testing.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/scoped_tz.h"
#include "internal/testkit/stub_runner.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/testdata.h"

namespace qovi::applogs {
namespace {

using testkit::TempDir;
using ::testing::ElementsAre;

// The process listing that the service watch runs. The fixture stubs it to print nothing, so no
// application counts as running unless a test stubs other output; ServiceWatchWindows also counts
// its calls.
const std::vector<std::string> kPs{"ps", "-axo", "comm="};

// Keeps the checks' order, so ElementsAre over the result asserts both which checks were reported
// and in what order.
std::vector<std::string> Ids(const std::vector<health::Check>& checks) {
  std::vector<std::string> out;
  for (const health::Check& c : checks) out.push_back(c.id);
  return out;
}

// The first check with that id, or null when Health reported none; several tests assert null to
// say that a check is absent.
const health::Check* Find(const std::vector<health::Check>& checks, std::string_view id) {
  for (const health::Check& c : checks) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// The JSON text of a document's field; empty when it has none.
std::string FieldJson(const telemetry::Doc& d, std::string_view field) {
  const telemetry::Value* v = d.Get(field);
  std::string out;
  if (v != nullptr) {
    // Strings come out with their quotes and numbers bare, which is why the cases' expected values
    // are written as "\"png\"" but 404.
    EXPECT_TRUE(v->EncodeJson(&out).ok());
  }
  return out;
}

// One file and one line of it per case. ReadEach expects exactly one document for each case and
// compares its fields as JSON text.
struct ReadCase {
  std::string file;     // under the temporary root
  std::string text;     // appended to it once its glob has been read
  std::string dataset;  // of every document
  std::vector<std::pair<std::string, std::string>> fields;  // of the first document, as JSON
};

class CollectorTest : public ::testing::Test {
 protected:
  // The fake clock starts at the real current instant and moves only when a test advances it, so
  // the discovery and service-watch intervals are driven exactly.
  CollectorTest() : clock_(base::Instant::SystemNow()) {
    // The store lives under "state" and is shared by every collector or tailer a test builds, so
    // read positions and "watch:" keys persist across them.
    auto cp = telemetry::LoadCheckpoints(dir_.Join("state"));
    EXPECT_TRUE(cp.ok());
    cp_ = std::move(cp).value();
    data_ = dir_.MakeDir("data");
    // Darwin, with both package prefixes and the root under the temporary directory. The module
    // globs then land there, for example nginx's under opt/homebrew and Apache's under
    // private/var/log/apache2, as the first test's globs show.
    env_ = Env{"darwin", {dir_.Join("opt/homebrew"), dir_.Join("usr/local")}, dir_.path()};
    runner_.StubOutput(kPs, "");
  }

  // The fixture's fake seams replace the real ones, and the device id is fixed to "device-1",
  // which the expected event ids are built from.
  std::unique_ptr<Collector> NewCollector() {
    Collector::Options o;
    o.clock = &clock_;
    o.runner = &runner_;
    o.env = env_;
    return std::make_unique<Collector>(cp_.get(), [] { return std::string("device-1"); }, data_, o);
  }
  // Once every glob has been read, each case's file appears: one poll reads
  // it from its start into one document.
  template <size_t N>
  void ReadEach(Collector* c, const ReadCase (&cases)[N]) {
    // The first poll reads every glob for the first time and must yield nothing, because no case
    // file exists yet. Every file written afterwards is new to a glob that was already read, so it
    // is read from its start.
    EXPECT_TRUE(c->Poll().empty());
    for (const ReadCase& tc : cases) {
      SCOPED_TRACE(tc.file);
      dir_.WriteFile(tc.file, tc.text);
      const std::vector<telemetry::Doc> docs = c->Poll();
      // An ASSERT here returns from ReadEach, so once one case fails the remaining cases are not
      // tried.
      ASSERT_EQ(docs.size(), 1u);
      EXPECT_EQ(docs[0].String("event.dataset"), tc.dataset);
      EXPECT_EQ(docs[0].String("log.file.path"), dir_.Join(tc.file));
      for (const auto& [field, want] : tc.fields) EXPECT_EQ(FieldJson(docs[0], field), want) << field;
    }
  }
  std::string Brew(std::string_view rel) const { return dir_.Join("opt/homebrew/" + std::string(rel)); }
  // The collector reads "sources.json" from its data directory, which is the one NewCollector
  // passes.
  void Sources(std::string_view json) { dir_.WriteFile("data/sources.json", json); }
  std::string SourcesPath() const { return data_ + "/sources.json"; }

  TempDir dir_;
  testkit::FakeClock clock_;
  testkit::StubRunner runner_;
  std::unique_ptr<telemetry::Checkpoints> cp_;
  std::string data_;
  Env env_;
};

TEST_F(CollectorTest, BuiltInGlobsInClaimingOrderAndCustomSourcesAfter) {
  // The "app" path has a doubled and a trailing slash, and "dup" names exactly nginx's access glob
  // under the first prefix.
  Sources(R"({"sources": [{"name": "app", "paths": [")" + dir_.Join("app") + R"(//*.log/"]},
                          {"name": "dup", "paths": [")" + Brew("var/log/nginx/*access*.log") + R"("]}]})");
  auto c = NewCollector();
  (void)c->Poll();
  const std::vector<std::string> globs = c->Globs();
  ASSERT_GE(globs.size(), 4u);
  // Built-in globs come first, one module after another and each prefix in its turn: nginx's
  // access glob then its error glob under opt/homebrew, then the same two under usr/local, then
  // Apache's.
  EXPECT_EQ(globs[0], Brew("var/log/nginx/*access*.log"));
  EXPECT_EQ(globs[1], Brew("var/log/nginx/*error*.log"));
  EXPECT_EQ(globs[2], dir_.Join("usr/local/var/log/nginx/*access*.log"));
  EXPECT_EQ(globs[3], dir_.Join("usr/local/var/log/nginx/*error*.log"));
  EXPECT_EQ(globs[4], dir_.Join("private/var/log/apache2/access_log"));
  // The custom glob is cleaned and comes last; the one nginx claimed is gone.
  EXPECT_EQ(globs.back(), dir_.Join("app/*.log"));
  // The glob named by both nginx and "dup" has a single tailer, nginx's.
  EXPECT_EQ(std::count(globs.begin(), globs.end(), Brew("var/log/nginx/*access*.log")), 1);
  // "dup" has no tailer, so no check says that its paths match nothing.
  const auto checks = c->Health();
  // No log file exists, so among the modules only the custom ones report: the sources file was
  // parsed, and "app" matched nothing.
  EXPECT_THAT(Ids(checks), ElementsAre("custom.sources", "custom.app"));
  EXPECT_EQ(Find(checks, "custom.app")->detail, "no file matches the configured paths");
  EXPECT_EQ(Find(checks, "custom.app")->name, "Custom source app");
}

TEST_F(CollectorTest, ACustomSourceOverTheNginxDirectoryReadsOnlyWhatNginxLeaves) {
  // access.log exists before the first poll, so its read starts at its end; the file is empty
  // anyway.
  const std::string access = dir_.WriteFile("opt/homebrew/var/log/nginx/access.log", "");
  // "web" covers the whole nginx directory, but nginx has already claimed its access and error
  // globs. access.log's lines therefore go to nginx's parser, and only the other files reach
  // "web".
  Sources(R"({"sources": [{"name": "web", "format": "plain", "paths": [")" + Brew("var/log/nginx/*") + R"("]}]})");
  auto c = NewCollector();
  EXPECT_TRUE(c->Poll().empty());  // first read: existing files from their end

  testkit::AppendFile(access, R"(127.0.0.1 - - [16/Dec/2026:03:04:55 +0000] "GET / HTTP/1.1" 200 6 "-" "curl/7.88.1")"
                              "\n");
  // other.log appears after the first poll, so it is new to the glob and is read from its first
  // line.
  const std::string other = dir_.WriteFile("opt/homebrew/var/log/nginx/other.log", "custom line\n");
  const std::vector<telemetry::Doc> docs = c->Poll();
  // Documents come in glob order: nginx's access glob before the custom one.
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].String("service.type"), "nginx");
  EXPECT_EQ(docs[0].String("event.dataset"), "qovi.nginx.access");
  EXPECT_EQ(docs[0].String("url.path"), "/");
  EXPECT_EQ(docs[1].String("service.type"), "web");
  EXPECT_EQ(docs[1].String("event.dataset"), "qovi.custom.web");
  EXPECT_EQ(docs[1].String("log.file.path"), other);
  EXPECT_EQ(docs[1].String("event.kind"), "event");
  // The stored position of other.log gives the incarnation that the event id holds. ":0" follows
  // it for this file's only line, and the source part is "file:" plus the path.
  const auto pos = tail::DecodePosition(cp_->Get(tail::Tailer::Key(other)));
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(docs[1].String("event.id"),
            telemetry::EventID("device-1", "file:" + other, pos->Incarnation() + ":0"));
  // Nothing new: nothing read.
  EXPECT_TRUE(c->Poll().empty());
}

TEST_F(CollectorTest, EachModuleReadsItsFilesWithItsServersParser) {
  // The option files send mysql's general log and mongod's audit log to files under "db", outside
  // the modules' usual directories, and turn on postgres's logging collector. Those files are
  // found only through the settings read here.
  dir_.WriteFile("opt/homebrew/etc/my.cnf",
                 "[mysqld]\ngeneral_log = ON\ngeneral_log_file = " + dir_.Join("db/general.log") + "\n");
  dir_.WriteFile("opt/homebrew/var/postgresql@16/postgresql.conf", "logging_collector = on\n");
  dir_.WriteFile("opt/homebrew/etc/mongod.conf", "auditLog:\n  destination: file\n  format: JSON\n  path: " +
                                                     dir_.Join("db/audit.json") + "\n");
  // Thirteen cases, one per file. In the CSV case the quoted message spans two physical lines, yet
  // it gives one document whose message keeps the newline.
  const ReadCase cases[] = {
      {"opt/homebrew/var/log/nginx/access.log",
       R"(127.0.0.1 - - [16/Dec/2026:03:04:55 +0000] "GET /missing.png HTTP/1.1" 404 153 "-" "curl/7.88.1")" "\n",
       "qovi.nginx.access",
       {{"http.response.status_code", "404"}, {"url.extension", R"("png")"}, {"service.type", R"("nginx")"}}},
      {"opt/homebrew/var/log/nginx/error.log", "2026/12/16 03:04:47 [notice] 5048#5048: nginx/1.22.1\n",
       "qovi.nginx.error", {{"log.level", R"("notice")"}, {"process.pid", "5048"}}},
      {"private/var/log/apache2/access_log",
       R"(localhost:80 127.0.0.1 - - [16/Dec/2026:03:05:39 +0000] "GET / HTTP/1.1" 200 228 "-" "curl/7.88.1" 4467)"
       "\n",
       "qovi.apache.access", {{"url.domain", R"("localhost")"}, {"event.duration", "4467000"}}},
      {"private/var/log/apache2/error_log",
       "[Wed Dec 16 03:05:37.745489 2026] [mpm_event:notice] [pid 5951:tid 5951] AH00489: Apache/2.4.72 (Debian) "
       "configured -- resuming normal operations\n",
       "qovi.apache.error", {{"apache.error.module", R"("mpm_event")"}, {"error.code", R"("AH00489")"}}},
      {"opt/homebrew/var/mysql/host.err",
       "2026-12-16  3:03:39 0 [Note] InnoDB: Compressed tables use zlib 1.2.13\n", "qovi.mysql.error",
       {{"log.level", R"("note")"}, {"mysql.thread_id", "0"}, {"service.type", R"("mysql")"}}},
      {"opt/homebrew/var/mysql/host-slow.log",
       "# Time: 261216  3:03:50\n# User@Host: root[root] @ localhost []\n"
       "# Query_time: 2.500000  Lock_time: 0.000100 Rows_sent: 1  Rows_examined: 9\n"
       "SET timestamp=1797390230;\nselect sleep(2.5);\n",
       "qovi.mysql.slowlog", {{"event.duration", "2500000000"}, {"message", R"("select sleep(2.5);")"}}},
      {"opt/homebrew/var/mysql/server_audit.log", "20261216 03:03:50,vm,root,localhost,3,0,CONNECT,,,0\n",
       "qovi.mariadb.audit", {{"event.action", R"("connect")"}, {"event.outcome", R"("success")"}}},
      {"db/general.log", "261216  3:03:50\t     3 Connect\troot@localhost on  using Socket\n", "qovi.mysql.general",
       {{"event.action", R"("connect")"}, {"user.name", R"("root")"}}},
      {"opt/homebrew/var/log/postgres.log",
       "2026-12-16 03:01:20.007 UTC [1407] LOG:  listening on IPv4 address \"127.0.0.1\", port 18774\n",
       "qovi.postgresql.log", {{"process.pid", "1407"}, {"log.level", R"("log")"}}},
      {"opt/homebrew/var/postgresql@16/log/postgresql.csv",
       "2026-12-16 03:01:20.021 UTC,,,1407,,6b21feff.57f,3,,2026-12-16 03:01:19 UTC,,0,LOG,00000,\"listening "
       "on\nIPv6\",,,,,,,,,\"\",\"postmaster\",,0\n",
       "qovi.postgresql.log", {{"message", R"("listening on\nIPv6")"}, {"postgresql.backend_type", R"("postmaster")"}}},
      {"opt/homebrew/var/log/mongodb/mongo.log",
       R"({"t":{"$date":"2026-12-16T03:01:20.180+00:00"},"s":"I","c":"NETWORK","id":23016,"ctx":"listener",)"
       R"("msg":"Waiting for connections","attr":{"port":27017}})" "\n",
       "qovi.mongodb.log", {{"mongodb.component", R"("NETWORK")"}, {"mongodb.attr.port", "27017"}}},
      {"db/audit.json",
       R"({"atype":"authenticate","ts":{"$date":"2026-12-16T03:01:20.180+00:00"},"remote":{"ip":"127.0.0.1",)"
       R"("port":51000},"users":[{"user":"app","db":"admin"}],"result":18})" "\n",
       "qovi.mongodb.audit", {{"event.outcome", R"("failure")"}, {"user.name", R"("app")"}}},
      {"usr/local/var/log/redis.log", "6297:M 16 Dec 2026 03:05:52.163 * monotonic clock: POSIX clock_gettime\n",
       "qovi.redis.log", {{"redis.log.role", R"("master")"}, {"log.level", R"("notice")"}}},
  };
  auto c = NewCollector();
  ReadEach(c.get(), cases);

  // The access parsers' counts feed the modules' checks: nginx's lines had
  // no duration, Apache's had one.
  auto checks = c->Health();
  ASSERT_NE(Find(checks, "nginx.request_time"), nullptr);
  EXPECT_FALSE(Find(checks, "nginx.request_time")->ok);
  EXPECT_EQ(Find(checks, "nginx.request_time")->name, "nginx request duration");
  ASSERT_NE(Find(checks, "apache.request_time"), nullptr);
  EXPECT_TRUE(Find(checks, "apache.request_time")->ok);
}

TEST_F(CollectorTest, AnAccessLogInAnotherFormatFailsTheFormatCheck) {
  // The empty file is created before the first poll, so the line appended after it is the only
  // text read.
  const std::string access = dir_.WriteFile("opt/homebrew/var/log/nginx/access.log", "");
  auto c = NewCollector();
  (void)c->Poll();
  // Three words in no access format: the parser makes no document from them.
  testkit::AppendFile(access, "GET / 200\n");
  EXPECT_TRUE(c->Poll().empty());
  const auto checks = c->Health();
  const health::Check* format = Find(checks, "nginx.log_format");
  ASSERT_NE(format, nullptr);
  EXPECT_EQ(format->name, "nginx access log format");
  EXPECT_FALSE(format->ok);
  EXPECT_EQ(format->detail,
            "access log lines are not in the combined/common format; use the default combined format (optionally "
            "with a trailing duration) or a custom source");
  // No line was read as an access line, so there is nothing to say about durations and no
  // request_time check exists.
  EXPECT_EQ(Find(checks, "nginx.request_time"), nullptr);
}

// A JSON access log that the nginx module's glob claims: its lines are all
// unread while the module's other file reads well, and the format check
// names it. In the next window without its lines, the check is gone.
TEST_F(CollectorTest, AFileNoneOfWhoseLinesReadFailsTheFormatCheckByName) {
  const std::string access = dir_.WriteFile("opt/homebrew/var/log/nginx/access.log", "");
  // Both files exist before the first poll, so each is read only from that point on.
  const std::string json = dir_.WriteFile("opt/homebrew/var/log/nginx/json_access.log", "");
  auto c = NewCollector();
  (void)c->Poll();
  const std::string line = R"(127.0.0.1 - - [16/Dec/2026:17:28:21 +0000] "GET / HTTP/1.1" 200 6 "-" "curl/7.88.1")" "\n";
  testkit::AppendFile(access, line);
  testkit::AppendFile(json, R"({"time":"2026-12-16T17:28:21+00:00","remote_addr":"127.0.0.1","status":200})" "\n"
                            R"({"time":"2026-12-16T17:28:22+00:00","remote_addr":"127.0.0.1","status":404})" "\n");
  // Only the combined line becomes a document. The two JSON lines give none.
  EXPECT_EQ(c->Poll().size(), 1u);
  auto checks = c->Health();
  // The duration check comes before the format check.
  EXPECT_THAT(Ids(checks), ElementsAre("nginx.request_time", "nginx.log_format"));
  const health::Check* format = Find(checks, "nginx.log_format");
  EXPECT_EQ(format->name, "nginx access log format");
  EXPECT_FALSE(format->ok);
  EXPECT_EQ(format->detail, "access log lines of " + json +
                                " are not in the combined/common format; use the default combined format (optionally "
                                "with a trailing duration) or a custom source");

  // Only access.log gets a line this time. json_access.log has none, so the format check is gone.
  testkit::AppendFile(access, line);
  EXPECT_EQ(c->Poll().size(), 1u);
  EXPECT_THAT(Ids(c->Health()), ElementsAre("nginx.request_time"));

  // Several such files: the first three by name, and how many more.
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    // Five new files under the same glob, each holding one "{}" line that no access format reads.
    // As new files they are read from their start at the next poll.
    dir_.WriteFile("opt/homebrew/var/log/nginx/" + std::string(name) + "_access.log", "{}\n");
  }
  testkit::AppendFile(access, line);
  EXPECT_EQ(c->Poll().size(), 1u);
  checks = c->Health();
  ASSERT_NE(Find(checks, "nginx.log_format"), nullptr);
  const std::string dir = dir_.Join("opt/homebrew/var/log/nginx") + "/";
  EXPECT_EQ(Find(checks, "nginx.log_format")->detail,
            "access log lines of " + dir + "a_access.log, " + dir + "b_access.log, " + dir +
                "c_access.log and 2 more files are not in the combined/common format; use the default combined "
                "format (optionally with a trailing duration) or a custom source");
}

// Logs that nginx 1.22 and Apache 2.4 from Debian wrote through normal
// work, 404s, refused and failed requests, targets with raw blanks, a
// configuration reload and a log rotation (each fixture is the rotated file
// followed by its successor), read where the modules look for them: every
// line is one document, each as the documents file beside them says.
TEST_F(CollectorTest, RecordedWebServerLogsEndToEnd) {
  testkit::ScopedTz tz("UTC");  // the servers wrote their local times in UTC
  const struct {
    const char* fixture;
    const char* file;
  } files[] = {
      {"nginx_session_access.log", "opt/homebrew/var/log/nginx/access.log"},
      {"nginx_session_timed_access.log", "opt/homebrew/var/log/nginx/timed_access.log"},
      {"nginx_session_vhost_access.log", "opt/homebrew/var/log/nginx/vhost_access.log"},
      {"nginx_session_error.log", "opt/homebrew/var/log/nginx/error.log"},
      {"apache_session_access_log", "private/var/log/apache2/access_log"},
      {"apache_session_error_log", "private/var/log/apache2/error_log"},
      {"apache_session_common_log", "opt/homebrew/var/log/httpd/access_log"},
      {"apache_session_vhost_timed_log", "usr/local/var/log/httpd/access_log"},
  };
  auto c = NewCollector();
  (void)c->Poll();
  // Keyed by the written path, so each document's log.file.path finds the fixture and the lines it
  // came from.
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> by_path;  // path: fixture, lines
  size_t lines = 0;
  for (const auto& f : files) {
    const std::string text = testkit::ReadTestdata(__FILE__, f.fixture);
    // All eight files are written after the first poll, so the next poll reads each of them from
    // its start.
    const std::string path = dir_.WriteFile(f.file, text);
    auto& [fixture, file_lines] = by_path[path];
    fixture = f.fixture;
    // The trailing newline is trimmed before splitting, so no empty last line is counted.
    for (std::string_view l : base::Split(base::TrimSuffix(text, "\n"), "\n")) file_lines.emplace_back(l);
    lines += file_lines.size();
  }
  const std::vector<telemetry::Doc> docs = c->Poll();
  // Every fixture line yields exactly one document: no line is dropped or joined.
  ASSERT_EQ(docs.size(), lines);

  // Each document as one line: its fixture and line, time, dataset, and
  // what the parser read with its module (the message left out where it is
  // the whole line).
  std::map<std::string, size_t> next;
  std::string got;
  for (const telemetry::Doc& d : docs) {
    const std::string path = d.String("log.file.path");
    ASSERT_EQ(by_path.count(path), 1u) << path;
    const auto& [fixture, file_lines] = by_path[path];
    // A counter per path. The documents of one file arrive in file order, so the n-th document of
    // a path is compared with the n-th line of its fixture.
    const size_t n = next[path]++;
    ASSERT_LT(n, file_lines.size());
    telemetry::Doc shown;
    for (const telemetry::MapEntry& e : d.members()) {
      // Every member is kept except a message that equals the whole source line.
      if (e.key() != "message" || d.String("message") != file_lines[n]) shown.SetMember(e.key(), e.value());
    }
    // One text line per document: fixture and 1-based line number, timestamp, dataset, and the
    // remaining members as rendered by Fields.
    got += fixture + ":" + std::to_string(n + 1) + " " + d.String("@timestamp") + " " + d.String("event.dataset") + " " +
           Fields(shown) + "\n";
  }
  const std::string documents = testkit::ReadTestdata(__FILE__, "web_sessions.documents");
  // Both texts end in a newline, so both splits end in one empty element. Comparing element by
  // element reports each differing line on its own.
  const std::vector<std::string_view> want = base::Split(documents, "\n");
  const std::vector<std::string_view> have = base::Split(got, "\n");
  ASSERT_EQ(have.size(), want.size());
  for (size_t i = 0; i < have.size(); ++i) EXPECT_EQ(have[i], want[i]);

  // Both servers' access logs were read, durations among them.
  const auto checks = c->Health();
  // Two checks only, both passing: nginx's duration check comes before Apache's.
  EXPECT_THAT(Ids(checks), ElementsAre("nginx.request_time", "apache.request_time"));
  EXPECT_TRUE(checks[0].ok);
  EXPECT_TRUE(checks[1].ok);
}

TEST_F(CollectorTest, EachCustomFormatReadsItsLines) {
  // All custom files live under "custom", each named in its own source with one format. "p" names
  // no format and keeps the whole line as its message.
  const std::string d = dir_.Join("custom");
  Sources(R"({"sources": [
    {"name": "j", "format": "json", "paths": [")" + d + R"(/j.log"]},
    {"name": "s", "format": "syslog", "paths": [")" + d + R"(/s.log"]},
    {"name": "r", "format": "regex", "pattern": "^(?P<level>\\w+) (?P<user>\\w+): (?P<message>.*)$",
     "paths": [")" + d + R"(/r.log"]},
    {"name": "c", "format": "combined", "paths": [")" + d + R"(/c.log"]},
    {"name": "w", "format": "w3c", "paths": [")" + d + R"(/w.log"]},
    {"name": "p", "paths": [")" + d + R"(/p.log"]}]})");
  // For json, "msg" becomes the message and other keys go under custom.<name>. For regex, the
  // named group level becomes a lower-cased log.level and other names such as user go under
  // custom.r. For w3c, the "#Fields" header gives no document; only the data line does.
  const ReadCase cases[] = {
      {"custom/j.log", R"({"msg":"started","port":8080})" "\n", "qovi.custom.j",
       {{"message", R"("started")"}, {"custom.j.port", "8080"}}},
      {"custom/s.log", "Dec 16 03:04:05 mac sshd[412]: Accepted publickey for bob\n", "qovi.custom.s",
       {{"process.name", R"("sshd")"}, {"process.pid", "412"}}},
      {"custom/r.log", "WARN bob: disk almost full\n", "qovi.custom.r",
       {{"log.level", R"("warn")"}, {"custom.r.user", R"("bob")"}, {"message", R"("disk almost full")"}}},
      {"custom/c.log", R"(10.0.0.1 - - [16/Dec/2026:03:04:55 +0000] "GET / HTTP/1.1" 200 6)" "\n", "qovi.custom.c",
       {{"source.ip", R"("10.0.0.1")"}, {"service.type", R"("c")"}}},
      {"custom/w.log", "#Fields: date time c-ip cs-method sc-status\n2026-12-16 03:04:05 10.0.0.2 GET 500\n",
       "qovi.custom.w", {{"http.response.status_code", "500"}, {"@timestamp", R"("2026-12-16T03:04:05Z")"}}},
      {"custom/p.log", "anything at all\n", "qovi.custom.p", {{"message", R"("anything at all")"}}},
  };
  auto c = NewCollector();
  ReadEach(c.get(), cases);
}

TEST_F(CollectorTest, AMultilineCustomSourceJoinsAnEventAndFlushesItAtTheFirstPollWithoutLines) {
  const std::string log = dir_.Join("app/app.log");
  // A line starting with "[" begins an event, so the two indented lines continue the first one.
  Sources(R"j({"sources": [{"name": "app", "format": "regex", "pattern": "^\\[(?P<level>\\w+)\\] (?P<message>.*)",
                           "multiline": {"start": "^\\["}, "paths": [")j" + log + R"("]}]})");
  auto c = NewCollector();
  EXPECT_TRUE(c->Poll().empty());
  dir_.WriteFile("app/app.log", "[ERROR] boom\n  at a()\n  at b()\n");
  // All three lines were read, but no later line has started a new event, so the collector holds
  // them.
  EXPECT_TRUE(c->Poll().empty());  // the event may go on
  // This poll reads no new line, and that flushes the held event.
  const std::vector<telemetry::Doc> docs = c->Poll();
  ASSERT_EQ(docs.size(), 1u);
  // The message is the pattern's message group from the first line joined with the continuation
  // lines. event.original keeps the full text with its "[ERROR]" prefix.
  EXPECT_EQ(docs[0].String("message"), "boom\n  at a()\n  at b()");
  EXPECT_EQ(docs[0].String("log.level"), "error");
  EXPECT_EQ(docs[0].String("event.original"), "[ERROR] boom\n  at a()\n  at b()");
  EXPECT_EQ(docs[0].String("service.type"), "app");
}

TEST_F(CollectorTest, BacklogCheckAtNinetyPercentOfTheBudget) {
  const std::string access = dir_.WriteFile("opt/homebrew/var/log/nginx/access.log", "");
  auto c = NewCollector();
  (void)c->Poll();
  EXPECT_EQ(Find(c->Health(), "nginx.backlog"), nullptr);

  // Text lengths plus one per line: 754 lines of 10000 bytes and one of 9747.
  // An access line of n bytes, its target padded.
  auto line = [](size_t n) {
    // line(n) is n bytes before the newline: the fixed head and tail of a combined access line,
    // with 'x's in the target between them.
    const std::string head = R"(10.0.0.1 - - [16/Dec/2026:03:04:55 +0000] "GET /)", tail = R"( HTTP/1.1" 200 6)";
    return head + std::string(n - head.size() - tail.size(), 'x') + tail + "\n";
  };
  // write(total) appends exactly total bytes. The 754 lines of 9999 bytes plus a newline make
  // 7540000, and the last line takes total minus 7540000, less one byte for its newline.
  auto write = [&](int64_t total) {
    std::string data;
    for (int i = 0; i < 754; ++i) data += line(9999);
    data += line(static_cast<size_t>(total - 7540000 - 1));
    testkit::AppendFile(access, data);
  };
  // 8388608 * 9 / 10 is 7549747 after rounding down, so the last line here is 9746 bytes plus its
  // newline.
  write(kBacklogMark);
  EXPECT_EQ(kBacklogMark, 7549747);
  // All 755 lines fit within the 8 MiB budget and are read in this one poll. Reaching the mark
  // exactly is enough to flag the module.
  EXPECT_EQ(c->Poll().size(), 755u);
  const auto checks = c->Health();
  const health::Check* backlog = Find(checks, "nginx.backlog");
  ASSERT_NE(backlog, nullptr);
  EXPECT_EQ(backlog->name, "nginx log backlog");
  EXPECT_FALSE(backlog->ok);
  EXPECT_EQ(backlog->detail, "more than 8 MB per 30 s; events are delayed");

  // One byte short of the mark: the next poll reads 7549746 bytes, and the backlog check
  // disappears.
  write(kBacklogMark - 1);
  EXPECT_EQ(c->Poll().size(), 755u);
  EXPECT_EQ(Find(c->Health(), "nginx.backlog"), nullptr);
}

TEST_F(CollectorTest, LaggingCustomSourceNamedLikeABuiltInReportsTheBuiltIn) {
  const std::string log = dir_.WriteFile("big/app.log", "");
  // A custom source named "nginx": its lag is reported under the built-in's check id.
  Sources(R"({"sources": [{"name": "nginx", "paths": [")" + log + R"("]}]})");
  auto c = NewCollector();
  (void)c->Poll();
  std::string data;
  // 800 lines of 9999 'z's and a newline make 8000000 bytes. That is past the mark of 7549747 yet
  // within the 8388608 budget, so one poll reads them all.
  for (int i = 0; i < 800; ++i) {
    data.append(9999, 'z');
    data += '\n';
  }
  testkit::AppendFile(log, data);
  (void)c->Poll();
  EXPECT_NE(Find(c->Health(), "nginx.backlog"), nullptr);
}

TEST_F(CollectorTest, PastTheFilesOfAllGlobsNoGlobIsExtendedAndItsCheckSaysWhy) {
  // Three globs over five files, three tailed in all: "a" lists its two,
  // "b" the first of its two, "c" none.
  const std::string d = dir_.Join("custom");
  Sources(R"({"sources": [
    {"name": "a", "paths": [")" + d + R"(/a/*.log"]},
    {"name": "b", "paths": [")" + d + R"(/b/*.log"]},
    {"name": "c", "paths": [")" + d + R"(/c/*.log"]}]})");
  // All five files exist before the first poll, so their reads start at their ends; the appended
  // lines are what the second poll finds.
  std::vector<std::string> files;
  for (const char* f : {"a/1.log", "a/2.log", "b/1.log", "b/2.log", "c/1.log"}) {
    files.push_back(dir_.WriteFile(std::string("custom/") + f, ""));
  }
  Collector::Options o;
  o.clock = &clock_;
  o.runner = &runner_;
  o.env = env_;
  // Once three files in all are listed, no glob is extended.
  o.max_tailed_files = 3;
  Collector c(cp_.get(), [] { return std::string("device-1"); }, data_, o);
  EXPECT_TRUE(c.Poll().empty());
  // Each line names its own file relative to "custom", for example "to a/1.log".
  for (const std::string& f : files) testkit::AppendFile(f, "to " + f.substr(d.size() + 1) + "\n");
  std::vector<std::string> read;
  for (const telemetry::Doc& doc : c.Poll()) read.push_back(doc.String("message"));
  // Only the three listed files are read, in glob order.
  EXPECT_THAT(read, ElementsAre("to a/1.log", "to a/2.log", "to b/1.log"));

  const auto checks = c.Health();
  // "a" listed every file it matches, so it has no check.
  EXPECT_EQ(Find(checks, "custom.a"), nullptr);
  // Each failing check's detail is the glob followed by the reason its listing stopped.
  const std::string all = ": listing stopped: more than 3 files tailed in all";
  for (const char* id : {"b", "c"}) {
    SCOPED_TRACE(id);
    const health::Check* check = Find(checks, std::string("custom.") + id);
    ASSERT_NE(check, nullptr);
    EXPECT_FALSE(check->ok);
    EXPECT_EQ(check->detail, d + "/" + id + "/*.log" + all);
  }
}

TEST_F(CollectorTest, ABacklogComesInBoundedPartsAndAPollStopsAtTheBudget) {
  const std::string log = dir_.WriteFile("app/app.log", "");
  Sources(R"({"sources": [{"name": "app", "format": "plain", "paths": [")" + log + R"("]}]})");
  auto c = NewCollector();
  (void)c->Poll();
  // 9437 lines of 1000 bytes, numbered: past the 8 MiB budget.
  constexpr int kLines = 9437;
  std::string data;
  for (int i = 0; i < kLines; ++i) {
    // Each line is its number, a dot and 'x's up to 999 bytes, plus its newline, so 1000 bytes.
    // That makes 9437000 bytes in all, more than 8388608.
    std::string line = std::to_string(i) + ".";
    line.resize(999, 'x');
    data += line + "\n";
  }
  testkit::AppendFile(log, data);

  std::vector<std::string> messages;
  size_t parts = 0;
  // The sink takes every part. Each part holds at most kPartDocs documents.
  c->PollInto([&](std::vector<telemetry::Doc>& part) -> Status {
    ++parts;
    EXPECT_LE(part.size(), kPartDocs);
    for (const telemetry::Doc& d : part) messages.push_back(d.String("message"));
    return OkStatus();
  });
  // Read a slice at a time, the budget still holds: the line that crosses
  // 8 MiB is the last one, and the lines come in file order.
  constexpr int kFirstPoll = (kReadBudget + 999) / 1000;
  ASSERT_EQ(messages.size(), static_cast<size_t>(kFirstPoll));
  // With at most 500 documents per part, 8389 documents need at least 17 parts.
  EXPECT_GE(parts, (messages.size() + kPartDocs - 1) / kPartDocs);
  for (size_t i = 0; i < messages.size(); ++i) {
    if (!messages[i].starts_with(std::to_string(i) + ".")) {
      ADD_FAILURE() << "document " << i << " holds " << messages[i].substr(0, 8);
      break;
    }
  }
  // The committed offset is 8389000, the end of the last line read.
  EXPECT_NE(cp_->Get(tail::Tailer::Key(log)).find("\"offset\":" + std::to_string(kFirstPoll * 1000) + ","),
            std::string::npos);

  const std::vector<telemetry::Doc> rest = c->Poll();
  ASSERT_EQ(rest.size(), static_cast<size_t>(kLines - kFirstPoll));
  EXPECT_TRUE(rest.front().String("message").starts_with(std::to_string(kFirstPoll) + "."));
}

TEST_F(CollectorTest, AStopRequestEndsAPollBetweenPartsAndTheRestIsReadNextTime) {
  const std::string log = dir_.WriteFile("app/app.log", "");
  const std::string other = dir_.WriteFile("other/other.log", "");
  Sources(R"({"sources": [{"name": "app", "format": "plain", "paths": [")" + log + R"("]},)"
          R"({"name": "other", "format": "plain", "paths": [")" + other + R"("]}]})");
  auto c = NewCollector();
  (void)c->Poll();
  std::string a, b;
  // Each file gets 2500 short numbered lines, far under the budget.
  for (int i = 0; i < 2500; ++i) {
    a += "app " + std::to_string(i) + "\n";
    b += "other " + std::to_string(i) + "\n";
  }
  testkit::AppendFile(log, a);
  testkit::AppendFile(other, b);

  // The stop comes while the first part is handed on: that part is kept
  // and committed, nothing more is read.
  std::stop_source stopping;
  std::vector<std::string> first;
  c->PollInto(
      [&](std::vector<telemetry::Doc>& part) -> Status {
        for (const telemetry::Doc& d : part) first.emplace_back(d.String("message"));
        // The stop is requested inside the sink, so it is seen only after this part has been
        // committed.
        stopping.request_stop();
        return OkStatus();
      },
      stopping.get_token());
  // The first part holds exactly kPartDocs documents, all from app.log, the first glob.
  ASSERT_EQ(first.size(), kPartDocs);
  EXPECT_EQ(first.back(), "app " + std::to_string(kPartDocs - 1));

  // The next poll goes on where the stop left off: every line once, in order.
  const std::vector<telemetry::Doc> rest = c->Poll();
  // The rest is 2000 lines of app and then 2500 of other, with nothing repeated.
  ASSERT_EQ(first.size() + rest.size(), 5000u);
  for (size_t i = 0; i < rest.size(); ++i) {
    const size_t n = kPartDocs + i;
    const std::string want = n < 2500 ? "app " + std::to_string(n) : "other " + std::to_string(n - 2500);
    if (rest[i].String("message") != want) {
      ADD_FAILURE() << "document " << n << " holds " << rest[i].String("message") << ", not " << want;
      break;
    }
  }
}

TEST_F(CollectorTest, APartTheSpoolRefusesIsReadAgainAtTheNextPoll) {
  const std::string log = dir_.WriteFile("app/app.log", "");
  const std::string other = dir_.WriteFile("other/other.log", "");
  Sources(R"({"sources": [{"name": "app", "format": "plain", "paths": [")" + log + R"("]},)"
          R"({"name": "other", "format": "plain", "paths": [")" + other + R"("]}]})");
  auto c = NewCollector();
  (void)c->Poll();

  // Each poll appends 1500 numbered lines (two parts) to each file; the
  // spool refuses the first three polls' parts, then takes every part.
  std::map<std::string, int> seen;  // message -> times spooled
  std::vector<std::string> order;
  int refused = 0;
  // With accept false, the sink refuses every part with a spool error. With accept true, it counts
  // each message and records its first arrival in order.
  const auto poll = [&](bool accept) {
    c->PollInto([&](std::vector<telemetry::Doc>& part) -> Status {
      if (!accept) {
        ++refused;
        return Error("writing spool: write seg: no space left on device");
      }
      for (const telemetry::Doc& d : part) {
        const std::string m(d.String("message"));
        if (seen[m]++ == 0) order.push_back(m);
      }
      return OkStatus();
    });
  };
  int next = 0;
  const auto write = [&] {
    std::string a, b;
    for (int i = 0; i < 1500; ++i, ++next) {
      a += "app " + std::to_string(next) + "\n";
      b += "other " + std::to_string(next) + "\n";
    }
    testkit::AppendFile(log, a);
    testkit::AppendFile(other, b);
  };
  const std::string app_key = tail::Tailer::Key(log);
  for (int i = 0; i < 3; ++i) {
    write();
    // The stored position of app.log before the refused poll.
    const std::string before = cp_->Get(app_key);
    poll(false);
    // Nothing was committed, and the first refusal ended the poll.
    EXPECT_EQ(cp_->Get(app_key), before);
    // refused grows by one per poll: only the first part reached the sink.
    EXPECT_EQ(refused, i + 1);
  }
  write();
  // This poll reads the 6000 lines of each file held back since the three refusals: all of app,
  // then all of other.
  poll(true);
  ASSERT_EQ(order.size(), 2u * 6000);
  for (int i = 0; i < 6000; ++i) {
    if (order[i] != "app " + std::to_string(i) || order[6000 + i] != "other " + std::to_string(i)) {
      ADD_FAILURE() << "line " << i << ": " << order[i] << " / " << order[6000 + i];
      break;
    }
  }
  // No line was spooled twice. Refused parts were never counted, so their re-reads are their first
  // delivery.
  for (const auto& [m, n] : seen) {
    if (n != 1) ADD_FAILURE() << m << " spooled " << n << " times";
  }
  // Everything has been committed, so nothing is left to read.
  EXPECT_TRUE(c->Poll().empty());
}

TEST_F(CollectorTest, ANewGlobsMarkerHoldsForTheWholePoll) {
  // The glob is new to the store, but its first file was read before under
  // a glob that named it alone: it has more than one part to read, and the
  // files after it are new to the glob, positioned at their end.
  const std::string a = dir_.WriteFile("app/a.log", "");
  {
    // A lone tailer on a.log with the same store, destroyed before the collector exists. Its read
    // of the empty file leaves a stored position for a.log.
    auto first = std::make_unique<tail::Tailer>(a, cp_.get(), &clock_);
    ASSERT_TRUE(first->Read(kReadBudget).empty());
  }
  std::string backlog;
  // 2500 lines of 1000 bytes make 2500000 bytes, more than one kReadSlice of 1 MiB, so this glob
  // takes several parts.
  for (int i = 0; i < 2500; ++i) backlog.append(999, 'a').push_back('\n');
  testkit::AppendFile(a, backlog);
  // b.log already holds a line when the glob is first read.
  dir_.WriteFile("app/b.log", "old b\n");
  Sources(R"({"sources": [{"name": "app", "format": "plain", "paths": [")" + dir_.Join("app") + R"(/*.log"]}]})");
  auto c = NewCollector();
  std::vector<telemetry::Doc> docs = c->Poll();
  // All of a's backlog is read from its stored position, and nothing of b, which starts at its
  // end.
  ASSERT_EQ(docs.size(), 2500u);
  for (const telemetry::Doc& d : docs) {
    if (d.String("message") == "old b") ADD_FAILURE() << "b.log was read from its start";
  }
}

TEST_F(CollectorTest, SourcesFileValidation) {
  const std::string p = SourcesPath();
  struct Case {
    std::string json;
    std::string want;  // the check's detail; empty: the file is valid
  };
  // Names must be 1 to 40 of a-z, 0-9 or _. A json format ignores its pattern, so "(unchecked" is
  // never compiled. multiline.start must be a non-empty regular expression. Keys match whatever
  // their case and unknown keys are ignored. A mistyped value or a cut-off file fails with the
  // path as prefix.
  const Case cases[] = {
      {R"j({"sources": [{"name": "ok", "paths": ["/x"]}, {"name": "Bad", "paths": ["/y"]}]})j",
       p + ": source name \"Bad\" must be 1-40 characters a-z, 0-9 or _"},
      {R"({"sources": [{"name": ")" + std::string(41, 'a') + R"("}]})",
       p + ": source name \"" + std::string(41, 'a') + "\" must be 1-40 characters a-z, 0-9 or _"},
      {R"j({"sources": [{"paths": ["/x"]}]})j", p + ": source name \"\" must be 1-40 characters a-z, 0-9 or _"},
      {R"j({"sources": [{"name": "s", "format": "JSON"}]})j", p + ": source \"s\": unknown format \"JSON\""},
      {R"j({"sources": [{"name": "s", "format": "regex", "pattern": "(a"}]})j",
       p + ": source \"s\": pattern: missing ): (a"},
      {R"j({"sources": [{"name": "s", "format": "regex", "pattern": "(a)(b)"}]})j",
       p + ": source \"s\": pattern needs named groups, e.g. (?P<message>.*)"},
      {R"j({"sources": [{"name": "s", "format": "regex", "pattern": "abc"}]})j",
       p + ": source \"s\": pattern needs named groups, e.g. (?P<message>.*)"},
      {R"j({"sources": [{"name": "s", "format": "regex", "pattern": "(?P<message>.*)"}]})j", ""},
      {R"j({"sources": [{"name": "s", "format": "json", "pattern": "(unchecked"}]})j", ""},
      {R"j({"sources": [{"name": "s", "multiline": {}}]})j", p + ": source \"s\": multiline.start must be a regular expression"},
      {R"j({"sources": [{"name": "s", "multiline": {"start": ""}}]})j",
       p + ": source \"s\": multiline.start must be a regular expression"},
      {R"j({"sources": [{"name": "s", "multiline": {"start": "[x"}}]})j",
       p + ": source \"s\": multiline.start must be a regular expression"},
      {R"j({"sources": [{"name": "s", "multiline": {"start": "^\\d"}}]})j", ""},
      {R"j({"SOURCES": [{"NAME": "s", "Format": "w3c", "other": 1}]})j", ""},
      {R"j({"sources": [{"name": 5}]})j", p + ": cannot unmarshal number into CustomSource.sources.name of type string"},
      {"{\"sources\": ", p + ": "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.json);
    Sources(tc.json);
    // A fresh collector per case: Health alone already reports the file's check, without any Poll.
    auto c = NewCollector();
    const auto checks = c->Health();
    const health::Check* check = Find(checks, "custom.sources");
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->name, "Custom log sources");
    if (tc.want.empty()) {
      EXPECT_TRUE(check->ok);
      EXPECT_EQ(check->detail, "");
    } else if (tc.want == p + ": ") {
      EXPECT_FALSE(check->ok);
      EXPECT_TRUE(check->detail.starts_with(p + ": ")) << check->detail;
    } else {
      EXPECT_FALSE(check->ok);
      EXPECT_EQ(check->detail, tc.want);
      // The whole file is rejected: no custom module reads anything.
      EXPECT_EQ(Find(checks, "custom.ok"), nullptr);
    }
  }
  // A missing file gives no check at all.
  ASSERT_EQ(::unlink(p.c_str()), 0);
  EXPECT_EQ(Find(NewCollector()->Health(), "custom.sources"), nullptr);
}

TEST_F(CollectorTest, DiscoveryEveryFiveMinutesAndHealthDoesNotRediscover) {
  auto c = NewCollector();
  (void)c->Poll();
  Sources("not json");
  // Health after the invalid file is written reports nothing, because it does not rediscover.
  EXPECT_EQ(Find(c->Health(), "custom.sources"), nullptr);
  // At 299 s the poll is still inside the discovery interval.
  clock_.Advance(std::chrono::seconds(299));
  (void)c->Poll();
  EXPECT_EQ(Find(c->Health(), "custom.sources"), nullptr);
  // At 300 s the poll discovers again and reads the invalid file.
  clock_.Advance(std::chrono::seconds(1));
  (void)c->Poll();
  const auto checks = c->Health();
  const health::Check* check = Find(checks, "custom.sources");
  ASSERT_NE(check, nullptr);
  EXPECT_FALSE(check->ok);
}

TEST_F(CollectorTest, ServiceWatchWindows) {
  // Log files of three modules exist, so the watch covers nginx, mysql and redis.
  dir_.WriteFile("opt/homebrew/var/log/nginx/access.log", "");
  dir_.WriteFile("opt/homebrew/var/mysql/host.err", "");
  dir_.WriteFile("usr/local/var/log/redis.log", "");
  // Three of these lines count as nginx: a full path, one padded with blanks and in capitals, and
  // the bare name. launchd and the empty line do not.
  runner_.StubOutput(kPs, "/opt/homebrew/opt/nginx/bin/nginx\n  NGINX \nnginx\nlaunchd\n\n");
  const int64_t now = clock_.Now().UnixSeconds();
  // The last records: nginx 30 minutes ago, mysql six days ago, redis eight days ago.
  ASSERT_TRUE(cp_->SetMany({{"watch:nginx", std::to_string(now - 1800)},
                            {"watch:mysql", std::to_string(now - 6 * 86400)},
                            {"watch:redis", std::to_string(now - 8 * 86400)}})
                  .ok());
  auto c = NewCollector();
  std::vector<telemetry::Doc> docs = c->Poll();
  // Only nginx and mysql get documents. redis is not running and was last recorded eight days ago,
  // whereas mysql was recorded only six days ago.
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].String("event.dataset"), "qovi.service.watch");
  EXPECT_EQ(docs[0].String("event.kind"), "state");
  EXPECT_EQ(docs[0].String("service.type"), "nginx");
  EXPECT_EQ(docs[0].String("qovi.watch.name"), "nginx");
  EXPECT_TRUE(docs[0].Get("qovi.watch.running")->bool_value());
  EXPECT_EQ(docs[0].Get("qovi.watch.processes")->int_value(), 3);
  ASSERT_EQ(docs[0].Get("qovi.watch.expected")->list().size(), 1u);
  EXPECT_EQ(docs[1].String("qovi.watch.name"), "mysql");
  EXPECT_FALSE(docs[1].Get("qovi.watch.running")->bool_value());
  EXPECT_EQ(docs[1].Get("qovi.watch.processes")->int_value(), 0);
  EXPECT_EQ(docs[1].Get("qovi.watch.expected")->list().size(), 2u);
  // Seen 30 minutes ago: not rewritten.
  EXPECT_EQ(cp_->Get("watch:nginx"), std::to_string(now - 1800));

  // Within the minute: no second pass.
  clock_.Advance(std::chrono::seconds(59));
  EXPECT_TRUE(c->Poll().empty());
  // Two hours after it was last recorded, a running application is recorded again.
  clock_.Advance(std::chrono::seconds(2 * 3600 - 1800 - 59));
  docs = c->Poll();
  EXPECT_EQ(docs.size(), 2u);
  // nginx's key now holds the current time.
  EXPECT_EQ(cp_->Get("watch:nginx"), std::to_string(clock_.Now().UnixSeconds()));

  // ps fails: no documents, and the next try is a minute later.
  runner_.StubExit(kPs, 1);
  clock_.Advance(std::chrono::seconds(60));
  EXPECT_TRUE(c->Poll().empty());
  runner_.StubOutput(kPs, "nginx\n");
  // 30 s after the failure there is no retry yet.
  clock_.Advance(std::chrono::seconds(30));
  EXPECT_TRUE(c->Poll().empty());
  // Three calls: the first poll, the two-hour pass and the failing one. The 59 s and 30 s polls
  // listed nothing.
  EXPECT_EQ(runner_.CallCount(kPs), 3);
  clock_.Advance(std::chrono::seconds(30));
  // 60 s after the failure the list runs again. nginx is running and mysql is not, so two
  // documents.
  EXPECT_EQ(c->Poll().size(), 2u);
}

TEST_F(CollectorTest, NoProcessListWithoutLogs) {
  auto c = NewCollector();
  // No log file exists, so the watch has no candidate and never lists processes.
  EXPECT_TRUE(c->Poll().empty());
  EXPECT_EQ(runner_.CallCount(kPs), 0);
}

TEST_F(CollectorTest, ModuleChecksInModuleOrder) {
  // Only option files exist and no log file. Health still reports the settings checks, in module
  // order mysql, postgresql, mongodb, redis.
  dir_.WriteFile("opt/homebrew/etc/my.cnf", "[mysqld]\nslow_query_log = ON\nlog_error_verbosity = 2\n");
  dir_.WriteFile("usr/local/etc/redis.conf", "logfile \"\"\n");
  dir_.WriteFile("opt/homebrew/etc/mongod.conf", "systemLog:\n  destination: file\n  path: /x.log\n");
  dir_.WriteFile("opt/homebrew/var/postgresql@16/postgresql.conf",
                 "log_connections = on\nlog_min_duration_statement = 0\n");
  auto c = NewCollector();
  const auto checks = c->Health();
  EXPECT_THAT(Ids(checks), ElementsAre("mysql.slow_query_log", "mysql.deadlock_logging", "mysql.log_error_verbosity",
                                       "postgresql.log_connections", "postgresql.slow_statements",
                                       "mongodb.log_file", "redis.logfile"));
  // slow_query_log is on. Deadlock printing is not set and fails, and verbosity 2 fails.
  EXPECT_TRUE(checks[0].ok);
  EXPECT_FALSE(checks[1].ok);
  EXPECT_EQ(checks[1].detail,
            "set innodb_print_all_deadlocks=ON so deadlocks reach the error log (rule 84) (read from the option "
            "files; settings changed only at runtime are not visible)");
  EXPECT_FALSE(checks[2].ok);
  // Both postgres settings pass, and mongod's systemLog to a file passes. redis's logfile ""
  // fails.
  EXPECT_TRUE(checks[3].ok);
  EXPECT_TRUE(checks[4].ok);
  EXPECT_TRUE(checks[5].ok);
  EXPECT_FALSE(checks[6].ok);
  EXPECT_EQ(checks[6].detail,
            "set logfile in redis.conf; with logfile \"\" the log goes to standard output and cannot be collected");
}

}  // namespace
}  // namespace qovi::applogs
