// The agent's own documents: the heartbeat about delivery, uptime, security
// posture and drive health, built from the records the host readers return.
// Pure functions; the instants they write are UTC, whole seconds, "Z".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/instant.h"
#include "internal/metrics/records.h"
#include "internal/telemetry/doc.h"

namespace qovi::agent {

// The heartbeat field naming the compiler and C++ library the agent was
// built with, and its value.
inline constexpr char kRuntimeVersionField[] = "qovi.agent.runtime_version";
std::string RuntimeVersion();

// last_success is the zero instant before the first delivery of the process.
telemetry::Doc heartbeatDoc(int64_t pending_bytes, int64_t dropped, int64_t rejected,
                            int64_t send_errors, const base::Instant& last_success,
                            int64_t dropped_interval, int64_t collector_errors,
                            const base::Instant& now);

telemetry::Doc uptimeDocFrom(int64_t seconds, const base::Instant& boot_time, const base::Instant& now);

telemetry::Doc postureDocFrom(const std::optional<metrics::PatchInfo>& patch,
                              const std::optional<metrics::FirewallInfo>& firewall,
                              const std::optional<metrics::AntivirusInfo>& antivirus,
                              const std::optional<metrics::EncryptionInfo>& encryption,
                              const base::Instant& now);

std::vector<telemetry::Doc> driveHealthDocsFrom(const std::vector<metrics::DriveHealth>& drives,
                                                const base::Instant& now);

}  // namespace qovi::agent
