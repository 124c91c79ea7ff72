/*
 * Gives the base collector bundle its behaviour and builds the platform event source. Each reader
 * returns an empty record, nullopt or null, and CollectorErrors reports zero. The event source
 * alone does real work: it falls back to NewPlatformEventSource. That function wraps two members
 * in a Multi, and their order sets the order of events in each combined poll.
 */
#include "internal/agent/collectors.h"

#include <utility>

#include "internal/applogs/collector.h"
#include "internal/events/events.h"

namespace qovi::agent {

std::unique_ptr<events::Source> NewPlatformEventSource(telemetry::Checkpoints* checkpoints,
                                                       events::DeviceIDFunc device_id, const std::string& data_dir,
                                                       PlatformEventEnv env) {
  // Push order is poll order: security events come before application-log events.
  std::vector<std::unique_ptr<events::Source>> members;
  // device_id is passed without a move because the next line still needs it and moves it into the
  // log collector.
  members.push_back(macevents::NewCollector(device_id, std::move(env.security)));
  members.push_back(applogs::NewCollector(checkpoints, std::move(device_id), data_dir));
  return std::make_unique<events::Multi>(std::move(members));
}

telemetry::HostFields Collectors::Fields(std::stop_token) { return {}; }

int64_t Collectors::CollectorErrors() { return 0; }

std::unique_ptr<Sampler> Collectors::NewSampler() { return nullptr; }

metrics::UptimeInfo Collectors::Uptime(std::stop_token) { return {}; }

std::optional<telemetry::Doc> Collectors::UsersDoc(const base::Instant&, std::stop_token) { return std::nullopt; }

PostureInfo Collectors::Posture(std::stop_token) { return {}; }

std::optional<metrics::EncryptionInfo> Collectors::DiskEncryption(std::stop_token) { return std::nullopt; }

std::optional<telemetry::Doc> Collectors::TimeSyncDoc(const base::Instant&, std::stop_token) { return std::nullopt; }

std::vector<metrics::DriveHealth> Collectors::DrivesHealth(std::stop_token) { return {}; }

std::unique_ptr<InventoryTracker> Collectors::NewTracker(const std::string&) { return nullptr; }

std::optional<Status> Collectors::SendLegacyReport(const config::Config&, std::stop_token) { return std::nullopt; }

std::unique_ptr<events::Source> Collectors::NewEventSource(telemetry::Checkpoints* checkpoints,
                                                           events::DeviceIDFunc device_id,
                                                           const std::string& data_dir) {
  // With no env argument, the security collector gets the default options.
  return NewPlatformEventSource(checkpoints, std::move(device_id), data_dir);
}

}  // namespace qovi::agent
