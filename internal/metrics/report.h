// The legacy machine report: one JSON object describing the whole machine
// (operating system, CPU, memory, disks with their SMART verdicts, network
// counters, uptime, posture, installed applications and recent security log
// entries), built by Collect from macOS tools and posted by Send to the
// service's metrics endpoint with the access token (send.h, a library of its
// own, so that the readers do not link the HTTP client).
//
// Collect keeps no state and never fails: a part that cannot be read is
// zero, empty or absent. It runs its first readers on the calling thread and
// the posture, software and log readers as five tasks at once, returning
// after all of them; every tool run has a time limit and ends at a stop
// request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/instant.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/metrics/readers.h"
#include "internal/metrics/records.h"
#include "internal/sys/host.h"

namespace qovi::metrics {

struct CPUInfo {
  double usage_pct = 0;  // one decimal
  std::optional<double> temperature_c;
};

struct MemoryInfo {
  int64_t total_mb = 0;
  int64_t used_mb = 0;
  int64_t available_mb = 0;
  double usage_pct = 0;  // one decimal
};

struct DiskInfo {
  std::string mount;
  double total_gb = 0;  // GiB, two decimals
  double used_gb = 0;
  double available_gb = 0;
  double usage_pct = 0;  // one decimal
  std::optional<std::string> smart_status;  // "ok" or "failed"
};

struct NetworkInfo {
  std::string interface;
  int64_t bytes_in = 0;
  int64_t bytes_out = 0;
};

struct EventLogEntry {
  int64_t event_id = 0;  // never set: left out of the report
  std::string channel;
  std::string level;
  std::string category;
  base::Instant timestamp;  // UTC; the zero instant when unreadable
  std::string description;
  std::string pid;      // data.pid
  std::string process;  // data.process
};

struct Payload {
  std::string device_id;
  std::string company_id;
  base::Instant timestamp;
  std::string agent_version;
  std::string hostname;
  std::string os_name;
  std::string os_version;
  CPUInfo cpu;
  MemoryInfo memory;
  std::vector<DiskInfo> disks;
  std::vector<NetworkInfo> network;
  int64_t uptime_seconds = 0;
  base::Instant last_reboot;
  std::optional<PatchInfo> patch;
  std::optional<FirewallInfo> firewall;
  std::optional<AntivirusInfo> antivirus;
  std::vector<SoftwareInfo> installed_software;
  std::vector<EventLogEntry> event_logs;

  // The JSON object, keys in the report's order, empty lists as null,
  // absent records left out. Fails only for a number that JSON cannot hold
  // ("marshalling payload: ...").
  Result<std::string> Encode() const;
};

// At most this many applications and log entries go into a report.
inline constexpr size_t kReportSoftwareLimit = 500;
inline constexpr size_t kReportEventLimit = 100;
// How long each of the report's own tools may run; "log show" reads the
// unified log store and may take longer than the others.
inline constexpr std::chrono::milliseconds kReportToolTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kLogShowTimeout = std::chrono::seconds(60);

// What the report is read through. The defaults are the real ones.
struct ReportSources {
  ReaderEnv readers;
  const sys::Host* host = &sys::RealHost();
  // Whether a program is found on the search path.
  std::function<bool(const std::string&)> on_path = [](const std::string& name) { return sys::LookPath(name).ok(); };
};

// A stop request ends the tool running and makes the rest print nothing
// (the report is then built from what was read).
Payload Collect(const config::Config& record, const ReportSources& sources = {}, std::stop_token stop = {});

// The report's readers.
std::pair<std::string, std::string> osInfoDarwin(const ReaderEnv& env, std::stop_token stop = {});  // name, version
CPUInfo cpuDarwin(const ReaderEnv& env, std::stop_token stop = {});
MemoryInfo memoryDarwin(const ReaderEnv& env, std::stop_token stop = {});
std::vector<DiskInfo> disksDf(const ReportSources& sources, std::stop_token stop = {});
std::optional<std::string> smartStatus(const ReportSources& sources, const std::string& device,
                                       std::stop_token stop = {});
std::vector<NetworkInfo> networkDarwin(const ReaderEnv& env, std::stop_token stop = {});
std::vector<EventLogEntry> eventsDarwin(const ReaderEnv& env, std::stop_token stop = {});

// Their parsers, each of one tool's whole output.
// The idle percentage of the last "CPU usage:" line of "top".
std::optional<double> parseTopIdle(std::string_view top);
MemoryInfo parseMemory(std::string_view memsize, std::optional<std::string_view> vm_stat);
// A disk of the "df" listing and the device it is mounted from.
struct DfLine {
  std::string device;
  DiskInfo disk;
};
std::vector<DfLine> parseDf(std::string_view df);
// The verdict of "smartctl -H": "ok", "failed" or none.
std::optional<std::string> parseSmartVerdict(std::string_view out);
std::vector<NetworkInfo> parseNetstatIb(std::string_view netstat);
std::vector<EventLogEntry> parseLogShow(std::string_view ndjson);
std::string macOSLogLevel(std::string_view message_type);
// A unified-log timestamp ("2021-01-28 09:48:53.963884-0800", or with
// "T" and "Z"); nullopt when it is neither.
std::optional<base::Instant> parseLogTimestamp(std::string_view text);

// The file-system types (as "df" names the device) that are not disks.
const std::unordered_set<std::string_view>& pseudoFilesystems();
// The unified-log predicate of the security entries.
extern const char kSecurityLogPredicate[];

}  // namespace qovi::metrics
