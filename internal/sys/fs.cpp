#include "internal/sys/fs.h"

#include "internal/sys/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qovi::sys {
namespace {


// 0 on success, else the errno. With data_only, file metadata that reading
// the data back does not need (times) may stay behind: fdatasync where
// there is one.
int SyncErrno(int fd, bool data_only = false) {
#ifdef __APPLE__
  int rc;
  do {
    rc = ::fcntl(fd, F_FULLFSYNC);
  } while (rc < 0 && errno == EINTR);
  // Some file systems (network, FAT) refuse F_FULLFSYNC; fsync is the most
  // they can do.
  if (rc == 0) return 0;
  if (errno != ENOTSUP && errno != EINVAL) return errno;
#endif
  int r;
  do {
#ifdef __APPLE__
    (void)data_only;
    r = ::fsync(fd);
#else
    r = data_only ? ::fdatasync(fd) : ::fsync(fd);
#endif
  } while (r < 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}

// The directory part of a path, as filepath.Dir gives it ("." for a bare name).
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return CleanPath(std::string_view(path).substr(0, slash + 1));
}

// Reads to EOF, failing once more than cap bytes have arrived (at most cap+1
// bytes are ever read, so a huge or endless file costs nothing extra).
Result<std::string> ReadCapped(int fd, const std::string& path, size_t cap) {
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const size_t hint = static_cast<size_t>(st.st_size);
    out.reserve(std::min(hint, cap) + (cap == SIZE_MAX ? 0 : 1));
  }
  char buf[64 * 1024];
  for (;;) {
    size_t want = sizeof buf;
    if (cap != SIZE_MAX) want = std::min(want, cap - out.size() + 1);
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read " + path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > cap) return Error(path + ": file too large");
  }
  return out;
}

Status WriteAll(int fd, const std::string& name, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write " + name, errno);
    }
    if (n == 0) return Error("write " + name + ": short write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

}  // namespace

Status FullSync(int fd) {
  if (const int err = SyncErrno(fd); err != 0) return Error::FromErrno("sync", err);
  return OkStatus();
}

namespace {

Status SyncNamed(int fd, std::string_view name, bool data_only) {
  if (const int err = SyncErrno(fd, data_only); err != 0) {
    std::string what = "sync ";
    what += name;
    return Error::FromErrno(what, err);
  }
  return OkStatus();
}

}  // namespace

Status FullSync(int fd, std::string_view name) { return SyncNamed(fd, name, false); }

Status SyncData(int fd, std::string_view name) { return SyncNamed(fd, name, true); }

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       AtomicWriteOptions options) {
  mode_t perm = mode & 07777;
  if (options.keep_existing_mode) {
    struct stat st;
    // Only the permission bits carry over: a set-id bit on a state file is
    // nothing this system ever sets.
    if (::stat(path.c_str(), &st) == 0) perm = st.st_mode & 0777;
  }

  const std::string tmp = path + ".tmp";
  Fd fd(OpenRetrying(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, perm));
  if (!fd.valid()) return Error::FromErrno("open " + tmp, errno);

  auto fail = [&](Error err) -> Status {
    fd.Close();
    ::unlink(tmp.c_str());
    return err;
  };

  // open() applies the umask, and an old temporary file keeps its mode.
  if (::fchmod(fd.get(), perm) != 0) return fail(Error::FromErrno("chmod " + tmp, errno));
  if (Status s = WriteAll(fd.get(), tmp, data); !s.ok()) return fail(std::move(s).error());
  if (options.durable) {
    if (Status s = FullSync(fd.get(), tmp); !s.ok()) return fail(std::move(s).error());
  }
  if (const int err = fd.Close(); err != 0) return fail(Error::FromErrno("close " + tmp, err));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(Error::FromErrno("rename " + tmp + " " + path, errno));
  }

  if (!options.durable) return OkStatus();
  // Makes the rename itself durable. The new contents are in place by now, so
  // a directory that cannot be synced (some file systems refuse) does not
  // turn the write into a failure.
  Fd dir(OpenRetrying(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)SyncErrno(dir.get());
  return OkStatus();
}

Result<std::string> ReadFile(const std::string& path, size_t cap) {
  Fd fd(OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno("open " + path, errno);
  return ReadCapped(fd.get(), path, cap);
}

Result<std::string> ReadFileSafely(const std::string& path, size_t cap) {
  Result<Fd> fd = OpenRegularFile(path);
  if (!fd.ok()) return fd.error();
  return ReadCapped(fd->get(), path, cap);
}

Result<Fd> OpenRegularFile(const std::string& path, struct stat* st) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer forever.
  Fd fd(OpenRetrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno("open " + path, errno);
  struct stat own;
  if (st == nullptr) st = &own;
  if (::fstat(fd.get(), st) != 0) return Error::FromErrno("stat " + path, errno);
  if (!S_ISREG(st->st_mode)) return Error(path + ": not a regular file");
  return fd;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return Error::FromErrno("mkdir " + path, ENOTDIR);
  }

  // Parent first: skip trailing slashes, then the last element.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) QOVI_RETURN_IF_ERROR(MkdirAll(path.substr(0, j - 1), mode));

  if (::mkdir(path.c_str(), mode & 07777) != 0) {
    const int err = errno;
    // Lost a race with another creator, or path ends in "/." and such.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OkStatus();
    return Error::FromErrno("mkdir " + path, err);
  }
  // The mode asked for, not what the umask leaves of it.
  if (::chmod(path.c_str(), mode & 07777) != 0) return Error::FromErrno("chmod " + path, errno);
  return OkStatus();
}

Status Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode & 07777) != 0) return Error::FromErrno("chmod " + path, errno);
  return OkStatus();
}

}  // namespace qovi::sys
