/*
 * Tests the posture readers against a stubbed command runner and path set held in Env. Cases cover
 * date validation and the newest-date rule in the update history, pending-update counting across
 * two list formats, the defaults-then-socketfilterfw order for the firewall, table order for
 * antivirus, concurrent Posture runs including one reader throwing, the stop token reaching every
 * reader's tools, and fdesetup parsing.
 */
#include "internal/metrics/posture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/metrics/drives.h"
#include "internal/metrics/readers_testing.h"
#include "internal/metrics/software.h"
#include "internal/metrics/uptime.h"

namespace qovi::metrics {
namespace {

using testkit::StubAnswer;

// The exact argument vectors the readers run, used as stub keys.
const std::vector<std::string> kHistory = {"softwareupdate", "--history"};
const std::vector<std::string> kList = {"softwareupdate", "-l"};
const std::vector<std::string> kDefaults = {"defaults", "read", "/Library/Preferences/com.apple.alf", "globalstate"};
const std::vector<std::string> kSocketFilter = {"/usr/libexec/ApplicationFirewall/socketfilterfw",
                                                "--getglobalstate"};

// The history's layout, as softwareupdate --history prints it.
constexpr char kHistoryOutput[] =
    "Display Name                                       Version    Date                  \n"
    "------------                                       -------    ----                  \n"
    "macOS Sonoma 14.4.1                                14.4.1     03/07/2024, 10:12:31  \n"
    "XProtectPlistConfigData                            2177       11/30/2023, 09:01:02  \n"
    "Bad Date                                           1.0        13/45/2024, 09:01:02  \n"
    "12/31/2025\n";  // 11 bytes: not searched

// The 13/45/2024 row is rejected and 03/07/2024 beats 11/30/2023, giving 2024-03-07; the recorded
// pending list counts 3.
TEST(PatchTest, NewestHistoryDateAndThePendingCount) {
  Env e;
  e.runner.StubOutput(kHistory, kHistoryOutput);
  e.runner.StubOutput(kList, Testdata("salt-mojave-l.txt"));
  std::optional<PatchInfo> p = patchDarwin(e.env);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->last_date, "2024-03-07");
  EXPECT_EQ(p->missing_critical_count, 3);
  // Both calls are bounded at 20 s.
  for (const auto& call : e.runner.Calls()) {
    ASSERT_TRUE(call.options.timeout.has_value());
    EXPECT_EQ(*call.options.timeout, std::chrono::seconds(20));
  }

  // The 10.15 list format counts the same way.
  e.runner.StubOutput(kList, Testdata("salt-catalina-beta-l.txt"));
  // The other recorded list format also yields a count of 3.
  EXPECT_EQ(patchDarwin(e.env)->missing_critical_count, 3);
}

TEST(PatchTest, DatesAreValidatedAndFailuresCountNothing) {
  struct Case {
    std::string name;
    std::string history;
    std::string want;  // last_date; "none" for no record
  };
  // A failing list leaves missing_critical_count at 0, so any record comes from the date alone:
  // "03/07/2024,," keeps one comma after trimming and fails, and "greatest wins" picks 06/15/2021
  // over the earlier dates.
  const Case cases[] = {
      {"leap day", "Update A        1.0   02/29/2024, 10:00:00\n", "2024-02-29"},
      {"no such day", "Update A        1.0   02/29/2023, 10:00:00\n", "none"},
      {"month 00", "Update A        1.0   00/10/2023, 10:00:00\n", "none"},
      {"letters", "Update A        1.0   0a/10/2023, 10:00:00\n", "none"},
      {"only one comma goes", "Update A        1.0   03/07/2024,, 10:00:00\n", "none"},
      {"greatest wins", "Update A  01/02/2020\nUpdate B  12/31/2019\nUpdate C  06/15/2021\n", "2021-06-15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    e.runner.StubOutput(kHistory, c.history);
    // With the list timed out, a history with no valid date produces no record at all.
    e.runner.Stub(kList, StubAnswer::TimedOut());
    std::optional<PatchInfo> p = patchDarwin(e.env);
    EXPECT_EQ(p.has_value() ? p->last_date : "none", c.want);
    if (p.has_value()) {
      EXPECT_EQ(p->missing_critical_count, 0);
    }
  }
}

TEST(FirewallTest, DefaultsThenSocketFilter) {
  struct Case {
    std::string name;
    StubAnswer defaults;
    StubAnswer socket_filter;
    std::optional<bool> want;  // nullopt: no record
  };
  // "defaults 0" also stubs an enabled socketfilterfw answer to show it is not consulted once
  // defaults succeeds; "defaults not a number" reads as off.
  const Case cases[] = {
      {"defaults 1", StubAnswer::Output("1\n"), StubAnswer::NotFound("socketfilterfw"), true},
      {"defaults 2", StubAnswer::Output("2\n"), StubAnswer::NotFound("socketfilterfw"), true},
      {"defaults 0", StubAnswer::Output("0\n"), StubAnswer::Output("Firewall is enabled. (State = 1)"), false},
      {"defaults not a number", StubAnswer::Output("on\n"), StubAnswer::NotFound("socketfilterfw"), false},
      {"socket filter enabled", StubAnswer::Exit(1), StubAnswer::Output("Firewall is enabled. (State = 1)\n"), true},
      {"socket filter disabled", StubAnswer::Exit(1), StubAnswer::Output("Firewall is disabled. (State = 0)\n"),
       false},
      // The recorded "block all incoming connections" answer: on, though it
      // does not say "enabled".
      {"socket filter blocking all", StubAnswer::Exit(1), StubAnswer::Output(Testdata("machealthcheck8-state2.txt")),
       true},
      {"both fail", StubAnswer::Exit(1), StubAnswer::Exit(1), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    e.runner.Stub(kDefaults, c.defaults);
    e.runner.Stub(kSocketFilter, c.socket_filter);
    std::optional<FirewallInfo> f = firewallDarwin(e.env);
    ASSERT_EQ(f.has_value(), c.want.has_value());
    if (f.has_value()) {
      EXPECT_EQ(f->enabled, *c.want);
      EXPECT_EQ(f->provider, "macOS Application Firewall");
    }
  }
}

TEST(AntivirusTest, FirstProductPresentInTableOrder) {
  Env e;
  EXPECT_FALSE(antivirusDarwin(e.env).has_value());
  // Both paths exist, but the one earlier in kAntivirus wins.
  e.paths = {"/Library/Bitdefender", "/Library/CrowdStrike"};
  std::optional<AntivirusInfo> a = antivirusDarwin(e.env);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->name, "CrowdStrike Falcon");
  EXPECT_TRUE(a->installed);
  EXPECT_TRUE(a->enabled);
  EXPECT_TRUE(a->real_time);
  EXPECT_EQ(a->defs_date, "");
  e.paths = {"/Applications/Norton 360.app"};
  // The last table entry is still found when it is the only path present.
  EXPECT_EQ(antivirusDarwin(e.env)->name, "Norton 360");
}

TEST(PostureTest, RunsTheThreeReaders) {
  Env e;
  e.runner.StubOutput(kHistory, kHistoryOutput);
  // A failing pending list still leaves a patch record because the history yields a date.
  e.runner.Stub(kList, StubAnswer::Exit(1));
  e.runner.StubOutput(kDefaults, "1\n");
  e.paths = {"/Applications/SentinelOne.app"};
  PostureInfo p = Posture(e.env);
  ASSERT_TRUE(p.patch.has_value());
  EXPECT_EQ(p.patch->last_date, "2024-03-07");
  ASSERT_TRUE(p.firewall.has_value());
  EXPECT_TRUE(p.firewall->enabled);
  ASSERT_TRUE(p.antivirus.has_value());
  EXPECT_EQ(p.antivirus->name, "SentinelOne");

  Env none;  // every tool missing, nothing installed
  PostureInfo empty = Posture(none.env);
  EXPECT_FALSE(empty.patch.has_value());
  EXPECT_FALSE(empty.firewall.has_value());
  EXPECT_FALSE(empty.antivirus.has_value());
}

TEST(PostureTest, AReaderThatThrowsIsOneLineAndTheOthersStillAnswer) {
  Env e;
  std::mutex mu;
  std::string log;
  // Tasks run on separate threads, so the log sink locks mu before appending.
  e.env.log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    log += line;
  };
  e.runner.StubOutput(kHistory, kHistoryOutput);
  // Throwing on defaults ends the firewall task before socketfilterfw is reached; any other tool
  // without a stub answers not found.
  e.runner.SetFallback([](const std::vector<std::string>& argv, const sys::CommandOptions&) -> StubAnswer {
    if (argv[0] == "defaults") throw std::runtime_error("no memory for the answer");
    return StubAnswer::NotFound(argv[0]);
  });
  e.paths = {"/Library/CrowdStrike"};
  PostureInfo p = Posture(e.env);
  EXPECT_TRUE(p.patch.has_value());
  EXPECT_FALSE(p.firewall.has_value());
  ASSERT_TRUE(p.antivirus.has_value());
  EXPECT_EQ(p.antivirus->name, "CrowdStrike Falcon");
  // The escaped exception becomes one log line, prefixed with "qovi: " and the task name.
  EXPECT_EQ(log, "qovi: posture: firewall: no memory for the answer\n");
}

TEST(PostureTest, EveryToolRunsUnderTheCallersStopToken) {
  Env e;
  // The hanging stubs make any tool that ignored the stop token block the test.
  e.runner.Stub(kHistory, StubAnswer::Hang());
  e.runner.Stub(kDefaults, StubAnswer::Hang());
  std::stop_source stop;
  stop.request_stop();
  // Stopped before the call: every tool answers at once as stopped.
  PostureInfo p = Posture(e.env, stop.get_token());
  EXPECT_FALSE(p.patch.has_value());
  EXPECT_FALSE(p.firewall.has_value());
  EXPECT_FALSE(DiskEncryption(e.env, stop.get_token()).has_value());
  EXPECT_TRUE(DrivesHealth(e.env, stop.get_token()).empty());
  EXPECT_EQ(Uptime(e.env, stop.get_token()).seconds, 0);
  EXPECT_TRUE(AllSoftware(e.env, stop.get_token()).empty());
  // At least one call must be recorded, or the loop below would check nothing.
  ASSERT_FALSE(e.runner.Calls().empty());
  for (const auto& call : e.runner.Calls()) {
    SCOPED_TRACE(call.argv[0]);
    EXPECT_TRUE(call.options.stop.stop_requested());
  }
}

TEST(EncryptionTest, FdesetupStatus) {
  // The On and Off lines each give a record, while in-progress text gives none.
  EXPECT_TRUE(parseFdesetup("FileVault is On.\n")->enabled);
  EXPECT_FALSE(parseFdesetup("FileVault is Off.\n")->enabled);
  EXPECT_FALSE(parseFdesetup("Encryption in progress: Percent completed = 12\n").has_value());
  // Extra lines after "FileVault is On" do not change the result, and the provider and volume are
  // fixed.
  std::optional<EncryptionInfo> on = parseFdesetup("FileVault is On.\nDeferred enablement appears to be active.\n");
  ASSERT_TRUE(on.has_value());
  EXPECT_EQ(on->provider, "FileVault");
  EXPECT_EQ(on->volume, "/");

  Env e;
  // With no stub, fdesetup fails and DiskEncryption gives no record.
  EXPECT_FALSE(DiskEncryption(e.env).has_value());
  e.runner.StubOutput({"fdesetup", "status"}, "FileVault is On.\n");
  EXPECT_TRUE(DiskEncryption(e.env)->enabled);
}

}  // namespace
}  // namespace qovi::metrics
