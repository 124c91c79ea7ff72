/*
 * Tests the Collectors bundle and the documents built from its readers. A default Collectors
 * yields no records, so its uptime and posture documents carry only their common head and zero
 * values, while its event source is an events::Multi with two parts. The Readers subclass gives
 * the four host readers fixed answers and records which readers ran, in what order, and whether
 * each was handed a token that can be stopped. The posture, uptime and drive tests compare encoded
 * documents with literal JSON stamped at kNow.
 */
#include "internal/agent/collectors.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/documents.h"
#include "internal/base/instant.h"
#include "internal/events/events.h"
#include "internal/testkit/documents.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/fake_process.h"
#include "internal/testkit/temp_dir.h"

namespace qovi::agent {
namespace {

// Every expected @timestamp in these tests comes from this one instant, encoded as UTC with a Z
// suffix.
const base::Instant kNow = base::Instant::FromUnix(1767225600);

// The posture document expected: the common head, then the posture members
// given, if any. Built by appending (g++ 12 warns falsely on a chain of +
// over a long literal).
std::string PostureText(std::initializer_list<std::string_view> members) {
  // Example: PostureText({a, b}) gives the head, then ,"qovi":{"posture":{a,b}}, then the closing
  // brace. With no members the qovi object is left out entirely, which matches a document where no
  // reader answered.
  std::string s =
      R"({"@timestamp":"2026-01-01T00:00:00Z","event":{"dataset":"qovi.posture","kind":"state","module":"qovi"})";
  if (members.size() > 0) {
    s += R"(,"qovi":{"posture":{)";
    // The separator is empty before the first member and a comma after it, so members are joined
    // with no trailing comma.
    const char* sep = "";
    for (std::string_view m : members) {
      s += sep;
      s += m;
      sep = ",";
    }
    s += "}}";
  }
  s += "}";
  return s;
}

// A build without host readers reads no records: its uptime and posture
// documents carry none.
TEST(CollectorsTest, TheBaseBundleHasNoRecords) {
  // The base bundle overrides nothing, so every reader and factory below returns its empty or null
  // default.
  Collectors c;
  EXPECT_TRUE(c.Fields({}).empty());
  EXPECT_EQ(c.CollectorErrors(), 0);
  EXPECT_EQ(c.NewSampler(), nullptr);
  EXPECT_EQ(c.NewTracker("/state"), nullptr);
  EXPECT_FALSE(c.SendLegacyReport(config::Config{}, {}).has_value());
  EXPECT_FALSE(c.UsersDoc(kNow, {}).has_value());
  EXPECT_FALSE(c.TimeSyncDoc(kNow, {}).has_value());
  // Uptime and posture documents are built from the empty records.
  EXPECT_EQ(testkit::EncodeDoc(uptimeDoc(c, kNow, {})),
            R"({"@timestamp":"2026-01-01T00:00:00Z","event":{"dataset":"qovi.system.uptime","kind":"metric",)"
            R"("module":"qovi"},"system":{"uptime":{"duration":{"ms":0}}}})");
  // With no posture members, the expected text is just the head.
  EXPECT_EQ(testkit::EncodeDoc(postureDoc(c, kNow, {})), PostureText({}));
  // When no drives are read, the result holds no documents at all, not one empty document.
  EXPECT_TRUE(driveHealthDocs(c, kNow, {}).empty());

  // The event source is the platform composition: the security-event
  // collector, then the application-log collector over the run's checkpoint
  // store and the data directory.
  testkit::TempDir dir;
  // A checkpoint store loaded from an empty temporary directory is enough to build the event
  // source.
  auto checkpoints = telemetry::LoadCheckpoints(dir.Join("state"));
  ASSERT_TRUE(checkpoints.ok());
  std::unique_ptr<events::Source> source =
      c.NewEventSource(checkpoints->get(), [] { return std::string("dev"); }, dir.path());
  auto* multi = dynamic_cast<events::Multi*>(source.get());
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(multi->size(), 2u);
  // The sources file is written after the source is built, so the invalid name is seen only if
  // Health reads the file when it is called.
  dir.WriteFile("sources.json", "{\"sources\": [{\"name\": \"Bad\"}]}");
  const std::vector<health::Check> checks = source->Health();
  // The first check belongs to the security-event collector and the last to the application-log
  // collector, in the same order as the two parts.
  ASSERT_GE(checks.size(), 2u);
  EXPECT_EQ(checks.front().id, "macos.eslogger");
  EXPECT_EQ(checks.back().detail, dir.Join("sources.json") + ": source name \"Bad\" must be 1-40 characters a-z, 0-9 or _");
  source->Close();
}

TEST(PlatformEventSourceTest, TheSecurityEventCollectorComesFirst) {
  testkit::FakeLauncher launcher;
  testkit::FakeClock clock;
  testkit::ProcessScript run;
  // The one scripted output line is a failed su event with sequence number 7.
  run.lines = {R"({"event":{"su":{"success":false}},"global_seq_num":7})"};
  launcher.Add(run);
  PlatformEventEnv env;
  env.security.launcher = &launcher;
  // The lookup always finds the logger, so the collector launches it through the fake launcher.
  env.security.look_path = [](std::string_view) -> Result<std::string> { return std::string("/usr/bin/eslogger"); };
  env.security.clock = &clock;
  // The collector's waits and its parsed timestamps both use the same fake clock.
  env.security.parse.clock = &clock;
  testkit::TempDir dir;
  auto checkpoints = telemetry::LoadCheckpoints(dir.Join("state"));
  ASSERT_TRUE(checkpoints.ok());
  std::unique_ptr<events::Source> source =
      NewPlatformEventSource(checkpoints->get(), [] { return std::string("dev-9"); }, dir.path(), std::move(env));
  ASSERT_EQ(dynamic_cast<events::Multi*>(source.get())->size(), 2u);

  std::vector<health::Check> checks = source->Health();
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks[0].id, "macos.eslogger");
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the logger's run has ended
  // Once the run has ended, polling returns the document parsed from the scripted line.
  std::vector<telemetry::Doc> docs = source->Poll();
  ASSERT_FALSE(docs.empty());
  EXPECT_EQ(docs[0].String("event.dataset"), "qovi.macos.esf");
  EXPECT_EQ(docs[0].String("event.outcome"), "failure");
  // The event ID is built from the device ID the callback returns, the "esf" kind, and the
  // sequence number followed by a colon.
  EXPECT_EQ(docs[0].String("event.id"), telemetry::EventID("dev-9", "esf", "7:"));
  source->Close();
  // The collector had launched only once when it was closed.
  EXPECT_EQ(launcher.start_count(), 1u);
}

// Gives fixed answers to the document builders. Posture and DiskEncryption append to order, so a
// test can check which readers a builder calls and in what sequence. Every reader folds the state
// of its token into stoppable.
class Readers final : public Collectors {
 public:
  PostureInfo posture;
  std::optional<metrics::EncryptionInfo> encryption;
  metrics::UptimeInfo uptime;
  std::vector<metrics::DriveHealth> drives;
  std::vector<std::string> order;
  // Whether every reader was handed a token that can be stopped.
  bool stoppable = true;

  PostureInfo Posture(std::stop_token stop) override {
    order.push_back("posture");
    // Once any reader gets a token that cannot be stopped, stoppable stays false.
    stoppable = stoppable && stop.stop_possible();
    return posture;
  }
  std::optional<metrics::EncryptionInfo> DiskEncryption(std::stop_token stop) override {
    order.push_back("encryption");
    stoppable = stoppable && stop.stop_possible();
    return encryption;
  }
  metrics::UptimeInfo Uptime(std::stop_token stop) override {
    stoppable = stoppable && stop.stop_possible();
    return uptime;
  }
  std::vector<metrics::DriveHealth> DrivesHealth(std::stop_token stop) override {
    stoppable = stoppable && stop.stop_possible();
    return drives;
  }
};

TEST(CollectorsTest, PostureDocumentFromWhicheverReadersAnswered) {
  struct Case {
    std::string name;
    PostureInfo posture;
    std::optional<metrics::EncryptionInfo> encryption;
    std::string want;
  };
  PostureInfo firewall_only;
  firewall_only.firewall = metrics::FirewallInfo{true, "macOS Application Firewall"};
  const metrics::EncryptionInfo vault{true, "FileVault", "/"};
  const std::string firewall = R"("firewall":{"enabled":true,"provider":"macOS Application Firewall"})";
  const std::string encryption = R"("disk_encryption":{"enabled":true,"provider":"FileVault","volume":"/"})";
  // In the "both" case the expected text lists disk_encryption before firewall, which is the
  // reverse of the order in which the readers are called.
  const std::vector<Case> cases = {
      {"no answers", PostureInfo{}, std::nullopt, PostureText({})},
      {"firewall", firewall_only, std::nullopt, PostureText({firewall})},
      {"encryption alone", PostureInfo{}, vault,
       PostureText({encryption})},
      {"both", firewall_only, vault,
       PostureText({encryption, firewall})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Readers r;
    r.posture = c.posture;
    r.encryption = c.encryption;
    // A live stop_source gives tokens for which stop_possible is true; the default token used in
    // the other test would not.
    std::stop_source run;
    EXPECT_EQ(testkit::EncodeDoc(postureDoc(r, kNow, run.get_token())), c.want);
    // Both readers run in every case, even when neither answers.
    EXPECT_EQ(r.order, (std::vector<std::string>{"posture", "encryption"}));
    EXPECT_TRUE(r.stoppable);
  }
}

TEST(CollectorsTest, UptimeAndDriveDocumentsFromTheReaders) {
  Readers r;
  // An uptime of 90 is encoded as 90000 ms, so the reader's figure is taken as seconds.
  r.uptime = metrics::UptimeInfo{90, base::Instant()};
  // A drive whose health is "ok" gains healthy:true in its document, and the expected members come
  // in key order.
  r.drives = {{"/dev/disk0", "SSD", "ok"}};
  std::stop_source run;
  EXPECT_EQ(testkit::EncodeDoc(uptimeDoc(r, kNow, run.get_token())),
            R"({"@timestamp":"2026-01-01T00:00:00Z","event":{"dataset":"qovi.system.uptime","kind":"metric",)"
            R"("module":"qovi"},"system":{"uptime":{"duration":{"ms":90000}}}})");
  std::vector<telemetry::Doc> drives = driveHealthDocs(r, kNow, run.get_token());
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(testkit::EncodeDoc(drives[0]),
            R"({"@timestamp":"2026-01-01T00:00:00Z","event":{"dataset":"qovi.system.drive","kind":"state",)"
            R"("module":"qovi"},"qovi":{"drive":{"device":"/dev/disk0","health":"ok","healthy":true,"model":"SSD"}}})");
  EXPECT_TRUE(r.stoppable);
}

}  // namespace
}  // namespace qovi::agent
