/*
 * Reads who is logged in from the output of "who" and turns the sessions into one users document.
 * ReadSessions runs the command through the given runner and passes the text to parseWho. parseWho
 * keeps the first two fields of each line and the remote host found by RemoteHostOf. UsersDoc then
 * counts the sessions, the distinct users and the remote sessions, and lists names and hosts in
 * sorted order.
 */
#include "internal/sysmetrics/sessions.h"

#include <re2/re2.h>

#include "internal/base/net.h"
#include "internal/base/strings.h"
#include "internal/sysmetrics/snapshot.h"

namespace qovi::sysmetrics {
namespace {

// The remote host a "who" line ends with, in parentheses: an address or a
// host name; anything else (an X display ":0", text with blanks) is none.
std::string RemoteHostOf(std::string_view line) {
  const std::string_view trimmed = base::TrimSpace(line);
  if (!trimmed.ends_with(")")) return "";
  const size_t open = trimmed.rfind('(');
  if (open == std::string_view::npos) return "";
  const std::string candidate(base::TrimSpace(trimmed.substr(open + 1, trimmed.size() - open - 2)));
  if (base::IsIP(candidate) || RE2::FullMatch(candidate, hostnameRe())) return candidate;
  return "";
}

}  // namespace

std::vector<Session> parseWho(std::string_view text) {
  std::vector<Session> sessions;
  for (std::string_view line : base::Split(text, "\n")) {
    const std::vector<std::string_view> fields = base::Fields(line);
    // Blank lines and lines with a single field are skipped.
    if (fields.size() < 2) continue;
    sessions.push_back(Session{std::string(fields[0]), std::string(fields[1]), RemoteHostOf(line)});
  }
  return sessions;
}

std::optional<std::vector<Session>> ReadSessions(sys::CommandRunner& runner, std::stop_token stop) {
  std::optional<std::string> out = runner.Output({"who"}, {.stop = stop});
  // A command that cannot run or fails gives nullopt; empty output still parses, to no sessions.
  if (!out.has_value()) return std::nullopt;
  return parseWho(*out);
}

std::vector<std::string> sortedKeys(const std::set<std::string>& set) { return {set.begin(), set.end()}; }

telemetry::Doc UsersDoc(const std::vector<Session>& sessions, const base::Instant& now) {
  telemetry::Doc d = telemetry::New("metric", "qovi.system.users", now);
  std::set<std::string> users;
  std::set<std::string> hosts;
  int64_t remote = 0;
  for (const Session& s : sessions) {
    users.insert(s.user);
    if (!s.remote_host.empty()) {
      ++remote;
      // "rdp" counts as a remote session but is not listed as a host.
      if (s.remote_host != "rdp") hosts.insert(s.remote_host);
    }
  }
  d.Set("qovi.users.sessions", static_cast<int64_t>(sessions.size()));
  d.Set("qovi.users.unique", static_cast<int64_t>(users.size()));
  d.Set("qovi.users.remote_sessions", remote);
  if (!users.empty()) d.Set("qovi.users.names", telemetry::Value(sortedKeys(users)));
  if (!hosts.empty()) d.Set("qovi.users.remote_hosts", telemetry::Value(sortedKeys(hosts)));
  return d;
}

}  // namespace qovi::sysmetrics
