// The system's list of mounted file systems on macOS: getfsstat, asked
// first for the count and then for that many entries, with MNT_WAIT.
#include <sys/mount.h>
#include <sys/param.h>
#include <sys/ucred.h>

#include <vector>

#include "internal/sysmetrics/mounts.h"

namespace qovi::sysmetrics {

std::vector<MountEntry> SystemMounts() {
  const int count = ::getfsstat(nullptr, 0, MNT_WAIT);
  if (count <= 0) return {};
  std::vector<struct statfs> buf(static_cast<size_t>(count));
  const int got = ::getfsstat(buf.data(), static_cast<int>(buf.size() * sizeof(struct statfs)), MNT_WAIT);
  if (got < 0) return {};
  std::vector<MountEntry> entries;
  for (int i = 0; i < got && i < count; ++i) {
    const struct statfs& s = buf[static_cast<size_t>(i)];
    MountEntry e;
    e.mount = cstr(s.f_mntonname, sizeof s.f_mntonname);
    e.device = cstr(s.f_mntfromname, sizeof s.f_mntfromname);
    e.fs_type = cstr(s.f_fstypename, sizeof s.f_fstypename);
    e.flags = s.f_flags;
    e.block_size = s.f_bsize;
    e.blocks = s.f_blocks;
    e.free_blocks = s.f_bfree;
    e.avail_blocks = s.f_bavail;
    e.files = s.f_files;
    e.free_files = s.f_ffree;
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace qovi::sysmetrics
