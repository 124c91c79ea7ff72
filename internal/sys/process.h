// Long-running children whose standard output is read line by line (the
// endpoint-security logger under its supervisor), and the one spawning
// primitive that they and the command runner share.
//
// A child is started by argv under the runner's rules (command.h): found
// through $PATH, no shell, stdin from /dev/null, pipes close-on-exec, signal
// mask and dispositions reset, its own process group. Kill sends SIGKILL to
// that group; the child is always reaped, and never signalled once reaped.
//
// Thread contract of a Process: one owner thread calls ReadLine, ReadLines,
// Wait, Stderr and ExitCode; Kill may be called from any thread at any time.
// ProcessLauncher implementations are thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/sys/command.h"
#include "internal/sys/fd.h"

namespace qovi::sys {

// A child started under the runner's rules, holding the parent's ends of its
// pipes (invalid when there is none). Move-only; closes its descriptors when
// destroyed but never reaps: the owner must waitpid the pid.
struct SpawnedChild {
  pid_t pid = -1;
  Fd out;  // the child's stdout (and stderr, for kMerge)
  Fd err;  // the child's stderr, for kKeep

  void CloseOut() { out.Close(); }
  void CloseErr() { err.Close(); }
};

// A pipe to or from a child could not be made ("pipe: <errno text>"), as
// when the process has run out of descriptors: the launch never got as far
// as the program.
extern const ErrorCode kErrPipe;

// Starts argv[0] with arguments argv[1:]. Errors: "exec: no command" for an
// empty argv, LookPath's errors, kErrPipe, or `fork/exec <path>: <errno text>`.
Result<SpawnedChild> SpawnChild(const std::vector<std::string>& argv, StderrMode stderr_mode);

struct ProcessOptions {
  // kKeep collects stderr for Stderr(), drained together with stdout.
  StderrMode stderr_mode = StderrMode::kDiscard;
  // The line buffer's first size, and the longest line it grows to, counting
  // its "\n": a longer line ends reading with kTooLong.
  size_t initial_buffer = 64 * 1024;
  size_t max_line = 1024 * 1024;
  // Only the last this many bytes of stderr are kept (kKeep): all of it is
  // read, in large blocks, so a child that writes warnings forever holds no
  // more memory, and what it said last (why it stopped) is what is kept.
  size_t max_stderr = 64 * 1024;
};

// Why ReadLine gave what it gave. Every outcome but kLine and kStopped is
// final: reading is over and further calls return the same.
enum class ReadOutcome {
  kLine,     // a line, without its "\n" and a "\r" before it
  kEnd,      // end of output (the last line without "\n" came as a line), or killed
  kStopped,  // the stop token was triggered; reading may go on with another token
  kTooLong,  // a line longer than max_line
  kFailed,   // the pipe could not be read
};

class Process {
 public:
  virtual ~Process() = default;

  // Blocks until a whole line is there, output ends, or stop is requested.
  // `line` is reused, so steady reading allocates nothing per line.
  virtual ReadOutcome ReadLine(std::string& line, std::stop_token stop) = 0;

  // Calls on_line for each line (the view lives for the call) until an
  // outcome other than kLine, which it returns.
  ReadOutcome ReadLines(const std::function<void(std::string_view)>& on_line, std::stop_token stop);

  // SIGKILL to the child's process group and to the child itself (which may
  // have left the group), unless it was already reaped; ends a ReadLine that
  // is blocked (then kEnd) even if an escaped descendant still holds the
  // pipe.
  virtual void Kill() = 0;

  // Ends reading (output not yet read is discarded: a child still writing
  // gets a broken pipe), reads stderr until the child ends, waits for the
  // child and reaps it. Ok, "exit status N" or "signal: <name>"; later calls
  // return the same. Returns even when a descendant holds stderr open: once
  // the child has ended, what stderr already holds is taken and the rest of
  // the child's process group is killed. After a Kill the wait is bounded
  // (1 s): a child that has still not ended is left unreaped and Wait
  // returns "process <pid> did not end within 1000 ms of being killed".
  virtual Status Wait() = 0;

  // The exit code after Wait: -1 unless the child exited normally.
  virtual int ExitCode() const = 0;

  // What the child wrote to stderr (kKeep); complete after Wait.
  virtual std::string Stderr() const = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // The started child, or why it could not start (SpawnChild's errors, or
  // kErrPipe).
  virtual Result<std::unique_ptr<Process>> Start(const std::vector<std::string>& argv,
                                                 const ProcessOptions& options = {}) = 0;
};

// The real launcher (process-wide; stateless). Its processes kill and reap
// their child when destroyed before Wait.
ProcessLauncher& RealLauncher();

}  // namespace qovi::sys
