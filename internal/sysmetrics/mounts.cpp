#include "internal/sysmetrics/mounts.h"

#include <cstring>

#include "internal/base/strings.h"

namespace qovi::sysmetrics {
namespace {

// Kept only when these hold; the system volume group mounts its parts below
// "/System/Volumes/", of which only the data volume is the user's.
bool Reported(const MountEntry& e) {
  if ((e.flags & kMountLocal) == 0) return false;
  if (e.fs_type == "devfs" || e.fs_type == "autofs") return false;
  if (e.blocks == 0) return false;
  if (e.mount.starts_with("/System/Volumes/") && e.mount != "/System/Volumes/Data") return false;
  if (base::Contains(e.mount, "/CoreSimulator/") || base::Contains(e.mount, "/Developer/")) return false;
  return true;
}

// "\040" and the other three-digit octal escapes the kernel writes for
// blanks, tabs, line ends and backslashes in mount fields.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view digits = s.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::vector<FSInfo> darwinFilesystems(const std::vector<MountEntry>& entries) {
  std::vector<FSInfo> out;
  for (const MountEntry& e : entries) {
    if (!Reported(e)) continue;
    const uint64_t bsize = e.block_size;
    out.push_back(FSInfo{e.mount, e.device, e.fs_type, bsize * e.blocks, bsize * e.free_blocks,
                         bsize * e.avail_blocks, e.files, e.free_files, (e.flags & kMountReadOnly) != 0});
  }
  return out;
}

std::string cstr(const char* field, size_t size) {
  const void* zero = std::memchr(field, '\0', size);
  const size_t n = zero == nullptr ? size : static_cast<size_t>(static_cast<const char*>(zero) - field);
  return std::string(base::TrimSpace(std::string_view(field, n)));
}

std::vector<MountEntry> parseProcMounts(std::string_view text) {
  std::vector<MountEntry> out;
  for (std::string_view line : base::Split(text, "\n")) {
    const std::vector<std::string_view> f = base::Fields(line);
    if (f.size() < 4) continue;
    MountEntry e;
    e.device = Unescape(f[0]);
    e.mount = Unescape(f[1]);
    e.fs_type = Unescape(f[2]);
    // Local here means backed by a block device: network and virtual file
    // systems name something else as their source.
    if (e.device.starts_with("/dev/")) e.flags |= kMountLocal;
    for (std::string_view option : base::Split(f[3], ",")) {
      if (option == "ro") e.flags |= kMountReadOnly;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace qovi::sysmetrics
