/*
 * Fakes command execution for tests. The StubAnswer factories build canned outcomes, and
 * StubRunner::Run turns one of them into a CommandResult. mu_ guards the stub map, the fallback
 * and the call log; Run takes from them under the lock what it needs, then runs the fallback and
 * any hang wait without it. Run resolves an answer's flags in a fixed order: a hang becomes either
 * a wait or a time-out, a time-out takes its status text from the call's options, and a stop
 * already requested by the end replaces the whole answer.
 */
#include "internal/testkit/stub_runner.h"

#include <condition_variable>
#include <utility>

namespace qovi::testkit {

StubAnswer StubAnswer::Output(std::string out, std::string err) {
  StubAnswer a;
  a.out = std::move(out);
  a.err = std::move(err);
  return a;
}

StubAnswer StubAnswer::Exit(int code, std::string out, std::string err) {
  StubAnswer a;
  a.out = std::move(out);
  a.err = std::move(err);
  a.exit_code = code;
  // Only a nonzero code carries an error status, so Exit(0) returns the same ok result as Output.
  if (code != 0) {
    a.status = sys::ExitStatusError(code);
  }
  return a;
}

StubAnswer StubAnswer::Signal(int signo, std::string out) {
  StubAnswer a;
  a.out = std::move(out);
  a.status = sys::SignalError(signo);
  a.exit_code = -1;
  return a;
}

StubAnswer StubAnswer::NotFound(const std::string& name) {
  StubAnswer a;
  a.status = sys::NotFoundError(name);
  a.exit_code = -1;
  return a;
}

// The status stays ok here; Run fills it from the calling options' limit, since the text depends
// on which timeout was in force for that call.
StubAnswer StubAnswer::TimedOut(std::string out) {
  StubAnswer a;
  a.out = std::move(out);
  a.exit_code = -1;
  a.timed_out = true;
  return a;
}

StubAnswer StubAnswer::Hang() {
  StubAnswer a;
  a.exit_code = -1;
  a.hangs = true;
  return a;
}

StubAnswer StubAnswer::Failure(Error error, int exit_code, std::string out) {
  StubAnswer a;
  a.out = std::move(out);
  a.status = std::move(error);
  a.exit_code = exit_code;
  return a;
}

// The default names argv[0]; an empty argv yields the empty name, so Run({}) reports exec: "".
StubRunner::StubRunner()
    : fallback_([](const std::vector<std::string>& argv, const sys::CommandOptions&) {
        return StubAnswer::NotFound(argv.empty() ? std::string() : argv[0]);
      }) {}

void StubRunner::Stub(std::vector<std::string> argv, StubAnswer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  stubs_.insert_or_assign(std::move(argv), std::move(answer));
}

void StubRunner::SetFallback(Fallback fallback) {
  std::lock_guard<std::mutex> lock(mu_);
  fallback_ = std::move(fallback);
}

sys::CommandResult StubRunner::Run(const std::vector<std::string>& argv, const sys::CommandOptions& options) {
  StubAnswer answer;
  Fallback fallback;
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(StubCall{argv, options});
    // std::map compares whole vectors element by element, so {"a", "b"} and {"a"} are different
    // keys and only an exact match finds a stub.
    auto it = stubs_.find(argv);
    if (it != stubs_.end()) {
      // Copied under the lock, so a concurrent Stub of the same argv cannot change the answer this
      // call returns.
      answer = it->second;
    } else {
      fallback = fallback_;
    }
  }
  if (fallback) {
    // Outside the lock: a fallback may call back into the runner.
    answer = fallback(argv, options);
  }
  if (answer.hangs) {
    if (options.stop.stop_possible()) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> wait(m);
      // The predicate never holds, so the wait ends only when the stop token is triggered; the
      // local mutex and condition variable exist only to make that wait.
      cv.wait(wait, options.stop, [] { return false; });
    } else {
      // A token that can never be stopped would block forever, so the hang is reported at once as
      // a time-out.
      answer.timed_out = true;
    }
  }
  if (answer.timed_out) {
    answer.status = sys::TimedOutError(options.limit());
  }
  // Checked after everything else, so a token stopped before or during the call overrides any
  // stub, including one that hung and was woken.
  if (options.stop.stop_requested()) {
    answer = StubAnswer::Failure(sys::StoppedError());
  }

  sys::CommandResult result;
  result.out = std::move(answer.out);
  switch (options.stderr_mode) {
    case sys::StderrMode::kDiscard:
      break;
    case sys::StderrMode::kMerge:
      // err goes after all of out, so any interleaving of the two streams is lost.
      result.out += answer.err;
      break;
    case sys::StderrMode::kKeep:
      result.err = std::move(answer.err);
      break;
  }
  result.status = std::move(answer.status);
  result.exit_code = answer.exit_code;
  return result;
}

std::vector<StubCall> StubRunner::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<std::vector<std::string>> StubRunner::Argvs() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::vector<std::string>> argvs;
  argvs.reserve(calls_.size());
  for (const StubCall& c : calls_) {
    argvs.push_back(c.argv);
  }
  return argvs;
}

int StubRunner::CallCount(const std::vector<std::string>& argv) const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const StubCall& c : calls_) {
    n += c.argv == argv ? 1 : 0;
  }
  return n;
}

void StubRunner::ClearCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}

}  // namespace qovi::testkit
