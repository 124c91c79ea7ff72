// The collectors of this build: the host identity fields, the system-metrics
// sampler, the posture, disk-encryption, drive-health, uptime, session and
// time-synchronisation readers, the inventory and the legacy machine report
// read the machine; the event source is the base bundle's.
// Thread contract as Collectors'; the readers keep no state.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/agent/collectors.h"
#include "internal/hostinfo/hostinfo.h"
#include "internal/metrics/readers.h"
#include "internal/metrics/report.h"
#include "internal/metrics/send/send.h"

namespace qovi::agent {

// Where the legacy machine report goes, and how the report finds smartctl
// (empty: through the search path).
struct LegacyReport {
  metrics::SendOptions send;
  std::function<bool(const std::string&)> on_path;
};

class HostCollectors : public Collectors {
 public:
  explicit HostCollectors(hostinfo::Sources sources = {}, metrics::ReaderEnv readers = {}, LegacyReport report = {});

  telemetry::HostFields Fields(std::stop_token stop) override;
  metrics::UptimeInfo Uptime(std::stop_token stop) override;
  PostureInfo Posture(std::stop_token stop) override;
  std::optional<metrics::EncryptionInfo> DiskEncryption(std::stop_token stop) override;
  std::vector<metrics::DriveHealth> DrivesHealth(std::stop_token stop) override;
  std::optional<telemetry::Doc> UsersDoc(const base::Instant& now, std::stop_token stop) override;
  std::optional<telemetry::Doc> TimeSyncDoc(const base::Instant& now, std::stop_token stop) override;
  std::unique_ptr<InventoryTracker> NewTracker(const std::string& state_dir) override;
  int64_t CollectorErrors() override;
  std::unique_ptr<Sampler> NewSampler() override;
  std::optional<Status> SendLegacyReport(const config::Config& record, std::stop_token stop) override;

 private:
  const hostinfo::Sources sources_;
  const metrics::ReaderEnv readers_;
  const LegacyReport report_;
};

}  // namespace qovi::agent
