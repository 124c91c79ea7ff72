// Who is logged in: the sessions "who" lists and the document they feed.
// No error is reported: what cannot be read is left out. No state; "who"
// runs in the calling thread, bound to the caller's stop token and the
// runner's default time limit.
#pragma once

#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/instant.h"
#include "internal/sys/command.h"
#include "internal/telemetry/doc/doc.h"

namespace qovi::sysmetrics {

struct Session {
  std::string user;
  std::string terminal;
  std::string remote_host;  // empty for a local session
};

// The sessions "who" lists; nullopt when it cannot be run or fails.
std::optional<std::vector<Session>> ReadSessions(sys::CommandRunner& runner, std::stop_token stop = {});
// The "qovi.system.users" document of the sessions.
telemetry::Doc UsersDoc(const std::vector<Session>& sessions, const base::Instant& now);

// ---- For tests. ----
std::vector<Session> parseWho(std::string_view text);
std::vector<std::string> sortedKeys(const std::set<std::string>& set);

}  // namespace qovi::sysmetrics
