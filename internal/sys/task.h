// Background tasks: the one wrapper every thread body of the agent runs in.
//
// A task has a name, a stop token and a log sink. Whatever escapes its body
// is caught and written as one line "qovi: <name>: <what>\n" to the sink,
// and the task ends there: a daemon thread never brings the process down.
// Supervisors, loops, tailers, samplers and short-lived helper threads all
// start through Task::Start (or, on a thread they already own, RunGuarded).
//
// A Task is owned by one object, which may move it; RequestStop may be
// called from any thread. Destroying a Task requests its stop and joins it.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/result.h"

namespace qovi::sys {

// Where messages go: each call is one whole message (a line with its "\n").
using LogSink = std::function<void(std::string_view text)>;

// Standard error, each message written whole and flushed.
LogSink StderrSink();

// Runs body; an exception that escapes it is written to log (standard error
// when log is empty) as "qovi: <name>: <what>\n". False when body threw.
bool RunGuarded(std::string_view name, const LogSink& log, const std::function<void()>& body) noexcept;

class Task {
 public:
  using Body = std::function<void(std::stop_token stop)>;

  // No task.
  Task();
  Task(Task&&) noexcept;
  Task& operator=(Task&& other) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task();

  // Starts body on a thread of its own, guarded as RunGuarded does, with a
  // stop token that RequestStop, destruction or the parent token triggers.
  // Error: the system's reason when no thread can be had ("starting <name>:
  // Resource temporarily unavailable").
  static Result<Task> Start(std::string name, Body body, LogSink log = {}, std::stop_token parent = {});

  // Whether a thread is there to join.
  bool joinable() const { return thread_.joinable(); }
  void RequestStop();
  // Waits for the body to end; nothing when there is no thread.
  void Join();

 private:
  struct ParentLink;

  std::jthread thread_;
  // Forwards the parent's stop request to thread_'s stop source.
  std::unique_ptr<ParentLink> link_;
};

}  // namespace qovi::sys
