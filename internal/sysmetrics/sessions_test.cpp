/*
 * Tests parsing of "who" output, the users document built from the sessions and how ReadSessions
 * reports a missing or failing command. Testdata, Head and kNow come from the shared document test
 * helpers.
 */
#include "internal/sysmetrics/sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/sysmetrics/docs_testing.h"
#include "internal/testkit/stub_runner.h"

namespace qovi::sysmetrics {
namespace {

using testkit::StubAnswer;
using testkit::StubRunner;

TEST(SessionsTest, RecordedWhoGivesLocalSessions) {
  // A recorded listing of four local sessions, all by one user.
  std::vector<Session> s = parseWho(Testdata("jc-10.14.6-who.txt"));
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].user, "kbrazil");
  EXPECT_EQ(s[0].terminal, "console");
  EXPECT_EQ(s[0].remote_host, "");
  EXPECT_EQ(s[3].terminal, "ttys003");
  EXPECT_EQ(testkit::EncodeDoc(UsersDoc(s, kNow)),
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
  // Of the nine lines, "onlyname" and the empty one are skipped, leaving seven sessions, five of
  // them with a remote host.
  std::vector<Session> s = parseWho(who);
  std::vector<std::string> hosts;
  for (const Session& x : s) hosts.push_back(x.remote_host);
  EXPECT_THAT(hosts, ::testing::ElementsAre("10.0.0.7", "fd00::7", "build-42.corp.example.com", "", "", "rdp",
                                            "10.0.0.7"));
  // rdp counts as remote but is not a listed host; alice is one user.
  EXPECT_EQ(testkit::EncodeDoc(UsersDoc(s, kNow)),
            "{" + Head("qovi.system.users") +
                R"(,"qovi":{"users":{"names":["alice","bob","carol","dave","erin","frank"],)"
                R"("remote_hosts":["10.0.0.7","build-42.corp.example.com","fd00::7"],)"
                R"("remote_sessions":5,"sessions":7,"unique":6}}})");
}

TEST(SessionsTest, NoSessionsAndAFailingWho) {
  // With no sessions, names and remote_hosts are left out, while the three counts are written as
  // 0.
  EXPECT_EQ(testkit::EncodeDoc(UsersDoc({}, kNow)),
            "{" + Head("qovi.system.users") + R"(,"qovi":{"users":{"remote_sessions":0,"sessions":0,"unique":0}}})");
  StubRunner runner;
  // An unstubbed command and one that exits 1 after printing both give nullopt; empty output gives
  // an empty list.
  EXPECT_FALSE(ReadSessions(runner).has_value());
  runner.Stub({"who"}, StubAnswer::Exit(1, "kbrazil console Feb  7 23:32\n"));
  EXPECT_FALSE(ReadSessions(runner).has_value());
  runner.StubOutput({"who"}, "");
  ASSERT_TRUE(ReadSessions(runner).has_value());
  EXPECT_TRUE(ReadSessions(runner)->empty());
}

}  // namespace
}  // namespace qovi::sysmetrics
