// The one way the system runs programs.
//
// posix_spawnp by name through PATH, argv only (never a shell), stdin from
// /dev/null, stdout captured, stderr discarded / merged into stdout / kept, as
// asked; pipes close-on-exec; the child's signal mask and dispositions reset;
// an optional time-out kills the child's process group; the child is always
// reaped. Thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace qovi::sys {

enum class StderrMode { kDiscard, kMerge, kKeep };

struct CommandOptions {
  StderrMode stderr_mode = StderrMode::kDiscard;
  // Kill the child (and its process group) after this long.
  std::optional<std::chrono::milliseconds> timeout;
};

struct CommandResult {
  std::string out;  // stdout (and stderr, merged, for kMerge)
  std::string err;  // stderr, for kKeep
  // Ok, or why the run failed: `exec: "name": executable file not found in
  // $PATH`, "exit status N", "signal: killed", "timed out after 30s".
  Status status;
  int exit_code = -1;  // -1 unless the child exited normally
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandResult Run(const std::vector<std::string>& argv, const CommandOptions& options = {}) = 0;

  // A tool's standard output, or nullopt when it "printed nothing": could not
  // start, exited non-zero or timed out.
  std::optional<std::string> Output(const std::vector<std::string>& argv, const CommandOptions& options = {});
};

// The real runner (process-wide; stateless).
CommandRunner& RealRunner();

}  // namespace qovi::sys
