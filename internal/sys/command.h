// The one way the system runs programs.
//
// posix_spawnp by name through PATH, argv only (never a shell), stdin from
// /dev/null, stdout captured, stderr discarded / merged into stdout / kept, as
// asked; pipes close-on-exec; the child's signal mask and dispositions reset;
// an optional time-out kills the child's process group; the child is always
// reaped. Every run is bounded: it has a time limit, it ends at once when
// its stop token is triggered, and it keeps at most a fixed amount of
// output; past any of these the child's process group is killed and the run
// fails (a tool's output then counts as "printed nothing"). Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace qovi::sys {

enum class StderrMode { kDiscard, kMerge, kKeep };

// The time limit of a run whose caller names none.
inline constexpr std::chrono::milliseconds kDefaultCommandTimeout{60000};
// The most output a run keeps, stdout and stderr together.
inline constexpr size_t kMaxCommandOutput = 16 << 20;

struct CommandOptions {
  StderrMode stderr_mode = StderrMode::kDiscard;
  // Kill the child (and its process group) after this long; absent means
  // kDefaultCommandTimeout.
  std::optional<std::chrono::milliseconds> timeout;
  // A stop request kills the child (and its process group) at once; a run
  // asked for after the request starts nothing.
  std::stop_token stop;
  // Output past this many bytes kills the child (and its process group).
  size_t max_output = kMaxCommandOutput;

  // The time limit in force.
  std::chrono::milliseconds limit() const { return timeout.value_or(kDefaultCommandTimeout); }
};

struct CommandResult {
  std::string out;  // stdout (and stderr, merged, for kMerge)
  std::string err;  // stderr, for kKeep
  // Ok, or why the run failed: `exec: "name": executable file not found in
  // $PATH`, "exit status N", "signal: killed", "timed out after 30s",
  // "stopped", "output larger than 16777216 bytes".
  Status status;
  int exit_code = -1;  // -1 unless the child exited normally
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandResult Run(const std::vector<std::string>& argv, const CommandOptions& options = {}) = 0;

  // A tool's standard output, or nullopt when it "printed nothing": could not
  // start, exited non-zero, ran past its limit, was stopped or printed too
  // much. The one call the readers of the machine make.
  std::optional<std::string> Output(const std::vector<std::string>& argv, const CommandOptions& options = {});

  // Hands each line of standard output (without its "\n"; the last one
  // without it too) to on_line as the tool prints it, and keeps none: for a
  // tool whose output may be large when only its first lines are wanted.
  // The limits of Run hold, with max_output bounding the longest line (and
  // kept stderr). When on_line returns false the tool's process group is
  // killed and the run is ok: it printed what was asked. Otherwise the
  // status is Run's; on a failure some lines may have been handed already.
  // The default runs Run and hands on its output's lines (for fakes).
  virtual Status RunLines(const std::vector<std::string>& argv, const CommandOptions& options,
                          const std::function<bool(std::string_view line)>& on_line);
};

// The real runner (process-wide; stateless).
CommandRunner& RealRunner();

// Where a program name leads, as the runner resolves it: a name holding "/" is
// that path; any other name is searched in each $PATH entry in order. A match
// must be a non-directory the caller may execute. Errors: `exec: "name":
// executable file not found in $PATH`, and for a match found through a
// relative entry (an empty one is ".") `exec: "name": cannot run executable
// found relative to current directory`, so that a daemon never runs a
// program from whatever its working directory happens to be.
Result<std::string> LookPath(std::string_view name);

// The failure texts of a run, shared by the real runner, the process launcher
// and their fakes so that all of them say the same thing.
// exec: "name": executable file not found in $PATH (IsNotFound() is true).
Error NotFoundError(std::string_view name);
Error ExitStatusError(int code);             // exit status 3
Error SignalError(int signo);                // signal: killed, signal: terminated, ...
Error TimedOutError(std::chrono::milliseconds timeout);  // timed out after 30s (1.5s, 500ms, 1m30s)
Error StoppedError();                        // stopped
Error OutputTooLargeError(size_t limit);     // output larger than 16777216 bytes
// A wait status from waitpid as (status, exit code): ok and 0, "exit status
// N" and N, or "signal: <name>" and -1.
Status StatusFromWait(int wait_status, int* exit_code);

}  // namespace qovi::sys
