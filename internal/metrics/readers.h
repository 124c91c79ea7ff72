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
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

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

// Readers run side by side under one stop token, each filling its own part,
// and all joined by Join (or the destructor); a task that cannot start is
// one line in the log and leaves its part as it was.
class ReaderTasks {
 public:
  ReaderTasks(const ReaderEnv& env, std::stop_token stop)
      : log_(env.log ? env.log : sys::StderrSink()), stop_(std::move(stop)) {}
  ~ReaderTasks() { Join(); }
  ReaderTasks(const ReaderTasks&) = delete;
  ReaderTasks& operator=(const ReaderTasks&) = delete;

  void Start(const char* name, sys::Task::Body body) {
    Result<sys::Task> task = sys::Task::Start(name, std::move(body), log_, stop_);
    if (!task.ok()) {
      log_("qovi: " + task.error().message() + "\n");
      return;
    }
    tasks_.push_back(std::move(task).value());
  }
  void Join() {
    for (sys::Task& task : tasks_) task.Join();
    tasks_.clear();
  }

 private:
  sys::LogSink log_;
  std::stop_token stop_;
  std::vector<sys::Task> tasks_;
};

}  // namespace qovi::metrics
