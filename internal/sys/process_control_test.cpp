/*
 * Checks ParseProcStatusUids against a table of status texts, then checks the real ProcessControl
 * on the test's own process and on a forked child. The child test follows one pid through three
 * states (alive, signalled and reaped) and asks Signal and Uids about it in each.
 */
#include "internal/sys/process_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

namespace qovi::sys {
namespace {

TEST(ParseProcStatusUids, Table) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<ProcessUids> want;
  };
  // The "kernel layout" case shows that only the first two Uid fields are taken (501 and 0), not
  // the saved or file-system ones. 4294967296 is one past the largest 32-bit value, so it must be
  // refused rather than wrap to 0.
  const Case cases[] = {
      {"kernel layout",
       "Name:\tqovi\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t812\nPid:\t812\nPPid:\t1\n"
       "Uid:\t501\t0\t501\t0\nGid:\t20\t20\t20\t20\n",
       ProcessUids{501, 0}},
      {"same ids", "Pid:\t9\nUid:\t0\t0\t0\t0\n", ProcessUids{0, 0}},
      {"largest uid", "Uid:\t4294967294\t4294967294\t0\t0\n", ProcessUids{4294967294u, 4294967294u}},
      {"uid out of range", "Uid:\t4294967296\t0\t0\t0\n", std::nullopt},
      {"no uid line", "Name:\tx\nGid:\t0\t0\t0\t0\n", std::nullopt},
      {"one field", "Uid:\t501\n", std::nullopt},
      {"not a number", "Uid:\tabc\t0\t0\t0\n", std::nullopt},
      {"negative", "Uid:\t-1\t0\t0\t0\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseProcStatusUids(c.text), c.want);
  }
}

TEST(RealProcessControl, OwnProcess) {
  ProcessControl& control = RealProcessControl();
  EXPECT_EQ(control.Uids(getpid()), (ProcessUids{getuid(), geteuid()}));
  EXPECT_TRUE(control.Signal(getpid(), 0).ok());
  // Pid 0 and -1 name no single process, so Uids gives nullopt for both.
  EXPECT_EQ(control.Uids(0), std::nullopt);
  EXPECT_EQ(control.Uids(-1), std::nullopt);
}

TEST(RealProcessControl, ChildThroughItsLife) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child only sleeps in pause until a signal ends it, and never returns into the test.
  if (child == 0) {
    for (;;) pause();
  }
  ProcessControl& control = RealProcessControl();
  EXPECT_EQ(control.Uids(child), (ProcessUids{getuid(), geteuid()}));
  EXPECT_TRUE(control.Signal(child, 0).ok());
  ASSERT_TRUE(control.Signal(child, SIGTERM).ok());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);

  // Reaped: no such process any more.
  const Status probe = control.Signal(child, 0);
  // Once waitpid has reaped it the pid names no process, so a signal-0 probe fails with ESRCH and
  // the message carries the errno text.
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.error().sys_errno(), ESRCH);
  EXPECT_EQ(probe.error().message(), "kill " + std::to_string(child) + ": no such process");
  EXPECT_EQ(control.Uids(child), std::nullopt);
}

}  // namespace
}  // namespace qovi::sys
