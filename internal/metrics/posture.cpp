/*
 * Reads macOS security posture by running system tools and parsing their text. patchDarwin keeps
 * the newest valid date in the update history and counts starred lines in the pending list, both
 * under a 20-second limit; firewallDarwin tries the defaults store, then socketfilterfw;
 * antivirusDarwin returns the first known install path present. Posture runs those three
 * concurrently through ReaderTasks, filling one PostureInfo.
 */
#include "internal/metrics/posture.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "internal/base/strings.h"

namespace qovi::metrics {
namespace {

// The update tool's time limit.
constexpr std::chrono::milliseconds kUpdateToolLimit{20000};

constexpr char kFirewallProvider[] = "macOS Application Firewall";

struct AntivirusProduct {
  const char* path;
  const char* name;
};
// Tried in this order; the first path that exists wins.
constexpr AntivirusProduct kAntivirus[] = {
    {"/Applications/Malwarebytes.app", "Malwarebytes"},
    {"/Library/CrowdStrike", "CrowdStrike Falcon"},
    {"/Library/Application Support/CbDefense", "Carbon Black"},
    {"/Library/Sophos Anti-Virus", "Sophos Anti-Virus"},
    {"/Applications/SentinelOne.app", "SentinelOne"},
    {"/Library/Bitdefender", "Bitdefender"},
    {"/Applications/ESET NOD32 Antivirus.app", "ESET NOD32"},
    {"/Applications/Norton 360.app", "Norton 360"},
};

// "MM/DD/YYYY" as "YYYY-MM-DD" when it is a valid date.
std::optional<std::string> HistoryDate(std::string_view w) {
  // Only the exact shape "03/07/2024" passes: ten bytes with slashes at 2 and 5, so "3/7/2024" is
  // rejected.
  if (w.size() != 10 || w[2] != '/' || w[5] != '/') return std::nullopt;
  const std::optional<uint64_t> mm = base::ParseUint(w.substr(0, 2)), dd = base::ParseUint(w.substr(3, 2)),
                                 yyyy = base::ParseUint(w.substr(6, 4));
  if (!mm || !dd || !yyyy) return std::nullopt;
  const int month = static_cast<int>(*mm), day = static_cast<int>(*dd), year = static_cast<int>(*yyyy);
  // The day is checked against its own month and year, so 02/29/2024 gives "2024-02-29" while
  // 02/29/2023 is rejected.
  if (month < 1 || month > 12 || day < 1 || day > base::DaysInMonth(year, month)) return std::nullopt;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return std::string(buf);
}

// What "socketfilterfw --getglobalstate" says of the firewall: on when it
// says "enabled", or names a state above 0. The "block all incoming
// connections" mode says "Firewall is blocking all non-essential incoming
// connections. (State = 2)", without the word, and is on too.
bool SocketFilterSaysOn(std::string_view out) {
  if (out.find("enabled") != std::string_view::npos) return true;
  const size_t at = out.find("(State = ");
  if (at == std::string_view::npos) return false;
  // 9 is the length of "(State = ", so rest starts at the number; "(State = 2)" leaves "2)",
  // parses 2 and reads as on.
  const std::string_view rest = out.substr(at + 9);
  const size_t end = rest.find(')');
  if (end == std::string_view::npos) return false;
  const std::optional<int64_t> state = base::ParseInt(rest.substr(0, end));
  return state.has_value() && *state > 0;
}

}  // namespace

std::optional<PatchInfo> patchDarwin(const ReaderEnv& env, std::stop_token stop) {
  const sys::CommandOptions bounded{.timeout = kUpdateToolLimit, .stop = stop};
  PatchInfo info;
  if (std::optional<std::string> out = env.runner->Output({"softwareupdate", "--history"}, bounded)) {
    for (std::string_view line : base::Split(*out, "\n")) {
      // Lines of 11 bytes or fewer are skipped, so a bare "12/31/2025" line is never searched for
      // a date.
      if (line.size() <= 11) continue;
      for (std::string_view word : base::Fields(line)) {
        // Only one trailing comma is cut: "03/07/2024," matches, "03/07/2024,," does not.
        std::optional<std::string> date = HistoryDate(base::TrimSuffix(word, ","));
        // Zero-padded YYYY-MM-DD strings sort in date order, so string comparison keeps the
        // newest; the empty start value loses to any date.
        if (date.has_value() && *date > info.last_date) info.last_date = std::move(*date);
      }
    }
  }
  if (std::optional<std::string> out = env.runner->Output({"softwareupdate", "-l"}, bounded)) {
    for (std::string_view line : base::Split(*out, "\n")) {
      // Each line that starts with "* " after trimming counts as one pending update.
      if (base::TrimSpace(line).starts_with("* ")) ++info.missing_critical_count;
    }
  }
  // No date and no pending update, including both tools failing, gives no record.
  if (info.last_date.empty() && info.missing_critical_count == 0) return std::nullopt;
  return info;
}

std::optional<FirewallInfo> firewallDarwin(const ReaderEnv& env, std::stop_token stop) {
  if (std::optional<std::string> out = env.runner->Output(
          {"defaults", "read", "/Library/Preferences/com.apple.alf", "globalstate"}, {.stop = stop})) {
    // A value that is not a number reads as 0, so "on" gives a record with the firewall off rather
    // than falling back.
    return FirewallInfo{base::ParseInt(base::TrimSpace(*out)).value_or(0) > 0, kFirewallProvider};
  }
  std::optional<std::string> out =
      env.runner->Output({"/usr/libexec/ApplicationFirewall/socketfilterfw", "--getglobalstate"}, {.stop = stop});
  if (!out.has_value()) return std::nullopt;
  return FirewallInfo{SocketFilterSaysOn(*out), kFirewallProvider};
}

std::optional<AntivirusInfo> antivirusDarwin(const ReaderEnv& env) {
  for (const AntivirusProduct& product : kAntivirus) {
    // The path's presence alone sets installed, enabled and real-time to true, with an empty
    // definitions date.
    if (env.exists(product.path)) return AntivirusInfo{true, product.name, true, true, ""};
  }
  return std::nullopt;
}

PostureInfo Posture(const ReaderEnv& env, std::stop_token stop) {
  PostureInfo out;
  // Each task writes its own record; all three are joined before return.
  ReaderTasks tasks(env, stop);
  // Each lambda writes a distinct field of out by reference, and out is read only after Join.
  tasks.Start("posture: software updates", [&](std::stop_token s) { out.patch = patchDarwin(env, s); });
  tasks.Start("posture: firewall", [&](std::stop_token s) { out.firewall = firewallDarwin(env, s); });
  // The antivirus check runs no tool, so it ignores the stop token.
  tasks.Start("posture: antivirus", [&](std::stop_token) { out.antivirus = antivirusDarwin(env); });
  tasks.Join();
  return out;
}

std::optional<EncryptionInfo> parseFdesetup(std::string_view text) {
  EncryptionInfo info{false, "FileVault", "/"};
  // Text naming neither "FileVault is On" nor "FileVault is Off", such as progress output, yields
  // no record.
  if (text.find("FileVault is On") != std::string_view::npos) {
    info.enabled = true;
  } else if (text.find("FileVault is Off") == std::string_view::npos) {
    return std::nullopt;
  }
  return info;
}

std::optional<EncryptionInfo> DiskEncryption(const ReaderEnv& env, std::stop_token stop) {
  std::optional<std::string> out = env.runner->Output({"fdesetup", "status"}, {.stop = stop});
  if (!out.has_value()) return std::nullopt;
  return parseFdesetup(*out);
}

}  // namespace qovi::metrics
