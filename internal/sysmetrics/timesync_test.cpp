/*
 * Tests parseSntp on current output, older output and empty text. Tests ReadTimeSync through a
 * stubbed runner: the normal path, answers that leave synced absent or the server at its default,
 * and every tool failing. Commands are stubbed by their exact arguments, so each sntp stub also
 * checks which server ReadTimeSync chose.
 */
#include "internal/sysmetrics/timesync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/sysmetrics/docs_testing.h"
#include "internal/testkit/stub_runner.h"

namespace qovi::sysmetrics {
namespace {

using testkit::StubAnswer;
using testkit::StubRunner;

TEST(TimeSyncTest, ParseSntp) {
  // The version banner on the first line does not match. The second line gives an offset of
  // -0.012345 and the source time.apple.com.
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
  EXPECT_EQ(testkit::EncodeDoc(t.Doc(kNow)), "{" + Head("qovi.system.time") +
                                   R"(,"qovi":{"time":{"offset_abs_seconds":0.5,"offset_seconds":0.5,)"
                                   R"("source":"ntp.corp.example.com","synced":true}}})");
  // sntp's standard error is read with its output.
  const std::vector<testkit::StubCall> calls = runner.Calls();
  // The three calls come in order: setting, server, then sntp, so index 2 is sntp.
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
  // "failing" shows that a non-zero exit discards the command's text even when that text would
  // parse. Both values then fall back: synced absent and the default server.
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
    // Only the expected server gets an answer. A wrong choice leaves the offset unset, and the
    // ASSERT below stops the case.
    runner.StubOutput({"sntp", "-t", "3", c.want_server}, "-1.25 +/- 0.5 " + c.want_server + " 10.0.0.1\n");
    TimeSync t = ReadTimeSync(runner);
    EXPECT_EQ(t.synced, c.want_synced);
    ASSERT_TRUE(t.offset.has_value());
    EXPECT_DOUBLE_EQ(*t.offset, -1.25);
    EXPECT_EQ(t.time_source, c.want_server);
  }
  // A negative offset: its absolute value beside it.
  TimeSync negative{std::nullopt, -1.25, "x"};
  EXPECT_EQ(testkit::EncodeDoc(negative.Doc(kNow)), "{" + Head("qovi.system.time") +
                                          R"(,"qovi":{"time":{"offset_abs_seconds":1.25,"offset_seconds":-1.25,)"
                                          R"("source":"x"}}})");
  // Every tool failing: no time field at all.
  StubRunner none;
  // With nothing stubbed, the expected document has only its head, not even an empty source field.
  EXPECT_EQ(testkit::EncodeDoc(ReadTimeSync(none).Doc(kNow)), "{" + Head("qovi.system.time") + "}");
}

}  // namespace
}  // namespace qovi::sysmetrics
