// The files of the per-user agent that earlier versions installed, and the
// stopping of the process its pid file names. Shared by the clean-up for the
// current user (this package) and for every user of the computer (the
// service installer, which runs as root).
//
// A pid file lies in a home directory that its user, not root, controls: its
// content is only a claim. So a process is signalled only when it runs under
// the user ID of the home's owner, never when that is root, and the file is
// read only when it is a regular file (no final symlink, opened without
// blocking) owned by the home's owner.
//
// Stateless; thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/sys/process_control.h"
#include "internal/sys/clock.h"
#include "internal/sys/fd.h"

namespace qovi::daemon {

// Label of the legacy per-user LaunchAgent.
inline constexpr std::string_view kLegacyLabel = "com.harlox.qovi.agent";

// How long a legacy agent gets to exit after the terminate signal before it
// is killed: kTermProbes probes, kProbeInterval apart.
inline constexpr int kTermProbes = 30;
inline constexpr std::chrono::milliseconds kProbeInterval{100};

// A pid file is a decimal number and a line feed; anything near this size is
// not one.
inline constexpr size_t kMaxPIDFileBytes = 4096;

// home/Library/LaunchAgents/com.harlox.qovi.agent.plist
std::string LegacyPlistPath(std::string_view home);
// home/.qovi/agent.pid
std::string LegacyPIDFile(std::string_view home);
// The last elements of those two paths.
inline constexpr std::string_view kLegacyPlistName = "com.harlox.qovi.agent.plist";
inline constexpr std::string_view kLegacyPIDName = "agent.pid";

// Opens a directory that is not itself a symbolic link. Error
// "open <path>: <errno text>".
Result<sys::Fd> OpenDirNoFollow(const std::string& path);
// Opens the directory reached from the opened directory `dir` (whose path is
// dir_path, for messages) through `names`, one element at a time, following
// no symbolic link on the way: the descriptor then names a directory inside
// dir whatever is renamed afterwards. Error "open <dir_path>/<names...>:
// <errno text>" (IsNotFound when an element is missing).
Result<sys::Fd> OpenDirBelow(int dir, std::string_view dir_path, std::initializer_list<std::string_view> names);
// RemovePath for the entry `name` of an opened directory, whose path is
// dir_path.
Status RemoveAt(int dir, std::string_view dir_path, std::string_view name);

// Deletes a file or an empty directory: unlink, then rmdir; the error "remove <path>: <errno text>" is the one that
// speaks of what the path is (IsNotFound for a missing path).
Status RemovePath(const std::string& path);

// The content of a pid file, trimmed of surrounding white space, as a decimal
// integer with an optional sign. Errors: `pid file holds "abc", not a
// process ID`, `pid file holds "99999999999999999999", a number out of range`.
Result<int64_t> ParsePID(std::string_view content);

// The user ID that owns a directory (symbolic links followed). Error
// "stat <path>: <errno text>".
Result<uid_t> OwnerOf(const std::string& path);

// Reads a pid file under the rules above. Errors keep the errno (IsNotFound
// for a missing file): "open <path>: ...", "<path>: not a regular file",
// "<path>: not owned by uid <owner>", "<path>: file too large".
Result<std::string> ReadPIDFile(const std::string& path, uid_t home_owner);
// The same for the entry `name` of an opened directory whose path is dir_path.
Result<std::string> ReadPIDFileAt(int dir, std::string_view dir_path, std::string_view name, uid_t home_owner);

enum class StopOutcome {
  kLeftAlone,   // not a process this clean-up may signal: nothing sent
  kAbsent,      // the probe failed (gone, or not permitted): nothing sent
  kTerminated,  // exited after the terminate signal
  kKilled,      // still there after the wait: killed
};

// Stops the process `pid` named by a pid file in a home owned by home_owner:
// a pid outside 2..the largest pid is left alone, as is a process that does
// not run (real and effective user ID) under home_owner, or when home_owner
// is root. Otherwise: probe with signal 0; send SIGTERM; probe kTermProbes
// times, kProbeInterval apart on the clock, and stop as soon as a probe
// fails; still there after the last probe (and still the owner's), SIGKILL.
// Blocks for up to about 3 s.
StopOutcome StopLegacyProcess(int64_t pid, uid_t home_owner, sys::ProcessControl& processes, sys::Clock& clock);

}  // namespace qovi::daemon
