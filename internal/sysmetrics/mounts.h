// The mounted file systems: the system's list (getfsstat on macOS; on Linux
// /proc/self/mounts with statvfs, so that the agent runs here too) behind
// one seam, and the rules that pick the local volumes worth reporting.
// Stateless; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qovi::sysmetrics {

// The mount flags that matter here, with their macOS values.
inline constexpr uint64_t kMountReadOnly = 0x1;
inline constexpr uint64_t kMountLocal = 0x1000;

// One entry of the system's list, as statfs describes it. Block counts are
// in units of block_size.
struct MountEntry {
  std::string mount;    // mount point
  std::string device;   // mounted-from name
  std::string fs_type;  // file-system type name
  uint64_t flags = 0;
  uint32_t block_size = 0;
  uint64_t blocks = 0;
  uint64_t free_blocks = 0;
  uint64_t avail_blocks = 0;  // free blocks an unprivileged user may use
  uint64_t files = 0;         // inodes
  uint64_t free_files = 0;
};

// A mounted local file system, sizes in bytes.
struct FSInfo {
  std::string mount;
  std::string device;
  std::string fs_type;
  uint64_t total = 0;
  uint64_t free = 0;
  uint64_t avail = 0;
  uint64_t files = 0;
  uint64_t free_files = 0;
  bool read_only = false;
};

// The system's list in the order it gives it; empty when it cannot be read.
using MountLister = std::function<std::vector<MountEntry>()>;
std::vector<MountEntry> SystemMounts();

// The entries worth reporting, in their order: local, not "devfs" or
// "autofs", with blocks, not below "/System/Volumes/" (but
// "/System/Volumes/Data" itself), not inside a simulator or developer
// image.
std::vector<FSInfo> darwinFilesystems(const std::vector<MountEntry>& entries);

// A fixed-size, zero-terminated character field as text: the bytes before
// the first zero byte (all of them without one), white space trimmed.
std::string cstr(const char* field, size_t size);

// The entries of a /proc/self/mounts text: device, mount point, type and
// the read-only flag (octal escapes such as "\040" decoded). Block counts
// are left at 0; the Linux lister fills them for local entries.
std::vector<MountEntry> parseProcMounts(std::string_view text);

}  // namespace qovi::sysmetrics
