#include "internal/agent/collectors.h"

#include <gtest/gtest.h>

#include <optional>

#include "internal/agent/documents.h"
#include "internal/base/instant.h"

namespace qovi::agent {
namespace {

const base::Instant kNow = base::Instant::FromUnix(1767225600);

// A build without host readers contributes no document of its own.
TEST(CollectorsTest, TheBaseBundleHasNoRecords) {
  Collectors c;
  EXPECT_TRUE(c.Fields().empty());
  EXPECT_EQ(c.CollectorErrors(), 0);
  EXPECT_EQ(c.NewSampler(), nullptr);
  EXPECT_EQ(c.NewTracker("/state"), nullptr);
  EXPECT_FALSE(c.SendLegacyReport(config::Config{}).has_value());
  EXPECT_FALSE(c.UsersDoc(kNow).has_value());
  EXPECT_FALSE(c.TimeSyncDoc(kNow).has_value());
  EXPECT_FALSE(uptimeDoc(c, kNow).has_value());
  EXPECT_FALSE(postureDoc(c, kNow).has_value());
  EXPECT_TRUE(driveHealthDocs(c, kNow).empty());

  // The event source is the platform composition, with no members yet.
  std::unique_ptr<events::Source> source = c.NewEventSource(nullptr, [] { return std::string("dev"); });
  ASSERT_NE(source, nullptr);
  EXPECT_TRUE(source->Poll().empty());
  EXPECT_TRUE(source->Health().empty());
  source->Close();
}

class Readers final : public Collectors {
 public:
  std::optional<PostureInfo> posture;
  std::optional<metrics::EncryptionInfo> encryption;
  std::optional<metrics::UptimeInfo> uptime;
  std::vector<metrics::DriveHealth> drives;
  std::vector<std::string> order;

  std::optional<PostureInfo> Posture() override {
    order.push_back("posture");
    return posture;
  }
  std::optional<metrics::EncryptionInfo> DiskEncryption() override {
    order.push_back("encryption");
    return encryption;
  }
  std::optional<metrics::UptimeInfo> Uptime() override { return uptime; }
  std::vector<metrics::DriveHealth> DrivesHealth() override { return drives; }
};

TEST(CollectorsTest, PostureDocumentFromWhicheverReadersAnswered) {
  struct Case {
    std::string name;
    std::optional<PostureInfo> posture;
    std::optional<metrics::EncryptionInfo> encryption;
    std::optional<telemetry::Doc> want;
  };
  PostureInfo firewall_only;
  firewall_only.firewall = metrics::FirewallInfo{true, "macOS Application Firewall"};
  const metrics::EncryptionInfo vault{true, "FileVault", "/"};
  const std::vector<Case> cases = {
      {"no readers", std::nullopt, std::nullopt, std::nullopt},
      {"readers without answers", PostureInfo{}, std::nullopt,
       postureDocFrom(std::nullopt, std::nullopt, std::nullopt, std::nullopt, kNow)},
      {"firewall", firewall_only, std::nullopt,
       postureDocFrom(std::nullopt, firewall_only.firewall, std::nullopt, std::nullopt, kNow)},
      {"encryption alone", std::nullopt, vault, postureDocFrom(std::nullopt, std::nullopt, std::nullopt, vault, kNow)},
      {"both", firewall_only, vault, postureDocFrom(std::nullopt, firewall_only.firewall, std::nullopt, vault, kNow)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Readers r;
    r.posture = c.posture;
    r.encryption = c.encryption;
    EXPECT_EQ(postureDoc(r, kNow), c.want);
    EXPECT_EQ(r.order, (std::vector<std::string>{"posture", "encryption"}));
  }
}

TEST(CollectorsTest, UptimeAndDriveDocumentsFromTheReaders) {
  Readers r;
  r.uptime = metrics::UptimeInfo{90, base::Instant()};
  r.drives = {{"/dev/disk0", "SSD", "ok"}};
  EXPECT_EQ(uptimeDoc(r, kNow), uptimeDocFrom(90, base::Instant(), kNow));
  EXPECT_EQ(driveHealthDocs(r, kNow), driveHealthDocsFrom(r.drives, kNow));
}

}  // namespace
}  // namespace qovi::agent
