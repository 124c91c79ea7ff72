/*
 * Reads the boot instant from sysctl kern.boottime by taking the integer after "sec = " up to the
 * next comma or closing brace. It reports that instant with the whole seconds elapsed since, on
 * the injected clock, and any failure gives a default record.
 */
#include "internal/metrics/uptime.h"

#include <utility>

#include "internal/base/strings.h"

namespace qovi::metrics {

UptimeInfo uptimeDarwin(const ReaderEnv& env, std::stop_token stop) {
  std::optional<std::string> out = env.runner->Output({"sysctl", "-n", "kern.boottime"}, {.stop = stop});
  if (!out.has_value()) return {};
  const size_t at = out->find("sec = ");
  if (at == std::string::npos) return {};
  // 6 is the length of "sec = ".
  const std::string_view rest = std::string_view(*out).substr(at + 6);
  const size_t end = rest.find_first_of(",}");
  if (end == std::string_view::npos) return {};
  const std::optional<int64_t> sec = base::ParseInt(base::TrimSpace(rest.substr(0, end)));
  if (!sec.has_value()) return {};
  const base::Instant boot = base::Instant::FromUnix(*sec);
  // Elapsed as a duration in nanoseconds (saturating), truncated to seconds.
  return UptimeInfo{env.clock->Now().NanosSince(boot) / 1000000000, boot};
}

UptimeInfo Uptime(const ReaderEnv& env, std::stop_token stop) { return uptimeDarwin(env, std::move(stop)); }

}  // namespace qovi::metrics
