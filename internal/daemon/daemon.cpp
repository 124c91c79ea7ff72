#include "internal/daemon/daemon.h"

#include <optional>
#include <string_view>
#include <utility>

#include "internal/daemon/legacy_pid.h"
#include "internal/sys/fs.h"

namespace qovi::daemon {
namespace {

// The directory part of a path: everything before the last element, cleaned
// ("." when there is none).
std::string DirOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return sys::CleanPath(path.substr(0, slash + 1));
}

}  // namespace

LegacyAgent::LegacyAgent(config::Layout layout, sys::CommandRunner& runner, sys::ProcessControl& processes,
                         sys::Clock& clock)
    : layout_(std::move(layout)), runner_(&runner), processes_(&processes), clock_(&clock) {}

Status LegacyAgent::RemoveLegacy() {
  // A legacy agent that cannot be stopped must not keep its LaunchAgent from
  // being removed.
  (void)KillExisting();
  return Uninstall();
}

Result<std::string> LegacyAgent::launchAgentPath() const {
  const std::optional<std::string> home = layout_.host().HomeDir();
  if (!home) return Error("$HOME is not defined");
  return LegacyPlistPath(*home);
}

Status LegacyAgent::Uninstall() {
  Result<std::string> plist = launchAgentPath();
  if (!plist.ok()) return std::move(plist).error();
  const std::string target =
      "gui/" + std::to_string(layout_.host().RealUid()) + "/" + std::string(kLegacyLabel);
  (void)runner_->Run({"launchctl", "bootout", target});
  if (Status s = RemovePath(*plist); !s.ok() && !s.error().IsNotFound()) {
    return Wrap("removing LaunchAgent plist", s.error());
  }
  return OkStatus();
}

Status LegacyAgent::KillExisting() {
  Result<int64_t> pid = ReadPID();
  if (!pid.ok()) {
    if (pid.error().IsNotFound()) return OkStatus();
    return std::move(pid).error();
  }
  Result<uid_t> owner = OwnerOf(PIDHome());
  // ReadPID has just read it; a home gone since holds no agent to stop.
  if (owner.ok()) (void)StopLegacyProcess(*pid, *owner, *processes_, *clock_);
  RemovePID();
  return OkStatus();
}

Result<int64_t> LegacyAgent::ReadPID() const {
  const std::string path = layout_.LegacyPIDPath();
  Result<uid_t> owner = OwnerOf(PIDHome());
  if (!owner.ok()) return std::move(owner).error();
  Result<std::string> content = ReadPIDFile(path, *owner);
  if (!content.ok()) return std::move(content).error();
  return ParsePID(*content);
}

void LegacyAgent::RemovePID() const { (void)RemovePath(layout_.LegacyPIDPath()); }

std::string LegacyAgent::PIDHome() const { return DirOf(DirOf(layout_.LegacyPIDPath())); }

Status RemoveLegacy() { return LegacyAgent().RemoveLegacy(); }

}  // namespace qovi::daemon
