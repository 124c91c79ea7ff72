#include "internal/daemon/legacy_pid.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <stop_token>

#include "internal/base/strings.h"
#include "internal/sys/fd.h"
#include "internal/sys/fs.h"

namespace qovi::daemon {
namespace {

using sys::Fd;

bool AllDigitsWithSign(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string LegacyPlistPath(std::string_view home) {
  return sys::JoinPath({home, "Library", "LaunchAgents", kLegacyPlistName});
}

std::string LegacyPIDFile(std::string_view home) { return sys::JoinPath({home, ".qovi", kLegacyPIDName}); }

Status RemovePath(const std::string& path) { return RemoveAt(AT_FDCWD, "", path); }

Status RemoveAt(int dir, std::string_view dir_path, std::string_view name) {
  const std::string entry(name);
  const std::string path = dir_path.empty() ? entry : sys::JoinPath({dir_path, name});
  if (::unlinkat(dir, entry.c_str(), 0) == 0) return OkStatus();
  const int unlink_err = errno;
  if (::unlinkat(dir, entry.c_str(), AT_REMOVEDIR) == 0) return OkStatus();
  const int rmdir_err = errno;
  // unlink of a directory fails differently on Linux and macOS, but rmdir of
  // anything else is always ENOTDIR: that tells which error is the real one.
  return Error::FromErrno("remove " + path, rmdir_err != ENOTDIR ? rmdir_err : unlink_err);
}

Result<Fd> OpenDirNoFollow(const std::string& path) {
  Fd fd(sys::OpenRetrying(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno("open " + path, errno);
  return fd;
}

Result<Fd> OpenDirBelow(int dir, std::string_view dir_path, std::initializer_list<std::string_view> names) {
  std::string path(dir_path);
  Fd current;
  int at = dir;
  for (std::string_view name : names) {
    path = sys::JoinPath({path, name});
    int raw;
    do {
      raw = ::openat(at, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return Error::FromErrno("open " + path, errno);
    current = Fd(raw);
    at = current.get();
  }
  if (!current.valid()) return Error("open " + path + ": no directory named");
  return current;
}

Result<int64_t> ParsePID(std::string_view content) {
  const std::string_view text = base::TrimSpace(content);
  if (const std::optional<int64_t> v = base::ParseInt(text)) return *v;
  const std::string why = AllDigitsWithSign(text) ? "a number out of range" : "not a process ID";
  return Error("pid file holds " + base::Quote(text) + ", " + why);
}

Result<uid_t> OwnerOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno("stat " + path, errno);
  return st.st_uid;
}

Result<std::string> ReadPIDFile(const std::string& path, uid_t home_owner) {
  return ReadPIDFileAt(AT_FDCWD, "", path, home_owner);
}

Result<std::string> ReadPIDFileAt(int dir, std::string_view dir_path, std::string_view name, uid_t home_owner) {
  const std::string entry(name);
  const std::string path = dir_path.empty() ? entry : sys::JoinPath({dir_path, name});
  int raw;
  do {
    // No final symlink, and no waiting for a writer should it be a FIFO.
    raw = ::openat(dir, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Error::FromErrno("open " + path, errno);
  Fd fd(raw);
  // The owner is checked on the descriptor that is read, so the file cannot
  // be swapped between the check and the read (a hard link to another
  // user's file keeps that user as its owner).
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error(path + ": not a regular file");
  if (st.st_uid != home_owner) return Error(path + ": not owned by uid " + std::to_string(home_owner));
  std::string out;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read " + path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxPIDFileBytes) return Error(path + ": file too large");
  }
  return out;
}

StopOutcome StopLegacyProcess(int64_t pid, uid_t home_owner, sys::ProcessControl& processes, sys::Clock& clock) {
  // 0 and negative numbers address process groups or every process, 1 is
  // launchd; a number beyond pid_t would wrap into one of those.
  if (pid <= 1 || pid > std::numeric_limits<pid_t>::max()) return StopOutcome::kLeftAlone;
  const auto p = static_cast<pid_t>(pid);
  const auto owners = [&] {
    const std::optional<sys::ProcessUids> uids = processes.Uids(p);
    return home_owner != 0 && uids && uids->real == home_owner && uids->effective == home_owner;
  };
  if (!owners()) return StopOutcome::kLeftAlone;
  if (!processes.Signal(p, 0).ok()) return StopOutcome::kAbsent;
  // A failure here means it has just gone, which the probes see.
  (void)processes.Signal(p, SIGTERM);
  for (int i = 0; i < kTermProbes; ++i) {
    clock.SleepFor(kProbeInterval, std::stop_token());
    if (!processes.Signal(p, 0).ok()) return StopOutcome::kTerminated;
  }
  // Three seconds is long enough for the pid to have been reused.
  if (!owners()) return StopOutcome::kTerminated;
  (void)processes.Signal(p, SIGKILL);
  return StopOutcome::kKilled;
}

}  // namespace qovi::daemon
