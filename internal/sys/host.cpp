#include "internal/sys/host.h"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "internal/sys/fs.h"

namespace qovi::sys {
namespace {

#ifdef __APPLE__
Result<std::string> ReadExecutablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // asks for the size
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    return Error("executable path: buffer too small");
  }
  std::string path(buf.data());
  if (!path.empty() && path[0] != '/') {
    // The path the process was started with, when relative: anchor it at the
    // working directory, which the agent never changes before asking.
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return Error::FromErrno("getwd", errno);
    path = JoinPath({cwd, path});
  }
  return CleanPath(path);
}
#else
Result<std::string> ReadExecutablePath() {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error::FromErrno("readlink /proc/self/exe", errno);
    if (static_cast<size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<size_t>(n));
      // The kernel appends this when the file has been replaced or removed
      // since start, as an upgrade of the program does.
      constexpr std::string_view kDeleted = " (deleted)";
      if (path.size() > kDeleted.size() &&
          std::string_view(path).substr(path.size() - kDeleted.size()) == kDeleted) {
        path.resize(path.size() - kDeleted.size());
      }
      return path;
    }
    buf.resize(buf.size() * 2);  // possibly truncated: try a larger buffer
  }
}
#endif

class RealHostImpl final : public Host {
 public:
  uid_t EffectiveUid() const override { return geteuid(); }
  uid_t RealUid() const override { return getuid(); }

  std::optional<std::string> UserName(uid_t uid) const override {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
    for (;;) {
      struct passwd pw;
      struct passwd* found = nullptr;
      const int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
      if (rc == ERANGE && buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
        continue;
      }
      if (rc != 0 || found == nullptr || found->pw_name == nullptr) return std::nullopt;
      return std::string(found->pw_name);
    }
  }

  std::optional<std::string> HomeDir() const override {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    return std::string(home);
  }

  std::optional<std::string> HostName() const override {
    char buf[256 + 1] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    return std::string(buf);  // the buffer's last byte stays NUL whatever was copied
  }

  Result<std::string> ExecutablePath() const override { return ReadExecutablePath(); }
};

}  // namespace

const Host& RealHost() {
  static const RealHostImpl host;
  return host;
}

}  // namespace qovi::sys
