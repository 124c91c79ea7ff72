/*
 * Gives each test a private temporary directory, plus small file helpers. The TempDir constructor
 * makes the directory with mkdtemp under $TMPDIR or /tmp, or under /tmp directly for ShortTempDir,
 * and the destructor removes the whole tree. WriteFile and MakeDir resolve names through Join,
 * create missing parents and then force the exact mode. Every failure becomes a std::runtime_error
 * carrying the errno text; ListDir and ReadAll instead return empty results.
 */
#include "internal/testkit/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "internal/base/result.h"
#include "internal/sys/fs.h"

namespace qovi::testkit {
namespace {

// The saved errno is passed in, because building the message may overwrite errno.
[[noreturn]] void Fail(const std::string& what, int err) {
  throw std::runtime_error("testkit: " + what + ": " + ErrnoText(err));
}

void MakeParents(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  std::error_code ec;
  // An existing directory is not an error here, so writing two files into one subdirectory works.
  std::filesystem::create_directories(parent, ec);
  if (ec) Fail("creating " + parent, ec.value());
}

std::string DefaultTemplate() {
  const char* env = std::getenv("TMPDIR");
  // An unset TMPDIR and an empty one both fall back to /tmp.
  std::string base = env != nullptr && *env != '\0' ? env : "/tmp";
  return sys::JoinPath({base, "qovi-test-XXXXXX"});
}

}  // namespace

TempDir::TempDir() : TempDir(DefaultTemplate()) {}

TempDir::TempDir(const std::string& tmpl) {
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
  // template.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) Fail("mkdtemp " + tmpl, errno);
  path_ = buf.data();
}

ShortTempDir::ShortTempDir() : TempDir("/tmp/qXXXXXX") {}

TempDir::~TempDir() {
  std::error_code ec;  // nothing to be done about a failure here
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view name) const { return sys::JoinPath({path_, name}); }

std::string TempDir::WriteFile(std::string_view name, std::string_view data, mode_t mode) const {
  const std::string path = Join(name);
  MakeParents(path);
  // Opened 0600 and changed with fchmod only after the data is in. The final mode is therefore
  // exactly `mode`, not the open mode reduced by the umask.
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) Fail("open " + path, errno);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write would loop forever, so it is reported as EIO.
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      Fail("write " + path, err);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    Fail("chmod " + path, err);
  }
  if (::close(fd) != 0) Fail("close " + path, errno);
  return path;
}

std::string TempDir::MakeDir(std::string_view name, mode_t mode) const {
  const std::string path = Join(name);
  MakeParents(path);
  if (::mkdir(path.c_str(), mode) != 0) Fail("mkdir " + path, errno);
  // mkdir's mode is reduced by the umask; the chmod sets exactly the mode asked for.
  if (::chmod(path.c_str(), mode) != 0) Fail("chmod " + path, errno);
  return path;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // An error opening or stepping the iterator ends the loop, and names read before it are kept.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void AppendFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  // close flushes the buffer, so testing the stream after it also catches failures of the final
  // write.
  if (!out) throw std::runtime_error("appending to " + path + " failed");
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace qovi::testkit
