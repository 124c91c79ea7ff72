// The readers of the computer's security posture and hardware: software
// updates, firewall, antivirus and disk encryption (posture.h), drive health
// (drives.h), uptime (uptime.h) and the installed applications
// (software.h), each asking a macOS tool and returning a plain record. A
// failing tool gives an absent record, an empty list or zero values; no
// reader returns an error. Tools run directly (no shell), found through
// PATH; only their standard output is read. Every tool run is bound to the
// caller's stop token and to a time limit (the update tool's 20 s, the
// system profiler's 30 s, else the runner's default).
//
// This header holds what they all read through. The readers keep no state
// and may run at the same time as each other.
#pragma once

#include <functional>
#include <string>

#include "internal/metrics/records.h"
#include "internal/sys/clock.h"
#include "internal/sys/command.h"
#include "internal/sys/task.h"

namespace qovi::metrics {

// Whether something exists at the path (a status query on it succeeds).
bool PathExists(const std::string& path);

// What the readers read through. The defaults are the real ones.
struct ReaderEnv {
  sys::CommandRunner* runner = &sys::RealRunner();
  sys::Clock* clock = &sys::SystemClock();
  std::function<bool(const std::string&)> exists = PathExists;
  // Where the posture tasks report what escaped them; empty: standard error.
  sys::LogSink log;
};

}  // namespace qovi::metrics
