// The agent's own documents: the heartbeat about delivery, uptime, security
// posture and drive health, built from the records the host readers return.
// The *From builders are pure; the instants they write are UTC, whole
// seconds, "Z". uptimeDoc, postureDoc and driveHealthDocs call the readers
// of a collector bundle first (on the calling thread, bound to stop).
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/agent/collectors.h"
#include "internal/base/instant.h"
#include "internal/metrics/records.h"
#include "internal/telemetry/doc/doc.h"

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

// Uptime, then the uptime document.
telemetry::Doc uptimeDoc(Collectors& collectors, const base::Instant& now, std::stop_token stop);

// Posture, then DiskEncryption, then the posture document (with only the
// common fields when no reader answered).
telemetry::Doc postureDoc(Collectors& collectors, const base::Instant& now, std::stop_token stop);

// DrivesHealth, then one drive document per drive.
std::vector<telemetry::Doc> driveHealthDocs(Collectors& collectors, const base::Instant& now,
                                            std::stop_token stop);

}  // namespace qovi::agent
