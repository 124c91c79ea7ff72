/*
 * Tests FakeProcess and FakeLauncher through the sys::Process interface. A table of finished
 * scripts checks the lines played, the repeated final outcome, the exit code before and after
 * Wait, and that a late Kill changes nothing. Running children are driven from other threads with
 * Push, Exit, stop requests and Kill, where either thread order has to give the same result. The
 * launcher tests check the queue order, start recording, a child destroyed while running, and
 * waiting for starts.
 */
#include "internal/testkit/fake_process.h"

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testkit/status_text.h"

namespace qovi::testkit {
namespace {

using sys::ReadOutcome;

// Reads until the first outcome other than kLine and returns the lines with that outcome. With the
// default stop token it blocks for as long as a running child is left unended.
std::pair<std::vector<std::string>, ReadOutcome> ReadAll(sys::Process& p, std::stop_token stop = {}) {
  std::vector<std::string> lines;
  std::string line;
  for (;;) {
    ReadOutcome o = p.ReadLine(line, stop);
    if (o != ReadOutcome::kLine) {
      return {lines, o};
    }
    lines.push_back(line);
  }
}

TEST(FakeProcessTest, PlaysLinesThenExits) {
  struct Case {
    const char* name;
    ProcessScript script;
    ReadOutcome outcome;
    std::string status;
    int exit_code;
  };
  ProcessScript failing;
  failing.lines = {"{\"a\":1}"};
  failing.stderr_text = "NOT_PRIVILEGED\n";
  failing.status = sys::ExitStatusError(78);
  failing.exit_code = 78;
  ProcessScript too_long;
  too_long.lines = {"x"};
  too_long.end = ReadOutcome::kTooLong;
  // "clean" keeps the defaults: end kEnd, OK status, exit code 0.
  const Case cases[] = {
      {"clean", ProcessScript{{"one", "two"}}, ReadOutcome::kEnd, "ok", 0},
      {"failing", failing, ReadOutcome::kEnd, "exit status 78", 78},
      {"too long", too_long, ReadOutcome::kTooLong, "ok", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcess p(c.script);
    auto [lines, outcome] = ReadAll(p);
    EXPECT_EQ(lines, c.script.lines);
    EXPECT_EQ(outcome, c.outcome);
    std::string line;
    // A read after the end repeats the settled outcome.
    EXPECT_EQ(p.ReadLine(line, {}), c.outcome);
    EXPECT_EQ(p.ExitCode(), -1);  // not yet waited for
    EXPECT_EQ(StatusText(p.Wait()), c.status);
    EXPECT_EQ(p.ExitCode(), c.exit_code);
    EXPECT_EQ(p.Stderr(), c.script.stderr_text);
    // Kill after Wait only increments the counter: killed stays false and kill_calls becomes 1.
    p.Kill();  // after the exit: nothing changes
    EXPECT_EQ(StatusText(p.Wait()), c.status);
    EXPECT_FALSE(p.child()->killed());
    EXPECT_EQ(p.child()->kill_calls(), 1);
  }
}

TEST(FakeProcessTest, RunningChildUntilKilled) {
  ProcessScript script;
  script.lines = {"first"};
  script.run_until_killed = true;
  FakeProcess p(script);
  std::string line;
  ASSERT_EQ(p.ReadLine(line, {}), ReadOutcome::kLine);
  EXPECT_EQ(line, "first");

  // More lines come while it runs.
  std::jthread writer([&p] { p.child()->Push("second"); });
  ASSERT_EQ(p.ReadLine(line, {}), ReadOutcome::kLine);
  EXPECT_EQ(line, "second");
  writer.join();

  // A stop request cuts a blocked read short.
  std::stop_source source;
  // A stop request before the read is seen at once; one during the read wakes the wait.
  std::jthread stopper([&source] { source.request_stop(); });
  EXPECT_EQ(p.ReadLine(line, source.get_token()), ReadOutcome::kStopped);
  stopper.join();

  std::jthread killer([&p] { p.Kill(); });
  // The stop left nothing settled, so this read blocks again until the kill, which then ends
  // reading with kEnd.
  EXPECT_EQ(p.ReadLine(line, {}), ReadOutcome::kEnd);
  killer.join();
  EXPECT_EQ(StatusText(p.Wait()), "signal: killed");
  EXPECT_EQ(p.ExitCode(), -1);
  EXPECT_TRUE(p.child()->killed());
  // Counts "first" and "second".
  EXPECT_EQ(p.child()->lines_read(), 2u);
}

TEST(FakeProcessTest, RunningChildExits) {
  ProcessScript script;
  script.run_until_killed = true;
  FakeProcess p(script);
  // The exit comes only after the pushed line, so ReadAll returns "last words" and then kEnd,
  // whichever thread runs first.
  std::jthread exiter([&p] {
    p.child()->Push("last words");
    p.child()->Exit(sys::ExitStatusError(1), 1);
  });
  auto [lines, outcome] = ReadAll(p);
  exiter.join();
  EXPECT_EQ(lines, std::vector<std::string>{"last words"});
  EXPECT_EQ(outcome, ReadOutcome::kEnd);
  EXPECT_EQ(StatusText(p.Wait()), "exit status 1");
  EXPECT_EQ(p.ExitCode(), 1);
}

TEST(FakeProcessTest, ReadingGivesUpWhileTheChildRuns) {
  ProcessScript script;
  script.lines = {"ok"};
  script.end = ReadOutcome::kTooLong;
  script.run_until_killed = true;
  FakeProcess p(script);
  auto [lines, outcome] = ReadAll(p);
  EXPECT_EQ(lines, std::vector<std::string>{"ok"});
  // Returned at once even though the child is still running.
  EXPECT_EQ(outcome, ReadOutcome::kTooLong);
  EXPECT_FALSE(p.child()->waited());
  // Still running: only a kill (or an exit) lets the wait end.
  std::jthread killer([&p] { p.Kill(); });
  EXPECT_EQ(StatusText(p.Wait()), "signal: killed");
  EXPECT_TRUE(p.child()->killed());
}

TEST(FakeProcessTest, KillDropsUnreadLines) {
  FakeProcess p(ProcessScript{{"a", "b", "c"}});
  std::string line;
  ASSERT_EQ(p.ReadLine(line, {}), ReadOutcome::kLine);
  // The script is still running at this point (not exited, killed or waited), so the kill takes
  // effect and "b" and "c" are dropped.
  p.Kill();
  EXPECT_EQ(p.ReadLine(line, {}), ReadOutcome::kEnd);
  EXPECT_EQ(StatusText(p.Wait()), "signal: killed");
}

TEST(FakeLauncherTest, StartsInOrderAndRecords) {
  FakeLauncher launcher;
  launcher.AddStartError(Error("fork/exec /usr/bin/eslogger: permission denied"));
  launcher.Add(ProcessScript{{"l1", "l2"}});
  ProcessScript running;
  running.run_until_killed = true;
  launcher.Add(running);

  const std::vector<std::string> argv = {"eslogger", "exec", "authentication"};
  sys::ProcessOptions options;
  // 8 << 20 is 8 MiB.
  options.stderr_mode = sys::StderrMode::kKeep;
  options.max_line = 8 << 20;

  // Takes the queued start error, the first entry.
  auto first = launcher.Start(argv, options);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "fork/exec /usr/bin/eslogger: permission denied");

  auto second = launcher.Start(argv, options);
  ASSERT_TRUE(second.ok());
  auto [lines, outcome] = ReadAll(**second);
  EXPECT_EQ(lines, (std::vector<std::string>{"l1", "l2"}));
  EXPECT_EQ(StatusText((*second)->Wait()), "ok");

  auto third = launcher.Start(argv, options);
  ASSERT_TRUE(third.ok());
  // Destroyed while running: killed and reaped, as the real one.
  third = Error("dropped");

  // The queue is empty, so this start fails as a program that is not installed.
  auto fourth = launcher.Start(argv, options);
  ASSERT_FALSE(fourth.ok());
  EXPECT_EQ(fourth.error().message(), "exec: \"eslogger\": executable file not found in $PATH");

  EXPECT_EQ(launcher.start_count(), 4u);
  EXPECT_EQ(launcher.StartArgvs(), std::vector<std::vector<std::string>>(4, argv));
  std::vector<std::shared_ptr<FakeChild>> children = launcher.Children();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0]->argv(), argv);
  EXPECT_EQ(children[0]->options().stderr_mode, sys::StderrMode::kKeep);
  EXPECT_EQ(children[0]->options().max_line, size_t{8} << 20);
  EXPECT_TRUE(children[0]->waited());
  EXPECT_FALSE(children[0]->killed());
  // second still holds this child's process, so it has not been destroyed yet.
  EXPECT_FALSE(children[0]->destroyed());
  EXPECT_TRUE(children[1]->killed());
  EXPECT_TRUE(children[1]->waited());
  EXPECT_TRUE(children[1]->destroyed());
}

TEST(FakeLauncherTest, WaitForStarts) {
  FakeLauncher launcher;
  // Nothing has started, so the 1 ms wait times out and returns false.
  EXPECT_FALSE(launcher.WaitForStarts(1, std::chrono::milliseconds(1)));
  std::jthread starter([&launcher] {
    for (int i = 0; i < 3; ++i) {
      (void)launcher.Start({"eslogger"});
    }
  });
  EXPECT_TRUE(launcher.WaitForStarts(3, std::chrono::seconds(30)));
  starter.join();
  EXPECT_EQ(launcher.start_count(), 3u);
}

}  // namespace
}  // namespace qovi::testkit
