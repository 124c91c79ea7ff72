// The readers of the computer's security posture and hardware: software
// updates, firewall, antivirus, disk encryption, drive health, uptime and the
// installed applications, each asking a macOS tool and returning a plain
// record. A failing tool gives an absent record, an empty list or zero
// values; no reader returns an error. Tools run directly (no shell), found
// through PATH; only their standard output is read. Every tool run is bound
// to the caller's stop token and to a time limit (the update tool's 20 s,
// the system profiler's 30 s, else the runner's default).
//
// The readers keep no state and may run at the same time as each other.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/records.h"
#include "internal/sys/clock.h"
#include "internal/sys/command.h"
#include "internal/sys/task.h"

namespace qovi::metrics {

// Whether something exists at the path (a status query on it succeeds).
bool PathExists(const std::string& path);

// What the readers read through. The defaults are the real ones.
struct ReaderEnv {
  sys::CommandRunner* runner = &sys::RealRunner();
  sys::Clock* clock = &sys::SystemClock();
  std::function<bool(const std::string&)> exists = PathExists;
  // Where the posture tasks report what escaped them; empty: standard error.
  sys::LogSink log;
};

// Software updates, firewall and antivirus, read by three tasks at once,
// each awaited; a task that fails leaves its record absent.
PostureInfo Posture(const ReaderEnv& env = {}, std::stop_token stop = {});
std::optional<EncryptionInfo> DiskEncryption(const ReaderEnv& env = {}, std::stop_token stop = {});
// One record per physical disk that reports a SMART status, in the order of
// the disk listing.
std::vector<DriveHealth> DrivesHealth(const ReaderEnv& env = {}, std::stop_token stop = {});
UptimeInfo Uptime(const ReaderEnv& env = {}, std::stop_token stop = {});
// Every installed application.
std::vector<SoftwareInfo> AllSoftware(const ReaderEnv& env = {}, std::stop_token stop = {});

// The macOS readers behind them.
std::optional<PatchInfo> patchDarwin(const ReaderEnv& env, std::stop_token stop = {});
std::optional<FirewallInfo> firewallDarwin(const ReaderEnv& env, std::stop_token stop = {});
std::optional<AntivirusInfo> antivirusDarwin(const ReaderEnv& env);
// At most limit applications (0: no limit).
std::vector<SoftwareInfo> softwareDarwin(const ReaderEnv& env, size_t limit, std::stop_token stop = {});
UptimeInfo uptimeDarwin(const ReaderEnv& env, std::stop_token stop = {});

std::optional<EncryptionInfo> parseFdesetup(std::string_view text);
// Trimmed and lower-cased; "ok", "passed" and "verified" are "ok", empty is
// "unknown".
std::string normaliseSmart(std::string_view text);

}  // namespace qovi::metrics
