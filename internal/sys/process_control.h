// Signalling other processes and asking whose they are: the facts the
// clean-up of legacy per-user agents needs before it may stop a process.
// Production uses RealProcessControl() (kill(2); /proc/<pid>/status on Linux,
// sysctl KERN_PROC_PID on macOS); tests give a fake. Implementations are
// thread-safe.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "internal/base/result.h"

namespace qovi::sys {

// The user IDs a process runs under.
struct ProcessUids {
  uid_t real = 0;
  uid_t effective = 0;

  friend bool operator==(const ProcessUids&, const ProcessUids&) = default;
};

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // kill(pid, signo); signo 0 only probes. Error "kill <pid>: <errno text>"
  // keeping the errno (ESRCH: no such process, EPERM: not permitted).
  virtual Status Signal(pid_t pid, int signo) = 0;
  // Whose the process is; nullopt when there is no such process or it
  // cannot be asked.
  virtual std::optional<ProcessUids> Uids(pid_t pid) = 0;
};

// The real one (process-wide; stateless).
ProcessControl& RealProcessControl();

// The real and effective user IDs from the text of /proc/<pid>/status (its
// "Uid:" line: real, effective, saved, file-system); nullopt when the line is
// missing or malformed.
std::optional<ProcessUids> ParseProcStatusUids(std::string_view status);

}  // namespace qovi::sys
