// The Linux stand-in for the system's list of mounted file systems, so that
// the agent runs and reports here: /proc/self/mounts, with statvfs for the
// entries backed by a block device (the others are never reported, and a
// network file system that does not answer would hold the sample up).
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include "internal/sysmetrics/mounts.h"

namespace qovi::sysmetrics {
namespace {

// More than any real mount table holds.
constexpr size_t kMountsCap = 4 << 20;

std::string ReadMounts() {
  std::string text;
  const int fd = ::open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0 || text.size() + static_cast<size_t>(n) > kMountsCap) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::vector<MountEntry> SystemMounts() {
  std::vector<MountEntry> entries = parseProcMounts(ReadMounts());
  for (MountEntry& e : entries) {
    if ((e.flags & kMountLocal) == 0) continue;
    struct statvfs st;
    if (::statvfs(e.mount.c_str(), &st) != 0) continue;
    e.block_size = static_cast<uint32_t>(st.f_frsize);
    e.blocks = st.f_blocks;
    e.free_blocks = st.f_bfree;
    e.avail_blocks = st.f_bavail;
    e.files = st.f_files;
    e.free_files = st.f_ffree;
    if ((st.f_flag & ST_RDONLY) != 0) e.flags |= kMountReadOnly;
  }
  return entries;
}

}  // namespace qovi::sysmetrics
