// The collectors of this build: the host identity fields, the posture,
// disk-encryption, drive-health, uptime, session and time-synchronisation
// readers and the inventory read the machine; the other readers are not
// built yet and answer as the base bundle does (no record, no document).
#pragma once

#include <utility>

#include "internal/agent/collectors.h"
#include "internal/hostinfo/hostinfo.h"
#include "internal/inventory/inventory.h"
#include "internal/metrics/readers.h"
#include "internal/sysmetrics/sessions.h"

namespace qovi::agent {

class HostCollectors : public Collectors {
  // One collection run's inventory: a listing, then the tracker's run.
  class Inventory : public InventoryTracker {
   public:
    Inventory(inventory::Tracker tracker, inventory::Sources sources)
        : tracker_(std::move(tracker)), sources_(std::move(sources)) {}
    std::vector<telemetry::Doc> Run(const base::Instant& now) override {
      return tracker_.Run(inventory::Collect(sources_), now);
    }

   private:
    inventory::Tracker tracker_;
    const inventory::Sources sources_;
  };

 public:
  explicit HostCollectors(hostinfo::Sources sources = {}, metrics::ReaderEnv readers = {})
      : sources_(std::move(sources)), readers_(std::move(readers)) {}

  telemetry::HostFields Fields() override { return hostinfo::Fields(sources_); }
  std::optional<metrics::UptimeInfo> Uptime() override { return metrics::Uptime(readers_); }
  std::optional<PostureInfo> Posture() override { return metrics::Posture(readers_); }
  std::optional<metrics::EncryptionInfo> DiskEncryption() override { return metrics::DiskEncryption(readers_); }
  std::vector<metrics::DriveHealth> DrivesHealth() override { return metrics::DrivesHealth(readers_); }
  std::optional<telemetry::Doc> UsersDoc(const base::Instant& now) override {
    std::optional<std::vector<sysmetrics::Session>> sessions = sysmetrics::ReadSessions(*readers_.runner);
    if (!sessions.has_value()) return std::nullopt;
    return sysmetrics::UsersDoc(*sessions, now);
  }
  std::optional<telemetry::Doc> TimeSyncDoc(const base::Instant& now) override {
    return sysmetrics::ReadTimeSync(*readers_.runner).Doc(now);
  }
  std::unique_ptr<InventoryTracker> NewTracker(const std::string& state_dir) override {
    inventory::Sources sources{readers_.runner, [this] { return metrics::AllSoftware(readers_); },
                               [this] { return hostinfo::Fields(sources_); }};
    return std::make_unique<Inventory>(inventory::NewTracker(state_dir), std::move(sources));
  }

 private:
  const hostinfo::Sources sources_;
  const metrics::ReaderEnv readers_;
};

}  // namespace qovi::agent
