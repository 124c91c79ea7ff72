/*
 * Checks the document builders against a fixed instant, kNow, one quarter second past a whole
 * second. It covers the heartbeat with and without a delivery, the uptime boot time, posture
 * groups appearing only when present, and drive health derived from the status. Fields are read
 * through dotted paths or from the encoded JSON.
 */
#include "internal/agent/documents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testkit/documents.h"

namespace qovi::agent {
namespace {

// The 250 ms fraction appears in @timestamp as ".25Z", but not in the instants the builders write,
// which drop fractions.
const base::Instant kNow = base::Instant::FromUnix(1765000000, 250000000);

TEST(HeartbeatTest, FieldsWithAndWithoutADelivery) {
  // The default Instant is the zero instant, meaning no delivery so far.
  telemetry::Doc none = heartbeatDoc(4096, 12, 3, 7, base::Instant(), 2, 1, kNow);
  EXPECT_EQ(none.String("event.dataset"), "qovi.agent");
  EXPECT_EQ(none.String("event.kind"), "metric");
  EXPECT_EQ(none.Get("qovi.agent.spool.bytes")->int_value(), 4096);
  EXPECT_EQ(none.Get("qovi.agent.spool.dropped")->int_value(), 12);
  EXPECT_EQ(none.Get("qovi.agent.spool.dropped_interval")->int_value(), 2);
  EXPECT_EQ(none.Get("qovi.agent.rejected")->int_value(), 3);
  EXPECT_EQ(none.Get("qovi.agent.send_errors")->int_value(), 7);
  EXPECT_EQ(none.Get("qovi.agent.collector_errors")->int_value(), 1);
  EXPECT_FALSE(none.Has("qovi.agent.last_success"));
  EXPECT_FALSE(none.Has("qovi.agent.last_success_age_seconds"));
  // The compiler, the C++ library (libstdc++ here, libc++ on macOS) and the
  // language version.
  EXPECT_THAT(none.String(kRuntimeVersionField),
              ::testing::MatchesRegex("(g\\+\\+|clang) [0-9]+\\.[0-9]+\\.[0-9]+, "
                                      "(libstdc\\+\\+ [0-9]+ \\([0-9]+\\)|libc\\+\\+ [0-9]+), C\\+\\+[0-9]+"));

  // 59.9 s before: the age is cut toward zero, the instant has no fraction.
  base::Instant last = kNow.AddNanos(-59900000000);
  // kNow is 05:46:40.25, so 59.9 s earlier is 05:45:40.35. That is written as 05:45:40Z, with an
  // age of 59.
  telemetry::Doc some = heartbeatDoc(0, 0, 0, 0, last, 0, 0, kNow);
  EXPECT_EQ(some.String("qovi.agent.last_success"), "2025-12-06T05:45:40Z");
  EXPECT_EQ(some.Get("qovi.agent.last_success_age_seconds")->int_value(), 59);
}

TEST(UptimeTest, BootTimeOnlyWhenKnown) {
  // The encoding nests dotted keys into objects and includes event.module from New. boot_time is
  // absent because the instant is zero.
  EXPECT_EQ(testkit::EncodeDoc(uptimeDocFrom(3600, base::Instant(), kNow)),
            R"({"@timestamp":"2025-12-06T05:46:40.25Z","event":{"dataset":"qovi.system.uptime",)"
            R"("kind":"metric","module":"qovi"},"system":{"uptime":{"duration":{"ms":3600000}}}})");
  // The boot time is 3600 s before kNow's whole second, and UTC() renders it as 04:46:40Z.
  telemetry::Doc d = uptimeDocFrom(10, base::Instant::FromUnix(1764996400, 0, 3600), kNow);
  EXPECT_EQ(d.String("qovi.host.boot_time"), "2025-12-06T04:46:40Z");
}

TEST(PostureTest, OnlyTheGroupsThatAnswered) {
  telemetry::Doc only_fw =
      postureDocFrom(std::nullopt, metrics::FirewallInfo{true, "macOS Application Firewall"},
                     std::nullopt, std::nullopt, kNow);
  const telemetry::Value* posture = only_fw.Get("qovi.posture");
  ASSERT_NE(posture, nullptr);
  // Only the firewall group exists under qovi.posture, so absent optionals add no keys.
  ASSERT_EQ(posture->members().size(), 1u);
  EXPECT_EQ(posture->members()[0].key(), "firewall");
  EXPECT_TRUE(only_fw.Get("qovi.posture.firewall.enabled")->bool_value());

  telemetry::Doc all = postureDocFrom(metrics::PatchInfo{"2025-11-30", 2},
                                      metrics::FirewallInfo{false, "macOS Application Firewall"},
                                      metrics::AntivirusInfo{true, "XProtect", true, true, ""},
                                      metrics::EncryptionInfo{true, "FileVault", "/"}, kNow);
  EXPECT_EQ(all.String("qovi.posture.patch.last_date"), "2025-11-30");
  EXPECT_EQ(all.Get("qovi.posture.patch.pending_updates")->int_value(), 2);
  EXPECT_EQ(all.String("qovi.posture.antivirus.name"), "XProtect");
  // The empty defs_date given for the antivirus produces no field.
  EXPECT_FALSE(all.Has("qovi.posture.antivirus.signatures_date"));
  EXPECT_EQ(all.String("qovi.posture.disk_encryption.volume"), "/");

  telemetry::Doc empty = postureDocFrom(std::nullopt, std::nullopt, std::nullopt, std::nullopt, kNow);
  // With every group absent, not even a "qovi" object is created.
  EXPECT_FALSE(empty.Has("qovi"));
}

TEST(DriveTest, HealthyOnlyForOk) {
  auto docs = driveHealthDocsFrom({{"/dev/disk0", "APPLE SSD", "ok"},
                                   {"/dev/disk1", "", "failing"},
                                   {"/dev/disk2", "X", ""}},
                                  kNow);
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_TRUE(docs[0].Get("qovi.drive.healthy")->bool_value());
  EXPECT_EQ(docs[0].String("qovi.drive.model"), "APPLE SSD");
  EXPECT_FALSE(docs[1].Get("qovi.drive.healthy")->bool_value());
  // An empty model is omitted, but the rest of the drive document is still built.
  EXPECT_FALSE(docs[1].Has("qovi.drive.model"));
  // An empty status drops health, yet healthy is still written as false.
  EXPECT_FALSE(docs[2].Has("qovi.drive.health"));
  EXPECT_FALSE(docs[2].Get("qovi.drive.healthy")->bool_value());
  // No drives gives no documents.
  EXPECT_TRUE(driveHealthDocsFrom({}, kNow).empty());
}

}  // namespace
}  // namespace qovi::agent
