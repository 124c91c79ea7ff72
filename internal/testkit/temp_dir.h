// A private temporary directory for one test: created (mode 0700) under
// $TMPDIR or /tmp, removed with everything in it when the object goes away.
// Helpers throw std::runtime_error on failure, which fails the test that
// called them. One owner; not thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>
#include <string_view>

namespace qovi::testkit {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name, cleaned ("a/b" names a file in a subdirectory).
  std::string Join(std::string_view name) const;
  // Writes a file (creating missing parent directories), sets exactly `mode`
  // and returns its path.
  std::string WriteFile(std::string_view name, std::string_view data, mode_t mode = 0644) const;
  // Creates a directory (and missing parents) with exactly `mode`; returns its
  // path.
  std::string MakeDir(std::string_view name, mode_t mode = 0755) const;

 protected:
  // A directory made from a mkdtemp(3) template.
  explicit TempDir(const std::string& tmpl);

 private:
  std::string path_;
};

// A TempDir with a short path, "/tmp/qXXXXXX" whatever $TMPDIR says, for
// tests that make Unix sockets in it: a socket's path must fit sun_path
// (108 bytes on Linux, 104 on macOS), and a test's socket lies a few levels
// below its root.
class ShortTempDir : public TempDir {
 public:
  ShortTempDir();
};

// The names in a directory (without "." and ".."), sorted; empty when it
// cannot be listed.
std::vector<std::string> ListDir(const std::string& dir);

// Appends data to a file (created when missing, mode 0644); throws on failure.
void AppendFile(const std::string& path, std::string_view data);

// A file's whole contents; empty when it cannot be read.
std::string ReadAll(const std::string& path);

// Whether anything stands at path (a link counts as itself, not followed).
bool Exists(const std::string& path);

}  // namespace qovi::testkit
