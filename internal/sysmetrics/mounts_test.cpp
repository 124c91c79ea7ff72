/*
 * Checks the volume filter on hand-made entries, each failing one rule or passing at an edge, and
 * the byte sizes it computes from block counts. It also checks the reading of fixed-size name
 * fields and the parsing of a /proc/self/mounts text, then runs the filter over this machine's
 * real mount list.
 */
#include "internal/sysmetrics/mounts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qovi::sysmetrics {
namespace {

MountEntry Local(std::string mount, std::string type = "apfs", uint64_t blocks = 1000) {
  // Fields in order: mount, device, type, flags, block size 4096, blocks, 600 free, 500 available,
  // 80 files, 20 free files; this entry passes every rule unless a case changes it.
  return MountEntry{std::move(mount), "/dev/disk3s1", std::move(type), kMountLocal, 4096, blocks, 600, 500, 80, 20};
}

TEST(FilesystemsTest, LocalVolumesOnly) {
  MountEntry network = Local("/Volumes/share", "smbfs");
  // Clearing the flags removes kMountLocal, so this entry fails only the local rule.
  network.flags = 0;
  MountEntry read_only = Local("/");
  read_only.flags |= kMountReadOnly;
  const std::vector<MountEntry> entries = {
      read_only,
      Local("/dev", "devfs"),
      Local("/System/Volumes/Data"),
      Local("/System/Volumes/Data/home"),
      Local("/System/Volumes/VM"),
      Local("/System/Volumes"),  // not below it
      Local("/net", "autofs"),
      network,
      Local("/Volumes/empty", "apfs", 0),
      Local("/Library/Developer/CoreSimulator/Volumes/iOS_21A342"),
      Local("/Users/me/Library/Developer/Xcode"),
      Local("/Volumes/Backup"),
  };
  std::vector<FSInfo> kept = darwinFilesystems(entries);
  std::vector<std::string> mounts;
  for (const FSInfo& f : kept) mounts.push_back(f.mount);
  // "/System/Volumes/Data/home" and "/System/Volumes/VM" fall below "/System/Volumes/" and are
  // dropped; "/System/Volumes" lacks the trailing slash and stays, and the read-only root is kept
  // because read-only is reported, not filtered.
  EXPECT_EQ(mounts, (std::vector<std::string>{"/", "/System/Volumes/Data", "/System/Volumes", "/Volumes/Backup"}));

  const FSInfo& root = kept[0];
  EXPECT_EQ(root.device, "/dev/disk3s1");
  EXPECT_EQ(root.fs_type, "apfs");
  // 4096 bytes per block times 1000 blocks gives 4096000.
  EXPECT_EQ(root.total, 4096000u);
  EXPECT_EQ(root.free, 4096u * 600);
  EXPECT_EQ(root.avail, 4096u * 500);
  EXPECT_EQ(root.files, 80u);
  EXPECT_EQ(root.free_files, 20u);
  EXPECT_TRUE(root.read_only);
  EXPECT_FALSE(kept[1].read_only);
}

TEST(FilesystemsTest, FixedSizeNames) {
  const char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(cstr(full, sizeof full), "abcd");
  const char padded[8] = {' ', 'a', 'p', 'f', 's', '\0', 'x', 'y'};
  // The bytes before the first zero are " apfs", trimmed to "apfs"; the "xy" after the zero is
  // ignored.
  EXPECT_EQ(cstr(padded, sizeof padded), "apfs");
  const char empty[3] = {'\0', 'x', '\0'};
  EXPECT_EQ(cstr(empty, sizeof empty), "");
}

TEST(FilesystemsTest, ProcMountsOnLinux) {
  std::vector<MountEntry> e = parseProcMounts(
      "proc /proc proc rw,relatime 0 0\n"
      "/dev/vda / ext4 rw,relatime,discard 0 0\n"
      "/dev/sdb1 /media/My\\040Disk vfat ro,nosuid 0 0\n"
      "server:/export /mnt/nfs nfs4 rw 0 0\n"
      "broken line\n");
  // "broken line" has only two fields and is skipped, leaving four entries.
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].flags, 0u);
  EXPECT_EQ(e[1].mount, "/");
  EXPECT_EQ(e[1].device, "/dev/vda");
  EXPECT_EQ(e[1].fs_type, "ext4");
  EXPECT_EQ(e[1].flags, kMountLocal);
  // The octal escape \040 is decoded to a blank.
  EXPECT_EQ(e[2].mount, "/media/My Disk");
  EXPECT_EQ(e[2].flags, kMountLocal | kMountReadOnly);
  // "server:/export" does not start with "/dev/", so the NFS entry is not local.
  EXPECT_EQ(e[3].flags, 0u);

  // The real list: whatever this machine mounts, the reported volumes are
  // local and have blocks.
  for (const FSInfo& f : darwinFilesystems(SystemMounts())) {
    SCOPED_TRACE(f.mount);
    EXPECT_GT(f.total, 0u);
    // rfind from position 0 matches only at the start, so this tests that the device begins with
    // "/dev/".
    EXPECT_EQ(f.device.rfind("/dev/", 0), 0u);
  }
}

}  // namespace
}  // namespace qovi::sysmetrics
