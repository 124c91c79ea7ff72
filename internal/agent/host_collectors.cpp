/*
 * Implements the agent's Collectors over the real host. Each reader method forwards the stored
 * readers_ and sources_, together with the caller's stop token, to a metrics, hostinfo or
 * sysmetrics function. NewSampler and NewTracker create per-run objects: SystemSampler wraps a
 * sysmetrics sampler, and Inventory wraps an inventory tracker. Inventory keeps references to this
 * object's sources_ and readers_, so it must not outlive the HostCollectors that made it.
 */
#include "internal/agent/host_collectors.h"

#include <utility>

#include "internal/inventory/inventory.h"
#include "internal/metrics/drives.h"
#include "internal/metrics/posture.h"
#include "internal/metrics/software.h"
#include "internal/metrics/uptime.h"
#include "internal/sysmetrics/sampler.h"
#include "internal/sysmetrics/sessions.h"
#include "internal/sysmetrics/timesync.h"

namespace qovi::agent {
namespace {

// One collection run's inventory: a listing, then the tracker's run.
class Inventory final : public InventoryTracker {
 public:
  Inventory(inventory::Tracker tracker, const hostinfo::Sources& sources, const metrics::ReaderEnv& readers)
      : tracker_(std::move(tracker)), sources_(sources), readers_(readers) {}

  std::vector<telemetry::Doc> Run(const base::Instant& now, std::stop_token stop) override {
    // The lambdas capture stop and the members by reference, so they are valid only while Run is
    // executing.
    inventory::Sources listing{readers_.runner, [&] { return metrics::AllSoftware(readers_, stop); },
                               [&] { return hostinfo::Fields(sources_, stop); }};
    return tracker_.Run(inventory::Collect(listing, stop), now);
  }

 private:
  inventory::Tracker tracker_;
  // Both references point at the members of the HostCollectors that created this object.
  const hostinfo::Sources& sources_;
  const metrics::ReaderEnv& readers_;
};

// One collection run's system-metrics sampler.
class SystemSampler final : public Sampler {
 public:
  explicit SystemSampler(std::unique_ptr<sysmetrics::Sampler> sampler) : sampler_(std::move(sampler)) {}
  std::vector<telemetry::Doc> Sample(const base::Instant& now, std::stop_token stop) override {
    return sampler_->Sample(now, std::move(stop));
  }

 private:
  const std::unique_ptr<sysmetrics::Sampler> sampler_;
};

}  // namespace

HostCollectors::HostCollectors(hostinfo::Sources sources, metrics::ReaderEnv readers, LegacyReport report)
    : sources_(std::move(sources)), readers_(std::move(readers)), report_(std::move(report)) {}

// The count is read from sysmetrics rather than from any state of this object.
int64_t HostCollectors::CollectorErrors() { return sysmetrics::CollectorErrors(); }

std::unique_ptr<Sampler> HostCollectors::NewSampler() {
  // The sampler uses the runner and clock from readers_ and takes mounts from SystemMounts.
  return std::make_unique<SystemSampler>(
      sysmetrics::New(sysmetrics::SnapshotSources{readers_.runner, sysmetrics::SystemMounts}, readers_.clock));
}

std::optional<Status> HostCollectors::SendLegacyReport(const config::Config& record, std::stop_token stop) {
  metrics::ReportSources sources{readers_, sources_.host};
  // The on_path from readers_ is replaced only when the report configuration supplies one.
  if (report_.on_path) sources.on_path = report_.on_path;
  // The tools stop with the run; the post itself is not cut short (it has a
  // limit of its own), so a pause waits for a report being posted.
  return metrics::Send(metrics::Collect(record, sources, std::move(stop)), record.access_token, report_.send);
}

telemetry::HostFields HostCollectors::Fields(std::stop_token stop) {
  return hostinfo::Fields(sources_, std::move(stop));
}

metrics::UptimeInfo HostCollectors::Uptime(std::stop_token stop) {
  return metrics::Uptime(readers_, std::move(stop));
}

PostureInfo HostCollectors::Posture(std::stop_token stop) {
  return metrics::Posture(readers_, std::move(stop));
}

std::optional<metrics::EncryptionInfo> HostCollectors::DiskEncryption(std::stop_token stop) {
  return metrics::DiskEncryption(readers_, std::move(stop));
}

std::vector<metrics::DriveHealth> HostCollectors::DrivesHealth(std::stop_token stop) {
  return metrics::DrivesHealth(readers_, std::move(stop));
}

std::optional<telemetry::Doc> HostCollectors::UsersDoc(const base::Instant& now, std::stop_token stop) {
  std::optional<std::vector<sysmetrics::Session>> sessions = sysmetrics::ReadSessions(*readers_.runner, std::move(stop));
  // Unreadable sessions give no document, while an empty session list still goes to UsersDoc.
  if (!sessions.has_value()) return std::nullopt;
  return sysmetrics::UsersDoc(*sessions, now);
}

std::optional<telemetry::Doc> HostCollectors::TimeSyncDoc(const base::Instant& now, std::stop_token stop) {
  // The time-sync reading decides through Doc(now) whether there is a document at all.
  return sysmetrics::ReadTimeSync(*readers_.runner, std::move(stop)).Doc(now);
}

std::unique_ptr<InventoryTracker> HostCollectors::NewTracker(const std::string& state_dir) {
  // Each call creates a new tracker from state_dir, bound to this object's sources and readers.
  return std::make_unique<Inventory>(inventory::NewTracker(state_dir), sources_, readers_);
}

}  // namespace qovi::agent
