/*
 * Exercises StubRunner through its public calls: exact-argv matching against the default not-found
 * fallback, replacement of a stub, time-out text taken from the call's options, the call log, a
 * custom fallback, and concurrent Run and Stub calls from several threads. Output is used beside
 * Run throughout; the tests expect it to be logged as a call and to give the text only for an ok
 * result.
 */
#include "internal/testkit/stub_runner.h"

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testkit/status_text.h"

namespace qovi::testkit {
namespace {

using sys::CommandOptions;
using sys::CommandResult;
using sys::StderrMode;

TEST(StubRunnerTest, AnswersByExactArgv) {
  StubRunner runner;
  runner.StubOutput({"sysctl", "-n", "hw.model"}, "MacBookPro18,3\n");
  runner.StubExit({"fdesetup", "status"}, 1, "partial\n");
  runner.StubNotFound({"eslogger"});
  runner.Stub({"sw_vers"}, StubAnswer::Signal(SIGTERM));

  struct Case {
    std::vector<std::string> argv;
    std::string status;
    int exit_code;
    std::string out;
  };
  // The last four rows are near misses of a stub, with one argument more, one fewer, a different
  // case, or no argv at all. Each falls to the default fallback, which names argv[0].
  const Case cases[] = {
      {{"sysctl", "-n", "hw.model"}, "ok", 0, "MacBookPro18,3\n"},
      {{"fdesetup", "status"}, "exit status 1", 1, "partial\n"},
      {{"eslogger"}, "exec: \"eslogger\": executable file not found in $PATH", -1, ""},
      {{"sw_vers"}, "signal: terminated", -1, ""},
      // Not the same argv: one argument more, fewer, or different.
      {{"sysctl", "-n", "hw.model", "x"}, "exec: \"sysctl\": executable file not found in $PATH", -1, ""},
      {{"sysctl", "-n"}, "exec: \"sysctl\": executable file not found in $PATH", -1, ""},
      {{"sysctl", "-n", "hw.Model"}, "exec: \"sysctl\": executable file not found in $PATH", -1, ""},
      {{}, "exec: \"\": executable file not found in $PATH", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    CommandResult r = runner.Run(c.argv);
    EXPECT_EQ(StatusText(r.status), c.status);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    // Output gives the stdout text only when the status is ok; every failing row expects nullopt.
    std::optional<std::string> out = runner.Output(c.argv);
    EXPECT_EQ(out, c.status == "ok" ? std::optional<std::string>(c.out) : std::nullopt);
  }
}

TEST(StubRunnerTest, LaterStubReplaces) {
  StubRunner runner;
  runner.StubOutput({"uptime"}, "first");
  runner.StubOutput({"uptime"}, "second");
  // insert_or_assign keeps only the second answer.
  EXPECT_EQ(runner.Output({"uptime"}), "second");
}

TEST(StubRunnerTest, TimedOutUsesTheCallsTimeOut) {
  StubRunner runner;
  runner.Stub({"softwareupdate", "-l"}, StubAnswer::TimedOut("Finding available software\n"));
  CommandOptions options;
  options.timeout = std::chrono::seconds(20);
  CommandResult r = runner.Run({"softwareupdate", "-l"}, options);
  // 20s comes from options.timeout, which Run applies because the stub is marked timed_out.
  EXPECT_EQ(StatusText(r.status), "timed out after 20s");
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.out, "Finding available software\n");
  // A timed-out run has a failing status, so Output returns nothing even though out was written.
  EXPECT_EQ(runner.Output({"softwareupdate", "-l"}, options), std::nullopt);
}

TEST(StubRunnerTest, RecordsEveryCall) {
  StubRunner runner;
  runner.StubOutput({"a"}, "");
  CommandOptions keep;
  keep.stderr_mode = StderrMode::kKeep;
  keep.timeout = std::chrono::milliseconds(1500);
  (void)runner.Run({"a"});
  (void)runner.Run({"b", "x y"}, keep);
  (void)runner.Output({"a"});

  // Three entries: the Output call is logged like the two Run calls.
  std::vector<StubCall> calls = runner.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"a"}));
  // Options left at their defaults record kDiscard and no timeout.
  EXPECT_EQ(calls[0].options.stderr_mode, StderrMode::kDiscard);
  EXPECT_EQ(calls[0].options.timeout, std::nullopt);
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"b", "x y"}));
  EXPECT_EQ(calls[1].options.stderr_mode, StderrMode::kKeep);
  EXPECT_EQ(calls[1].options.timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(runner.Argvs(), (std::vector<std::vector<std::string>>{{"a"}, {"b", "x y"}, {"a"}}));
  EXPECT_EQ(runner.CallCount({"a"}), 2);
  // CallCount needs the exact argv, so {"b"} does not count the {"b", "x y"} call.
  EXPECT_EQ(runner.CallCount({"b"}), 0);
  runner.ClearCalls();
  EXPECT_TRUE(runner.Calls().empty());
}

TEST(StubRunnerTest, Fallback) {
  StubRunner runner;
  runner.StubOutput({"known"}, "stubbed");
  std::vector<std::string> seen;
  runner.SetFallback([&seen](const std::vector<std::string>& argv, const CommandOptions&) {
    seen = argv;
    // argv.back() assumes a nonempty argv, which every call in this test has.
    return StubAnswer::Output("fallback for " + argv.back());
  });
  // A stubbed argv never reaches the fallback, so seen stays empty until the next line.
  EXPECT_EQ(runner.Output({"known"}), "stubbed");
  EXPECT_EQ(runner.Output({"other", "arg"}), "fallback for arg");
  EXPECT_EQ(seen, (std::vector<std::string>{"other", "arg"}));
}

TEST(StubRunnerTest, ConcurrentCalls) {
  StubRunner runner;
  runner.StubOutput({"x"}, "x\n");
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  std::vector<int> wrong(kThreads, 0);
  {
    // The jthreads join when this block ends, so the checks below see every call.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&runner, &wrong, t] {
        for (int i = 0; i < kCalls; ++i) {
          if (i % 50 == 0) {
            // Each thread restubs its own key every 50 iterations while the others run, so Stub
            // and Run contend for the lock but a thread's key always answers with its own number.
            runner.StubOutput({"y", std::to_string(t)}, std::to_string(t));
          }
          if (runner.Output({"x"}) != "x\n") {
            ++wrong[t];
          }
          if (runner.Output({"y", std::to_string(t)}) != std::to_string(t)) {
            ++wrong[t];
          }
        }
      });
    }
  }
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
  EXPECT_EQ(runner.CallCount({"x"}), kThreads * kCalls);
  // Each iteration makes two Output calls: 2 × 8 × 200 = 3200 entries.
  EXPECT_EQ(runner.Calls().size(), static_cast<size_t>(2 * kThreads * kCalls));
}

}  // namespace
}  // namespace qovi::testkit
