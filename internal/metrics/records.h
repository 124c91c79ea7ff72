// Records that the posture, drive and uptime readers of the host give the
// agent. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/instant.h"

namespace qovi::metrics {

struct PatchInfo {
  std::string last_date;              // "YYYY-MM-DD" of the newest installed update; may be empty
  int64_t missing_critical_count = 0;  // every pending update the update tool lists
};

struct FirewallInfo {
  bool enabled = false;
  std::string provider;  // "macOS Application Firewall"
};

struct AntivirusInfo {
  bool installed = false;
  std::string name;
  bool enabled = false;
  bool real_time = false;
  std::string defs_date;
};

struct EncryptionInfo {
  bool enabled = false;
  std::string provider;  // "FileVault"
  std::string volume;    // "/"
};

struct DriveHealth {
  std::string device;  // e.g. "/dev/disk0"
  std::string model;   // may be empty
  std::string status;  // normalised SMART status; "ok" means healthy
};

// Seconds since boot and the boot instant; (0, zero instant) when unknown.
struct UptimeInfo {
  int64_t seconds = 0;
  base::Instant boot_time;
};

// The three posture records, each absent when its reader had no answer.
struct PostureInfo {
  std::optional<PatchInfo> patch;
  std::optional<FirewallInfo> firewall;
  std::optional<AntivirusInfo> antivirus;
};

// One installed application.
struct SoftwareInfo {
  std::string name;
  std::string version;
  std::string vendor;        // the system profiler's "obtained_from"; may be empty
  std::string install_date;  // the first 10 characters of "lastModified"; may be empty
};

}  // namespace qovi::metrics
