// A ProcessLauncher for tests: each Start plays the next script (lines, then
// an exit, or a run that lasts until killed) or fails as told. Every start is
// recorded, and each started child can be watched and driven from the test
// through its FakeChild. Thread-safe, with the Process thread contract of
// process.h (one reader; Kill from anywhere).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/result.h"
#include "internal/sys/process.h"

namespace qovi::testkit {

struct ProcessScript {
  // Handed out by ReadLine in order, as they are.
  std::vector<std::string> lines;
  std::string stderr_text;
  // After the lines reading ends with `end` (kEnd, or kTooLong / kFailed to
  // play those) and the child exits with status / exit_code...
  sys::ReadOutcome end = sys::ReadOutcome::kEnd;
  Status status;
  int exit_code = 0;
  // ...unless it keeps running: ReadLine then blocks for more lines (Push),
  // an Exit, a Kill or a stop request, and Wait blocks for Exit or Kill. A
  // running child with `end` kTooLong or kFailed plays a reader that gave up
  // while the child goes on (blocked writing a line nobody reads): reading
  // ends with `end` after the lines, and Wait still blocks for Exit or Kill.
  bool run_until_killed = false;
};

// One fake child's state, shared by its Process and the test. Thread-safe.
class FakeChild {
 public:
  FakeChild(std::vector<std::string> argv, sys::ProcessOptions options, ProcessScript script);

  const std::vector<std::string>& argv() const { return argv_; }
  const sys::ProcessOptions& options() const { return options_; }

  // Another line from a running child.
  void Push(std::string line);
  // A running child exits after the lines it has written.
  void Exit(Status status = OkStatus(), int exit_code = 0);

  // Kill was called (at least once) while the child ran.
  bool killed() const;
  int kill_calls() const;
  bool waited() const;
  // The Process was destroyed.
  bool destroyed() const;
  size_t lines_read() const;

  // Process implementation.
  sys::ReadOutcome ReadLine(std::string& line, std::stop_token stop);
  void Kill();
  Status Wait();
  int ExitCode() const;
  std::string Stderr() const;
  void Destroyed();

 private:
  bool RunningLocked() const;

  const std::vector<std::string> argv_;
  const sys::ProcessOptions options_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  ProcessScript script_;     // guarded by mu_
  size_t next_ = 0;          // guarded by mu_
  bool exited_ = false;      // guarded by mu_: Exit, or the script ran out
  bool killed_ = false;      // guarded by mu_
  int kill_calls_ = 0;       // guarded by mu_
  bool waited_ = false;      // guarded by mu_
  bool destroyed_ = false;   // guarded by mu_
  std::optional<sys::ReadOutcome> final_;  // guarded by mu_
};

// The Process handed out for a FakeChild; also usable on its own.
class FakeProcess : public sys::Process {
 public:
  explicit FakeProcess(std::shared_ptr<FakeChild> child) : child_(std::move(child)) {}
  explicit FakeProcess(ProcessScript script)
      : child_(std::make_shared<FakeChild>(std::vector<std::string>{}, sys::ProcessOptions{}, std::move(script))) {}
  ~FakeProcess() override;

  sys::ReadOutcome ReadLine(std::string& line, std::stop_token stop) override { return child_->ReadLine(line, stop); }
  void Kill() override { child_->Kill(); }
  Status Wait() override { return child_->Wait(); }
  int ExitCode() const override { return child_->ExitCode(); }
  std::string Stderr() const override { return child_->Stderr(); }

  const std::shared_ptr<FakeChild>& child() const { return child_; }

 private:
  std::shared_ptr<FakeChild> child_;
};

class FakeLauncher : public sys::ProcessLauncher {
 public:
  // The next Start plays script / fails with error. With nothing queued a
  // Start fails as for a program that is not installed.
  void Add(ProcessScript script);
  void AddStartError(Error error);

  Result<std::unique_ptr<sys::Process>> Start(const std::vector<std::string>& argv,
                                              const sys::ProcessOptions& options = {}) override;

  // Every Start so far (failed ones included), in order.
  size_t start_count() const;
  std::vector<std::vector<std::string>> StartArgvs() const;
  // The children of the successful starts, in order.
  std::vector<std::shared_ptr<FakeChild>> Children() const;
  // Waits (on a condition, up to timeout) until n Starts have happened.
  bool WaitForStarts(size_t n, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<std::variant<ProcessScript, Error>> queue_;   // guarded by mu_
  std::vector<std::vector<std::string>> starts_;           // guarded by mu_
  std::vector<std::shared_ptr<FakeChild>> children_;       // guarded by mu_
};

}  // namespace qovi::testkit
