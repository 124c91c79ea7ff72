#include "internal/sys/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/sys/process.h"
#include "internal/testkit/scoped_env.h"
#include "internal/testkit/status_text.h"
#include "internal/testkit/stub_runner.h"
#include "internal/testkit/temp_dir.h"

namespace qovi::sys {
namespace {

using std::chrono::milliseconds;
using testkit::ScopedEnv;
using testkit::StatusText;
using testkit::TempDir;
using std::chrono::seconds;

// A generous time-out that only turns a hang into a failure.
constexpr milliseconds kHangGuard = seconds(120);

// The stderr modes are one contract, held by the real runner and by the
// stub runner that stands in for it in other packages' tests: a program that
// writes "out\n" to stdout, then "err\n" to stderr.
class StderrModeContract : public ::testing::TestWithParam<const char*> {
 protected:
  StderrModeContract() { stub_.Stub(kArgv, testkit::StubAnswer::Output("out\n", "err\n")); }
  CommandRunner& Runner() { return std::string_view(GetParam()) == "real" ? RealRunner() : stub_; }

  const std::vector<std::string> kArgv = {"sh", "-c", "echo out; echo err >&2"};
  testkit::StubRunner stub_;
};

TEST_P(StderrModeContract, DiscardMergeKeep) {
  struct Case {
    const char* name;
    StderrMode mode;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"discard", StderrMode::kDiscard, "out\n", ""},
      {"merge", StderrMode::kMerge, "out\nerr\n", ""},
      {"keep", StderrMode::kKeep, "out\n", "err\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandOptions options;
    options.stderr_mode = c.mode;
    CommandResult r = Runner().Run(kArgv, options);
    EXPECT_EQ(StatusText(r.status), "ok");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

INSTANTIATE_TEST_SUITE_P(Runners, StderrModeContract, ::testing::Values("real", "stub"));

// Merged, the real runner keeps the order in which the two streams were
// written (one pipe takes both).
TEST(CommandRunnerTest, MergeKeepsTheOrderOfTheWrites) {
  CommandOptions options;
  options.stderr_mode = StderrMode::kMerge;
  CommandResult r =
      RealRunner().Run({"sh", "-c", "echo out; echo err >&2; echo out2; echo err2 >&2"}, options);
  EXPECT_EQ(StatusText(r.status), "ok");
  EXPECT_EQ(r.out, "out\nerr\nout2\nerr2\n");
  EXPECT_EQ(r.err, "");
}

TEST(CommandRunnerTest, ExitStatusTexts) {
  struct Case {
    std::vector<std::string> argv;
    std::string status;
    int exit_code;
    std::string out;
  };
  const Case cases[] = {
      {{"true"}, "ok", 0, ""},
      {{"printf", "a\\nb"}, "ok", 0, "a\nb"},
      {{"false"}, "exit status 1", 1, ""},
      {{"sh", "-c", "echo partial; exit 3"}, "exit status 3", 3, "partial\n"},
      {{"sh", "-c", "exit 255"}, "exit status 255", 255, ""},
      {{"sh", "-c", "kill -KILL $$"}, "signal: killed", -1, ""},
      {{"sh", "-c", "kill -TERM $$"}, "signal: terminated", -1, ""},
      {{"sh", "-c", "kill -HUP $$"}, "signal: hangup", -1, ""},
      {{"sh", "-c", "kill -USR1 $$"}, "signal: user defined signal 1", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    CommandResult r = RealRunner().Run(c.argv);
    EXPECT_EQ(StatusText(r.status), c.status);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    // A tool that failed "printed nothing".
    std::optional<std::string> out = RealRunner().Output(c.argv);
    if (c.status == "ok") {
      EXPECT_EQ(out, c.out);
    } else {
      EXPECT_EQ(out, std::nullopt);
    }
  }
}

TEST(CommandRunnerTest, CannotStartTexts) {
  TempDir dir;
  std::string plain = dir.WriteFile("plain", "#!/bin/sh\necho hi\n", 0644);
  struct Case {
    std::vector<std::string> argv;
    std::string status;
  };
  const Case cases[] = {
      {{"qovi-test-no-such-program"}, "exec: \"qovi-test-no-such-program\": executable file not found in $PATH"},
      {{"qovi test\tname"}, "exec: \"qovi test\\tname\": executable file not found in $PATH"},
      {{"/nonexistent/qovi-tool", "-x"}, "fork/exec /nonexistent/qovi-tool: no such file or directory"},
      {{plain}, "fork/exec " + plain + ": permission denied"},
      {{dir.path()}, "fork/exec " + dir.path() + ": permission denied"},
      {{}, "exec: no command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    CommandResult r = RealRunner().Run(c.argv);
    EXPECT_EQ(StatusText(r.status), c.status);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(RealRunner().Output(c.argv), std::nullopt);
  }
}

TEST(CommandRunnerTest, ResolvesThroughPath) {
  TempDir dir;
  const std::string bin = dir.path() + "/bin";
  const std::string other = dir.path() + "/other";
  dir.MakeDir("bin/adir");
  dir.MakeDir("other");
  dir.WriteFile("bin/tool", "#!/bin/sh\necho \"bin tool $*\"\n", 0755);
  dir.WriteFile("other/tool", "#!/bin/sh\necho other tool\n", 0755);
  dir.WriteFile("bin/noexec", "#!/bin/sh\necho no\n", 0644);
  dir.WriteFile("other/noexec", "#!/bin/sh\necho other noexec\n", 0755);
  dir.WriteFile("other/adir", "#!/bin/sh\necho other adir\n", 0755);
  dir.WriteFile("dot", "#!/bin/sh\necho dot\n", 0755);

  ScopedEnv path("PATH", bin + ":" + other);
  struct Case {
    std::vector<std::string> argv;
    std::string status;
    std::string out;
  };
  const Case cases[] = {
      {{"tool", "a b"}, "ok", "bin tool a b\n"},  // the first entry wins
      {{"noexec"}, "ok", "other noexec\n"},       // not executable: skipped
      {{"adir"}, "ok", "other adir\n"},           // a directory: skipped
      {{"sh", "-c", "echo x"}, "exec: \"sh\": executable file not found in $PATH", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    CommandResult r = RealRunner().Run(c.argv);
    EXPECT_EQ(StatusText(r.status), c.status);
    EXPECT_EQ(r.out, c.out);
  }

  EXPECT_EQ(LookPath("tool").value_or("error"), bin + "/tool");
  EXPECT_EQ(LookPath(bin + "/tool").value_or("error"), bin + "/tool");
  EXPECT_EQ(LookPath(bin + "/missing").error().message(),
            "exec: \"" + bin + "/missing\": stat " + bin + "/missing: no such file or directory");
  EXPECT_EQ(LookPath(bin + "/noexec").error().message(), "exec: \"" + bin + "/noexec\": permission denied");
  EXPECT_EQ(LookPath(bin + "/adir").error().message(), "exec: \"" + bin + "/adir\": is a directory");
  EXPECT_EQ(LookPath("").error().message(), "exec: \"\": executable file not found in $PATH");
}

TEST(CommandRunnerTest, RefusesProgramsFoundThroughRelativeEntries) {
  TempDir dir;
  dir.WriteFile("dot", "#!/bin/sh\necho dot\n", 0755);
  dir.WriteFile("sub/subtool", "#!/bin/sh\necho sub\n", 0755);
  const std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  struct Case {
    std::string path;
    std::string name;
    std::string status;
  };
  const Case cases[] = {
      {"/nonexistent:", "dot", "exec: \"dot\": cannot run executable found relative to current directory"},
      {":/nonexistent", "dot", "exec: \"dot\": cannot run executable found relative to current directory"},
      {"/nonexistent::/x", "dot", "exec: \"dot\": cannot run executable found relative to current directory"},
      {"/nonexistent:.", "dot", "exec: \"dot\": cannot run executable found relative to current directory"},
      {"sub", "subtool", "exec: \"subtool\": cannot run executable found relative to current directory"},
      {"", "dot", "exec: \"dot\": executable file not found in $PATH"},
      {"/nonexistent", "dot", "exec: \"dot\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("PATH=" + c.path);
    ScopedEnv path("PATH", c.path);
    CommandResult r = RealRunner().Run({c.name});
    EXPECT_EQ(StatusText(r.status), c.status);
    EXPECT_EQ(r.out, "");
  }
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

TEST(CommandRunnerTest, ArgumentsArePassedLiterally) {
  const std::vector<std::string> args = {
      "two words", "it's", "\"quoted\"", "x; echo injected", "$HOME", "*", "`id`", "a\\b", "", "--", "line\nbreak",
  };
  std::vector<std::string> argv = {"printf", "[%s]\\n"};
  std::string want;
  for (const std::string& a : args) {
    argv.push_back(a);
    want += "[" + a + "]\n";
  }
  CommandResult r = RealRunner().Run(argv);
  EXPECT_EQ(StatusText(r.status), "ok");
  EXPECT_EQ(r.out, want);
}

TEST(CommandRunnerTest, StdinIsDevNull) {
  // Whatever this process has as stdin (here a pipe with data and a writer
  // that stays open) never reaches the child.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "from parent\n", 12), 12);
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(p[0], 0), 0);

  CommandOptions options;
  options.timeout = seconds(20);
  CommandResult r = RealRunner().Run({"sh", "-c", "cat; echo done"}, options);

  dup2(saved, 0);
  close(saved);
  close(p[0]);
  close(p[1]);
  EXPECT_EQ(StatusText(r.status), "ok");
  EXPECT_EQ(r.out, "done\n");
}

TEST(CommandRunnerTest, ChildStartsWithDefaultSignalHandling) {
  // What the caller blocks or ignores must not reach the child: the daemon
  // blocks SIGTERM on every thread, and an ignored disposition survives exec.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {}, old_int {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &ignore, &old_int), 0);

  CommandResult term = RealRunner().Run({"sh", "-c", "kill -TERM $$; echo survived"});
  CommandResult intr = RealRunner().Run({"sh", "-c", "kill -INT $$; echo survived"});

  sigaction(SIGINT, &old_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  EXPECT_EQ(StatusText(term.status), "signal: terminated");
  EXPECT_EQ(term.out, "");
  EXPECT_EQ(StatusText(intr.status), "signal: interrupt");
  EXPECT_EQ(intr.out, "");
}

TEST(CommandRunnerTest, ChildLeadsItsOwnProcessGroup) {
  CommandResult r = RealRunner().Run({"sh", "-c", "ps -o pgid= -p $$; echo $$"});
  ASSERT_EQ(StatusText(r.status), "ok");
  std::istringstream in(r.out);
  long pgid = 0, pid = 0;
  in >> pgid >> pid;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(pgid, pid);
  EXPECT_NE(pgid, static_cast<long>(getpgrp()));
}

// A new FIFO at path, opened for reading before any writer; -1 on failure.
int OpenWatch(const std::string& path) {
  if (mkfifo(path.c_str(), 0600) != 0) return -1;
  return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// Whether every writer of the FIFO read through watch is gone (poll reports
// the hang-up once what they wrote is read), waiting up to 30 s.
bool WritersGone(int watch) {
  auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    char drain[64];
    while (read(watch, drain, sizeof drain) > 0) {
    }
    pollfd p{watch, POLLIN, 0};
    if (poll(&p, 1, 1000) > 0 && (p.revents & POLLHUP) != 0) {
      return true;
    }
  }
  return false;
}

TEST(CommandRunnerTest, TimeOutKillsTheWholeGroup) {
  // Both the shell and its background grandchild hold stdout and the FIFO;
  // the run ends only if both die, and the FIFO tells that they did.
  TempDir dir;
  const std::string fifo = dir.path() + "/alive";
  int watch = OpenWatch(fifo);
  ASSERT_GE(watch, 0);

  CommandOptions options;
  options.timeout = milliseconds(1500);
  options.stderr_mode = StderrMode::kKeep;
  CommandResult r = RealRunner().Run(
      {"sh", "-c", "exec 3>\"$0\"; echo started; sleep 30 & echo grandchild >&2; sleep 30", fifo}, options);
  EXPECT_EQ(StatusText(r.status), "timed out after 1.5s");
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.out, "started\n");  // what came before the time-out is kept
  EXPECT_EQ(r.err, "grandchild\n");

  EXPECT_TRUE(WritersGone(watch)) << "a member of the child's process group survived the time-out";
  close(watch);
}

TEST(CommandRunnerTest, TimeOutHoldsAfterStdoutCloses) {
  CommandOptions options;
  options.timeout = milliseconds(300);
  CommandResult r = RealRunner().Run({"sh", "-c", "echo bye; exec >&-; exec sleep 30"}, options);
  EXPECT_EQ(StatusText(r.status), "timed out after 300ms");
  EXPECT_EQ(r.out, "bye\n");
  EXPECT_EQ(RealRunner().Output({"sh", "-c", "exec >&-; exec sleep 30"}, options), std::nullopt);
}

TEST(CommandRunnerTest, RunLinesHandsOnLinesAsTheyCome) {
  struct Case {
    const char* name;
    std::string script;
    size_t max_output;
    size_t wanted;  // lines taken before on_line has had enough; 0: all
    std::vector<std::string> lines;
    std::string status;
  };
  const Case cases[] = {
      {"every line, the last without a line feed", "printf 'a\\n\\nb\\r\\nlast'", kMaxCommandOutput, 0,
       {"a", "", "b\r", "last"}, "ok"},
      {"nothing", "true", kMaxCommandOutput, 0, {}, "ok"},
      // Far more than the cap on the whole output: only lines are bounded.
      {"enough of an endless tool", "exec yes line", kMaxCommandOutput, 3, {"line", "line", "line"}, "ok"},
      {"lines of 20 MiB in all", "yes 0123456789abcdef | head -c 20971520; echo end", 64, 0, {}, "ok"},
      {"a line past the cap", "echo short; head -c 100 /dev/zero | tr '\\0' x; echo", 64, 0, {"short"},
       "output larger than 64 bytes"},
      {"a failing tool", "echo one; exit 3", kMaxCommandOutput, 0, {"one"}, "exit status 3"},
      {"stderr kept is not held", "head -c 1048576 /dev/zero >&2; echo out", 64, 0, {"out"}, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandOptions options;
    options.timeout = kHangGuard;
    options.max_output = c.max_output;
    options.stderr_mode = StderrMode::kKeep;
    std::vector<std::string> lines;
    size_t count = 0;
    std::string last;
    const Status st = RealRunner().RunLines({"sh", "-c", c.script}, options, [&](std::string_view line) {
      ++count;
      last = std::string(line);
      if (lines.size() < 8) lines.emplace_back(line);
      return c.wanted == 0 || count < c.wanted;
    });
    EXPECT_EQ(StatusText(st), c.status);
    if (std::string_view(c.name) == "lines of 20 MiB in all") {
      // The last line is cut short by head, and "end" follows it.
      EXPECT_EQ(count, 20971520u / 17 + 1);
      EXPECT_EQ(last, "0123456789abcdend");
    } else {
      EXPECT_EQ(lines, c.lines);
    }
  }
}

TEST(CommandRunnerTest, RunLinesEndsTheToolsGroupWhenItHasEnough) {
  TempDir dir;
  const std::string fifo = dir.path() + "/alive";
  int watch = OpenWatch(fifo);
  ASSERT_GE(watch, 0);
  CommandOptions options;
  options.timeout = kHangGuard;
  size_t count = 0;
  const Status st = RealRunner().RunLines(
      {"sh", "-c", "exec 3>\"$0\"; sleep 300 & yes", fifo}, options, [&](std::string_view) { return ++count < 100; });
  EXPECT_EQ(StatusText(st), "ok");
  EXPECT_EQ(count, 100u);
  EXPECT_TRUE(WritersGone(watch)) << "a member of the tool's process group survived";
  close(watch);
}

TEST(CommandRunnerTest, StopRequestKillsTheWholeGroupAtOnce) {
  // The child says through the FIFO that it runs, then waits far past any
  // patience with a grandchild beside it; the stop request alone ends both.
  TempDir dir;
  const std::string fifo = dir.path() + "/alive";
  int watch = OpenWatch(fifo);
  ASSERT_GE(watch, 0);

  std::stop_source stop;
  CommandOptions options;
  options.timeout = kHangGuard;
  options.stop = stop.get_token();
  CommandResult r;
  std::thread run([&] {
    r = RealRunner().Run({"sh", "-c", "exec 3>\"$0\"; echo started; echo x >&3; sleep 300 & sleep 300", fifo},
                         options);
  });
  pollfd p{watch, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1) << "the child never started";
  stop.request_stop();
  run.join();
  EXPECT_EQ(StatusText(r.status), "stopped");
  EXPECT_EQ(r.exit_code, -1);
  // What the child printed may or may not have been read before the stop
  // came: a stopped run's output is never used.
  EXPECT_TRUE(r.out == "" || r.out == "started\n") << r.out;

  EXPECT_TRUE(WritersGone(watch)) << "a member of the child's process group survived the stop request";
  close(watch);

  // Asked for after the request, a run starts nothing.
  const std::string mark = dir.path() + "/ran";
  EXPECT_EQ(StatusText(RealRunner().Run({"touch", mark}, options).status), "stopped");
  EXPECT_FALSE(std::filesystem::exists(mark));
  EXPECT_EQ(RealRunner().Output({"echo", "hi"}, options), std::nullopt);
}

TEST(CommandRunnerTest, OutputPastTheCapKillsTheTool) {
  CommandOptions options;
  options.timeout = kHangGuard;
  options.max_output = 1 << 20;
  options.stderr_mode = StderrMode::kKeep;
  // Stdout and stderr count together.
  for (const char* script : {"exec yes", "yes e | head -c 700000 >&2; exec yes"}) {
    SCOPED_TRACE(script);
    CommandResult r = RealRunner().Run({"sh", "-c", script}, options);
    EXPECT_EQ(StatusText(r.status), "output larger than 1048576 bytes");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  options.max_output = 6;
  EXPECT_EQ(RealRunner().Output({"echo", "12345"}, options), "12345\n");
  EXPECT_EQ(RealRunner().Output({"echo", "123456"}, options), std::nullopt);

  // Every run is bounded: 60 s and 16 MiB unless the caller says otherwise.
  EXPECT_EQ(CommandOptions{}.limit(), seconds(60));
  EXPECT_EQ(CommandOptions{}.max_output, size_t{16} << 20);
}

TEST(CommandRunnerTest, FinishesWithinTheTimeOut) {
  CommandOptions options;
  options.timeout = kHangGuard;
  options.stderr_mode = StderrMode::kMerge;
  CommandResult r = RealRunner().Run({"sh", "-c", "echo a; echo b >&2; exec >&- 2>&-; exit 5"}, options);
  EXPECT_EQ(StatusText(r.status), "exit status 5");
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_EQ(r.out, "a\nb\n");
}

TEST(CommandRunnerTest, TimeOutTexts) {
  struct Case {
    long long ms;
    std::string text;
  };
  const Case cases[] = {
      {30000, "timed out after 30s"}, {20000, "timed out after 20s"},  {1500, "timed out after 1.5s"},
      {1250, "timed out after 1.25s"}, {1001, "timed out after 1.001s"}, {500, "timed out after 500ms"},
      {0, "timed out after 0ms"},      {90000, "timed out after 1m30s"}, {3600000, "timed out after 1h0m0s"},
      {3723004, "timed out after 1h2m3.004s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(TimedOutError(milliseconds(c.ms)).message(), c.text);
  }
}

TEST(CommandRunnerTest, FailureTexts) {
  EXPECT_EQ(NotFoundError("eslogger").message(), "exec: \"eslogger\": executable file not found in $PATH");
  EXPECT_TRUE(NotFoundError("eslogger").IsNotFound());
  EXPECT_EQ(ExitStatusError(2).message(), "exit status 2");
  EXPECT_EQ(SignalError(SIGKILL).message(), "signal: killed");
  EXPECT_EQ(SignalError(SIGPIPE).message(), "signal: broken pipe");
  EXPECT_EQ(SignalError(SIGSEGV).message(), "signal: segmentation fault");
}

TEST(CommandRunnerTest, LargeOutputIsReadWhole) {
  CommandOptions options;
  options.timeout = kHangGuard;
  CommandResult r = RealRunner().Run({"sh", "-c", "yes 0123456789abcde | head -c 6291456"}, options);
  ASSERT_EQ(StatusText(r.status), "ok");
  ASSERT_EQ(r.out.size(), 6291456u);
  std::string line = "0123456789abcde\n";
  for (size_t i = 0; i < r.out.size(); i += line.size()) {
    ASSERT_EQ(r.out.compare(i, line.size(), line), 0) << "at " << i;
  }
}

TEST(CommandRunnerTest, KeptStderrIsDrainedWithStdout) {
  // Stderr is written first and far past a pipe's capacity: read in turn,
  // the child would block on stderr while the runner waits on stdout.
  CommandOptions options;
  options.timeout = kHangGuard;
  options.stderr_mode = StderrMode::kKeep;
  CommandResult r =
      RealRunner().Run({"sh", "-c", "yes e | head -c 4194304 >&2; yes o | head -c 4194304; exit 1"}, options);
  EXPECT_EQ(StatusText(r.status), "exit status 1");
  ASSERT_EQ(r.out.size(), 4194304u);
  ASSERT_EQ(r.err.size(), 4194304u);
  EXPECT_EQ(r.out.find_first_not_of("o\n"), std::string::npos);
  EXPECT_EQ(r.err.find_first_not_of("e\n"), std::string::npos);
}

// The pipe and socket descriptors a child of this process inherits on
// purpose: 1 and 2 (the run's own pipes), and whatever pipe or socket this
// process holds without close-on-exec (from whoever started it).
std::set<int> InheritedFds() {
  std::set<int> fds = {1, 2};
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::stoi(entry.path().filename().string());
    int flags = fcntl(fd, F_GETFD);
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    const bool pipe_or_socket = target.rfind("pipe:", 0) == 0 || target.rfind("socket:", 0) == 0;
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0 && pipe_or_socket) fds.insert(fd);
  }
  return fds;
}

// The descriptors of an "ls -l /proc/PID/fd" listing that lead to a pipe or
// a socket: what a run or a launched process could leak into a child. (The
// sanitizer runtimes and the test harness may hold other files open without
// close-on-exec for a moment; those are no leak of ours.)
std::set<int> ParsePipeFds(const std::string& listing) {
  std::set<int> fds;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::string target = line.substr(arrow + 4);
    const size_t space = line.rfind(' ', arrow - 1);
    const int fd = std::stoi(line.substr(space + 1, arrow - space - 1));
    if (target.rfind("pipe:", 0) == 0 || target.rfind("socket:", 0) == 0) fds.insert(fd);
  }
  return fds;
}

std::string FdText(const std::set<int>& fds) {
  std::string s;
  for (int fd : fds) {
    s += std::to_string(fd) + " ";
  }
  return s;
}

TEST(CommandRunnerTest, ConcurrentRuns) {
  // Every run checks the exact output and the descriptors its child holds:
  // a pipe end of a concurrent run or process that leaked into it shows up.
  // Another thread meanwhile keeps starting and killing long-lived children.
  const std::set<int> inherited = InheritedFds();
  std::deque<std::unique_ptr<Process>> holders;
  int holder_failures = 0;
  std::jthread holder([&holders, &holder_failures](std::stop_token stop) {
    while (!stop.stop_requested()) {
      Result<std::unique_ptr<Process>> p = RealLauncher().Start({"sleep", "300"});
      if (!p.ok()) {
        ++holder_failures;
        continue;
      }
      holders.push_back(std::move(p).value());
      if (holders.size() > 16) {
        holders.front()->Kill();
        if (StatusText(holders.front()->Wait()) != "signal: killed") {
          ++holder_failures;
        }
        holders.pop_front();
      }
    }
  });

  constexpr int kThreads = 8;
  constexpr int kRuns = 30;
  std::vector<std::vector<std::string>> failures(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &failures, &inherited] {
        for (int i = 0; i < kRuns; ++i) {
          std::string tag = std::to_string(t) + "-" + std::to_string(i);
          CommandOptions options;
          options.timeout = kHangGuard;
          options.stderr_mode = i % 2 == 0 ? StderrMode::kKeep : StderrMode::kMerge;
          // (ls without a redirection: the shell would hold a saved copy of
          // the redirected descriptor while it runs.)
          CommandResult r = RealRunner().Run(
              {"sh", "-c", "echo \"out $0\"; echo \"err $0\" >&2; ls -l /proc/$$/fd; exit $1", tag,
               std::to_string(i % 3)},
              options);
          std::string want_status = i % 3 == 0 ? "ok" : "exit status " + std::to_string(i % 3);
          std::string want_prefix = i % 2 == 0 ? "out " + tag + "\n" : "out " + tag + "\nerr " + tag + "\n";
          std::string want_err = i % 2 == 0 ? "err " + tag + "\n" : "";
          bool ok = StatusText(r.status) == want_status && r.out.rfind(want_prefix, 0) == 0 && r.err == want_err;
          std::set<int> fds = ok ? ParsePipeFds(r.out.substr(want_prefix.size())) : std::set<int>{};
          if (!ok || fds != inherited) {
            failures[t].push_back(tag + ": " + StatusText(r.status) + " out=" + r.out + " err=" + r.err +
                                  " fds=" + FdText(fds) + " want fds=" + FdText(inherited));
          }
        }
      });
    }
  }
  holder.request_stop();
  holder.join();
  EXPECT_EQ(holder_failures, 0);
  for (auto& p : holders) {
    p->Kill();
    EXPECT_EQ(StatusText(p->Wait()), "signal: killed");
  }
  for (int t = 0; t < kThreads; ++t) {
    for (const std::string& f : failures[t]) {
      ADD_FAILURE() << f;
    }
  }
}

}  // namespace
}  // namespace qovi::sys
