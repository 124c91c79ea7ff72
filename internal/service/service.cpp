#include "internal/service/service.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/daemon/legacy_pid.h"
#include "internal/sys/fd.h"
#include "internal/sys/fs.h"

namespace qovi::service {

const ErrorCode kErrNotPrivileged{"service: not privileged"};

Error ErrNotPrivileged() {
  return Error(
      "administrator rights required: run with sudo (macOS/Linux) or from an elevated prompt (Windows)",
      &kErrNotPrivileged);
}

namespace {

// Everything before the last element, cleaned: "." for a bare name, "/" for
// "/x".
std::string DirOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return sys::CleanPath(path.substr(0, slash + 1));
}

// The last element, trailing slashes dropped: "." for "", "/" for "/".
std::string BaseOf(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A mounted disk image, or the read-only copy Gatekeeper runs a downloaded
// application from.
bool FromDiskImage(std::string_view path) {
  return path.starts_with("/Volumes/") || base::Contains(path, "/AppTranslocation/");
}

// The path with every symbolic link resolved; "" when that fails (the copy
// then reports it).
std::string ResolveSymlinks(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

// A failure of a program, with what it printed: "<context>: <cause> (<output>)".
Error ToolError(std::string_view context, const sys::CommandResult& r) {
  const Error& cause = r.status.error();
  std::string message(context);
  message += ": ";
  message += cause.message();
  message += " (";
  message += base::TrimSpace(r.out);
  message += ")";
  return Error(std::move(message), cause.code(), cause.sys_errno());
}

void RemoveAll(const std::string& path) {
  std::error_code ec;  // the callers ignore failures
  std::filesystem::remove_all(path, ec);
}

// The entries of dir, in name order, as dir/name; none when it cannot be
// listed. (Every name matches "*", hidden ones included.)
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (std::string& name : names) name = sys::JoinPath({dir, name});
  return names;
}

using sys::Fd;
using sys::OpenRetrying;

Status CopyContent(int in, const std::string& src, int out, const std::string& dst) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read " + src, errno);
    }
    if (n == 0) return OkStatus();
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error::FromErrno("write " + dst, errno);
      }
      done += w;
    }
  }
}

}  // namespace

std::string Plist() {
  std::string p;
  p += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  p += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  p += "<plist version=\"1.0\">\n";
  p += "<dict>\n";
  const auto key = [&](std::string_view k) {
    p += "    <key>";
    p += k;
    p += "</key>\n";
  };
  const auto string = [&](std::string_view indent, std::string_view v) {
    p += indent;
    p += "<string>";
    p += v;
    p += "</string>\n";
  };
  key("Label");
  string("    ", kLabel);
  key("ProgramArguments");
  p += "    <array>\n";
  string("        ", kBinaryPath);
  string("        ", "_agent");
  p += "    </array>\n";
  key("AssociatedBundleIdentifiers");
  p += "    <array>\n";
  string("        ", kBundleID);
  p += "    </array>\n";
  key("RunAtLoad");
  p += "    <true/>\n";
  key("KeepAlive");
  p += "    <true/>\n";
  key("StandardOutPath");
  string("    ", kLogPath);
  key("StandardErrorPath");
  string("    ", kLogPath);
  p += "</dict>\n";
  p += "</plist>\n";
  return p;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa;
  struct stat sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string enclosingApp(const std::string& executable) {
  const std::string d = DirOf(executable);
  const std::string p = DirOf(d);
  const std::string b = DirOf(p);
  if (BaseOf(d) == "MacOS" && BaseOf(p) == "Contents" && b.ends_with(".app")) return b;
  return "";
}

Status copyExecutable(const std::string& src, const std::string& dst) {
  // Installing from the installed program itself (or through the link to
  // it): opening dst for writing would truncate the source.
  if (sameFile(src, dst)) return OkStatus();

  const std::string dir = DirOf(dst);
  if (Status s = sys::MkdirAll(dir, 0755); !s.ok()) return Wrap("creating " + dir, s.error());

  Fd in(OpenRetrying(src, O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return Error::FromErrno("open " + src, errno);

  // The daemon's program is replaced by a rename, never rewritten in place:
  // a half-written file is never what launchd starts.
  const std::string tmp = dst + ".new";
  Fd out(OpenRetrying(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (!out.valid()) return Error::FromErrno("open " + tmp, errno);

  Status copied = CopyContent(in.get(), src, out.get(), tmp);
  if (copied.ok()) copied = sys::FullSync(out.get(), tmp);
  if (!copied.ok()) {
    out.Close();
    ::unlink(tmp.c_str());
    return copied;
  }
  if (const int err = out.Close(); err != 0) {
    ::unlink(tmp.c_str());
    return Error::FromErrno("close " + tmp, err);
  }
  // Neither the umask nor an old ".new" file's mode decides it.
  QOVI_RETURN_IF_ERROR(sys::Chmod(tmp, 0755));
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    return Error::FromErrno("rename " + tmp + " " + dst, errno);
  }
  return OkStatus();
}

Installer::Installer(config::Layout layout, sys::CommandRunner& runner, sys::ProcessControl& processes,
                     sys::Clock& clock)
    : Installer(std::move(layout), runner, processes, clock, std::cout, std::cerr) {}

Installer::Installer(config::Layout layout, sys::CommandRunner& runner, sys::ProcessControl& processes,
                     sys::Clock& clock, std::ostream& out, std::ostream& err)
    : layout_(std::move(layout)),
      runner_(&runner),
      processes_(&processes),
      clock_(&clock),
      out_(&out),
      err_(&err) {}

Status Installer::Install() {
  if (!layout_.IsPrivileged()) return ErrNotPrivileged();

  Result<std::string> exe = layout_.host().ExecutablePath();
  if (!exe.ok()) return std::move(exe).error();
  const std::string resolved = ResolveSymlinks(*exe);
  const std::string binary = layout_.SystemPath(kBinaryPath);

  if (FromDiskImage(resolved)) {
    *out_ << "Installing from " << DirOf(resolved) << "; the agent will run from " << binary << ".\n";
  }
  if (const std::string app = enclosingApp(resolved); !app.empty()) {
    if (Status s = installApp(app); !s.ok()) *err_ << "qovi: warning: " << s.error().message() << "\n";
  }

  // A running daemon stops before its program is replaced.
  (void)runner_->Run({"launchctl", "bootout", std::string(kServiceTarget)});

  if (Status s = copyExecutable(resolved, binary); !s.ok()) return Wrap("installing binary", s.error());
  QOVI_RETURN_IF_ERROR(sys::MkdirAll(layout_.SystemPath(kLogDir), 0755));

  const std::string plist = layout_.SystemPath(kPlistPath);
  // launchd refuses a property list that others can write.
  if (Status s = sys::WriteFileAtomic(plist, Plist(), 0644); !s.ok()) {
    return Wrap("writing " + plist, s.error());
  }

  const std::string link = layout_.SystemPath(kLinkPath);
  (void)sys::MkdirAll(layout_.SystemPath(kLinkDir), 0755);
  (void)daemon::RemovePath(link);
  if (::symlink(binary.c_str(), link.c_str()) != 0) {
    *err_ << "qovi: warning: could not link " << link << ": symlink " << binary << " " << link << ": "
          << ErrnoText(errno) << "\n";
  }

  CleanupLegacy();

  sys::CommandOptions merged;
  merged.stderr_mode = sys::StderrMode::kMerge;
  const sys::CommandResult r = runner_->Run({"launchctl", "bootstrap", "system", plist}, merged);
  if (!r.status.ok()) return ToolError("launchctl bootstrap", r);
  return OkStatus();
}

Status Installer::installApp(const std::string& bundle_in) {
  std::string bundle = bundle_in;
  sys::CommandOptions merged;
  merged.stderr_mode = sys::StderrMode::kMerge;

  if (FromDiskImage(bundle)) {
    const std::string name = BaseOf(bundle);
    const std::string target = sys::JoinPath({layout_.SystemPath(kApplicationsDir), name});
    const std::string tmp = target + ".new";
    RemoveAll(tmp);
    const sys::CommandResult r = runner_->Run({"ditto", bundle, tmp}, merged);
    if (!r.status.ok()) {
      RemoveAll(tmp);
      return ToolError("copying " + name + " to /Applications", r);
    }
    RemoveAll(target);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
      return Wrap("installing " + target, Error::FromErrno("rename " + tmp + " " + target, errno));
    }
    *out_ << "Installed " << target << ".\n";
    bundle = target;
  }

  const sys::CommandResult r = runner_->Run({std::string(kLsregister), "-f", bundle}, merged);
  if (!r.status.ok()) return ToolError("registering " + bundle + " with Launch Services", r);
  return OkStatus();
}

Status Installer::Uninstall() {
  if (!layout_.IsPrivileged()) return ErrNotPrivileged();
  (void)runner_->Run({"launchctl", "bootout", std::string(kServiceTarget)});
  for (std::string_view fixed : {kPlistPath, kLinkPath, kBinaryPath}) {
    const std::string path = layout_.SystemPath(fixed);
    Status s = daemon::RemovePath(path);
    if (!s.ok() && !s.error().IsNotFound()) return Wrap("removing " + path, s.error());
  }
  (void)runner_->Run({"pkgutil", "--forget", std::string(kPackageID)});
  return OkStatus();
}

bool Installer::Installed() {
  struct stat st;
  return ::stat(layout_.SystemPath(kPlistPath).c_str(), &st) == 0;
}

ServiceState Installer::Query() {
  ServiceState state;
  state.installed = Installed();
  sys::CommandOptions merged;
  merged.stderr_mode = sys::StderrMode::kMerge;
  const sys::CommandResult r = runner_->Run({"launchctl", "print", std::string(kServiceTarget)}, merged);
  state.running = r.status.ok() && base::Contains(r.out, "state = running");
  state.binary = layout_.SystemPath(kBinaryPath);
  return state;
}

void Installer::CleanupLegacy() {
  // Every user controls what lies in a home: no link is followed on the way
  // to a property list or a pid file, only the home owner's own files count,
  // and each is deleted through the directory opened on the way, never by a
  // second walk of its path (the stop of an agent takes seconds).
  for (const std::string& home : ListDir(layout_.SystemPath(kUsersDir))) {
    Result<Fd> home_dir = daemon::OpenDirNoFollow(home);
    if (!home_dir.ok()) continue;
    struct stat home_st;
    if (::fstat(home_dir->get(), &home_st) != 0) continue;
    // A home of root is no user's (the shared folder, which every user can
    // write, is one): whatever lies there names nobody whose agent to stop.
    const uid_t owner = home_st.st_uid;
    if (owner == 0) continue;

    if (Result<Fd> agents = daemon::OpenDirBelow(home_dir->get(), home, {"Library", "LaunchAgents"}); agents.ok()) {
      const std::string name(daemon::kLegacyPlistName);
      struct stat st;
      if (::fstatat(agents->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          fileOwnerUID(st) == owner) {
        const std::string target = "gui/" + std::to_string(owner) + "/" + std::string(daemon::kLegacyLabel);
        (void)runner_->Run({"launchctl", "bootout", target});
        (void)daemon::RemoveAt(agents->get(), sys::JoinPath({home, "Library", "LaunchAgents"}), name);
      }
    }
    if (Result<Fd> dir = daemon::OpenDirBelow(home_dir->get(), home, {".qovi"}); dir.ok()) {
      killLegacyPID(dir->get(), sys::JoinPath({home, ".qovi"}), owner);
    }
  }
}

void Installer::killLegacyPID(int dir, const std::string& dir_path, uid_t home_owner) {
  const std::string name(daemon::kLegacyPIDName);
  Result<std::string> content = daemon::ReadPIDFileAt(dir, dir_path, name, home_owner);
  if (!content.ok()) return;
  if (Result<int64_t> pid = daemon::ParsePID(*content); pid.ok()) {
    (void)daemon::StopLegacyProcess(*pid, home_owner, *processes_, *clock_);
  }
  (void)daemon::RemoveAt(dir, dir_path, name);
}

Status Install() { return Installer().Install(); }
Status Uninstall() { return Installer().Uninstall(); }
ServiceState Query() { return Installer().Query(); }
bool Installed() { return Installer().Installed(); }
void CleanupLegacy() { Installer().CleanupLegacy(); }

}  // namespace qovi::service
