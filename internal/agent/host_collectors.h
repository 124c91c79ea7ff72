// The collectors of this build: the host identity fields, the posture,
// disk-encryption, drive-health, uptime, session and time-synchronisation
// readers and the inventory read the machine; the other readers are not
// built yet and answer as the base bundle does (no record, no document).
// Thread contract as Collectors'; the readers keep no state.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/agent/collectors.h"
#include "internal/hostinfo/hostinfo.h"
#include "internal/metrics/readers.h"

namespace qovi::agent {

class HostCollectors : public Collectors {
 public:
  explicit HostCollectors(hostinfo::Sources sources = {}, metrics::ReaderEnv readers = {});

  telemetry::HostFields Fields(std::stop_token stop) override;
  std::optional<metrics::UptimeInfo> Uptime(std::stop_token stop) override;
  std::optional<PostureInfo> Posture(std::stop_token stop) override;
  std::optional<metrics::EncryptionInfo> DiskEncryption(std::stop_token stop) override;
  std::vector<metrics::DriveHealth> DrivesHealth(std::stop_token stop) override;
  std::optional<telemetry::Doc> UsersDoc(const base::Instant& now, std::stop_token stop) override;
  std::optional<telemetry::Doc> TimeSyncDoc(const base::Instant& now, std::stop_token stop) override;
  std::unique_ptr<InventoryTracker> NewTracker(const std::string& state_dir) override;

 private:
  const hostinfo::Sources sources_;
  const metrics::ReaderEnv readers_;
};

}  // namespace qovi::agent
