// Who is logged in, and whether the clock keeps network time: two small
// readers of macOS tools, each with the document it feeds. Neither reports
// an error: what cannot be read is left out. No state; each call runs its
// tools one after another in the calling thread, each bound to the caller's
// stop token and the runner's default time limit.
#pragma once

#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/instant.h"
#include "internal/sys/command.h"
#include "internal/telemetry/doc.h"

namespace qovi::sysmetrics {

// The network time server asked when the system names none: the one macOS
// uses by default.
inline constexpr char kDefaultTimeServer[] = "time.apple.com";

struct Session {
  std::string user;
  std::string terminal;
  std::string remote_host;  // empty for a local session
};

// The sessions "who" lists; nullopt when it cannot be run or fails.
std::optional<std::vector<Session>> ReadSessions(sys::CommandRunner& runner, std::stop_token stop = {});
std::vector<Session> parseWho(std::string_view text);
// The "qovi.system.users" document of the sessions.
telemetry::Doc UsersDoc(const std::vector<Session>& sessions, const base::Instant& now);
std::vector<std::string> sortedKeys(const std::set<std::string>& set);

struct TimeSync {
  std::optional<bool> synced;    // absent when the system did not say
  std::optional<double> offset;  // seconds, signed, as sntp prints it
  std::string time_source;       // as sntp prints it; empty without an answer

  // The "qovi.system.time" document.
  telemetry::Doc Doc(const base::Instant& now) const;
};

TimeSync ReadTimeSync(sys::CommandRunner& runner, std::stop_token stop = {});

struct SntpResult {
  std::string source;
  bool found = false;
  double offset = 0;
};
SntpResult parseSntp(std::string_view text);

}  // namespace qovi::sysmetrics
