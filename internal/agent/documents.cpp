/*
 * Builds the agent's own telemetry documents: a heartbeat of spool and delivery counters, an
 * uptime metric, a posture state document and one drive state document per drive. Each builder
 * starts from telemetry::New with a kind, a dataset and the given instant, then sets fields on it.
 * Optional groups that are absent, and zero instants, leave their fields out. The *From builders
 * take records that have already been read. uptimeDoc, postureDoc and driveHealthDocs first call
 * the matching Collectors reader with the stop token and then pass its result to those builders.
 */
#include "internal/agent/documents.h"

#include <fmt/format.h>

#include <utility>

namespace qovi::agent {

// The string comes only from predefined macros, so it is fixed when the agent is compiled. Clang
// is tested before __GNUC__ because clang also defines __GNUC__.
std::string RuntimeVersion() {
#if defined(__clang__)
  std::string compiler = fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  std::string compiler = fmt::format("g++ {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  std::string compiler = "unknown compiler";
#endif
#if defined(_LIBCPP_VERSION)
  std::string library = fmt::format("libc++ {}", _LIBCPP_VERSION);
#elif defined(__GLIBCXX__)
  std::string library = fmt::format("libstdc++ {} ({})", _GLIBCXX_RELEASE, __GLIBCXX__);
#else
  std::string library = "unknown library";
#endif
  // __cplusplus holds a year and month, so dividing by 100 and keeping the last two digits gives
  // the language year; 202002 / 100 = 2020, and 2020 % 100 = 20, which yields "C++20".
  return fmt::format("{}, {}, C++{}", compiler, library, __cplusplus / 100 % 100);
}

telemetry::Doc heartbeatDoc(int64_t pending_bytes, int64_t dropped, int64_t rejected,
                            int64_t send_errors, const base::Instant& last_success,
                            int64_t dropped_interval, int64_t collector_errors,
                            const base::Instant& now) {
  telemetry::Doc d = telemetry::New("metric", "qovi.agent", now);
  d.Set("qovi.agent.spool.bytes", pending_bytes);
  d.Set("qovi.agent.spool.dropped", dropped);
  d.Set("qovi.agent.spool.dropped_interval", dropped_interval);
  d.Set("qovi.agent.rejected", rejected);
  d.Set("qovi.agent.send_errors", send_errors);
  d.Set("qovi.agent.collector_errors", collector_errors);
  // A zero last_success means nothing has been delivered in this process yet, so both fields are
  // left out rather than giving an age measured from the zero instant.
  if (!last_success.IsZero()) {
    d.Set("qovi.agent.last_success", last_success.UTC().RFC3339());
    // Integer division cuts the age toward zero, so 59.9 s becomes 59.
    d.Set("qovi.agent.last_success_age_seconds",
          static_cast<int64_t>(now.NanosSince(last_success) / 1000000000));
  }
  d.Set(kRuntimeVersionField, RuntimeVersion());
  return d;
}

telemetry::Doc uptimeDocFrom(int64_t seconds, const base::Instant& boot_time, const base::Instant& now) {
  telemetry::Doc d = telemetry::New("metric", "qovi.system.uptime", now);
  // Uptime is stored in milliseconds, so 3600 s is written as 3600000.
  d.Set("system.uptime.duration.ms", seconds * 1000);
  if (!boot_time.IsZero()) d.Set("qovi.host.boot_time", boot_time.UTC().RFC3339());
  return d;
}

telemetry::Doc postureDocFrom(const std::optional<metrics::PatchInfo>& patch,
                              const std::optional<metrics::FirewallInfo>& firewall,
                              const std::optional<metrics::AntivirusInfo>& antivirus,
                              const std::optional<metrics::EncryptionInfo>& encryption,
                              const base::Instant& now) {
  telemetry::Doc d = telemetry::New("state", "qovi.posture", now);
  if (patch) {
    d.Set("qovi.posture.patch.last_date", patch->last_date);
    // pending_updates is filled from missing_critical_count.
    d.Set("qovi.posture.patch.pending_updates", patch->missing_critical_count);
  }
  if (firewall) {
    d.Set("qovi.posture.firewall.enabled", firewall->enabled);
    d.Set("qovi.posture.firewall.provider", firewall->provider);
  }
  if (antivirus) {
    d.Set("qovi.posture.antivirus.installed", antivirus->installed);
    d.Set("qovi.posture.antivirus.name", antivirus->name);
    d.Set("qovi.posture.antivirus.enabled", antivirus->enabled);
    d.Set("qovi.posture.antivirus.real_time", antivirus->real_time);
    // The doc leaves out empty strings, so an empty defs_date writes no signatures_date field.
    d.Set("qovi.posture.antivirus.signatures_date", antivirus->defs_date);
  }
  if (encryption) {
    d.Set("qovi.posture.disk_encryption.enabled", encryption->enabled);
    d.Set("qovi.posture.disk_encryption.provider", encryption->provider);
    d.Set("qovi.posture.disk_encryption.volume", encryption->volume);
  }
  return d;
}

std::vector<telemetry::Doc> driveHealthDocsFrom(const std::vector<metrics::DriveHealth>& drives,
                                                const base::Instant& now) {
  std::vector<telemetry::Doc> docs;
  docs.reserve(drives.size());
  for (const auto& drive : drives) {
    telemetry::Doc d = telemetry::New("state", "qovi.system.drive", now);
    d.Set("qovi.drive.device", drive.device);
    d.Set("qovi.drive.model", drive.model);
    d.Set("qovi.drive.health", drive.status);
    // healthy is true only for the exact status "ok". "failing", "OK" or an empty status all give
    // false. healthy is written even when the empty status leaves health out.
    d.Set("qovi.drive.healthy", drive.status == "ok");
    docs.push_back(std::move(d));
  }
  return docs;
}

telemetry::Doc uptimeDoc(Collectors& collectors, const base::Instant& now, std::stop_token stop) {
  // stop is moved because it is not used again here.
  const metrics::UptimeInfo uptime = collectors.Uptime(std::move(stop));
  return uptimeDocFrom(uptime.seconds, uptime.boot_time, now);
}

telemetry::Doc postureDoc(Collectors& collectors, const base::Instant& now, std::stop_token stop) {
  // stop is copied rather than moved, because DiskEncryption needs it next.
  const PostureInfo posture = collectors.Posture(stop);
  const std::optional<metrics::EncryptionInfo> encryption = collectors.DiskEncryption(stop);
  return postureDocFrom(posture.patch, posture.firewall, posture.antivirus, encryption, now);
}

std::vector<telemetry::Doc> driveHealthDocs(Collectors& collectors, const base::Instant& now,
                                            std::stop_token stop) {
  return driveHealthDocsFrom(collectors.DrivesHealth(std::move(stop)), now);
}

}  // namespace qovi::agent
