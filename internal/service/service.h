// The launchd system daemon that runs the agent as root: installing it
// (program, property list, log directory, command link, the desktop
// application's bundle), removing it, telling whether it is installed and
// running, and removing the per-user agents that earlier versions left for
// every user of the computer.
//
// Every fixed system path goes through the layout's root prefix (empty in
// production), so tests run the real file code inside a temporary directory;
// programs (launchctl, pkgutil, ditto, the Launch Services tool) run through
// the command runner; signals and process owners go through the
// ProcessControl seam.
//
// An Installer is used by one caller at a time; everything runs on the
// caller's thread. The seams it holds must outlive it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <iosfwd>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/sys/process_control.h"
#include "internal/sys/clock.h"
#include "internal/sys/command.h"

namespace qovi::service {

// Fixed locations and identifiers; none is configurable.
inline constexpr std::string_view kBinaryPath = "/Library/Qovi/bin/qovi";
inline constexpr std::string_view kLogDir = "/Library/Logs/Qovi";
inline constexpr std::string_view kLogPath = "/Library/Logs/Qovi/agent.log";
inline constexpr std::string_view kPlistPath = "/Library/LaunchDaemons/com.harlox.qovi.daemon.plist";
inline constexpr std::string_view kLabel = "com.harlox.qovi.daemon";
inline constexpr std::string_view kServiceTarget = "system/com.harlox.qovi.daemon";
inline constexpr std::string_view kBundleID = "com.harlox.qovi";
inline constexpr std::string_view kLinkDir = "/usr/local/bin";
inline constexpr std::string_view kLinkPath = "/usr/local/bin/qovi";
inline constexpr std::string_view kPackageID = "com.harlox.qovi.pkg";
inline constexpr std::string_view kUsersDir = "/Users";
inline constexpr std::string_view kApplicationsDir = "/Applications";
inline constexpr std::string_view kLsregister =
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/"
    "lsregister";

// "administrator rights required: ..." from Install and Uninstall when the
// effective user is not root. Callers show its text; Is(kErrNotPrivileged)
// tells it apart.
extern const ErrorCode kErrNotPrivileged;
Error ErrNotPrivileged();

// What Query found.
struct ServiceState {
  bool installed = false;  // the daemon's property list exists
  bool running = false;    // launchd reports it running
  std::string binary;      // the installed program's path, always

  friend bool operator==(const ServiceState&, const ServiceState&) = default;
};

// The daemon's property list, byte for byte.
std::string Plist();

// Both paths (symbolic links followed) name the same device and inode; false
// when either cannot be inspected.
bool sameFile(const std::string& a, const std::string& b);

// The application bundle around an executable at <bundle>.app/Contents/MacOS/
// <name>, or "" when it lies anywhere else.
std::string enclosingApp(const std::string& executable);

// Installs src at dst through the sibling dst + ".new" (mode 0755), creating
// dst's directory (0755) first; nothing is copied when both are the same
// file. Errors: "creating <dir>: ...", then the failing call's own text
// ("open <path>: ...", "read <path>: ...", "write <path>: ...",
// "close <path>: ...", "chmod <path>: ...", "rename <from> <to>: ...").
Status copyExecutable(const std::string& src, const std::string& dst);

// The numeric user ID of a file's owner.
inline uid_t fileOwnerUID(const struct stat& info) { return info.st_uid; }

class Installer {
 public:
  // layout: privilege, the executable's path (through its host) and the root
  // of the fixed system paths. out / err: where the notes and warnings go.
  explicit Installer(config::Layout layout = config::Layout(), sys::CommandRunner& runner = sys::RealRunner(),
                     sys::ProcessControl& processes = sys::RealProcessControl(),
                     sys::Clock& clock = sys::SystemClock());
  Installer(config::Layout layout, sys::CommandRunner& runner, sys::ProcessControl& processes,
            sys::Clock& clock, std::ostream& out, std::ostream& err);

  // Installs or reinstalls the daemon from the running executable and starts
  // it; root only (ErrNotPrivileged). The bundle step and the command link
  // only warn; the legacy clean-up never fails it. Errors: the executable's
  // path, "installing binary: %w", the log directory's mkdir error,
  // "writing <plist>: %w", "launchctl bootstrap: %w (<output>)". Blocks for
  // about 3 s for every legacy agent that has to be killed.
  Status Install();

  // Boots the daemon out and deletes its property list, the command link and
  // the installed program (missing ones are skipped), then forgets the
  // installer package; root only. The agent's data directory stays.
  // Error: "removing <path>: remove <path>: ..." for the first deletion that
  // fails; nothing after it is done.
  Status Uninstall();

  // Never fails; needs no root.
  ServiceState Query();
  // Query's `installed` alone, which runs no program (the desktop window
  // asks it every 3 s while the service does not answer).
  bool Installed();

  // Removes the legacy per-user agents of every home under /Users: boots out
  // and deletes each LaunchAgent property list and stops the process its pid
  // file names. Homes owned by root (the shared folder any user can write)
  // are skipped; no symbolic link is followed on the way (the home itself
  // included), and a property list or pid file counts only when it is a
  // regular file of the home's owner.
  void CleanupLegacy();

  // Registers a bundle with Launch Services, first copying it to
  // /Applications when it runs from a disk image or a translocated path.
  // Errors: "copying <name> to /Applications: %w (<output>)",
  // "installing <target>: %w", "registering <bundle> with Launch Services:
  // %w (<output>)".
  Status installApp(const std::string& bundle);

  // Stops the process named in the pid file "agent.pid" of the opened
  // directory `dir` (at dir_path, for messages) in a home owned by
  // home_owner, and deletes the file through dir; a file that cannot be read
  // (or is not a regular file of the home's owner) is left as it is.
  void killLegacyPID(int dir, const std::string& dir_path, uid_t home_owner);

 private:
  config::Layout layout_;
  sys::CommandRunner* runner_;
  sys::ProcessControl* processes_;
  sys::Clock* clock_;
  std::ostream* out_;
  std::ostream* err_;
};

// The same with the process's own seams, writing to stdout / stderr.
Status Install();
Status Uninstall();
ServiceState Query();
bool Installed();
void CleanupLegacy();

}  // namespace qovi::service
