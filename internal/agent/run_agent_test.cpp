#include "internal/agent/run_agent.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "internal/agent/agent_testing.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/fake_host.h"
#include "internal/testkit/temp_dir.h"

namespace qovi::agent {
namespace {

TEST(RunAgentTest, RunsTheActionOnTheCallingThreadAndReturnsItsResult) {
  std::stop_source source;
  const std::thread::id caller = std::this_thread::get_id();
  qovi::Status st = RunAgent(source.get_token(), [&](std::stop_token stop) -> qovi::Status {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_FALSE(stop.stop_requested());
    source.request_stop();
    EXPECT_TRUE(stop.stop_requested());
    return Error("action failed");
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "action failed");
}

// Exit codes of the child below.
enum : int { kStoppedCleanly = 0, kRunFailed = 3, kMaskLeaked = 4, kNoRunningLine = 5 };

bool StopSignalsBlocked() {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, SIGINT) || sigismember(&now, SIGTERM);
}

// In a child process: the agent on a temporary root, the given signal sent
// to the whole process once the running line is out.
// With ignored_before the signal starts out ignored (a daemon started under
// nohup) and must still stop the agent, and be ignored again afterwards.
[[noreturn]] void RunUntilSignalled(int signo, bool corrupt_record, bool ignored_before = false) {
  ::alarm(60);  // a hang fails the test instead of stalling it
  if (ignored_before) ::signal(signo, SIG_IGN);
  testkit::TempDir dir;
  testkit::FakeHost host;
  host.euid = 0;
  host.home = dir.Join("home");
  host.hostname = "test-mac";
  testkit::FakeClock clock;
  if (corrupt_record) dir.WriteFile("Library/Application Support/Qovi/config.json", "{", 0600);
  bool running = false;
  Options o;
  o.layout = config::Layout(host, dir.path());
  o.clock = &clock;
  o.err = [](std::string_view) {};
  // The running line is printed on the Run thread, which blocks the
  // signals: the process-directed signal can reach only the signal thread.
  o.out = [&](std::string_view text) {
    if (text.find(" running (state: ") == std::string_view::npos) return;
    running = true;
    ::kill(::getpid(), signo);
  };
  qovi::Status st = RunAgentCommand(std::move(o));
  if (StopSignalsBlocked()) std::_Exit(kMaskLeaked);
  struct sigaction now = {};
  sigaction(signo, nullptr, &now);
  if (now.sa_handler != (ignored_before ? SIG_IGN : SIG_DFL)) std::_Exit(kMaskLeaked);
  // A client hanging up mid-answer must not kill the daemon.
  sigaction(SIGPIPE, nullptr, &now);
  if (now.sa_handler != SIG_IGN) std::_Exit(kMaskLeaked);
  if (corrupt_record) {
    std::_Exit(!st.ok() && st.error().message().rfind("loading config: ", 0) == 0 ? kStoppedCleanly : kRunFailed);
  }
  if (!st.ok()) std::_Exit(kRunFailed);
  std::_Exit(running ? kStoppedCleanly : kNoRunningLine);
}

TEST(RunAgentCommandDeathTest, TerminateAndInterruptEndTheAgentWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    EXPECT_EXIT(RunUntilSignalled(signo, false), ::testing::ExitedWithCode(kStoppedCleanly), "");
  }
}

TEST(RunAgentCommandDeathTest, ASignalIgnoredAtStartStillStopsTheAgent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunUntilSignalled(SIGTERM, false, true), ::testing::ExitedWithCode(kStoppedCleanly), "");
}

TEST(RunAgentCommandDeathTest, AStartUpErrorIsReturnedAndTheSignalsRestored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunUntilSignalled(SIGTERM, true), ::testing::ExitedWithCode(kStoppedCleanly), "");
}

}  // namespace
}  // namespace qovi::agent
