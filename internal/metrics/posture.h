// The posture readers: pending and installed software updates, the
// application firewall, a known antivirus product, and FileVault.
#pragma once

#include <optional>
#include <stop_token>
#include <string_view>

#include "internal/metrics/readers.h"
#include "internal/metrics/records.h"

namespace qovi::metrics {

// Software updates, firewall and antivirus, read by three tasks at once,
// each awaited; a task that fails leaves its record absent.
PostureInfo Posture(const ReaderEnv& env = {}, std::stop_token stop = {});
std::optional<EncryptionInfo> DiskEncryption(const ReaderEnv& env = {}, std::stop_token stop = {});

// The macOS readers behind Posture; the legacy report calls them too.
std::optional<PatchInfo> patchDarwin(const ReaderEnv& env, std::stop_token stop = {});
std::optional<FirewallInfo> firewallDarwin(const ReaderEnv& env, std::stop_token stop = {});
std::optional<AntivirusInfo> antivirusDarwin(const ReaderEnv& env);

// ---- For tests. ----
std::optional<EncryptionInfo> parseFdesetup(std::string_view text);

}  // namespace qovi::metrics
