// File-system helpers with the system's durability and safety rules.
// Stateless; thread-safe.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/base/path.h"
#include "internal/base/result.h"
#include "internal/sys/fd.h"

namespace qovi::sys {

// Forces a descriptor's data to stable storage: F_FULLFSYNC on macOS (plain
// fsync does not flush the drive's cache there), fsync elsewhere.
// Error "sync: <errno text>"; with a name, "sync <name>: <errno text>".
Status FullSync(int fd);
Status FullSync(int fd, std::string_view name);
// FullSync for data appended to a file: the data and what reading it back
// needs (its size), not its times. fdatasync where there is one.
Status SyncData(int fd, std::string_view name);

struct AtomicWriteOptions {
  // Take the mode of the file replaced, when there is one.
  bool keep_existing_mode = false;
  // Force the new contents to disk before the rename and the directory
  // after it, so that a power loss leaves the old contents or the new, and
  // the new once the call has returned. Without it a power loss may leave
  // an empty or partial file: for records that are cheap to lose only.
  bool durable = true;
};

// Replaces path atomically: writes data to the sibling path + ".tmp" (mode
// `mode`, or the existing file's mode, see the options), forces it to disk,
// renames it over path and syncs the directory. Error texts are those of the
// failing system call, e.g. "open /x/cursor.json.tmp: permission denied";
// the caller wraps them. On failure the temporary file is removed.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       AtomicWriteOptions options = {});

// Reads a whole file, at most `cap` bytes (more is an error "<path>: file too
// large"). Errors keep the errno (IsNotFound for a missing file).
Result<std::string> ReadFile(const std::string& path, size_t cap = SIZE_MAX);

// Reads a file that other users may be able to write or replace: opened
// without following a final symlink and without blocking, accepted only when
// it is a regular file, read up to cap bytes.
Result<std::string> ReadFileSafely(const std::string& path, size_t cap);

// Opens such a file for reading by the same rules (no final symlink followed,
// no blocking, so a FIFO opens at once; regular files only). *st, when given,
// receives the descriptor's stat record. Errors: "open <path>: <errno text>",
// "<path>: not a regular file".
Result<Fd> OpenRegularFile(const std::string& path, struct stat* st = nullptr);

// mkdir -p: creates missing directories with exactly `mode`, whatever the
// umask (existing ones keep theirs). Error "mkdir <dir>: <errno text>"; an
// existing non-directory on the way is "mkdir <it>: not a directory".
Status MkdirAll(const std::string& path, mode_t mode);

// Sets a file's permission bits. Error "chmod <path>: <errno text>".
Status Chmod(const std::string& path, mode_t mode);

// Path cleaning and joining live with the other text helpers in base.
using base::CleanPath;
using base::JoinPath;

}  // namespace qovi::sys
