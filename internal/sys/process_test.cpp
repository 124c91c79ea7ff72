/*
 * Runs the real launcher end to end with sh, printf, perl and yes as children. It covers line
 * splitting and its limits, the three stderr modes, stop tokens, Kill across threads and process
 * groups, Wait with lingering descendants, destruction and start failures. Most tests read through
 * ReadAll, then check Wait's status text and ExitCode. Descendants that escape the child's group
 * are killed by the test itself at its end, since Kill cannot reach them.
 */
#include "internal/sys/process.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testkit/status_text.h"
#include "internal/testkit/wait.h"

namespace qovi::sys {
namespace {

using testkit::StatusText;

// Returns nullptr on failure after recording a test failure with the error message, so callers
// ASSERT_NE before using the result.
std::unique_ptr<Process> MustStart(const std::vector<std::string>& argv, const ProcessOptions& options = {}) {
  Result<std::unique_ptr<Process>> p = RealLauncher().Start(argv, options);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
  return p.ok() ? std::move(p).value() : nullptr;
}

// Reads every line until reading ends; returns the lines and the outcome.
std::pair<std::vector<std::string>, ReadOutcome> ReadAll(Process& p) {
  std::vector<std::string> lines;
  std::string line;
  for (;;) {
    // A default stop_token can never be stopped, so kStopped cannot come here and only a final
    // outcome ends the loop.
    ReadOutcome o = p.ReadLine(line, std::stop_token());
    if (o != ReadOutcome::kLine) {
      return {lines, o};
    }
    lines.push_back(line);
  }
}

TEST(ProcessTest, LinesInOrder) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> lines;
  };
  // Only a "\r" just before "\n" (or before end of output, as in "d\r") is dropped; "b\rc" keeps
  // its inner "\r". "written in pieces" checks that partial writes are joined across reads into
  // whole lines.
  const Case cases[] = {
      {"plain", "printf 'one\\ntwo\\nthree\\n'", {"one", "two", "three"}},
      {"last line without a line feed", "printf 'one\\nlast'", {"one", "last"}},
      {"carriage returns before line feeds", "printf 'a\\r\\nb\\rc\\r\\nd\\r'", {"a", "b\rc", "d"}},
      {"empty lines", "printf '\\n\\nx\\n\\n'", {"", "", "x", ""}},
      {"nothing", "true", {}},
      {"written in pieces", "printf 'ab'; sleep 0.05; printf 'c\\nd'; sleep 0.05; printf 'e\\n'", {"abc", "de"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = MustStart({"sh", "-c", c.script});
    ASSERT_NE(p, nullptr);
    auto [lines, outcome] = ReadAll(*p);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(outcome, ReadOutcome::kEnd);
    // The final call must leave the caller's string alone; "untouched" would change if kEnd
    // cleared or refilled it.
    std::string line = "untouched";
    EXPECT_EQ(p->ReadLine(line, std::stop_token()), ReadOutcome::kEnd);  // final
    EXPECT_EQ(line, "untouched");
    EXPECT_EQ(StatusText(p->Wait()), "ok");
    EXPECT_EQ(p->ExitCode(), 0);
  }
}

TEST(ProcessTest, LineCallback) {
  auto p = MustStart({"sh", "-c", "for i in 1 2 3 4 5; do echo \"line $i\"; done; printf tail"});
  ASSERT_NE(p, nullptr);
  std::vector<std::string> seen;
  EXPECT_EQ(p->ReadLines([&seen](std::string_view line) { seen.emplace_back(line); }, std::stop_token()),
            ReadOutcome::kEnd);
  EXPECT_EQ(seen, (std::vector<std::string>{"line 1", "line 2", "line 3", "line 4", "line 5", "tail"}));
  EXPECT_EQ(StatusText(p->Wait()), "ok");
}

TEST(ProcessTest, ManyLinesThroughASmallBuffer) {
  ProcessOptions options;
  // A 16-byte start and a 64-byte cap force the buffer to grow and shift many times over 2000
  // lines. Checking each line in order catches any byte lost or repeated at a buffer boundary.
  options.initial_buffer = 16;
  options.max_line = 64;
  auto p = MustStart({"sh", "-c", "i=0; while [ $i -lt 2000 ]; do echo \"n$i\"; i=$((i+1)); done"}, options);
  ASSERT_NE(p, nullptr);
  auto [lines, outcome] = ReadAll(*p);
  EXPECT_EQ(outcome, ReadOutcome::kEnd);
  ASSERT_EQ(lines.size(), 2000u);
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i], "n" + std::to_string(i));
  }
  EXPECT_EQ(StatusText(p->Wait()), "ok");
}

TEST(ProcessTest, StderrAndExitStatus) {
  struct Case {
    const char* name;
    StderrMode mode;
    std::vector<std::string> lines;
    std::string stderr_text;
  };
  const Case cases[] = {
      {"discard", StderrMode::kDiscard, {"l1", "l2"}, ""},
      {"merge", StderrMode::kMerge, {"l1", "oops", "l2"}, ""},
      {"keep", StderrMode::kKeep, {"l1", "l2"}, "oops\nlate\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    options.stderr_mode = c.mode;
    // The script writes "late" to stderr after closing stdout and exits with 4, so each mode shows
    // where stderr goes. It is lost for kDiscard, part of the line stream for kMerge, and kept for
    // Stderr() for kKeep.
    auto p = MustStart({"sh", "-c", "echo l1; echo oops >&2; echo l2; exec >&-; echo late >&2; exit 4"}, options);
    ASSERT_NE(p, nullptr);
    auto [lines, outcome] = ReadAll(*p);
    std::vector<std::string> want = c.lines;
    if (c.mode == StderrMode::kMerge) {
      // stdout closed: "late" goes down the same pipe, which stays open.
      want.push_back("late");
    }
    EXPECT_EQ(lines, want);
    EXPECT_EQ(outcome, ReadOutcome::kEnd);
    EXPECT_EQ(StatusText(p->Wait()), "exit status 4");
    EXPECT_EQ(p->ExitCode(), 4);
    EXPECT_EQ(p->Stderr(), c.stderr_text);
    // Wait is idempotent: the second call returns the stored status without waiting again.
    EXPECT_EQ(StatusText(p->Wait()), "exit status 4");  // again, the same
  }
}

TEST(ProcessTest, KeptStderrDoesNotBlockStdoutAndIsCapped) {
  ProcessOptions options;
  options.stderr_mode = StderrMode::kKeep;
  options.max_stderr = 4096;
  // 2 MiB of stderr is all read, so the child never blocks on it; only the
  // last max_stderr bytes are kept, which hold why it stopped.
  auto p = MustStart({"sh", "-c", "echo first >&2; yes e | head -c 2097152 >&2; echo why it stopped >&2; echo done"},
                     options);
  ASSERT_NE(p, nullptr);
  auto [lines, outcome] = ReadAll(*p);
  EXPECT_EQ(lines, std::vector<std::string>{"done"});
  EXPECT_EQ(StatusText(p->Wait()), "ok");
  const std::string kept = p->Stderr();
  // 2 MiB of "e\n" comes between "first" and "why it stopped". So the kept 4096 bytes are all
  // tail: "first" is gone and the text ends with the last "e" lines and the reason.
  ASSERT_EQ(kept.size(), options.max_stderr);
  EXPECT_EQ(kept.find("first"), std::string::npos);
  EXPECT_TRUE(kept.ends_with("e\ne\nwhy it stopped\n")) << kept.substr(kept.size() - 40);
}

TEST(ProcessTest, LineLimit) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> lines;
    ReadOutcome outcome;
  };
  // max_line counts the "\n": 7 bytes of text fit, 8 do not.
  const Case cases[] = {
      {"fits", "1234567\nabc\n", {"1234567", "abc"}, ReadOutcome::kEnd},
      {"one byte over", "12345678\nabc\n", {}, ReadOutcome::kTooLong},
      {"after good lines", "ab\ncd\n123456789", {"ab", "cd"}, ReadOutcome::kTooLong},
      {"a last line that fits", "ab\n1234567", {"ab", "1234567"}, ReadOutcome::kEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    // A 2-byte start forces growth on the first line. With max_line 8 counting the "\n",
    // "1234567\n" is exactly 8 bytes and fits, while "12345678\n" is 9 and ends reading with
    // kTooLong before any of it is given. A last line of 7 bytes without "\n" also fits.
    options.initial_buffer = 2;
    options.max_line = 8;
    auto p = MustStart({"printf", "%s", c.output}, options);
    ASSERT_NE(p, nullptr);
    auto [lines, outcome] = ReadAll(*p);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(outcome, c.outcome);
    std::string line;
    // kTooLong is final just as kEnd is, so a further call returns the same outcome.
    EXPECT_EQ(p->ReadLine(line, std::stop_token()), c.outcome);
    EXPECT_EQ(StatusText(p->Wait()), "ok");
  }
}

TEST(ProcessTest, StopCutsReadLineShort) {
  auto p = MustStart({"sh", "-c", "echo first; echo second; exec sleep 300"});
  ASSERT_NE(p, nullptr);
  std::string line;
  ASSERT_EQ(p->ReadLine(line, std::stop_token()), ReadOutcome::kLine);
  EXPECT_EQ(line, "first");

  // A stop already requested wins over a buffered line.
  std::stop_source stopped;
  stopped.request_stop();
  // The already-requested stop is checked before the buffered "second" is handed out. That line is
  // not lost: the next call with a fresh token returns it.
  EXPECT_EQ(p->ReadLine(line, stopped.get_token()), ReadOutcome::kStopped);

  // Reading goes on with another token.
  ASSERT_EQ(p->ReadLine(line, std::stop_token()), ReadOutcome::kLine);
  EXPECT_EQ(line, "second");

  // A stop requested from another thread while nothing more comes.
  std::stop_source source;
  // The stop may be requested before or during the blocked ReadLine; either way the result is
  // kStopped, since the child (now sleep) writes nothing more.
  std::jthread stopper([&source] { source.request_stop(); });
  EXPECT_EQ(p->ReadLine(line, source.get_token()), ReadOutcome::kStopped);
  stopper.join();

  // Reading could go on after kStopped, so Kill is what ends it: kEnd, then "signal: killed" with
  // ExitCode -1.
  p->Kill();
  EXPECT_EQ(p->ReadLine(line, std::stop_token()), ReadOutcome::kEnd);
  EXPECT_EQ(StatusText(p->Wait()), "signal: killed");
  EXPECT_EQ(p->ExitCode(), -1);
}

TEST(ProcessTest, KillFromAnotherThreadEndsReading) {
  ProcessOptions options;
  options.stderr_mode = StderrMode::kKeep;
  // A grandchild in the same group keeps the pipes open unless it dies too.
  auto p = MustStart({"sh", "-c", "echo up; sleep 300 & echo err >&2; wait"}, options);
  ASSERT_NE(p, nullptr);
  std::string line;
  ASSERT_EQ(p->ReadLine(line, std::stop_token()), ReadOutcome::kLine);
  EXPECT_EQ(line, "up");
  // Kill on another thread must wake the owner's blocked ReadLine. The backgrounded sleep shares
  // the child's group and holds both pipes, so reading ends only because the group signal kills it
  // too.
  std::jthread killer([&p] { p->Kill(); });
  EXPECT_EQ(p->ReadLine(line, std::stop_token()), ReadOutcome::kEnd);
  killer.join();
  EXPECT_EQ(StatusText(p->Wait()), "signal: killed");
  EXPECT_EQ(p->ExitCode(), -1);
  // Kill after reaping signals nothing, and Wait keeps returning its stored status.
  p->Kill();  // after reaping: nothing is signalled
  EXPECT_EQ(StatusText(p->Wait()), "signal: killed");
}

TEST(ProcessTest, KillEndsReadingEvenIfAnEscapedProcessHoldsThePipe) {
  // setsid puts the first sleep in a session and group of its own, holding the stdout pipe beyond
  // the group signal's reach. The line read is its pid.
  auto p = MustStart({"sh", "-c", "setsid sleep 300 & echo $!; exec sleep 300"});
  ASSERT_NE(p, nullptr);
  std::string line;
  ASSERT_EQ(p->ReadLine(line, std::stop_token()), ReadOutcome::kLine);
  pid_t escaped = static_cast<pid_t>(std::stol(line));
  p->Kill();
  // Reading still ends with kEnd although the escaped sleep keeps the pipe's write end open.
  EXPECT_EQ(p->ReadLine(line, std::stop_token()), ReadOutcome::kEnd);
  EXPECT_EQ(StatusText(p->Wait()), "signal: killed");
  // The escaped process is killed here because Kill could not reach it.
  kill(escaped, SIGKILL);
}

TEST(ProcessTest, KillEndsAChildThatLeftItsProcessGroup) {
  // The child moves itself into this test's own process group: a signal to
  // its former group reaches nobody, and only its own pid still names it.
  auto p = MustStart({"perl", "-e", "setpgrp(0, getpgrp(getppid())) or die; $| = 1; print \"$$\\n\"; sleep 300"});
  ASSERT_NE(p, nullptr);
  std::string line;
  ASSERT_EQ(p->ReadLine(line, std::stop_token()), ReadOutcome::kLine);
  const pid_t pid = static_cast<pid_t>(std::stol(line));
  // The child now sits in the test's own group, so Kill's signal to its former group reaches
  // nobody. Only the direct SIGKILL to its pid can end it.
  ASSERT_EQ(getpgid(pid), getpgrp());
  p->Kill();
  EXPECT_EQ(p->ReadLine(line, std::stop_token()), ReadOutcome::kEnd);
  EXPECT_EQ(StatusText(p->Wait()), "signal: killed");
  // A failing signal-0 probe shows the child is gone once Wait has reaped it.
  EXPECT_EQ(kill(pid, 0), -1);
}

TEST(ProcessTest, WaitReturnsWhenADescendantHoldsStderr) {
  struct Case {
    const char* name;
    std::string script;  // prints the descendant's pid, then ends
    bool escapes;        // the descendant leaves the child's group
  };
  const Case cases[] = {
      {"in the child's group", "sleep 300 >/dev/null & echo $!; echo bye >&2; exit 3", false},
      {"in a session of its own", "setsid sleep 300 >/dev/null & echo $!; echo bye >&2; exit 3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    options.stderr_mode = StderrMode::kKeep;
    auto p = MustStart({"sh", "-c", c.script}, options);
    ASSERT_NE(p, nullptr);
    auto [lines, outcome] = ReadAll(*p);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(outcome, ReadOutcome::kEnd);
    const pid_t descendant = static_cast<pid_t>(std::stol(lines[0]));
    // Each script exits 3 while its backgrounded sleep still holds stderr open. Wait must return
    // anyway and keep what was written before the exit ("bye\n").
    EXPECT_EQ(StatusText(p->Wait()), "exit status 3");
    EXPECT_EQ(p->Stderr(), "bye\n");
    if (c.escapes) {
      // Only the child's group is killed, so a sleep in its own session survives Wait and is still
      // alive here.
      EXPECT_EQ(kill(descendant, 0), 0);  // out of reach: nothing names it
      kill(descendant, SIGKILL);
    } else {
      // Killed with the group; it dies and is reaped by whoever inherits it
      // a moment later.
      EXPECT_TRUE(testkit::WaitUntilGone(std::to_string(descendant)));
    }
  }
}

TEST(ProcessTest, WaitAfterKillReturnsWhileADescendantFloodsStderr) {
  ProcessOptions options;
  options.stderr_mode = StderrMode::kKeep;
  options.max_stderr = 4096;
  auto p = MustStart({"sh", "-c", "setsid yes flood >&2 & echo $!; exec sleep 300"}, options);
  ASSERT_NE(p, nullptr);
  std::string line;
  ASSERT_EQ(p->ReadLine(line, std::stop_token()), ReadOutcome::kLine);
  const pid_t flooder = static_cast<pid_t>(std::stol(line));
  // The setsid'd yes writes to the stderr pipe forever from outside the group. Wait after Kill
  // must still return, and the kept stderr stays within max_stderr.
  p->Kill();
  EXPECT_EQ(StatusText(p->Wait()), "signal: killed");
  EXPECT_LE(p->Stderr().size(), options.max_stderr);
  kill(flooder, SIGKILL);
}

TEST(ProcessTest, WaitWithoutReadingEndsAWritingChild) {
  // Wait gives up the rest of the output; a child still writing gets a
  // broken pipe rather than blocking Wait for good.
  auto p = MustStart({"yes"});
  ASSERT_NE(p, nullptr);
  // Wait closes stdout without reading it, so yes's next write hits a pipe with no reader and it
  // dies of SIGPIPE. ReadLine then reports kEnd.
  EXPECT_EQ(StatusText(p->Wait()), "signal: broken pipe");
  std::string line;
  EXPECT_EQ(p->ReadLine(line, std::stop_token()), ReadOutcome::kEnd);
}

TEST(ProcessTest, DestroyingKillsAndReaps) {
  // "$$" is the shell's pid, which exec hands on to sleep, so the printed pid is the child's own.
  auto p = MustStart({"sh", "-c", "echo $$; exec sleep 300"});
  ASSERT_NE(p, nullptr);
  std::string line;
  ASSERT_EQ(p->ReadLine(line, std::stop_token()), ReadOutcome::kLine);
  pid_t pid = static_cast<pid_t>(std::stol(line));
  p.reset();
  int status = 0;
  // Destroying the Process killed and reaped the child, so the test has no such child left and
  // waitpid fails with ECHILD.
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessTest, StartFailures) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  };
  // A bare name not on $PATH fails in lookup, a path fails at exec with ENOENT, and an empty argv
  // fails before either. None of these is kErrPipe.
  const Case cases[] = {
      {{"eslogger-not-here"}, "exec: \"eslogger-not-here\": executable file not found in $PATH"},
      {{"/nonexistent/eslogger"}, "fork/exec /nonexistent/eslogger: no such file or directory"},
      {{}, "exec: no command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Result<std::unique_ptr<Process>> p = RealLauncher().Start(c.argv);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), c.error);
    EXPECT_FALSE(p.error().Is(kErrPipe));
  }
}

TEST(ProcessTest, OutOfDescriptorsIsAPipeError) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Standard input, output and error hold the three lowest descriptors, so
  // no pipe can be made below this limit.
  struct rlimit low = saved;
  // With the limit at 3, descriptors 0 to 2 fill every slot, so the first pipe fails with EMFILE
  // and is reported as kErrPipe.
  low.rlim_cur = 3;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Result<std::unique_ptr<Process>> p = RealLauncher().Start({"true"});
  // The limit is restored before any assertion that could end the test early.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().Is(kErrPipe));
  EXPECT_EQ(p.error().message(), "pipe: too many open files");
}

}  // namespace
}  // namespace qovi::sys
