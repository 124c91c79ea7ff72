/*
 * Tests LegacyAgent, which clears away the per-user agent of earlier installs: its LaunchAgent
 * plist, its launchctl registration and the process its pid file names. Each test builds a fresh
 * LegacyAgent from the fixture's fake host, stub command runner, fake process table and fake
 * clock. The tests then compare the commands and signals these record, and check which files
 * remain in a temporary home. Tests that must hand files to another uid skip unless run as root.
 */
#include "internal/daemon/daemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/testkit/fake_process_control.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/fake_host.h"
#include "internal/testkit/stub_runner.h"
#include "internal/testkit/temp_dir.h"

namespace qovi::daemon {
namespace {

using testkit::Exists;
using testkit::FakeProcessControl;
using Argvs = std::vector<std::vector<std::string>>;
using Sent = std::vector<std::pair<pid_t, int>>;

// The uid the fake host reports as both real and effective user; the expected launchctl domain
// "gui/501" comes from it.
constexpr uid_t kUser = 501;
// A uid that differs from kUser, for files and processes that must be refused.
constexpr uid_t kOther = 502;

class LegacyAgentTest : public ::testing::Test {
 protected:
  // Every command without its own stub exits 3 with launchctl's "No such process" text. Uninstall
  // still succeeds then, so a bootout of an agent that is not loaded does not fail. The
  // auto-advancing clock lets the probe waits of a stop pass without real sleeping.
  LegacyAgentTest() {
    host_.euid = kUser;
    host_.uid = kUser;
    home_ = tmp_.MakeDir("home/ana");
    host_.home = home_;
    clock_.SetAutoAdvance(true);
    runner_.SetFallback([](const std::vector<std::string>&, const sys::CommandOptions&) {
      return testkit::StubAnswer::Exit(3, "", "Boot-out failed: 3: No such process");
    });
  }

  // A new agent each call reads host_ afresh, so changing host_ (for example resetting home)
  // affects the next call.
  LegacyAgent Agent() { return LegacyAgent(config::Layout(host_), runner_, processes_, clock_); }

  // The home and everything written into it belong to `owner` (as on a Mac,
  // where the home's user owns it); without root the test's own uid is all
  // there is.
  uid_t Owner() const { return geteuid() == 0 ? kUser : geteuid(); }
  // Only root can chown; otherwise files already belong to the test's uid. lchown re-owns a
  // symbolic link itself rather than its target.
  void Own(const std::string& path, uid_t uid) {
    if (geteuid() == 0) {
      ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
    }
  }
  // The home, its .qovi folder and the file all go to Owner(), because the pid file is read only
  // when the home's owner owns it.
  std::string WritePID(std::string_view content) {
    const std::string path = tmp_.WriteFile("home/ana/.qovi/agent.pid", content);
    Own(home_, Owner());
    Own(tmp_.Join("home/ana/.qovi"), Owner());
    Own(path, Owner());
    return path;
  }

  testkit::TempDir tmp_;
  std::string home_;
  testkit::FakeHost host_;
  testkit::StubRunner runner_;
  FakeProcessControl processes_;
  testkit::FakeClock clock_;
};

TEST_F(LegacyAgentTest, LaunchAgentPath) {
  Result<std::string> path = Agent().launchAgentPath();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, home_ + "/Library/LaunchAgents/com.harlox.qovi.agent.plist");

  host_.home.reset();
  path = Agent().launchAgentPath();
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().message(), "$HOME is not defined");
}

// Under sudo the effective uid is 0, yet the bootout names the real uid's domain, gui/501, not
// gui/0.
TEST_F(LegacyAgentTest, UninstallBootsOutWithTheRealUserIdAndDeletes) {
  host_.euid = 0;  // run through sudo: the user's own domain still counts
  const std::string plist =
      tmp_.WriteFile("home/ana/Library/LaunchAgents/com.harlox.qovi.agent.plist", "<plist/>");
  ASSERT_TRUE(Agent().Uninstall().ok());
  EXPECT_EQ(runner_.Argvs(), (Argvs{{"launchctl", "bootout", "gui/501/com.harlox.qovi.agent"}}));
  EXPECT_FALSE(Exists(plist));

  // Nothing left to remove is success too.
  runner_.ClearCalls();
  ASSERT_TRUE(Agent().Uninstall().ok());
  EXPECT_EQ(runner_.Argvs(), (Argvs{{"launchctl", "bootout", "gui/501/com.harlox.qovi.agent"}}));
}

TEST_F(LegacyAgentTest, UninstallFailures) {
  // A non-empty directory stands where the plist goes: unlink fails and rmdir fails with
  // ENOTEMPTY, the error that is reported.
  tmp_.WriteFile("home/ana/Library/LaunchAgents/com.harlox.qovi.agent.plist/inner", "x");
  const std::string plist = home_ + "/Library/LaunchAgents/com.harlox.qovi.agent.plist";
  Status s = Agent().Uninstall();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "removing LaunchAgent plist: remove " + plist + ": directory not empty");

  // Without a home the error comes before any command, so the runner records nothing.
  host_.home.reset();
  runner_.ClearCalls();
  s = Agent().Uninstall();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "$HOME is not defined");
  EXPECT_EQ(runner_.Argvs(), Argvs{});
}

// Surrounding white space is trimmed: " 812\n" gives 812.
TEST_F(LegacyAgentTest, ReadPID) {
  WritePID(" 812\n");
  Result<int64_t> pid = Agent().ReadPID();
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  EXPECT_EQ(*pid, 812);

  WritePID("x");
  pid = Agent().ReadPID();
  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(pid.error().message(), "pid file holds \"x\", not a process ID");
}

// Root is needed because the process runs as kUser and must match the home's owner, which only
// chown can make 501. The third argument lets the process survive two probes after SIGTERM, so no
// SIGKILL follows.
TEST_F(LegacyAgentTest, KillExistingStopsTheOwnersAgent) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the home to another user";
  const std::string path = WritePID("812\n");
  processes_.Add(812, kUser, 2);
  ASSERT_TRUE(Agent().KillExisting().ok());
  EXPECT_EQ(processes_.SentSignals(), (Sent{{812, SIGTERM}}));
  EXPECT_FALSE(processes_.Exists(812));
  EXPECT_FALSE(Exists(path));
}

// A missing pid file, and even a missing home, count as nothing to stop.
TEST_F(LegacyAgentTest, KillExistingWithoutAPidFile) {
  EXPECT_TRUE(Agent().KillExisting().ok());
  host_.home = tmp_.Join("no/such/home");
  EXPECT_TRUE(Agent().KillExisting().ok());
  EXPECT_EQ(processes_.Sent(), Sent{});
}

// Every case ends with no signal and the file deleted. Zero, one and negative are refused by
// number. The other user's and root's processes are refused by uid. "813" names no process in the
// table.
TEST_F(LegacyAgentTest, KillExistingDeletesFilesThatNameNoProcessToStop) {
  struct Case {
    std::string name;
    std::string content;
    pid_t pid;
    uid_t uid;
  };
  const Case cases[] = {
      {"zero", "0\n", 0, 0},
      {"one", "1", 1, 0},
      {"negative", "-812", -812, 0},
      {"another user's process", "812", 812, kOther},
      {"root's process", "812", 812, 0},
      {"no such process", "813", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh process table per case keeps the recorded signals apart.
    FakeProcessControl processes;
    if (c.pid > 0) processes.Add(c.pid, c.uid, -1);
    // Pid 1 belongs to the user here, so the "one" case proves refusal by number, not by owner.
    processes.Add(1, kUser, -1);
    const std::string path = WritePID(c.content);
    ASSERT_TRUE(LegacyAgent(config::Layout(host_), runner_, processes, clock_).KillExisting().ok());
    EXPECT_EQ(processes.SentSignals(), Sent{});
    EXPECT_FALSE(Exists(path));
  }
}

// A live process of the user sits at 812, so the empty record of signals shows that unreadable
// content stops everything and keeps the file.
TEST_F(LegacyAgentTest, KillExistingKeepsFilesItCannotUse) {
  processes_.Add(812, kUser, -1);
  const std::string path = WritePID("812");

  struct Case {
    std::string name;
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"not a number", "pid 812", "pid file holds \"pid 812\", not a process ID"},
      {"empty", "", "pid file holds \"\", not a process ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePID(c.content);
    Status s = Agent().KillExisting();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_TRUE(Exists(path));
  }

  // A symbolic link, even to a file of the home's owner.
  ASSERT_EQ(unlink(path.c_str()), 0);
  const std::string target = tmp_.WriteFile("home/ana/real.pid", "812");
  Own(target, Owner());
  // The final component is opened without following links, so the link fails with ELOOP even
  // though its target is the owner's file.
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  Status s = Agent().KillExisting();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "open " + path + ": too many levels of symbolic links");
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(processes_.Sent(), Sent{});
}

// Root is needed to give the pid file to kOther. The owner check then refuses it before any
// signal.
TEST_F(LegacyAgentTest, KillExistingIgnoresAPidFileOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  const std::string path = WritePID("812");
  Own(path, kOther);
  processes_.Add(812, kUser, -1);
  Status s = Agent().KillExisting();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), path + ": not owned by uid 501");
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(processes_.Sent(), Sent{});

  // The same through a folder that links to another user's files.
  ASSERT_EQ(unlink(path.c_str()), 0);
  // .qovi becomes a link to another home's folder. Only the last component refuses links, so the
  // folder link is followed. The file's owner check is what catches it, and the message still
  // names the path through this home.
  ASSERT_EQ(rmdir(tmp_.Join("home/ana/.qovi").c_str()), 0);
  const std::string theirs = tmp_.WriteFile("home/bo/.qovi/agent.pid", "812");
  Own(theirs, kOther);
  ASSERT_EQ(symlink(tmp_.Join("home/bo/.qovi").c_str(), tmp_.Join("home/ana/.qovi").c_str()), 0);
  s = Agent().KillExisting();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), home_ + "/.qovi/agent.pid: not owned by uid 501");
  EXPECT_TRUE(Exists(theirs));
  EXPECT_EQ(processes_.Sent(), Sent{});
}

// The process never exits: SIGTERM, thirty probes, then SIGKILL. The bootout and the plist removal
// follow, and the pid file is gone.
TEST_F(LegacyAgentTest, RemoveLegacyStopsThenUninstalls) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the home to another user";
  const std::string pid = WritePID("812");
  const std::string plist =
      tmp_.WriteFile("home/ana/Library/LaunchAgents/com.harlox.qovi.agent.plist", "<plist/>");
  processes_.Add(812, kUser, -1);
  ASSERT_TRUE(Agent().RemoveLegacy().ok());
  EXPECT_EQ(processes_.SentSignals(), (Sent{{812, SIGTERM}, {812, SIGKILL}}));
  EXPECT_EQ(runner_.Argvs(), (Argvs{{"launchctl", "bootout", "gui/501/com.harlox.qovi.agent"}}));
  EXPECT_FALSE(Exists(pid));
  EXPECT_FALSE(Exists(plist));
}

// An unparsable pid file does not block uninstalling; it is left in place.
TEST_F(LegacyAgentTest, RemoveLegacyUninstallsWhenThePidFileIsBad) {
  const std::string pid = WritePID("garbage");
  const std::string plist =
      tmp_.WriteFile("home/ana/Library/LaunchAgents/com.harlox.qovi.agent.plist", "<plist/>");
  ASSERT_TRUE(Agent().RemoveLegacy().ok());
  EXPECT_TRUE(Exists(pid));
  EXPECT_FALSE(Exists(plist));
  EXPECT_EQ(runner_.Argvs(), (Argvs{{"launchctl", "bootout", "gui/501/com.harlox.qovi.agent"}}));
}

// RemovePID reports nothing: a second call finds no file, and without a home the path is relative
// and absent.
TEST_F(LegacyAgentTest, RemovePIDIgnoresErrors) {
  const std::string path = WritePID("812");
  Agent().RemovePID();
  EXPECT_FALSE(Exists(path));
  Agent().RemovePID();  // already gone
  host_.home.reset();
  Agent().RemovePID();  // a relative path that is not there
}

}  // namespace
}  // namespace qovi::daemon
