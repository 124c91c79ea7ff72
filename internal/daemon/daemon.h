// Removal of the per-user agent that an earlier version installed for the
// current user: its LaunchAgent (booted out of the user's launchd domain and
// deleted) and the process its pid file names. Needs no root. The legacy
// migration of the command line and of the desktop program calls
// RemoveLegacy.
//
// One caller at a time per LegacyAgent; the seams it holds must outlive it.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/sys/process_control.h"
#include "internal/sys/clock.h"
#include "internal/sys/command.h"

namespace qovi::daemon {

class LegacyAgent {
 public:
  // layout: the home directory and real user ID (through its host) and
  // LegacyPIDPath.
  explicit LegacyAgent(config::Layout layout = config::Layout(),
                       sys::CommandRunner& runner = sys::RealRunner(),
                       sys::ProcessControl& processes = sys::RealProcessControl(),
                       sys::Clock& clock = sys::SystemClock());

  // KillExisting (its result ignored), then Uninstall's result. Blocks for up
  // to about 3 s while a legacy agent exits.
  Status RemoveLegacy();

  // $HOME/Library/LaunchAgents/com.harlox.qovi.agent.plist; "$HOME is not
  // defined" when the home directory is unknown.
  Result<std::string> launchAgentPath() const;

  // "launchctl" "bootout" "gui/<real uid>/com.harlox.qovi.agent" (result
  // ignored), then deletes the LaunchAgent property list: a missing one is
  // success, another failure "removing LaunchAgent plist: remove <path>: ...".
  Status Uninstall();

  // Stops the legacy agent named in LegacyPIDPath (see StopLegacyProcess) and
  // deletes the pid file. A missing file is success; a file that cannot be
  // read (or is not a regular file owned by the home's owner) or does not
  // hold a number gives that error and stays.
  Status KillExisting();

  // The pid in LegacyPIDPath, read under the pid-file rules of
  // legacy_pid.h. Errors: OwnerOf's for the home, ReadPIDFile's, ParsePID's.
  Result<int64_t> ReadPID() const;

  // Deletes LegacyPIDPath, ignoring any error.
  void RemovePID() const;

 private:
  // The home directory that holds the pid file.
  std::string PIDHome() const;

  config::Layout layout_;
  sys::CommandRunner* runner_;
  sys::ProcessControl* processes_;
  sys::Clock* clock_;
};

// LegacyAgent().RemoveLegacy() for the process's own user.
Status RemoveLegacy();

}  // namespace qovi::daemon
