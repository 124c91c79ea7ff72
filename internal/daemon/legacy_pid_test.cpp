/*
 * Tests the legacy pid helpers: path joining, the texts ParsePID accepts and refuses, and which
 * errno RemovePath reports. It also tests the files ReadPIDFile refuses, and StopLegacyProcess's
 * decisions and timing against a fake process table and an auto-advancing fake clock. For each
 * stop the test compares every signal sent, signal 0 being a probe, and every sleep taken. This
 * checks the probe count and the three-second limit exactly.
 */
#include "internal/daemon/legacy_pid.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "internal/testkit/fake_process_control.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/temp_dir.h"

namespace qovi::daemon {
namespace {

using sys::ProcessUids;
using testkit::FakeProcessControl;
using Sent = std::vector<std::pair<pid_t, int>>;

constexpr uid_t kUser = 501;
constexpr uid_t kOther = 502;

TEST(LegacyPaths, InsideTheHome) {
  EXPECT_EQ(LegacyPlistPath("/Users/ana"), "/Users/ana/Library/LaunchAgents/com.harlox.qovi.agent.plist");
  EXPECT_EQ(LegacyPIDFile("/Users/ana"), "/Users/ana/.qovi/agent.pid");
  // A trailing slash in the home does not double the separator.
  EXPECT_EQ(LegacyPIDFile("/Users/ana/"), "/Users/ana/.qovi/agent.pid");
}

TEST(ParsePID, Table) {
  struct Case {
    std::string text;
    int64_t want;
    std::string error;
  };
  // ParsePID only reads numbers; 4294967295 fits int64 and passes, and range is checked when
  // stopping. Twenty nines exceed int64 yet are all digits, hence "out of range". A bare "-" has
  // no digits, and the inner space of "12 34" survives trimming.
  const Case cases[] = {
      {"812\n", 812, ""},
      {"  4242 \t\n", 4242, ""},
      {"+7", 7, ""},
      {"-3", -3, ""},
      {"0", 0, ""},
      {"4294967295", 4294967295, ""},
      {"", 0, "pid file holds \"\", not a process ID"},
      {"\n", 0, "pid file holds \"\", not a process ID"},
      {"abc", 0, "pid file holds \"abc\", not a process ID"},
      {"12 34", 0, "pid file holds \"12 34\", not a process ID"},
      {"0x10", 0, "pid file holds \"0x10\", not a process ID"},
      {"99999999999999999999", 0, "pid file holds \"99999999999999999999\", a number out of range"},
      {"-", 0, "pid file holds \"-\", not a process ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<int64_t> got = ParsePID(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// A missing path gives ENOENT from both unlink and rmdir, hence IsNotFound. For a full directory,
// rmdir's ENOTEMPTY is not ENOTDIR, so it is chosen over unlink's error.
TEST(RemovePath, FilesEmptyDirectoriesAndErrors) {
  testkit::TempDir tmp;
  const std::string file = tmp.WriteFile("f", "x");
  EXPECT_TRUE(RemovePath(file).ok());
  EXPECT_NE(access(file.c_str(), F_OK), 0);

  const std::string empty = tmp.MakeDir("empty");
  EXPECT_TRUE(RemovePath(empty).ok());

  const std::string missing = tmp.Join("missing");
  Status s = RemovePath(missing);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().IsNotFound());
  EXPECT_EQ(s.error().message(), "remove " + missing + ": no such file or directory");

  tmp.WriteFile("full/inner", "x");
  s = RemovePath(tmp.Join("full"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "remove " + tmp.Join("full") + ": directory not empty");
}

class ReadPIDFileTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp_;
};

TEST_F(ReadPIDFileTest, RegularFileOfTheOwner) {
  const std::string path = tmp_.WriteFile("agent.pid", "812\n");
  // The test wrote the file, so geteuid() is its owner and the read is accepted.
  Result<std::string> got = ReadPIDFile(path, geteuid());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "812\n");
}

TEST_F(ReadPIDFileTest, Refusals) {
  const std::string target = tmp_.WriteFile("target", "812\n");
  const std::string link = tmp_.Join("link.pid");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = tmp_.Join("fifo.pid");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string dir = tmp_.MakeDir("dir.pid");
  // One byte over kMaxPIDFileBytes, enough for the read loop to stop with "file too large".
  const std::string big = tmp_.WriteFile("big.pid", std::string(kMaxPIDFileBytes + 1, '1'));

  struct Case {
    std::string path;
    std::string error;
    bool not_found;
  };
  // The link fails at open (ELOOP) and the missing file at open too; the FIFO, directory and big
  // file open and are refused afterwards.
  const Case cases[] = {
      {link, "open " + link + ": too many levels of symbolic links", false},
      // Opening a FIFO without O_NONBLOCK would hang here.
      {fifo, fifo + ": not a regular file", false},
      {dir, dir + ": not a regular file", false},
      {big, big + ": file too large", false},
      {tmp_.Join("missing.pid"), "open " + tmp_.Join("missing.pid") + ": no such file or directory", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> got = ReadPIDFile(c.path, geteuid());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(got.error().IsNotFound(), c.not_found);
  }
}

TEST_F(ReadPIDFileTest, FileOfAnotherUser) {
  const std::string path = tmp_.WriteFile("agent.pid", "812\n");
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), kOther, kOther), 0);
  }
  // As root the file goes to kOther; otherwise it stays the test's. home_owner is chosen to differ
  // from that owner, even when the test runs as 501.
  const uid_t owner = geteuid() == 0 ? kOther : geteuid();
  const uid_t home_owner = owner == kUser ? kOther : kUser;
  Result<std::string> got = ReadPIDFile(path, home_owner);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), path + ": not owned by uid " + std::to_string(home_owner));
}

class StopLegacyProcessTest : public ::testing::Test {
 protected:
  // Sleeps advance the fake clock at once, so the three-second wait costs no real time.
  StopLegacyProcessTest() { clock_.SetAutoAdvance(true); }

  StopOutcome Stop(int64_t pid, uid_t home_owner = kUser) {
    return StopLegacyProcess(pid, home_owner, processes_, clock_);
  }
  sys::Duration Waited() const {
    sys::Duration total{0};
    for (sys::Duration d : clock_.SleepDurations()) total += d;
    return total;
  }

  testkit::FakeClock clock_;
  FakeProcessControl processes_;
};

// In pid_t, 4294967295 wraps to -1, 4294967297 to 1 and 2147483648 to the most negative value. All
// are refused before the process table is even asked for uids.
TEST_F(StopLegacyProcessTest, NumbersThatNameNoSingleProcess) {
  // Every one of these, signalled, would reach a process group, every
  // process, launchd, or (wrapped to pid_t) one of those.
  processes_.Add(1, kUser);
  const int64_t pids[] = {1, 0, -1, -5, 4294967295, 4294967297, 2147483648};
  for (int64_t pid : pids) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(Stop(pid), StopOutcome::kLeftAlone);
  }
  EXPECT_EQ(processes_.Sent(), Sent{});
  EXPECT_EQ(processes_.Asked(), std::vector<pid_t>{});
}

// Both the real and the effective uid must equal home_owner, and home_owner must not be 0. Each
// case breaks one of these.
TEST_F(StopLegacyProcessTest, ProcessesOfOtherUsersAreLeftAlone) {
  struct Case {
    std::string name;
    ProcessUids uids;
    uid_t home_owner;
  };
  const Case cases[] = {
      {"another user", {kOther, kOther}, kUser},
      {"root", {0, 0}, kUser},
      {"set-uid root program of the owner", {kUser, 0}, kUser},
      {"owner's effective id only", {0, kUser}, kUser},
      {"root's own home", {0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessControl processes;
    processes.Add(812, FakeProcessControl::Process{c.uids, -1});
    EXPECT_EQ(StopLegacyProcess(812, c.home_owner, processes, clock_), StopOutcome::kLeftAlone);
    EXPECT_EQ(processes.Sent(), Sent{});
    EXPECT_TRUE(processes.Exists(812));
  }
}

// With no process at 812 the uid lookup fails, so the result is kLeftAlone, not kAbsent. Process
// 813 matches but refuses the probe: one signal 0, no sleep, kAbsent.
TEST_F(StopLegacyProcessTest, AbsentOrNotPermittedGetsNothing) {
  EXPECT_EQ(Stop(812), StopOutcome::kLeftAlone);  // no such process: nobody to ask
  EXPECT_EQ(processes_.Sent(), Sent{});

  FakeProcessControl::Process refused{ProcessUids{kUser, kUser}, -1};
  refused.permitted = false;
  processes_.Add(813, refused);
  EXPECT_EQ(Stop(813), StopOutcome::kAbsent);
  EXPECT_EQ(processes_.Sent(), (Sent{{813, 0}}));
  EXPECT_TRUE(clock_.Sleeps().empty());
}

TEST_F(StopLegacyProcessTest, ExitsAfterTerminate) {
  struct Case {
    int probes_after_term;
    int sleeps;
  };
  // A process surviving N probes after SIGTERM ends at probe N+1. For example {5, 6}: probe,
  // SIGTERM, six probes of which the sixth fails, and six sleeps of 100 ms. 29 is caught by the
  // last allowed probe.
  const Case cases[] = {{0, 1}, {5, 6}, {29, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probes_after_term);
    FakeProcessControl processes;
    clock_.ClearSleeps();
    processes.Add(812, kUser, c.probes_after_term);
    EXPECT_EQ(StopLegacyProcess(812, kUser, processes, clock_), StopOutcome::kTerminated);
    Sent want = {{812, 0}, {812, SIGTERM}};
    for (int i = 0; i < c.sleeps; ++i) want.emplace_back(812, 0);
    EXPECT_EQ(processes.Sent(), want);
    EXPECT_FALSE(processes.Exists(812));
    EXPECT_EQ(clock_.SleepDurations(), std::vector<sys::Duration>(c.sleeps, std::chrono::milliseconds(100)));
  }
}

// Both a process that never exits (-1) and one that outlives all 30 probes get 33 signals: probe,
// SIGTERM, 30 probes, SIGKILL. The clock moves 30 × 100 ms = 3 s.
TEST_F(StopLegacyProcessTest, IgnoringTerminateIsKilledAfterThreeSeconds) {
  for (int probes : {-1, 30}) {
    SCOPED_TRACE(probes);
    FakeProcessControl processes;
    clock_.ClearSleeps();
    processes.Add(812, kUser, probes);
    const sys::MonoTime start = clock_.Monotonic();
    EXPECT_EQ(StopLegacyProcess(812, kUser, processes, clock_), StopOutcome::kKilled);
    EXPECT_EQ(processes.SentSignals(), (Sent{{812, SIGTERM}, {812, SIGKILL}}));
    EXPECT_EQ(processes.Sent().size(), 1u + 1u + 30u + 1u);
    EXPECT_EQ(processes.Sent().back(), (std::pair<pid_t, int>{812, SIGKILL}));
    EXPECT_EQ(clock_.Monotonic() - start, std::chrono::seconds(3));
    EXPECT_FALSE(processes.Exists(812));
  }
}

// After SIGTERM the pid reports root's uids. The owner check after the wait fails, so no SIGKILL
// is sent and the outcome is kTerminated.
TEST_F(StopLegacyProcessTest, PidTakenOverDuringTheWaitIsNotKilled) {
  FakeProcessControl::Process p{ProcessUids{kUser, kUser}, -1};
  p.uids_after_term = ProcessUids{0, 0};
  processes_.Add(812, p);
  EXPECT_EQ(Stop(812), StopOutcome::kTerminated);
  EXPECT_EQ(processes_.SentSignals(), (Sent{{812, SIGTERM}}));
  EXPECT_TRUE(processes_.Exists(812));
}

}  // namespace
}  // namespace qovi::daemon
