// A CommandRunner for tests: answers from stubs keyed by the exact argv and
// records every call. An argv without a stub goes to the fallback, which by
// default answers as a program that is not installed
// (`exec: "<name>": executable file not found in $PATH`). A call whose stop
// token was triggered before it answers as a stopped run, as the real runner
// does. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/sys/command.h"

namespace qovi::testkit {

// What a stubbed program does. `out` and `err` are what it writes to stdout
// and stderr; Run hands them back as the options' StderrMode would: err
// dropped (kDiscard), appended to out (kMerge), or in CommandResult::err
// (kKeep). A stub that cares how the two interleave under kMerge puts the
// merged text in `out`.
struct StubAnswer {
  std::string out;
  std::string err;
  Status status;       // ok, or the run's failure text
  int exit_code = 0;   // -1 for a program that did not exit normally

  // Exits 0 after writing out (and err).
  static StubAnswer Output(std::string out, std::string err = "");
  // Exits with code (status "exit status N").
  static StubAnswer Exit(int code, std::string out = "", std::string err = "");
  // Killed by a signal ("signal: killed" for SIGKILL).
  static StubAnswer Signal(int signo, std::string out = "");
  // Could not start: not found in $PATH.
  static StubAnswer NotFound(const std::string& name);
  // Ran past the time limit of the call's options (text from the limit in
  // force: the call's CommandOptions::timeout, else the default).
  static StubAnswer TimedOut(std::string out = "");
  // Never ends by itself: the call blocks until its stop token is triggered
  // and then answers as a stopped run; a call whose token can never be
  // stopped answers at once as one that ran past its limit.
  static StubAnswer Hang();
  // Any other failure text.
  static StubAnswer Failure(Error error, int exit_code = -1, std::string out = "");

  bool timed_out = false;
  bool hangs = false;
};

struct StubCall {
  std::vector<std::string> argv;
  sys::CommandOptions options;
};

class StubRunner : public sys::CommandRunner {
 public:
  using Fallback = std::function<StubAnswer(const std::vector<std::string>& argv, const sys::CommandOptions& options)>;

  StubRunner();

  // Answers argv (exactly; a later stub of the same argv replaces it).
  void Stub(std::vector<std::string> argv, StubAnswer answer);
  // Shorthands.
  void StubOutput(std::vector<std::string> argv, std::string out) { Stub(std::move(argv), StubAnswer::Output(std::move(out))); }
  void StubExit(std::vector<std::string> argv, int code, std::string out = "") {
    Stub(std::move(argv), StubAnswer::Exit(code, std::move(out)));
  }
  void StubNotFound(std::vector<std::string> argv) {
    std::string name = argv.empty() ? std::string() : argv[0];
    Stub(std::move(argv), StubAnswer::NotFound(name));
  }

  // The answer for an argv without a stub.
  void SetFallback(Fallback fallback);

  sys::CommandResult Run(const std::vector<std::string>& argv, const sys::CommandOptions& options = {}) override;

  // Every call so far, in order.
  std::vector<StubCall> Calls() const;
  // The calls' argvs, in order.
  std::vector<std::vector<std::string>> Argvs() const;
  // How many calls had exactly this argv.
  int CallCount(const std::vector<std::string>& argv) const;
  void ClearCalls();

 private:
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, StubAnswer> stubs_;  // guarded by mu_
  Fallback fallback_;                                    // guarded by mu_
  std::vector<StubCall> calls_;                          // guarded by mu_
};

}  // namespace qovi::testkit
