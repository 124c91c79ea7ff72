/*
 * Implements the scripted child behind FakeProcess and the launcher that hands children out.
 * FakeChild keeps its script and progress under one mutex. ReadLine, Wait, Kill, Exit and Push
 * change that state and notify a condition_variable_any, which a stop token can also wake. Reading
 * settles into a final outcome held in final_, and every later read repeats it. FakeLauncher uses
 * up one queued script or start error per Start and shares each child with the test, so a child
 * can still be inspected after its Process is gone.
 */
#include "internal/testkit/fake_process.h"

#include <signal.h>

#include <utility>

namespace qovi::testkit {

FakeChild::FakeChild(std::vector<std::string> argv, sys::ProcessOptions options, ProcessScript script)
    : argv_(std::move(argv)), options_(options), script_(std::move(script)) {}

void FakeChild::Push(std::string line) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.lines.push_back(std::move(line));
  cv_.notify_all();
}

// Has effect only while the child runs; after a kill, a wait or the end of the script, status and
// exit code stay as they are.
void FakeChild::Exit(Status status, int exit_code) {
  std::lock_guard<std::mutex> lock(mu_);
  if (RunningLocked()) {
    exited_ = true;
    script_.status = std::move(status);
    script_.exit_code = exit_code;
  }
  cv_.notify_all();
}

bool FakeChild::killed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return killed_;
}

int FakeChild::kill_calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return kill_calls_;
}

bool FakeChild::waited() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waited_;
}

bool FakeChild::destroyed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return destroyed_;
}

size_t FakeChild::lines_read() const {
  std::lock_guard<std::mutex> lock(mu_);
  return next_;
}

// Running means none of exit, kill or wait has happened yet.
bool FakeChild::RunningLocked() const { return !exited_ && !killed_ && !waited_; }

sys::ReadOutcome FakeChild::ReadLine(std::string& line, std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // A settled outcome wins over everything, including a later stop request.
    if (final_) {
      return *final_;
    }
    if (stop.stop_requested()) {
      return sys::ReadOutcome::kStopped;
    }
    // A kill drops unread lines, and reading ends with kEnd whatever the script's end.
    if (killed_) {
      final_ = sys::ReadOutcome::kEnd;
      continue;
    }
    if (next_ < script_.lines.size()) {
      line = script_.lines[next_++];
      return sys::ReadOutcome::kLine;
    }
    // A running child whose end is kTooLong or kFailed gives that outcome right after its lines
    // and keeps running, because exited_ stays false. With kEnd it blocks until a kill, an exit, a
    // pushed line or a stop request. A stop makes the next pass return kStopped without settling
    // an outcome.
    if (script_.run_until_killed && !exited_) {
      if (script_.end != sys::ReadOutcome::kEnd) {
        final_ = script_.end;
        continue;
      }
      cv_.wait(lock, stop, [this] { return killed_ || exited_ || next_ < script_.lines.size(); });
      continue;
    }
    // The lines are used up and the child is not running on (plain script, or after Exit), so it
    // exits and settles on the script's end.
    exited_ = true;
    final_ = script_.end;
  }
}

void FakeChild::Kill() {
  std::lock_guard<std::mutex> lock(mu_);
  ++kill_calls_;
  if (RunningLocked()) {
    killed_ = true;
  }
  cv_.notify_all();
}

Status FakeChild::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!waited_) {
    // Only a run-until-killed child blocks here, with no stop token. A plain script ends at once,
    // even with lines unread.
    if (script_.run_until_killed) {
      cv_.wait(lock, [this] { return killed_ || exited_; });
    }
    exited_ = true;
    waited_ = true;
    // Keeps an outcome already settled, such as kTooLong; otherwise later reads end with kEnd.
    if (!final_) {
      final_ = sys::ReadOutcome::kEnd;
    }
    cv_.notify_all();
  }
  // A kill takes precedence over the scripted status: the result is SignalError(SIGKILL), shown as
  // "signal: killed".
  if (killed_) {
    return sys::SignalError(SIGKILL);
  }
  return script_.status;
}

int FakeChild::ExitCode() const {
  std::lock_guard<std::mutex> lock(mu_);
  // -1 until Wait has run, and always after a kill.
  if (!waited_ || killed_) {
    return -1;
  }
  return script_.exit_code;
}

std::string FakeChild::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return script_.stderr_text;
}

void FakeChild::Destroyed() {
  std::lock_guard<std::mutex> lock(mu_);
  destroyed_ = true;
}

// Kill before Wait so that a run-until-killed child does not block the destructor forever.
FakeProcess::~FakeProcess() {
  // As the real one: a child not waited for is killed and reaped.
  if (!child_->waited()) {
    child_->Kill();
    (void)child_->Wait();
  }
  child_->Destroyed();
}

void FakeLauncher::Add(ProcessScript script) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.emplace_back(std::move(script));
}

void FakeLauncher::AddStartError(Error error) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.emplace_back(std::move(error));
}

Result<std::unique_ptr<sys::Process>> FakeLauncher::Start(const std::vector<std::string>& argv,
                                                          const sys::ProcessOptions& options) {
  std::lock_guard<std::mutex> lock(mu_);
  // Recorded before any check, so failed starts are counted and also wake WaitForStarts.
  starts_.push_back(argv);
  cv_.notify_all();
  // An empty argv fails without taking a queued entry.
  if (argv.empty()) {
    return Error("exec: no command");
  }
  if (queue_.empty()) {
    return sys::NotFoundError(argv[0]);
  }
  auto next = std::move(queue_.front());
  queue_.pop_front();
  if (auto* error = std::get_if<Error>(&next)) {
    return std::move(*error);
  }
  // The child is held both by children_ and by the returned process, so it outlives the process.
  auto child = std::make_shared<FakeChild>(argv, options, std::get<ProcessScript>(std::move(next)));
  children_.push_back(child);
  return std::unique_ptr<sys::Process>(std::make_unique<FakeProcess>(std::move(child)));
}

size_t FakeLauncher::start_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return starts_.size();
}

std::vector<std::vector<std::string>> FakeLauncher::StartArgvs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return starts_;
}

std::vector<std::shared_ptr<FakeChild>> FakeLauncher::Children() const {
  std::lock_guard<std::mutex> lock(mu_);
  return children_;
}

bool FakeLauncher::WaitForStarts(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return starts_.size() >= n; });
}

}  // namespace qovi::testkit
