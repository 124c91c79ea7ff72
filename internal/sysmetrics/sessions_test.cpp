#include "internal/sysmetrics/sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/testkit/stub_runner.h"
#include "internal/testkit/testdata.h"

namespace qovi::sysmetrics {
namespace {

using testkit::StubAnswer;
using testkit::StubRunner;

std::string Testdata(const std::string& name) { return testkit::ReadTestdata(__FILE__, name); }

std::string Json(const telemetry::Doc& d) {
  std::string out;
  EXPECT_TRUE(d.EncodeCompact(&out).ok());
  return out;
}

const base::Instant kNow = base::Instant::FromUnix(1767225600);
constexpr char kBase[] =
    R"("@timestamp":"2026-01-01T00:00:00Z","event":{"dataset":"%s","kind":"metric","module":"qovi"})";

std::string Head(const std::string& dataset) {
  std::string s = kBase;
  s.replace(s.find("%s"), 2, dataset);
  return s;
}

TEST(SessionsTest, RecordedWhoGivesLocalSessions) {
  std::vector<Session> s = parseWho(Testdata("jc-10.14.6-who.txt"));
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].user, "kbrazil");
  EXPECT_EQ(s[0].terminal, "console");
  EXPECT_EQ(s[0].remote_host, "");
  EXPECT_EQ(s[3].terminal, "ttys003");
  EXPECT_EQ(Json(UsersDoc(s, kNow)),
            "{" + Head("qovi.system.users") +
                R"(,"qovi":{"users":{"names":["kbrazil"],"remote_sessions":0,"sessions":4,"unique":1}}})");
}

TEST(SessionsTest, RemoteHostsInParentheses) {
  const std::string who =
      "alice    ttys000  Mar  1 09:00 (10.0.0.7)\n"
      "bob      ttys001  Mar  1 09:05 (fd00::7)\n"
      "carol    ttys002  Mar  1 09:10 (build-42.corp.example.com)\n"
      "dave     ttys003  Mar  1 09:15 (:0)\n"
      "erin     ttys004  Mar  1 09:20 (two words)\n"
      "frank    ttys005  Mar  1 09:25 (rdp)\n"
      "alice    ttys006  Mar  1 09:30 ( 10.0.0.7 )  \n"
      "onlyname\n"
      "\n";
  std::vector<Session> s = parseWho(who);
  std::vector<std::string> hosts;
  for (const Session& x : s) hosts.push_back(x.remote_host);
  EXPECT_THAT(hosts, ::testing::ElementsAre("10.0.0.7", "fd00::7", "build-42.corp.example.com", "", "", "rdp",
                                            "10.0.0.7"));
  // rdp counts as remote but is not a listed host; alice is one user.
  EXPECT_EQ(Json(UsersDoc(s, kNow)),
            "{" + Head("qovi.system.users") +
                R"(,"qovi":{"users":{"names":["alice","bob","carol","dave","erin","frank"],)"
                R"("remote_hosts":["10.0.0.7","build-42.corp.example.com","fd00::7"],)"
                R"("remote_sessions":5,"sessions":7,"unique":6}}})");
}

TEST(SessionsTest, NoSessionsAndAFailingWho) {
  EXPECT_EQ(Json(UsersDoc({}, kNow)),
            "{" + Head("qovi.system.users") + R"(,"qovi":{"users":{"remote_sessions":0,"sessions":0,"unique":0}}})");
  StubRunner runner;
  EXPECT_FALSE(ReadSessions(runner).has_value());
  runner.Stub({"who"}, StubAnswer::Exit(1, "kbrazil console Feb  7 23:32\n"));
  EXPECT_FALSE(ReadSessions(runner).has_value());
  runner.StubOutput({"who"}, "");
  ASSERT_TRUE(ReadSessions(runner).has_value());
  EXPECT_TRUE(ReadSessions(runner)->empty());
}

TEST(TimeSyncTest, ParseSntp) {
  SntpResult r = parseSntp("sntp 4.2.8p10\n  -0.012345 +/- 0.034 time.apple.com 17.253.34.125\n");
  EXPECT_TRUE(r.found);
  EXPECT_DOUBLE_EQ(r.offset, -0.012345);
  EXPECT_EQ(r.source, "time.apple.com");
  // The older sntp's result line starts with a date: no result.
  EXPECT_FALSE(parseSntp(Testdata("se117864-mojave-sS-pool.txt")).found);
  EXPECT_FALSE(parseSntp("").found);
}

TEST(TimeSyncTest, ReadsSettingThenQueriesTheServer) {
  StubRunner runner;
  runner.StubOutput({"systemsetup", "-getusingnetworktime"}, "Network Time: On\n");
  runner.StubOutput({"systemsetup", "-getnetworktimeserver"}, "Network Time Server: ntp.corp.example.com\n");
  runner.StubOutput({"sntp", "-t", "3", "ntp.corp.example.com"}, "+0.5 +/- 0.25 ntp.corp.example.com 10.1.1.1\n");
  TimeSync t = ReadTimeSync(runner);
  EXPECT_EQ(Json(t.Doc(kNow)), "{" + Head("qovi.system.time") +
                                   R"(,"qovi":{"time":{"offset_abs_seconds":0.5,"offset_seconds":0.5,)"
                                   R"("source":"ntp.corp.example.com","synced":true}}})");
  // sntp's standard error is read with its output.
  const std::vector<testkit::StubCall> calls = runner.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].options.stderr_mode, sys::StderrMode::kMerge);
}

TEST(TimeSyncTest, AnswersThatSayLittle) {
  struct Case {
    std::string name;
    StubAnswer using_network_time;
    StubAnswer server;
    std::string want_server;
    std::optional<bool> want_synced;
  };
  const Case cases[] = {
      {"off", StubAnswer::Output("Network Time: Off\n"), StubAnswer::Output("Network Time Server: a.example\n"),
       "a.example", false},
      {"not an answer", StubAnswer::Output(Testdata("chef-not-admin.txt")), StubAnswer::Output("nothing\n"),
       kDefaultTimeServer, std::nullopt},
      {"empty server", StubAnswer::Exit(1), StubAnswer::Output("Network Time Server:   \n"), kDefaultTimeServer,
       std::nullopt},
      {"failing", StubAnswer::Exit(1, "Network Time: On"), StubAnswer::Exit(1, "Network Time Server: b.example"),
       kDefaultTimeServer, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubRunner runner;
    runner.Stub({"systemsetup", "-getusingnetworktime"}, c.using_network_time);
    runner.Stub({"systemsetup", "-getnetworktimeserver"}, c.server);
    runner.StubOutput({"sntp", "-t", "3", c.want_server}, "-1.25 +/- 0.5 " + c.want_server + " 10.0.0.1\n");
    TimeSync t = ReadTimeSync(runner);
    EXPECT_EQ(t.synced, c.want_synced);
    ASSERT_TRUE(t.offset.has_value());
    EXPECT_DOUBLE_EQ(*t.offset, -1.25);
    EXPECT_EQ(t.time_source, c.want_server);
  }
  // A negative offset: its absolute value beside it.
  TimeSync negative{std::nullopt, -1.25, "x"};
  EXPECT_EQ(Json(negative.Doc(kNow)), "{" + Head("qovi.system.time") +
                                          R"(,"qovi":{"time":{"offset_abs_seconds":1.25,"offset_seconds":-1.25,)"
                                          R"("source":"x"}}})");
  // Every tool failing: no time field at all.
  StubRunner none;
  EXPECT_EQ(Json(ReadTimeSync(none).Doc(kNow)), "{" + Head("qovi.system.time") + "}");
}

}  // namespace
}  // namespace qovi::sysmetrics
