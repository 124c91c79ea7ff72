/*
 * Tests the stamping function, the retry arithmetic and the delivery loop against real spool files
 * and a fake HTTP service. The Stamp tests build documents, stamp them with a fixed identity and
 * compare either single fields or the whole compact JSON. planRetry is checked against a table and
 * against random jitter. PipelineTest puts a spool in a temporary directory, a Sender aimed at the
 * fake service and the pipeline on a fake clock; each test scripts answers, enqueues, starts Run
 * on a jthread, calls AwaitSleep to know the loop has finished a step, then advances the clock to
 * end the pending wait. A last test forks a child that enqueues and is killed, then checks that a
 * new pipeline delivers each id once.
 */
#include "internal/telemetry/pipeline.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/sys/http/http.h"
#include "internal/testkit/documents.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/fake_service.h"
#include "internal/testkit/scripted_http.h"
#include "internal/testkit/temp_dir.h"

namespace qovi::telemetry {
namespace {

using testkit::ListDir;
using std::chrono::milliseconds;
using std::chrono::seconds;
using sys::Duration;
using sys::WakeReason;
using testkit::FakeAnswer;
using testkit::FakeClock;
using testkit::FakeRequest;
using testkit::FakeService;
using testkit::TempDir;

// The fake service's default and scripted answers are registered for POST at this path, and every
// Sender's URL is the service's base URL plus it, so each delivery meets those answers.
constexpr char kPath[] = "/qovi-ingest";
// The spool capacity every test opens with; no test here writes anywhere near it, so nothing is
// dropped (the Purge test checks dropped stays 0).
constexpr int64_t kCap = 536870912;

// Host fields with dotted keys such as "os.name", which Stamp expands into nested maps under
// "host" (the first test's expected JSON shows "os":{"family":...,"name":...}), plus a list value
// for "ip".
std::shared_ptr<const HostFields> MakeHost() {
  auto host = std::make_shared<HostFields>();
  (*host)["hostname"] = "Mac-1";
  (*host)["name"] = "mac-1";
  (*host)["architecture"] = "x86_64";
  (*host)["ip"] = Value(std::vector<std::string>{"10.0.0.5", "fd00::5"});
  (*host)["os.name"] = "macOS";
  (*host)["os.family"] = "darwin";
  return host;
}

// Every field is non-empty, so Stamp writes all identity fields; the expected JSON of the first
// test depends on these exact values. Each call builds a new host map.
Identity TestIdentity() { return Identity{"dev-1", "org-1", "Acme & Co", "2.6.1", MakeHost()}; }

// The NDJSON lines of a request's body; a body must end with "\n".
std::vector<std::string> BodyLines(const FakeRequest& req) {
  std::vector<std::string> lines;
  // decoded_body is the body as the fake service decoded it; any decode error fails the test here
  // instead of being read as an empty body.
  EXPECT_EQ(req.decode_error, "");
  const std::string& body = req.decoded_body;
  EXPECT_TRUE(body.empty() || body.back() == '\n');
  // Splits on '\n'. A trailing newline gives no empty last line, because the loop stops once start
  // reaches the size: "a\nb\n" gives "a" (start 0, newline at 1), then "b" (start 2, newline at
  // 3), then start is 4, the size, and the loop ends. An empty body gives no lines.
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    if (nl == std::string::npos) nl = body.size();
    lines.push_back(body.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Parses one sent line and returns its "event.id"; a line that is not JSON or lacks the member
// makes nlohmann throw, which fails the test.
std::string EventIdOf(const std::string& line) {
  nlohmann::json j = nlohmann::json::parse(line);
  return j.at("event").at("id").get<std::string>();
}

// ---- Stamp

TEST(StampTest, WritesIdentityCommonFieldsAndAnIdOverTheStampedContent) {
  // ts has half a second, which comes out in "@timestamp" as ".5Z": the trailing zeros of the
  // fraction are not written. Whatever now's third argument is, "event.created" comes out in UTC
  // with all nine fraction digits.
  const base::Instant ts = base::Instant::FromUnix(1767225600, 500000000);
  const base::Instant now = base::Instant::FromUnix(1767225601, 123456789, 7200);
  Doc doc = New("metric", "qovi.agent", ts);
  doc.Set("qovi.agent.pending", 3);

  Stamp(doc, now, TestIdentity());

  const std::string id = doc.String("event.id");
  // The id is 40 characters; its value is checked below against EventID instead of being written
  // out.
  ASSERT_EQ(id.size(), 40u);
  const std::string before_id =
      R"({"@timestamp":"2026-01-01T00:00:00.5Z","agent":{"id":"dev-1","type":"qovi","version":"2.6.1"},)"
      R"("ecs":{"version":"9.5.0"},"event":{"created":"2026-01-01T00:00:01.123456789Z","dataset":"qovi.agent",)"
      R"("kind":"metric","module":"qovi"},"host":{"architecture":"x86_64","hostname":"Mac-1",)"
      R"("ip":["10.0.0.5","fd00::5"],"name":"mac-1","os":{"family":"darwin","name":"macOS"}},)"
      R"("organization":{"id":"org-1","name":"Acme \u0026 Co"},"qovi":{"agent":{"pending":3},"device_id":"dev-1"}})";
  EXPECT_EQ(id, EventID("dev-1", "qovi.agent", before_id));
  // The same text with "id" placed between "dataset" and "kind" in the sorted "event" map.
  const std::string want =
      R"({"@timestamp":"2026-01-01T00:00:00.5Z","agent":{"id":"dev-1","type":"qovi","version":"2.6.1"},)"
      R"("ecs":{"version":"9.5.0"},"event":{"created":"2026-01-01T00:00:01.123456789Z","dataset":"qovi.agent",)"
      R"("id":")" +
      id +
      R"(","kind":"metric","module":"qovi"},"host":{"architecture":"x86_64","hostname":"Mac-1",)"
      R"("ip":["10.0.0.5","fd00::5"],"name":"mac-1","os":{"family":"darwin","name":"macOS"}},)"
      R"("organization":{"id":"org-1","name":"Acme \u0026 Co"},"qovi":{"agent":{"pending":3},"device_id":"dev-1"}})";
  EXPECT_EQ(testkit::EncodeDoc(doc), want);
}

// Shows which fields Stamp always overwrites ("ecs.version", "agent.type", a non-empty version)
// and which it leaves when the identity's value is empty.
TEST(StampTest, ReplacesIdentityFieldsButEmptyOnesLeaveTheDocumentsValues) {
  Doc doc = New("event", "qovi.test", base::Instant::FromUnix(1767225600));
  doc.Set("ecs.version", "1.0");
  doc.Set("agent.type", "other");
  doc.Set("agent.id", "collector-agent");
  doc.Set("agent.version", "0.1");
  doc.Set("organization.name", "Old Name");
  doc.Set("qovi.device_id", "old-device");
  doc.Set("agent.name", "collector");  // not a stamped field: kept

  // Unregistered: device ID, organization ID and name empty and no host map; only the version is
  // set.
  Identity unregistered{"", "", "", "2.6.1", nullptr};
  Stamp(doc, base::Instant::FromUnix(1767225600), unregistered);
  EXPECT_EQ(doc.String("agent.name"), "collector");

  EXPECT_EQ(doc.String("ecs.version"), "9.5.0");
  EXPECT_EQ(doc.String("agent.type"), "qovi");
  EXPECT_EQ(doc.String("agent.id"), "collector-agent");
  EXPECT_EQ(doc.String("agent.version"), "2.6.1");
  // Kept because the identity's org_name is empty; an empty identity field never removes or blanks
  // what the document holds.
  EXPECT_EQ(doc.String("organization.name"), "Old Name");
  EXPECT_FALSE(doc.Has("organization.id"));
  // The device ID goes to both "agent.id" and "qovi.device_id" (both appear in the first test's
  // JSON), so an empty one leaves both as they were.
  EXPECT_EQ(doc.String("qovi.device_id"), "old-device");
  // A null host pointer adds no "host" at all.
  EXPECT_FALSE(doc.Has("host"));

  Identity registered{"dev-9", "org-9", "New Name", "2.6.1", nullptr};
  // Stamping the same document again: the non-empty values now replace the old ones, including
  // "organization.name" that the first stamp kept.
  Stamp(doc, base::Instant::FromUnix(1767225600), registered);
  EXPECT_EQ(doc.String("agent.id"), "dev-9");
  EXPECT_EQ(doc.String("organization.name"), "New Name");
  EXPECT_EQ(doc.String("organization.id"), "org-9");
  EXPECT_EQ(doc.String("qovi.device_id"), "dev-9");
}

// Fields that Stamp only adds when missing are left as the document set them, here as a tailer
// would for a log line.
TEST(StampTest, KeepsEventIdAndEventCreatedThatTheDocumentHas) {
  Doc doc = New("event", "qovi.logs", base::Instant::FromUnix(1767225600));
  doc.Set("event.id", "line-id-from-the-tailer");
  doc.Set("event.created", "2025-12-31T23:00:00Z");
  Stamp(doc, base::Instant::FromUnix(1767225700), TestIdentity());
  EXPECT_EQ(doc.String("event.id"), "line-id-from-the-tailer");
  EXPECT_EQ(doc.String("event.created"), "2025-12-31T23:00:00Z");

  // Any value counts as present, a number too.
  Doc numbered = New("event", "qovi.logs", base::Instant::FromUnix(1767225600));
  // Presence is any value at the path, whatever its type; a number is not replaced by a stamped
  // text id.
  numbered.Set("event.id", 42);
  Stamp(numbered, base::Instant::FromUnix(1767225700), TestIdentity());
  const Value* v = numbered.Get("event.id");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->int_value(), 42);
}

// Host fields are merged one path at a time: the document's own values win and only missing paths
// are filled from the map.
TEST(StampTest, HostFieldsAlreadySetAreKeptAndTheOthersAdded) {
  Doc doc = New("state", "qovi.test", base::Instant::FromUnix(1767225600));
  doc.Set("host.hostname", "set-by-collector");
  doc.Set("host.os.name", "Darwin Server");
  Stamp(doc, base::Instant::FromUnix(1767225600), TestIdentity());
  EXPECT_EQ(doc.String("host.hostname"), "set-by-collector");
  EXPECT_EQ(doc.String("host.os.name"), "Darwin Server");
  EXPECT_EQ(doc.String("host.name"), "mac-1");
  EXPECT_EQ(doc.String("host.architecture"), "x86_64");
  EXPECT_EQ(doc.String("host.os.family"), "darwin");
  const Value* ip = doc.Get("host.ip");
  ASSERT_NE(ip, nullptr);
  // The list value arrives as a list of two texts, not as one joined text.
  ASSERT_EQ(ip->list().size(), 2u);
  EXPECT_EQ(ip->list()[1].text(), "fd00::5");
}

TEST(StampTest, HostFieldsGoInWhateverTheDocumentHoldsAtHost) {
  auto host = std::make_shared<HostFields>();
  (*host)["hostname"] = "Mac-1";
  (*host)["os.name"] = "macOS";
  (*host)["domain"] = "";  // empty texts are not stamped
  Identity identity{"dev-1", "", "", "", host};
  struct Case {
    std::string name;
    std::function<void(Doc&)> prepare;
    std::string want_host;
  };
  // Each case puts something at or under "host" before stamping; want_host is the compact JSON of
  // "host" afterwards. A text at "host" or a number at "host.os" is replaced by a map, while an
  // existing map is merged into.
  const Case cases[] = {
      {"no host", [](Doc&) {}, R"({"hostname":"Mac-1","os":{"name":"macOS"}})"},
      {"host is a text", [](Doc& d) { d.Set("host", "legacy"); }, R"({"hostname":"Mac-1","os":{"name":"macOS"}})"},
      // Nothing is found at "host.os.name" under a number: the number goes.
      {"host.os is a number", [](Doc& d) { d.Set("host.os", 7); }, R"({"hostname":"Mac-1","os":{"name":"macOS"}})"},
      {"other host fields", [](Doc& d) { d.Set("host.uptime", 5); },
       R"({"hostname":"Mac-1","os":{"name":"macOS"},"uptime":5})"},
      {"os map of its own", [](Doc& d) { d.Set("host.os.version", "14.5"); },
       R"({"hostname":"Mac-1","os":{"name":"macOS","version":"14.5"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Doc doc = New("state", "qovi.test", base::Instant::FromUnix(1767225600));
    c.prepare(doc);
    Stamp(doc, base::Instant::FromUnix(1767225600), identity);
    const Value* v = doc.Get("host");
    ASSERT_NE(v, nullptr);
    std::string got;
    // Encoding the "host" value alone gives the text that the case compares.
    ASSERT_TRUE(v->EncodeJson(&got).ok());
    EXPECT_EQ(got, c.want_host);
  }
  // A host map with nothing to stamp adds no "host".
  auto empty = std::make_shared<HostFields>();
  (*empty)["hostname"] = "";
  Doc doc = New("state", "qovi.test", base::Instant::FromUnix(1767225600));
  Stamp(doc, base::Instant::FromUnix(1767225600), Identity{"", "", "", "", empty});
  EXPECT_FALSE(doc.Has("host"));
}

// The id is computed over the content, so a one-second difference in "@timestamp" gives a
// different id.
TEST(StampTest, DocumentsDifferingOnlyInTimestampGetDifferentIds) {
  const base::Instant now = base::Instant::FromUnix(1767225600);
  Doc a = New("metric", "qovi.test", base::Instant::FromUnix(1767225000));
  Doc b = New("metric", "qovi.test", base::Instant::FromUnix(1767225001));
  Doc a_again = New("metric", "qovi.test", base::Instant::FromUnix(1767225000));
  Stamp(a, now, TestIdentity());
  Stamp(b, now, TestIdentity());
  Stamp(a_again, now, TestIdentity());
  EXPECT_NE(a.String("event.id"), b.String("event.id"));
  // Same content, same instant, same identity: the same id, so the id depends only on what is
  // hashed.
  EXPECT_EQ(a.String("event.id"), a_again.String("event.id"));
  // Stamped at another instant, the same document gets another id.
  Doc a_later = New("metric", "qovi.test", base::Instant::FromUnix(1767225000));
  // A later stamping instant changes "event.created", which is part of the hashed content.
  Stamp(a_later, now.AddSeconds(1), TestIdentity());
  EXPECT_NE(a.String("event.id"), a_later.String("event.id"));
}

// A NaN cannot be encoded, so the content hashed is the empty text; Stamp still sets an id instead
// of failing, and it is Enqueue that reports the encoding error.
TEST(StampTest, UnencodableDocumentIsIdentifiedOverEmptyContent) {
  Doc doc = New("metric", "qovi.test", base::Instant::FromUnix(1767225600));
  doc.Set("value", std::numeric_limits<double>::quiet_NaN());
  Stamp(doc, base::Instant::FromUnix(1767225600), TestIdentity());
  EXPECT_EQ(doc.String("event.id"), EventID("dev-1", "qovi.test", ""));
}

// ---- planRetry

TEST(PlanRetryTest, Table) {
  // The jitter functions: none gives 0, most gives one tick below n, half gives n/2, wild gives 3n
  // and negative gives -7 s; the last two are out of range and must be clamped into [0, backoff).
  const JitterFunc none = [](Duration) { return Duration(0); };
  const JitterFunc most = [](Duration n) { return n - Duration(1); };
  const JitterFunc half = [](Duration n) { return n / 2; };
  const JitterFunc wild = [](Duration n) { return n * 3; };
  const JitterFunc negative = [](Duration) { return seconds(-7); };
  struct Case {
    std::string name;
    SendOutcome outcome;
    Duration retry_after;
    Duration backoff;
    JitterFunc jitter;
    Duration wait;
    Duration next;
  };
  // Worked rows: "second failure" has backoff 2 s and half jitter 1 s, so it waits 3 s and keeps 4
  // s; "at the cap" waits 300 s plus one tick below 300 s and keeps 300 s; "jitter above range"
  // clamps 12 s to one tick below 4 s; "jitter below range" clamps to 0; a negative Retry-After
  // counts as none; a Retry-After of a day is waited in full, with no cap; credentials keep the
  // backoff unchanged.
  const Case cases[] = {
      {"delivered resets", SendOutcome::kDelivered, seconds(0), seconds(64), none, seconds(0), seconds(1)},
      {"rejected resets", SendOutcome::kRejected, seconds(30), seconds(64), none, seconds(0), seconds(1)},
      {"credentials wait 300 s", SendOutcome::kCredentials, seconds(0), seconds(8), most, seconds(300), seconds(8)},
      {"credentials ignore Retry-After", SendOutcome::kCredentials, seconds(5), seconds(8), most, seconds(300),
       seconds(8)},
      {"Retry-After exactly", SendOutcome::kRetry, seconds(120), seconds(4), most, seconds(120), seconds(4)},
      {"Retry-After above the cap", SendOutcome::kRetry, seconds(86400), seconds(4), most, seconds(86400), seconds(4)},
      {"past Retry-After is none", SendOutcome::kRetry, seconds(-5), seconds(1), none, seconds(1), seconds(2)},
      {"first failure low", SendOutcome::kRetry, seconds(0), seconds(1), none, seconds(1), seconds(2)},
      {"first failure high", SendOutcome::kRetry, seconds(0), seconds(1), most, seconds(2) - Duration(1), seconds(2)},
      {"second failure", SendOutcome::kRetry, seconds(0), seconds(2), half, seconds(3), seconds(4)},
      {"doubling reaches the cap", SendOutcome::kRetry, seconds(0), seconds(256), none, seconds(256), seconds(300)},
      {"at the cap", SendOutcome::kRetry, seconds(0), seconds(300), most, seconds(600) - Duration(1), seconds(300)},
      {"jitter above range", SendOutcome::kRetry, seconds(0), seconds(4), wild, seconds(8) - Duration(1), seconds(8)},
      {"jitter below range", SendOutcome::kRetry, seconds(0), seconds(4), negative, seconds(4), seconds(8)},
      {"no jitter function", SendOutcome::kRetry, seconds(0), seconds(4), nullptr, seconds(4), seconds(8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetryPlan p = planRetry(c.outcome, c.retry_after, c.backoff, c.jitter);
    EXPECT_EQ(p.wait, c.wait);
    EXPECT_EQ(p.backoff, c.next);
  }
}

// With real random jitter each wait must fall in [backoff, 2 × backoff) while the backoff doubles
// to the cap.
TEST(PlanRetryTest, SuccessiveFailuresWithRandomJitterStayInTheirRanges) {
  const JitterFunc jitter = base::RandomDuration;
  Duration backoff = kInitialBackoff;
  Duration low = seconds(1);
  for (int attempt = 0; attempt < 40; ++attempt) {
    SCOPED_TRACE(attempt);
    RetryPlan p = planRetry(SendOutcome::kRetry, Duration(0), backoff, jitter);
    EXPECT_GE(p.wait, low);
    EXPECT_LT(p.wait, 2 * low);
    backoff = p.backoff;
    // low follows the expected backoff: 1, 2, 4, ..., 256 s, then 300 s from the tenth attempt on,
    // so 40 attempts end at the cap.
    low = std::min<Duration>(low * 2, seconds(300));
  }
  EXPECT_EQ(backoff, seconds(300));
}

// ---- Pipeline against the fake service on the fake clock

class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() {
    // Every POST is answered 200 unless a test scripts answers; scripted answers are used in the
    // order given, and the default again once they run out.
    service_.SetDefault("POST", kPath, FakeAnswer::Status(200));
    OpenPipeline();
  }

  // (Re)opens spool, sender and pipeline over the same spool directory.
  void OpenPipeline(JitterFunc jitter = [](Duration n) { return n / 2; }) {
    // Reset in this order because the pipeline holds raw pointers to the spool and the sender,
    // which must outlive it. The default jitter of n/2 makes the first plain failure wait 1.5 s
    // and the second 3 s, which several tests expect.
    pipeline_.reset();
    sender_.reset();
    spool_.reset();
    // Reopening over the same directory makes the new spool see what the previous pipeline
    // spooled, as a restarted process would.
    auto sp = OpenSpool(dir_.Join("spool"), kCap, &clock_);
    ASSERT_TRUE(sp.ok()) << sp.error().message();
    spool_ = std::move(sp).value();
    // The token function always gives "tok", hence "Bearer tok" on each request. body_timeout_ and
    // client_ are read here, so a test must change them before calling OpenPipeline.
    sender_ = std::make_unique<Sender>(
        service_.BaseURL() + kPath, [] { return std::string("tok"); }, "2.6.1", client_, &clock_, body_timeout_);
    PipelineOptions options;
    options.clock = &clock_;
    options.jitter = std::move(jitter);
    // The loop thread writes the log while the test thread reads it through Log(), hence the
    // mutex.
    options.log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    };
    pipeline_ = NewPipeline(
        spool_.get(), sender_.get(),
        [this] {
          // Counted so tests can check one identity call per non-empty Enqueue, never one per
          // document.
          ++identity_calls_;
          return TestIdentity();
        },
        std::move(options));
  }

  void StartLoop() {
    // Run receives the jthread's own stop token, so request_stop on loop_ is what ends it.
    loop_ = std::jthread([this](std::stop_token stop) { pipeline_->Run(stop); });
  }
  void StopLoop() {
    // Stop first, then join: Run returns only after seeing the stop request, so joining without it
    // would wait forever.
    loop_.request_stop();
    if (loop_.joinable()) loop_.join();
  }

  std::vector<Doc> MakeDocs(int n, const std::string& tag) {
    std::vector<Doc> docs;
    for (int i = 0; i < n; ++i) {
      // Timestamped at the fake clock's current instant; each message "tag-i" is distinct, so
      // deliveries can be matched back to documents.
      Doc d = New("event", "qovi.test", clock_.Now());
      d.Set("message", tag + "-" + std::to_string(i));
      docs.push_back(std::move(d));
    }
    return docs;
  }

  static std::vector<std::string> Lines(const std::vector<Doc>& docs) {
    std::vector<std::string> out;
    // Since Enqueue stamps the documents in place, calling this after Enqueue gives exactly the
    // lines that were spooled and sent.
    for (const Doc& d : docs) out.push_back(testkit::EncodeDoc(d));
    return out;
  }

  // Waits until the loop sleeps again, i.e. has finished what it was doing.
  void AwaitSleep() { ASSERT_TRUE(clock_.WaitForSleepers(1)) << "the delivery loop never went to sleep"; }

  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  std::vector<size_t> RequestSizes() {
    std::vector<size_t> sizes;
    for (const FakeRequest& r : service_.Requests()) sizes.push_back(BodyLines(r).size());
    return sizes;
  }

  // An empty retry_after adds no header, so the answer falls to the plain backoff.
  static FakeAnswer Answer(int status, std::string retry_after = "") {
    FakeAnswer a = FakeAnswer::Status(status);
    if (!retry_after.empty()) a.headers.emplace_back("Retry-After", std::move(retry_after));
    return a;
  }

  TempDir dir_;
  FakeClock clock_;
  FakeService service_;
  // Shared, so a test can swap in a scripted client before reopening the pipeline.
  std::shared_ptr<sys::HttpClient> client_ = sys::NewHttpClient();
  std::chrono::milliseconds body_timeout_ = kIngestBodyTimeout;
  // Declared spool, sender, pipeline in this order, so destruction runs in the reverse order and
  // the pipeline goes before the objects it points to.
  std::unique_ptr<Spool> spool_;
  std::unique_ptr<Sender> sender_;
  std::unique_ptr<Pipeline> pipeline_;
  // Atomic because several writer threads may call the identity function at once in the
  // concurrency test.
  std::atomic<int> identity_calls_{0};
  std::mutex log_mu_;
  std::string log_;  // guarded by log_mu_
  // Last, so that it is stopped and joined first.
  std::jthread loop_;
};

TEST_F(PipelineTest, EnqueueStampsInPlaceAndSpoolsOneLinePerDocument) {
  std::vector<Doc> docs = MakeDocs(3, "a");
  // Moving the clock makes "event.created" differ from "@timestamp"; all three documents get the
  // same created instant, from one clock reading per call.
  clock_.Advance(seconds(5));
  ASSERT_TRUE(pipeline_->Enqueue(docs).ok());

  EXPECT_EQ(identity_calls_.load(), 1);
  const std::string created = clock_.Now().RFC3339Nano();
  for (const Doc& d : docs) {
    EXPECT_EQ(d.String("event.created"), created);
    EXPECT_EQ(d.String("agent.id"), "dev-1");
    EXPECT_EQ(d.String("event.id").size(), 40u);
  }
  // One append: one segment holding the three encoded documents.
  std::vector<std::string> names = ListDir(dir_.Join("spool"));
  // A single Append of the three lines gives a single segment file.
  ASSERT_EQ(names.size(), 1u);
  // Reads the spool directly, with no loop running, to compare what Enqueue wrote.
  Batch b = spool_->Next(kBatchLines, kBatchBytes);
  EXPECT_EQ(b.lines, Lines(docs));
}

// Enqueue writes each line in one pass and splices the id into it: the line
// and the id must be exactly those of stamping and encoding the document.
TEST_F(PipelineTest, SpooledLinesAndIdsMatchStampingForEveryShapeOfEvent) {
  // Shapes chosen around where "id" sorts in the "event" map and around the stamped members: no
  // event fields, "event" as a text, many keys just before and after "id", nested and escaped
  // keys, top-level keys next to "event", stamped members already present in part or as other
  // types, and a line with its own id.
  auto shapes = std::vector<std::function<void(Doc&)>>{
      [](Doc&) {},
      [](Doc& d) { d.Set("event", "not a map"); },
      [](Doc& d) {
        for (const char* k : {"action", "category", "code", "duration", "i", "ia", "ic", "ie", "idx",
                              "id2", "ingested", "outcome", "type", "zz"}) {
          d.Set(std::string("event.") + k, k);
        }
      },
      [](Doc& d) { d.Set("event.a.b.c", int64_t{7}); d.Set("event.\u003c", "<&>"); },
      [](Doc& d) { d.Set("eventx", "after"); d.Set("even", "before"); },
      // Members of the stamp's own that the document holds already, whole
      // or in part, or as something other than a map.
      [](Doc& d) {
        d.Set("agent.name", "kept");
        d.Set("host", "a text");
        d.Set("organization.id", "replaced");
        d.Set("ecs", int64_t{1});
      },
      [](Doc& d) { d.Set("host.hostname", "own-name"); d.Set("qovi.other", true); },
      // A log line with an id of its own.
      [](Doc& d) { d.Set("event.id", "line-id"); d.Set("aaa", "first"); d.Set("zzz", "last"); },
  };
  std::vector<Doc> docs, expected;
  for (size_t i = 0; i < shapes.size(); ++i) {
    // Shape 1 has an empty dataset.
    Doc d = New("event", i == 1 ? "" : "qovi.test", clock_.Now());
    d.Set("message", "shape " + std::to_string(i));
    shapes[i](d);
    // The copy is stamped separately below with the same instant and identity, so the spooled line
    // must equal plain Stamp plus encoding.
    expected.push_back(d);
    docs.push_back(std::move(d));
  }
  ASSERT_TRUE(pipeline_->Enqueue(docs).ok());
  Batch b = spool_->Next(kBatchLines, kBatchBytes);
  ASSERT_EQ(b.lines.size(), shapes.size());
  for (size_t i = 0; i < shapes.size(); ++i) {
    SCOPED_TRACE(i);
    // The fake clock has not moved since Enqueue, so Now() is the instant Enqueue stamped with.
    Stamp(expected[i], clock_.Now(), TestIdentity());
    EXPECT_EQ(std::string(b.lines[i]), testkit::EncodeDoc(expected[i]));
    EXPECT_EQ(testkit::EncodeDoc(docs[i]), testkit::EncodeDoc(expected[i]));
  }
}

TEST_F(PipelineTest, EnqueueOfNothingDoesNothing) {
  std::vector<Doc> none;
  ASSERT_TRUE(pipeline_->Enqueue(none).ok());
  // An empty list asks for no identity, writes no segment and sends no wake-up.
  EXPECT_EQ(identity_calls_.load(), 0);
  EXPECT_TRUE(ListDir(dir_.Join("spool")).empty());

  // No wake-up is pending: the loop's first idle wait really waits.
  StartLoop();
  AwaitSleep();
  // The only sleep is the 10 s idle wait; having no reason yet means it is still going, so no
  // pending wake-up ended it.
  std::vector<FakeClock::Sleep> sleeps = clock_.Sleeps();
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(sleeps[0].duration, seconds(10));
  EXPECT_TRUE(sleeps[0].wakeable);
  EXPECT_FALSE(sleeps[0].reason.has_value());
  EXPECT_EQ(service_.RequestCount(), 0u);
}

TEST_F(PipelineTest, EncodingFailureSpoolsNothingOfTheCall) {
  std::vector<Doc> docs = MakeDocs(3, "bad");
  // Only the second of three documents is unencodable.
  docs[1].Set("value", std::numeric_limits<double>::infinity());
  Status st = pipeline_->Enqueue(docs);
  ASSERT_FALSE(st.ok());
  // The encoder's own text follows the "encoding document: " prefix.
  EXPECT_EQ(st.error().message(), "encoding document: json: unsupported value: +Inf");
  // The first two were stamped before the failure was found; the third never was, because the call
  // stops at the first document that cannot be encoded.
  EXPECT_TRUE(docs[0].Has("event.id"));
  EXPECT_TRUE(docs[1].Has("event.id"));
  EXPECT_FALSE(docs[2].Has("event.id"));
  EXPECT_EQ(pipeline_->Stats().pending_bytes, 0);
  EXPECT_TRUE(ListDir(dir_.Join("spool")).empty());
}

TEST_F(PipelineTest, SpoolFailureIsReturnedUnchangedAndWakesNobody) {
  std::error_code ec;
  // With the directory gone, the spool cannot open a segment, so the append fails.
  std::filesystem::remove_all(dir_.Join("spool"), ec);
  ASSERT_FALSE(ec);
  std::vector<Doc> docs = MakeDocs(2, "lost");
  Status st = pipeline_->Enqueue(docs);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), testing::StartsWith("opening spool segment: "));
  // Stamping comes before the append, so the identity was asked once even though nothing was
  // spooled.
  EXPECT_EQ(identity_calls_.load(), 1);

  StartLoop();
  AwaitSleep();
  std::vector<FakeClock::Sleep> sleeps = clock_.Sleeps();
  ASSERT_EQ(sleeps.size(), 1u);
  // A failed append sends no wake-up: the loop's idle wait has not ended.
  EXPECT_FALSE(sleeps[0].reason.has_value());
}

TEST_F(PipelineTest, DeliversABatchAndGoesIdle) {
  std::vector<Doc> docs = MakeDocs(3, "a");
  ASSERT_TRUE(pipeline_->Enqueue(docs).ok());
  StartLoop();
  AwaitSleep();

  std::vector<FakeRequest> reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(BodyLines(reqs[0]), Lines(docs));
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  PipelineStats st = pipeline_->Stats();
  EXPECT_EQ(st.pending_bytes, 0);
  EXPECT_EQ(st.rejected, 0);
  EXPECT_EQ(st.send_errors, 0);
  // No clock time passed, so the delivery instant is the clock's now.
  EXPECT_EQ(st.last_success, clock_.Now());
  EXPECT_EQ(st.last_error, "");
  EXPECT_EQ(Log(), "");
  // The enqueue's wake-up was still pending: the first idle wait ends at
  // once, the second one waits.
  std::vector<FakeClock::Sleep> sleeps = clock_.Sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0].reason, WakeReason::kWoken);
  EXPECT_EQ(sleeps[1].duration, seconds(10));
  EXPECT_TRUE(sleeps[1].wakeable);
  EXPECT_FALSE(sleeps[1].reason.has_value());
}

TEST_F(PipelineTest, EnqueueEndsTheIdleWaitAtOnce) {
  StartLoop();
  AwaitSleep();
  const sys::MonoTime before = clock_.Monotonic();
  std::vector<Doc> docs = MakeDocs(2, "w");
  ASSERT_TRUE(pipeline_->Enqueue(docs).ok());
  ASSERT_TRUE(service_.WaitForRequests(1, seconds(10)));
  AwaitSleep();

  // The Enqueue ended the 10 s idle wait without any clock advance.
  EXPECT_EQ(clock_.Monotonic(), before);  // no time had to pass
  std::vector<FakeClock::Sleep> sleeps = clock_.Sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0].duration, seconds(10));
  EXPECT_EQ(sleeps[0].reason, WakeReason::kWoken);
  EXPECT_EQ(BodyLines(service_.Requests()[0]), Lines(docs));
}

TEST_F(PipelineTest, IdleLoopLooksAgainAfterTenSeconds) {
  StartLoop();
  AwaitSleep();
  // Documents that arrive without a wake-up (written by an earlier process
  // into the same spool) are found at the next look.
  ASSERT_TRUE(spool_->Append({R"({"m":1})"}).ok());
  // Ends the 10 s idle wait by its deadline, after which the loop looks at the spool again.
  ASSERT_TRUE(clock_.AdvanceToNextDeadline());
  ASSERT_TRUE(service_.WaitForRequests(1, seconds(10)));
  AwaitSleep();
  std::vector<FakeClock::Sleep> sleeps = clock_.Sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0].reason, WakeReason::kDeadline);
  EXPECT_EQ(BodyLines(service_.Requests()[0]), std::vector<std::string>{R"({"m":1})"});
}

TEST_F(PipelineTest, BadRequestDiscardsTheBatchWithTheCountAndResetsTheBackoff) {
  // Answers in order: 500, 500, 400, 500, then the default 200. With half jitter the first 500
  // waits 1 s + 0.5 s, the second 2 s + 1 s; the 400 discards and resets the backoff to 1 s.
  service_.Script("POST", kPath, Answer(500));
  service_.Script("POST", kPath, Answer(500));
  service_.Script("POST", kPath, Answer(400));
  service_.Script("POST", kPath, Answer(500));
  ASSERT_TRUE(pipeline_->Enqueue(MakeDocs(3, "a")).ok());
  StartLoop();

  AwaitSleep();
  EXPECT_EQ(clock_.Sleeps().back().duration, milliseconds(1500));
  ASSERT_TRUE(clock_.AdvanceToNextDeadline());
  AwaitSleep();
  EXPECT_EQ(clock_.Sleeps().back().duration, milliseconds(3000));
  ASSERT_TRUE(clock_.AdvanceToNextDeadline());
  AwaitSleep();  // 400: committed, now idle
  EXPECT_EQ(clock_.Sleeps().back().duration, seconds(10));

  PipelineStats st = pipeline_->Stats();
  EXPECT_EQ(st.pending_bytes, 0);
  // All three documents of the discarded batch are counted as rejected.
  EXPECT_EQ(st.rejected, 3);
  EXPECT_EQ(st.send_errors, 2);
  EXPECT_TRUE(st.last_success.IsZero());
  // The 400 is neither a failure nor a delivery, so the last failure text stays and last_success
  // stays zero.
  EXPECT_EQ(st.last_error, "ingest endpoint returned 500");

  // The next failure starts again from 1 s.
  clock_.ClearSleeps();
  ASSERT_TRUE(pipeline_->Enqueue(MakeDocs(1, "b")).ok());
  ASSERT_TRUE(service_.WaitForRequests(4, seconds(10)));
  AwaitSleep();
  std::vector<FakeClock::Sleep> sleeps = clock_.Sleeps();
  ASSERT_EQ(sleeps.size(), 1u);  // the idle wait, woken, began before the clear
  // The fourth answer, 500, waits 1.5 s again because the discard reset the backoff; retry waits
  // are not wakeable.
  EXPECT_EQ(sleeps[0].duration, milliseconds(1500));
  EXPECT_FALSE(sleeps[0].wakeable);
  ASSERT_TRUE(clock_.AdvanceToNextDeadline());
  AwaitSleep();
  // Three sends of the first batch, then the one new document twice: once failed, once delivered
  // by the default 200.
  EXPECT_EQ(RequestSizes(), (std::vector<size_t>{3, 3, 3, 1, 1}));

  // The same failure text is not printed twice; a discard is not a failure.
  EXPECT_EQ(Log(),
            "qovi: telemetry delivery: ingest endpoint returned 500\n"
            "qovi: discarded 3 documents: server rejected batch as malformed (400)\n");
  st = pipeline_->Stats();
  // Three 500s in all; the last delivery set last_success and cleared last_error.
  EXPECT_EQ(st.send_errors, 3);
  EXPECT_EQ(st.last_success, clock_.Now());
  EXPECT_EQ(st.last_error, "");
}

TEST_F(PipelineTest, TooLargeSplitsInHalvesAndDropsTheSingleRefusedDocument) {
  // 5 splits into 2 + 3; the 3 splits into 1 + 2; the single refused document is rejected, and the
  // rest are delivered.
  service_.Script("POST", kPath, Answer(413));  // 5
  service_.Script("POST", kPath, Answer(200));  // 2
  service_.Script("POST", kPath, Answer(413));  // 3
  service_.Script("POST", kPath, Answer(413));  // 1
  service_.Script("POST", kPath, Answer(200));  // 2
  std::vector<Doc> docs = MakeDocs(5, "big");
  ASSERT_TRUE(pipeline_->Enqueue(docs).ok());
  StartLoop();
  AwaitSleep();

  const std::vector<std::string> all = Lines(docs);
  std::vector<FakeRequest> reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(BodyLines(reqs[0]), all);
  EXPECT_EQ(BodyLines(reqs[1]), (std::vector<std::string>{all[0], all[1]}));
  EXPECT_EQ(BodyLines(reqs[2]), (std::vector<std::string>{all[2], all[3], all[4]}));
  EXPECT_EQ(BodyLines(reqs[3]), (std::vector<std::string>{all[2]}));
  EXPECT_EQ(BodyLines(reqs[4]), (std::vector<std::string>{all[3], all[4]}));

  PipelineStats st = pipeline_->Stats();
  EXPECT_EQ(st.pending_bytes, 0);
  // Only the one refused document is counted; a 413 is not a send error and nothing is logged.
  EXPECT_EQ(st.rejected, 1);
  EXPECT_EQ(st.send_errors, 0);
  EXPECT_EQ(st.last_success, clock_.Now());
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(clock_.Sleeps().back().duration, seconds(10));
}

TEST_F(PipelineTest, SplitWhoseSecondPartFailsRetriesTheWholeBatch) {
  // 4 splits into 2 + 2; the first half is accepted, the second half's 503 fails the whole batch,
  // which is retried whole after 1.5 s and taken by the default 200.
  service_.Script("POST", kPath, Answer(413));  // 4
  service_.Script("POST", kPath, Answer(200));  // 2
  service_.Script("POST", kPath, Answer(503));  // 2
  std::vector<Doc> docs = MakeDocs(4, "s");
  ASSERT_TRUE(pipeline_->Enqueue(docs).ok());
  StartLoop();
  AwaitSleep();
  EXPECT_EQ(clock_.Sleeps().back().duration, milliseconds(1500));
  ASSERT_TRUE(clock_.AdvanceToNextDeadline());
  AwaitSleep();

  // Sizes 4, 2, 2, then 4 again: the half already accepted is sent once more.
  EXPECT_EQ(RequestSizes(), (std::vector<size_t>{4, 2, 2, 4}));
  // The first half goes again with the same ids.
  EXPECT_EQ(BodyLines(service_.Requests()[3]), Lines(docs));
  EXPECT_EQ(Log(), "qovi: telemetry delivery: ingest endpoint returned 503\n");
  EXPECT_EQ(pipeline_->Stats().pending_bytes, 0);
}

TEST_F(PipelineTest, SplitWithRejectedLastPartCommitsWithoutASuccess) {
  // 2 splits into 1 + 1; the first is accepted and the second rejected by the 400.
  service_.Script("POST", kPath, Answer(413));  // 2
  service_.Script("POST", kPath, Answer(200));  // 1
  service_.Script("POST", kPath, Answer(400));  // 1
  ASSERT_TRUE(pipeline_->Enqueue(MakeDocs(2, "r")).ok());
  StartLoop();
  AwaitSleep();
  EXPECT_EQ(RequestSizes(), (std::vector<size_t>{2, 1, 1}));
  PipelineStats st = pipeline_->Stats();
  EXPECT_EQ(st.pending_bytes, 0);
  EXPECT_EQ(st.rejected, 1);
  // Though one half was accepted, no success is recorded for this batch.
  EXPECT_TRUE(st.last_success.IsZero());
  EXPECT_EQ(Log(), "qovi: discarded 1 documents: server rejected batch as malformed (400)\n");
}

TEST_F(PipelineTest, RetryAfterIsWaitedExactlyAndLeavesTheBackoff) {
  // Answers in order: 503 with 120 s, 500, 429 with an HTTP-date, 500, then the default 200.
  service_.Script("POST", kPath, Answer(503, "120"));
  service_.Script("POST", kPath, Answer(500));
  service_.Script("POST", kPath, Answer(429, "Thu, 01 Jan 2026 00:10:00 GMT"));
  service_.Script("POST", kPath, Answer(500));
  ASSERT_TRUE(pipeline_->Enqueue(MakeDocs(1, "x")).ok());
  StartLoop();

  AwaitSleep();
  FakeClock::Sleep s = clock_.Sleeps().back();
  EXPECT_EQ(s.duration, seconds(120));
  // A Retry-After wait is taken as given and cannot be ended by an Enqueue.
  EXPECT_FALSE(s.wakeable);
  ASSERT_TRUE(clock_.AdvanceToNextDeadline());
  AwaitSleep();
  EXPECT_EQ(clock_.Sleeps().back().duration, milliseconds(1500));  // still the first backoff
  ASSERT_TRUE(clock_.AdvanceToNextDeadline());
  AwaitSleep();
  // An HTTP-date: the time until then on the clock (00:02:01.5 now).
  EXPECT_EQ(clock_.Sleeps().back().duration, milliseconds(600000 - 121500));
  ASSERT_TRUE(clock_.AdvanceToNextDeadline());
  AwaitSleep();
  // The plain failures are the only ones that moved the backoff (1 s to 2 s), so this one waits 2
  // s + 1 s.
  EXPECT_EQ(clock_.Sleeps().back().duration, milliseconds(3000));
  ASSERT_TRUE(clock_.AdvanceToNextDeadline());
  AwaitSleep();

  EXPECT_EQ(Log(),
            "qovi: telemetry delivery: ingest endpoint returned 503\n"
            "qovi: telemetry delivery: ingest endpoint returned 500\n"
            "qovi: telemetry delivery: ingest endpoint returned 429\n"
            "qovi: telemetry delivery: ingest endpoint returned 500\n");
  PipelineStats st = pipeline_->Stats();
  // Four failures; each text differs from the one before, so each is logged.
  EXPECT_EQ(st.send_errors, 4);
  EXPECT_EQ(st.pending_bytes, 0);
}

// The body of an answer is read only to be discarded: one that trickles in
// runs out of its own time, and the status decides.
TEST_F(PipelineTest, AnAnswerWhoseBodyTricklesIsDecidedByItsStatus) {
  // Set before reopening, since the Sender takes its body timeout when built; both trickling
  // bodies below outlast it.
  body_timeout_ = milliseconds(100);
  OpenPipeline();
  FakeAnswer busy = Answer(503, "120");
  busy.body = std::string(1000, 'b');
  busy.trickle = milliseconds(10);
  FakeAnswer accepted = FakeAnswer::Status(200, std::string(1000, 'a'));
  accepted.trickle = milliseconds(10);
  service_.Script("POST", kPath, busy);
  service_.Script("POST", kPath, accepted);
  ASSERT_TRUE(pipeline_->Enqueue(MakeDocs(2, "x")).ok());
  StartLoop();

  AwaitSleep();  // the 503 is a failure with its wait
  // The 503's Retry-After is honoured even though its body never arrived in full.
  EXPECT_EQ(clock_.Sleeps().back().duration, seconds(120));
  ASSERT_TRUE(clock_.AdvanceToNextDeadline());
  AwaitSleep();  // the 200 committed the batch: nothing left to send
  // The 200 committed the batch although its body was cut short.
  EXPECT_EQ(clock_.Sleeps().back().duration, seconds(10));
  ASSERT_TRUE(clock_.AdvanceToNextDeadline());
  AwaitSleep();
  EXPECT_EQ(RequestSizes(), (std::vector<size_t>{2, 2}));
  EXPECT_EQ(Log(), "qovi: telemetry delivery: ingest endpoint returned 503\n");
  PipelineStats st = pipeline_->Stats();
  EXPECT_EQ(st.pending_bytes, 0);
  EXPECT_EQ(st.send_errors, 1);
}

TEST_F(PipelineTest, PlainFailuresBackOffWithinDoublingRangesUpToTheCap) {
  // Real random jitter, so each wait can only be checked against its range.
  OpenPipeline(base::RandomDuration);
  service_.SetDefault("POST", kPath, Answer(500));
  ASSERT_TRUE(pipeline_->Enqueue(MakeDocs(1, "x")).ok());
  StartLoop();

  Duration low = seconds(1);
  for (int attempt = 0; attempt < 12; ++attempt) {
    SCOPED_TRACE(attempt);
    AwaitSleep();
    FakeClock::Sleep s = clock_.Sleeps().back();
    EXPECT_GE(s.duration, low);
    EXPECT_LT(s.duration, 2 * low);
    // Failure waits are never ended early by a wake-up.
    EXPECT_FALSE(s.wakeable);
    low = std::min<Duration>(2 * low, seconds(300));
    ASSERT_TRUE(clock_.AdvanceToNextDeadline());
  }
  // 1, 2, 4, ..., 256, then 300 from the tenth attempt on.
  EXPECT_EQ(low, seconds(300));
  AwaitSleep();
  service_.SetDefault("POST", kPath, Answer(200));
  ASSERT_TRUE(clock_.AdvanceToNextDeadline());
  ASSERT_TRUE(service_.WaitForRequests(14, seconds(10)));
  AwaitSleep();

  PipelineStats st = pipeline_->Stats();
  // Twelve failures in the loop and one more before the default turns to 200; the fourteenth
  // request delivers.
  EXPECT_EQ(st.send_errors, 13);
  EXPECT_EQ(st.pending_bytes, 0);
  EXPECT_EQ(st.last_error, "");
  // Thirteen identical failures give one log line.
  EXPECT_EQ(Log(), "qovi: telemetry delivery: ingest endpoint returned 500\n");
}

TEST_F(PipelineTest, RefusedCredentialsWaitFiveMinutesAndReportOnce) {
  // Every POST is refused: 401 until a test scripts otherwise.
  service_.SetDefault("POST", kPath, Answer(401));
  ASSERT_TRUE(pipeline_->Enqueue(MakeDocs(2, "c")).ok());
  StartLoop();
  for (int attempt = 0; attempt < 4; ++attempt) {
    SCOPED_TRACE(attempt);
    AwaitSleep();
    FakeClock::Sleep s = clock_.Sleeps().back();
    // A credential refusal waits 300 s each time and does not double the backoff.
    EXPECT_EQ(s.duration, seconds(300));
    EXPECT_FALSE(s.wakeable);
    ASSERT_TRUE(clock_.AdvanceToNextDeadline());
  }
  AwaitSleep();
  EXPECT_EQ(Log(), "qovi: telemetry delivery: server refused credentials (401)\n");
  PipelineStats st = pipeline_->Stats();
  // Four failures in the loop and a fifth before the check, each counted; the batch stays spooled.
  EXPECT_EQ(st.send_errors, 5);
  EXPECT_EQ(st.last_error, "server refused credentials (401)");
  EXPECT_GT(st.pending_bytes, 0);

  // Another text in between is printed, and the refusal again after it.
  service_.Script("POST", kPath, Answer(403));
  ASSERT_TRUE(clock_.AdvanceToNextDeadline());
  AwaitSleep();
  ASSERT_TRUE(clock_.AdvanceToNextDeadline());
  AwaitSleep();
  EXPECT_EQ(Log(),
            "qovi: telemetry delivery: server refused credentials (401)\n"
            "qovi: telemetry delivery: server refused credentials (403)\n"
            "qovi: telemetry delivery: server refused credentials (401)\n");
}

TEST_F(PipelineTest, WakeUpDoesNotCutARetryWaitAndTheRetriedBatchGrows) {
  service_.Script("POST", kPath, Answer(500));
  std::vector<Doc> first = MakeDocs(3, "first");
  ASSERT_TRUE(pipeline_->Enqueue(first).ok());
  StartLoop();
  AwaitSleep();
  clock_.ClearSleeps();

  std::vector<Doc> more = MakeDocs(2, "more");
  ASSERT_TRUE(pipeline_->Enqueue(more).ok());
  // Still one sleeper: the 1.5 s retry wait is not wakeable, so the new Enqueue's wake-up stays
  // pending.
  EXPECT_EQ(clock_.Sleepers(), 1u);  // still waiting out the failure
  ASSERT_TRUE(clock_.AdvanceToNextDeadline());
  AwaitSleep();

  std::vector<std::string> want = Lines(first);
  for (const std::string& l : Lines(more)) want.push_back(l);
  std::vector<FakeRequest> reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The retried batch is read afresh from the spool, so it carries the first three lines and then
  // the two added during the wait, in spool order.
  EXPECT_EQ(BodyLines(reqs[1]), want);
  // The pending wake-up ends the first idle wait at once.
  std::vector<FakeClock::Sleep> sleeps = clock_.Sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0].reason, WakeReason::kWoken);
  EXPECT_FALSE(sleeps[1].reason.has_value());
}

TEST_F(PipelineTest, StopEndsADeliveryInFlight) {
  FakeAnswer held = FakeAnswer::Status(200);
  // The answer is held until released, so the send is still in flight when the stop comes.
  held.block = true;
  service_.Script("POST", kPath, held);
  ASSERT_TRUE(pipeline_->Enqueue(MakeDocs(1, "h")).ok());
  StartLoop();
  ASSERT_TRUE(service_.WaitForRequests(1, seconds(10)));
  // The join finishes before the answer is released, so the stop alone ended the send and Run.
  StopLoop();
  service_.ReleaseBlocked();
  // What the stop ended is neither reported nor counted; the batch waits in
  // the spool for the next start.
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(pipeline_->Stats().send_errors, 0);
  // The batch was never committed and waits in the spool.
  EXPECT_GT(pipeline_->Stats().pending_bytes, 0);
}

TEST_F(PipelineTest, ASendThatFailsOnItsOwnIsStillReportedAndCounted) {
  // A transport that fails on its own: the connection is reset under the
  // request.
  auto resetting = std::make_shared<testkit::ScriptedHttpClient>();
  resetting->FailWhere("", "Post", "connection reset by peer");
  // Replaced before reopening, so the new Sender uses the scripted client.
  client_ = resetting;
  OpenPipeline();
  ASSERT_TRUE(pipeline_->Enqueue(MakeDocs(1, "r")).ok());
  StartLoop();
  AwaitSleep();
  StopLoop();
  // A transport failure not caused by a stop is logged with the request method and URL and
  // counted.
  EXPECT_EQ(Log(), "qovi: telemetry delivery: sending batch: Post \"" + service_.BaseURL() + kPath +
                       "\": connection reset by peer\n");
  EXPECT_EQ(pipeline_->Stats().send_errors, 1);
  EXPECT_GT(pipeline_->Stats().pending_bytes, 0);
}

TEST_F(PipelineTest, PurgeEmptiesTheSpoolAndKeepsTheCounters) {
  // The first batch is discarded by the 400, giving rejected 2, before the loop is stopped.
  service_.Script("POST", kPath, Answer(400));
  ASSERT_TRUE(pipeline_->Enqueue(MakeDocs(2, "p")).ok());
  StartLoop();
  AwaitSleep();
  StopLoop();
  std::vector<Doc> docs = MakeDocs(2, "q");
  ASSERT_TRUE(pipeline_->Enqueue(docs).ok());
  int64_t bytes = 0;
  // Each line costs its length plus its newline: two lines of 300 and 310 bytes would give 612.
  for (const std::string& l : Lines(docs)) bytes += static_cast<int64_t>(l.size()) + 1;
  EXPECT_EQ(pipeline_->Stats().pending_bytes, bytes);

  ASSERT_TRUE(pipeline_->Purge().ok());
  PipelineStats st = pipeline_->Stats();
  EXPECT_EQ(st.pending_bytes, 0);
  EXPECT_EQ(st.dropped, 0);
  // Purge leaves the counters, so the two rejected documents still show.
  EXPECT_EQ(st.rejected, 2);
  EXPECT_EQ(spool_->Next(kBatchLines, kBatchBytes).lines.size(), 0u);
}

TEST_F(PipelineTest, ConcurrentEnqueuesAreAllDeliveredOnce) {
  StartLoop();
  // 4 threads × 25 calls × 4 documents is 400 documents, all enqueued while the loop runs.
  constexpr int kThreads = 4, kCalls = 25, kDocs = 4;
  {
    // The jthreads join at the end of this block, so all enqueues are done before counting.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([this, t] {
        for (int c = 0; c < kCalls; ++c) {
          std::vector<Doc> docs = MakeDocs(kDocs, "t" + std::to_string(t) + "c" + std::to_string(c));
          EXPECT_TRUE(pipeline_->Enqueue(docs).ok());
        }
      });
    }
  }
  // Let every idle wait pass until everything has arrived.
  std::map<std::string, int> seen;
  size_t total = 0;
  // Each round passes one idle wait until all 400 lines have been seen; the round limit keeps a
  // loss from hanging the test.
  for (int round = 0; round < 1000 && total < kThreads * kCalls * kDocs; ++round) {
    AwaitSleep();
    total = 0;
    for (const FakeRequest& r : service_.Requests()) total += BodyLines(r).size();
    if (total < kThreads * kCalls * kDocs) clock_.AdvanceToNextDeadline();
  }
  for (const FakeRequest& r : service_.Requests()) {
    for (const std::string& l : BodyLines(r)) ++seen[nlohmann::json::parse(l).at("message").get<std::string>()];
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kCalls * kDocs));
  // Each message exactly once: none lost, none sent twice.
  for (const auto& [message, count] : seen) EXPECT_EQ(count, 1) << message;
  // One identity call per Enqueue, 100 in all.
  EXPECT_EQ(identity_calls_.load(), kThreads * kCalls);
}

TEST_F(PipelineTest, RestartDeliversWhatTheLastProcessLeftExactlyOnce) {
  std::vector<Doc> delivered = MakeDocs(3, "before");
  ASSERT_TRUE(pipeline_->Enqueue(delivered).ok());
  StartLoop();
  AwaitSleep();
  StopLoop();
  // Enqueued, never delivered: the process ends here.
  std::vector<Doc> left = MakeDocs(2, "left");
  ASSERT_TRUE(pipeline_->Enqueue(left).ok());
  std::vector<Doc> left_too = MakeDocs(1, "left-too");
  ASSERT_TRUE(pipeline_->Enqueue(left_too).ok());

  // The old loop is already joined; the empty thread object replaces it before the pipeline it ran
  // is destroyed.
  loop_ = std::jthread();
  // A new spool, sender and pipeline over the same directory stand in for a new process.
  OpenPipeline();
  StartLoop();
  // Two requests in all: the first batch from before, then one batch holding the three lines of
  // both later appends.
  ASSERT_TRUE(service_.WaitForRequests(2, seconds(10)));
  AwaitSleep();

  std::vector<std::string> want;
  for (const auto* set : {&delivered, &left, &left_too}) {
    for (const Doc& d : *set) want.push_back(d.String("event.id"));
  }
  std::vector<std::string> got;
  for (const FakeRequest& r : service_.Requests()) {
    for (const std::string& l : BodyLines(r)) got.push_back(EventIdOf(l));
  }
  // Spooled lines keep the ids stamped at Enqueue, so those sent after the restart match the
  // documents' ids, in order.
  EXPECT_EQ(got, want);
  EXPECT_EQ(service_.RequestCount(), 2u);
  EXPECT_EQ(pipeline_->Stats().pending_bytes, 0);
}

// A child process enqueues into the spool and is killed before any delivery;
// a new pipeline over the same directory delivers each document once.
TEST(PipelineRestartTest, DocumentsOfAKilledProcessAreDeliveredOnce) {
  TempDir dir;
  const std::string spool_dir = dir.Join("spool");
  int fds[2];
  // The child writes its six ids into this pipe for the parent to compare.
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child never runs the loop, so its Sender sends nothing; the exit codes 2 to 4 mark where
  // it failed and show in the WIFSIGNALED assertion's message.
  if (pid == 0) {
    ::close(fds[0]);
    FakeClock clock;
    auto sp = OpenSpool(spool_dir, kCap, &clock);
    if (!sp.ok()) ::_exit(2);
    Sender sender("http://127.0.0.1:1/qovi-ingest", nullptr, "2.6.1", nullptr, &clock);
    PipelineOptions options;
    options.clock = &clock;
    Pipeline p(
        sp->get(), &sender, [] { return TestIdentity(); }, options);
    std::string ids;
    for (int call = 0; call < 3; ++call) {
      std::vector<Doc> docs;
      for (int i = 0; i < 2; ++i) {
        Doc d = New("event", "qovi.test", clock.Now());
        d.Set("message", "child-" + std::to_string(call) + "-" + std::to_string(i));
        docs.push_back(std::move(d));
      }
      if (!p.Enqueue(docs).ok()) ::_exit(3);
      // Read after Enqueue, which stamped the documents in place.
      for (const Doc& d : docs) ids += d.String("event.id") + "\n";
    }
    if (::write(fds[1], ids.data(), ids.size()) != static_cast<ssize_t>(ids.size())) ::_exit(4);
    ::close(fds[1]);
    // Waits until killed, so nothing runs in the child after the last Enqueue returns.
    for (;;) ::pause();  // killed here
  }
  ::close(fds[1]);
  std::string ids;
  char buf[4096];
  // Read until six ids have arrived, or the pipe ends or fails.
  while (std::count(ids.begin(), ids.end(), '\n') < 6) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    ids.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  std::vector<std::string> want;
  // Each id ends with '\n', so find always finds one here.
  for (size_t start = 0; start < ids.size();) {
    size_t nl = ids.find('\n', start);
    want.push_back(ids.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_EQ(want.size(), 6u);

  // A fresh clock and a new spool over the child's directory.
  FakeClock clock;
  FakeService service;
  service.SetDefault("POST", kPath, FakeAnswer::Status(200));
  auto sp = OpenSpool(spool_dir, kCap, &clock);
  ASSERT_TRUE(sp.ok());
  Sender sender(service.BaseURL() + kPath, nullptr, "2.6.1", nullptr, &clock);
  PipelineOptions options;
  options.clock = &clock;
  Pipeline p(
      sp->get(), &sender, [] { return TestIdentity(); }, options);
  {
    // At the end of this block the jthread requests stop and joins, after the first request and
    // the loop's next sleep.
    std::jthread loop([&p](std::stop_token stop) { p.Run(stop); });
    ASSERT_TRUE(service.WaitForRequests(1, seconds(10)));
    ASSERT_TRUE(clock.WaitForSleepers(1));
  }
  std::vector<std::string> got;
  for (const FakeRequest& r : service.Requests()) {
    for (const std::string& l : BodyLines(r)) got.push_back(EventIdOf(l));
  }
  // The parent's deliveries carry exactly the child's six ids, in order, each once.
  EXPECT_EQ(got, want);
  EXPECT_EQ(p.Stats().pending_bytes, 0);
}

}  // namespace
}  // namespace qovi::telemetry
