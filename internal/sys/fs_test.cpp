/*
 * Exercises the file-system helpers inside a private temporary directory from the test kit. Each
 * test builds files, links, a FIFO or directories, then calls one helper. It checks the exact
 * error text and errno, the permission bits and what is left in the directory. ModeOf reads bits
 * with lstat and Slurp reads contents through ReadFile. ScopedUmask varies the process umask so
 * that mode checks cover several masks.
 */
#include "internal/sys/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/testkit/temp_dir.h"

namespace qovi::sys {
namespace {

using testkit::Exists;
using testkit::ListDir;
using testkit::TempDir;
using ::testing::ElementsAre;

// Uses lstat, so a symlink's own bits are read, and keeps the permission, setuid, setgid and
// sticky bits. A missing path gives mode_t(-1), which no expected mode equals.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

// Turns a read failure into "<message>", so the comparison fails with the reason in its output
// instead of stopping the test.
std::string Slurp(const std::string& path) {
  auto r = ReadFile(path);
  return r.ok() ? r.value() : "<" + r.error().message() + ">";
}

// Sets the umask for one scope: the atomic writer and MkdirAll must give
// the asked mode whatever it is.
class ScopedUmask {
 public:
  // umask returns the previous mask, which the destructor puts back. The mask is process-wide, so
  // it holds for every call made in the scope.
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// --- WriteFileAtomic ---

TEST(WriteFileAtomicTest, NewFileGetsModeWhateverTheUmask) {
  // Nine mode and umask pairs. Under umask 077 a plain create with 0644 would yield 0600, so
  // getting 0644 shows the mode is forced.
  TempDir dir;
  for (mode_t mode : {0600, 0644, 0640}) {
    for (mode_t mask : {022, 077, 0}) {
      SCOPED_TRACE(testing::Message() << std::oct << "mode " << mode << " umask " << mask);
      ScopedUmask um(mask);
      // The unlink before each write makes every pass create a new file, so the mode cannot come
      // from the previous pass's file.
      const std::string path = dir.Join("state.json");
      ::unlink(path.c_str());
      ASSERT_TRUE(WriteFileAtomic(path, "{\"a\":1}\n", mode).ok());
      EXPECT_EQ(ModeOf(path), mode);
      EXPECT_EQ(Slurp(path), "{\"a\":1}\n");
      // Only the target is listed: the ".tmp" sibling has been renamed away.
      EXPECT_THAT(ListDir(dir.path()), ElementsAre("state.json"));
    }
  }
}

TEST(WriteFileAtomicTest, ReplacesContents) {
  // Both settings must replace the contents. Only durability differs, and a test cannot observe it
  // without a power loss.
  for (bool durable : {true, false}) {
    SCOPED_TRACE(durable ? "durable" : "not forced to disk");
    TempDir dir;
    // The old contents are longer than the new, so leftover bytes would show as a tail after
    // "new".
    const std::string path = dir.WriteFile("cursor.json", "a much longer old content than the new one", 0644);
    ASSERT_TRUE(WriteFileAtomic(path, "new", 0600, {.durable = durable}).ok());
    EXPECT_EQ(Slurp(path), "new");
    EXPECT_EQ(ModeOf(path), 0600);
    ASSERT_TRUE(WriteFileAtomic(path, "", 0600, {.durable = durable}).ok());
    EXPECT_EQ(Slurp(path), "");
    EXPECT_THAT(ListDir(dir.path()), ElementsAre("cursor.json"));
  }
}

TEST(WriteFileAtomicTest, ModeOfExistingFile) {
  struct Case {
    const char* name;
    bool keep;
    mode_t existing;
    mode_t want;
  };
  // In 0604 others get more than the group, a mode no umask-based default produces, so it shows
  // the bits are copied from the old file.
  const Case cases[] = {
      {"kept when asked", true, 0644, 0644},
      {"kept when asked, odd mode", true, 0604, 0604},
      {"replaced when not asked", false, 0644, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.WriteFile("config.json", "old", c.existing);
    ASSERT_EQ(ModeOf(path), c.existing);
    ASSERT_TRUE(WriteFileAtomic(path, "new", 0600, {.keep_existing_mode = c.keep}).ok());
    EXPECT_EQ(ModeOf(path), c.want);
    EXPECT_EQ(Slurp(path), "new");
  }
}

TEST(WriteFileAtomicTest, KeepModeWithoutExistingFileUsesMode) {
  TempDir dir;
  const std::string path = dir.Join("config.json");
  ASSERT_TRUE(WriteFileAtomic(path, "x", 0600, {.keep_existing_mode = true}).ok());
  EXPECT_EQ(ModeOf(path), 0600);
}

TEST(WriteFileAtomicTest, StaleTemporaryFileIsReplaced) {
  TempDir dir;
  // Left by a crash, with another mode and longer contents.
  dir.WriteFile("cursor.json.tmp", "stale stale stale stale", 0666);
  const std::string path = dir.Join("cursor.json");
  // The stale file's 0666 mode and its longer contents must both be gone.
  ASSERT_TRUE(WriteFileAtomic(path, "fresh", 0600).ok());
  EXPECT_EQ(Slurp(path), "fresh");
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_THAT(ListDir(dir.path()), ElementsAre("cursor.json"));
}

TEST(WriteFileAtomicTest, ParentIsARegularFile) {
  TempDir dir;
  const std::string file = dir.WriteFile("file", "x");
  const std::string path = file + "/cursor.json";
  // The open of path + ".tmp" fails first, with ENOTDIR, and the error names the temporary file.
  Status s = WriteFileAtomic(path, "data", 0600);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "open " + path + ".tmp: not a directory");
  EXPECT_EQ(s.error().sys_errno(), ENOTDIR);
  EXPECT_THAT(ListDir(dir.path()), ElementsAre("file"));
}

TEST(WriteFileAtomicTest, MissingDirectory) {
  TempDir dir;
  const std::string path = dir.Join("nope/cursor.json");
  Status s = WriteFileAtomic(path, "data", 0600);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "open " + path + ".tmp: no such file or directory");
  // A missing parent is a not-found error, so callers can tell it from other failures.
  EXPECT_TRUE(s.error().IsNotFound());
}

TEST(WriteFileAtomicTest, FailedRenameRemovesTemporaryFile) {
  TempDir dir;
  // A non-empty directory where the file should go: the rename fails.
  const std::string path = dir.MakeDir("cursor.json");
  dir.WriteFile("cursor.json/inside", "x");
  // Renaming a regular file onto a directory fails with EISDIR after the temporary file has been
  // written.
  Status s = WriteFileAtomic(path, "data", 0600);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "rename " + path + ".tmp " + path + ": is a directory");
  EXPECT_EQ(s.error().sys_errno(), EISDIR);
  // The temporary file is gone and the directory and its contents are untouched.
  EXPECT_THAT(ListDir(dir.path()), ElementsAre("cursor.json"));
  EXPECT_THAT(ListDir(path), ElementsAre("inside"));
}

TEST(WriteFileAtomicTest, BareFileNameWritesInWorkingDirectory) {
  TempDir dir;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // A bare name has no directory part, so both the write and the directory sync act on the working
  // directory.
  Status s = WriteFileAtomic("bare.json", "x", 0600);
  // The working directory is restored before any assertion, so a failure cannot leave the process
  // inside a directory the TempDir is about to remove.
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(Slurp(dir.Join("bare.json")), "x");
  EXPECT_THAT(ListDir(dir.path()), ElementsAre("bare.json"));
}

// --- FullSync ---

TEST(FullSyncTest, SyncsAndReportsBadDescriptor) {
  TempDir dir;
  const std::string path = dir.WriteFile("f", "x");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(FullSync(fd).ok());
  EXPECT_TRUE(FullSync(fd, path).ok());
  EXPECT_TRUE(SyncData(fd, path).ok());
  ::close(fd);

  Status bare = FullSync(-1);
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().message(), "sync: bad file descriptor");
  Status named = FullSync(-1, "/x/seg");
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().message(), "sync /x/seg: bad file descriptor");
  EXPECT_EQ(named.error().sys_errno(), EBADF);
  Status data = SyncData(-1, "/x/seg");
  ASSERT_FALSE(data.ok());
  EXPECT_EQ(data.error().message(), "sync /x/seg: bad file descriptor");
}

// --- ReadFile ---

TEST(ReadFileTest, ReadsWholeFile) {
  TempDir dir;
  // The data is 200 KiB plus 7 bytes, where byte i is i*31 mod 256. Since 31 is odd, every byte
  // value appears in each run of 256, NUL included, so a read that stopped at a NUL or dropped
  // bytes would show.
  std::string big(200 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  const std::string path = dir.WriteFile("big", big);
  auto r = ReadFile(path);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, big);

  auto empty = ReadFile(dir.WriteFile("empty", ""));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST(ReadFileTest, Cap) {
  TempDir dir;
  const std::string path = dir.WriteFile("f", "0123456789");
  struct Case {
    size_t cap;
    bool ok;
  };
  // The cap is inclusive: a 10-byte file passes caps 10 and 11 and fails 9 and 0.
  for (const Case c : {Case{10, true}, Case{11, true}, Case{9, false}, Case{0, false}}) {
    SCOPED_TRACE(c.cap);
    auto r = ReadFile(path, c.cap);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, "0123456789");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), path + ": file too large");
    }
  }
  // Cap 0 still admits an empty file, since nothing exceeds it.
  auto empty = ReadFile(dir.WriteFile("empty", ""), 0);
  ASSERT_TRUE(empty.ok());
}

TEST(ReadFileTest, Errors) {
  TempDir dir;
  const std::string missing = dir.Join("missing");
  auto r = ReadFile(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(r.error().IsNotFound());

  // A directory opens but fails on read with EISDIR, so its error starts with "read" and is not a
  // not-found error.
  auto d = ReadFile(dir.path());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "read " + dir.path() + ": is a directory");
  EXPECT_FALSE(d.error().IsNotFound());
}

// --- ReadFileSafely ---

TEST(ReadFileSafelyTest, ReadsRegularFileUpToCap) {
  TempDir dir;
  const std::string path = dir.WriteFile("my.cnf", "[mysqld]\nlog_error=/var/log/mysql.err\n");
  auto r = ReadFileSafely(path, 1 << 20);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "[mysqld]\nlog_error=/var/log/mysql.err\n");

  // The contents are 38 bytes (9 in the first line, 29 in the second), so cap 38 is exact and 37
  // is one short.
  auto exact = ReadFileSafely(path, 38);
  ASSERT_TRUE(exact.ok());
  auto over = ReadFileSafely(path, 37);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), path + ": file too large");
}

TEST(ReadFileSafelyTest, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  const std::string target = dir.WriteFile("target", "secret");
  const std::string link = dir.Join("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = dir.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);  // nobody ever opens its write end
  const std::string sub = dir.MakeDir("sub");
  const std::string missing = dir.Join("missing");

  struct Case {
    std::string path;
    std::string want;
  };
  // The symlink fails at open with ELOOP. The FIFO, the directory and /dev/null open and then fail
  // the regular-file check. The FIFO opens without a writer only because the open does not block.
  const Case cases[] = {
      {link, "open " + link + ": too many levels of symbolic links"},
      {fifo, fifo + ": not a regular file"},
      {sub, sub + ": not a regular file"},
      {"/dev/null", "/dev/null: not a regular file"},
      {missing, "open " + missing + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = ReadFileSafely(c.path, 1 << 20);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Only the final element is opened without following links, so "alias" earlier in the path
// resolves to "real".
TEST(ReadFileSafelyTest, FollowsLinksBeforeTheLastElement) {
  TempDir dir;
  dir.WriteFile("real/conf", "ok");
  ASSERT_EQ(::symlink(dir.Join("real").c_str(), dir.Join("alias").c_str()), 0);
  auto r = ReadFileSafely(dir.Join("alias/conf"), 100);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "ok");
}

// --- MkdirAll and Chmod ---

TEST(MkdirAllTest, CreatesMissingDirectoriesWithMode) {
  TempDir dir;
  // Under umask 077 a plain mkdir with 0755 would give 0700, so 0755 at all three levels shows the
  // mode is forced.
  ScopedUmask um(077);
  const std::string path = dir.Join("a/b/c");
  ASSERT_TRUE(MkdirAll(path, 0755).ok());
  EXPECT_EQ(ModeOf(dir.Join("a")), 0755);
  EXPECT_EQ(ModeOf(dir.Join("a/b")), 0755);
  EXPECT_EQ(ModeOf(path), 0755);
  // Existing directories keep their modes.
  ASSERT_TRUE(Chmod(dir.Join("a"), 0711).ok());
  // A trailing slash is accepted. Only the new "d" gets 0700, and "a" keeps the 0711 set just
  // before.
  ASSERT_TRUE(MkdirAll(dir.Join("a/b/d/"), 0700).ok());
  EXPECT_EQ(ModeOf(dir.Join("a")), 0711);
  EXPECT_EQ(ModeOf(dir.Join("a/b")), 0755);
  EXPECT_EQ(ModeOf(dir.Join("a/b/d")), 0700);
  ASSERT_TRUE(MkdirAll(path, 0700).ok());
  EXPECT_EQ(ModeOf(path), 0755);
}

TEST(MkdirAllTest, ThroughSymlinkToDirectory) {
  TempDir dir;
  dir.MakeDir("real");
  ASSERT_EQ(::symlink(dir.Join("real").c_str(), dir.Join("alias").c_str()), 0);
  // A symlink to a directory counts as an existing directory, not as a non-directory in the way.
  ASSERT_TRUE(MkdirAll(dir.Join("alias"), 0700).ok());
  ASSERT_TRUE(MkdirAll(dir.Join("alias/x"), 0700).ok());
  EXPECT_EQ(ModeOf(dir.Join("real/x")), 0700);
}

TEST(MkdirAllTest, Errors) {
  TempDir dir;
  const std::string file = dir.WriteFile("file", "x");
  struct Case {
    std::string path;
    std::string want;
  };
  // Both paths fail at the same element: the error names the regular file, not the deeper path
  // asked for.
  const Case cases[] = {
      {file, "mkdir " + file + ": not a directory"},
      {file + "/a/b", "mkdir " + file + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Status s = MkdirAll(c.path, 0700);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.want);
    EXPECT_EQ(s.error().sys_errno(), ENOTDIR);
  }
}

TEST(ChmodTest, SetsModeAndReportsMissingFile) {
  TempDir dir;
  const std::string path = dir.WriteFile("f", "x", 0644);
  ASSERT_TRUE(Chmod(path, 0600).ok());
  EXPECT_EQ(ModeOf(path), 0600);
  const std::string missing = dir.Join("missing");
  Status s = Chmod(missing, 0600);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "chmod " + missing + ": no such file or directory");
}

// --- TempDir (the test kit's) ---

TEST(TempDirTest, PrivateDirectoryRemovedWithContents) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    // TempDir creates its directory 0700, creates parent directories when writing a file, and
    // applies the requested modes to files and directories.
    EXPECT_EQ(ModeOf(path), 0700);
    EXPECT_EQ(dir.Join("x/y"), path + "/x/y");
    const std::string f = dir.WriteFile("sub/deeper/f", "data", 0640);
    EXPECT_EQ(f, path + "/sub/deeper/f");
    EXPECT_EQ(ModeOf(f), 0640);
    EXPECT_EQ(Slurp(f), "data");
    EXPECT_EQ(ModeOf(dir.MakeDir("d", 0750)), 0750);
    TempDir other;
    EXPECT_NE(other.path(), path);
  }
  EXPECT_FALSE(Exists(path));
}

}  // namespace
}  // namespace qovi::sys
