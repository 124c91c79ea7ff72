// Whether the clock keeps network time: the system's setting, the server it
// names, and sntp's offset from that server, with the document they feed. No
// error is reported: what cannot be read is left out. No state; the tools run
// one after another in the calling thread, each bound to the caller's stop
// token and the runner's default time limit.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/instant.h"
#include "internal/sys/command.h"
#include "internal/telemetry/doc/doc.h"

namespace qovi::sysmetrics {

// The network time server asked when the system names none: the one macOS
// uses by default.
inline constexpr char kDefaultTimeServer[] = "time.apple.com";

struct TimeSync {
  std::optional<bool> synced;    // absent when the system did not say
  std::optional<double> offset;  // seconds, signed, as sntp prints it
  std::string time_source;       // as sntp prints it; empty without an answer

  // The "qovi.system.time" document.
  telemetry::Doc Doc(const base::Instant& now) const;
};

TimeSync ReadTimeSync(sys::CommandRunner& runner, std::stop_token stop = {});

// ---- For tests. ----
struct SntpResult {
  std::string source;
  bool found = false;
  double offset = 0;
};
SntpResult parseSntp(std::string_view text);

}  // namespace qovi::sysmetrics
