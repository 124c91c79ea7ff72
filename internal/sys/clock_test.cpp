/*
 * Tests the clock layer: the single-slot Wakeup flag, StopScope's one-way link from parent to
 * child, RealClock against the standard system and steady clocks, and the FakeClock that other
 * tests drive by hand. Threaded FakeClock tests start a sleeper, call WaitForSleepers so the sleep
 * is blocked before they advance, stop or notify, and only then join. Without that step the action
 * could land before the sleep begins and the test would check the early-return path instead.
 * Sleeps of kLong can only end by a stop or a wake-up, so a wrong result hangs or fails rather
 * than passing by timeout.
 */
#include "internal/sys/clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/testkit/fake_clock.h"

namespace qovi::sys {
namespace {

using namespace std::chrono_literals;
using testkit::FakeClock;
using ::testing::ElementsAre;

constexpr auto kLong = std::chrono::hours(1);  // never reached by a passing test

// --- Wakeup and StopScope ---

TEST(WakeupTest, HoldsOneWakeUp) {
  Wakeup w;
  EXPECT_FALSE(w.Take());
  w.Notify();
  w.Notify();  // capacity one: nothing more is queued
  EXPECT_TRUE(w.Take());
  EXPECT_FALSE(w.Take());
}

// std::stop_callback runs on the requesting thread before request_stop returns, so the child's
// source_ is already stopped when the next line checks it.
TEST(StopScopeTest, ParentStopReachesChild) {
  std::stop_source parent;
  StopScope scope(parent.get_token());
  EXPECT_FALSE(scope.stop_requested());
  parent.request_stop();
  EXPECT_TRUE(scope.stop_requested());
  EXPECT_TRUE(scope.token().stop_requested());
}

// The link only watches the parent token; nothing watches source_ on the parent's behalf, so the
// child's stop stays local.
TEST(StopScopeTest, ChildStopLeavesParent) {
  std::stop_source parent;
  StopScope scope(parent.get_token());
  scope.RequestStop();
  EXPECT_TRUE(scope.stop_requested());
  EXPECT_FALSE(parent.stop_requested());
}

// A stop_callback built on an already stopped token runs in its constructor, so the scope is
// stopped from birth.
TEST(StopScopeTest, StoppedParentGivesStoppedChild) {
  std::stop_source parent;
  parent.request_stop();
  StopScope scope(parent.get_token());
  EXPECT_TRUE(scope.stop_requested());
}

// A default stop_token has no stop state, so link_ never fires, yet source_ is a full stop source
// of its own.
TEST(StopScopeTest, ParentWithoutStopStateStillStoppable) {
  StopScope scope{std::stop_token()};
  EXPECT_FALSE(scope.stop_requested());
  scope.RequestStop();
  EXPECT_TRUE(scope.stop_requested());
}

// The sleeper watches only the child token, so the stop must pass through StopScope's forwarding
// callback before the fake clock can see it.
TEST(StopScopeTest, ParentStopWakesSleeperOnChildToken) {
  std::stop_source parent;
  StopScope scope(parent.get_token());
  FakeClock clock;
  WakeReason reason = WakeReason::kDeadline;
  std::thread t([&] { reason = clock.SleepFor(kLong, scope.token()); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  parent.request_stop();
  t.join();
  EXPECT_EQ(reason, WakeReason::kStopped);
}

// --- RealClock ---

TEST(RealClockTest, NowIsSystemTime) {
  RealClock clock;
  const auto ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Bracketing Now() between two system_clock reads; Now splits the count into seconds and a
  // non-negative fraction (1'500'000'000 ns gives 1 s and 500'000'000 ns), so UnixNanos must land
  // between them.
  const int64_t before = ns();
  const base::Instant now = clock.Now();
  const int64_t after = ns();
  EXPECT_LE(before, now.UnixNanos());
  EXPECT_GE(after, now.UnixNanos());
  EXPECT_EQ(now.OffsetSeconds(), 0);
}

TEST(RealClockTest, MonotonicIsSteadyClock) {
  RealClock clock;
  const auto steady = [] {
    return std::chrono::duration_cast<MonoTime>(std::chrono::steady_clock::now().time_since_epoch());
  };
  // steady_clock never goes back, so the four readings, taken in this order, must be
  // non-decreasing.
  const MonoTime before = steady();
  const MonoTime a = clock.Monotonic();
  const MonoTime b = clock.Monotonic();
  const MonoTime after = steady();
  EXPECT_LE(before, a);
  EXPECT_LE(a, b);
  EXPECT_LE(b, after);
}

TEST(RealClockTest, SystemClockIsARealClock) {
  // SystemClock returns a function-local static, so every call yields the same object.
  EXPECT_NE(dynamic_cast<RealClock*>(&SystemClock()), nullptr);
  EXPECT_EQ(&SystemClock(), &SystemClock());
}

TEST(RealClockTest, StopAlreadyRequestedReturnsAtOnce) {
  RealClock clock;
  std::stop_source stop;
  stop.request_stop();
  // With stop already requested, wait_until returns without blocking and SleepUntil checks the
  // stop first.
  EXPECT_EQ(clock.SleepFor(kLong, stop.get_token()), WakeReason::kStopped);
  Wakeup w;
  w.Notify();
  // A stop outranks a pending wake-up, which stays for the next wait.
  EXPECT_EQ(clock.SleepFor(kLong, stop.get_token(), &w), WakeReason::kStopped);
  // SleepUntil returned before reaching clear_locked, so the flag is still set here.
  EXPECT_TRUE(w.Take());
}

TEST(RealClockTest, PendingWakeUpReturnsAtOnceAndIsTaken) {
  RealClock clock;
  Wakeup w;
  w.Notify();
  // A default stop_token never stops; the pending flag satisfies the predicate at once and
  // SleepUntil clears it.
  EXPECT_EQ(clock.SleepFor(kLong, std::stop_token(), &w), WakeReason::kWoken);
  EXPECT_FALSE(w.Take());
}

TEST(RealClockTest, PassedDeadlineReturnsAtOnce) {
  RealClock clock;
  Wakeup w;
  // A deadline in the past makes wait_until time out at once; both the nullptr path and the Wakeup
  // path report kDeadline.
  EXPECT_EQ(clock.SleepUntil(clock.Monotonic() - 1s, std::stop_token(), nullptr), WakeReason::kDeadline);
  EXPECT_EQ(clock.SleepUntil(clock.Monotonic() - 1s, std::stop_token(), &w), WakeReason::kDeadline);
  // The lowest representable deadline still ends in kDeadline without waiting.
  EXPECT_EQ(clock.SleepUntil(MonoTime::min(), std::stop_token(), nullptr), WakeReason::kDeadline);
}

TEST(RealClockTest, ShortDeadlineIsReached) {
  RealClock clock;
  std::stop_source stop;
  Wakeup w;
  // Each path must not return before its 1 ms deadline, which the following Monotonic checks
  // confirm.
  const MonoTime deadline = clock.Monotonic() + 1ms;
  EXPECT_EQ(clock.SleepUntil(deadline, stop.get_token(), nullptr), WakeReason::kDeadline);
  EXPECT_GE(clock.Monotonic(), deadline);
  const MonoTime deadline2 = clock.Monotonic() + 1ms;
  EXPECT_EQ(clock.SleepUntil(deadline2, stop.get_token(), &w), WakeReason::kDeadline);
  EXPECT_GE(clock.Monotonic(), deadline2);
}

TEST(RealClockTest, StopFromAnotherThreadCutsSleepShort) {
  RealClock clock;
  // Both a far deadline and MonoTime::max(), each with and without a Wakeup; there is no
  // WaitForSleepers here, so request_stop may come before or during the wait, and both cases must
  // give kStopped.
  for (MonoTime deadline : {clock.Monotonic() + kLong, MonoTime::max()}) {
    for (bool with_wakeup : {false, true}) {
      SCOPED_TRACE(testing::Message() << "deadline " << deadline.count() << (with_wakeup ? " with wakeup" : ""));
      std::stop_source stop;
      Wakeup w;
      WakeReason reason = WakeReason::kDeadline;
      std::thread t([&] { reason = clock.SleepUntil(deadline, stop.get_token(), with_wakeup ? &w : nullptr); });
      stop.request_stop();
      t.join();
      EXPECT_EQ(reason, WakeReason::kStopped);
    }
  }
}

// Notify sets pending_ under mu_, so whether it runs before or during the wait, the predicate sees
// it; the sleep returns kWoken and consumes the flag.
TEST(RealClockTest, NotifyFromAnotherThreadCutsSleepShort) {
  RealClock clock;
  Wakeup w;
  WakeReason reason = WakeReason::kDeadline;
  std::thread t([&] { reason = clock.SleepFor(kLong, std::stop_token(), &w); });
  w.Notify();
  t.join();
  EXPECT_EQ(reason, WakeReason::kWoken);
  EXPECT_FALSE(w.Take());
}

TEST(RealClockTest, JThreadStopWakesSleeper) {
  RealClock clock;
  WakeReason reason = WakeReason::kDeadline;
  {
    // The jthread hands its own stop token to the lambda.
    std::jthread t([&](std::stop_token st) { reason = clock.SleepFor(kLong, st); });
  }  // ~jthread requests stop and joins
  EXPECT_EQ(reason, WakeReason::kStopped);
}

// --- FakeClock ---

TEST(FakeClockTest, StartsAtFixedTimes) {
  // Default construction starts at fixed readings; the other constructor takes a wall instant and
  // a monotonic start.
  FakeClock clock;
  EXPECT_EQ(clock.Now().RFC3339Nano(), "2026-01-01T00:00:00Z");
  EXPECT_EQ(clock.Monotonic(), FakeClock::kDefaultMonotonic);
  FakeClock other(base::Instant::FromUnix(1000, 5), 7s);
  EXPECT_EQ(other.Now(), base::Instant::FromUnix(1000, 5));
  EXPECT_EQ(other.Monotonic(), 7s);
}

TEST(FakeClockTest, ManualSleeperWaitsForAdvance) {
  FakeClock clock;
  const base::Instant wall0 = clock.Now();
  const MonoTime mono0 = clock.Monotonic();
  WakeReason reason = WakeReason::kStopped;
  std::thread t([&] { reason = clock.SleepFor(120s, std::stop_token()); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(clock.NextDeadline(), mono0 + 120s);

  // 119 s leaves the sleeper 1 s short of its deadline.
  clock.Advance(119s);
  EXPECT_EQ(clock.Sleepers(), 1u);  // not due yet
  // Reaching the deadline exactly is enough to release it.
  clock.Advance(1s);
  t.join();

  EXPECT_EQ(reason, WakeReason::kDeadline);
  EXPECT_EQ(clock.Sleepers(), 0u);
  EXPECT_EQ(clock.Monotonic(), mono0 + 120s);
  // Advance moves wall time by the same amount as monotonic time.
  EXPECT_EQ(clock.Now(), wall0.AddSeconds(120));
  // Each sleep is recorded with its requested duration, deadline, whether a Wakeup was passed, and
  // how it ended.
  ASSERT_EQ(clock.Sleeps().size(), 1u);
  const FakeClock::Sleep s = clock.Sleeps()[0];
  EXPECT_EQ(s.duration, 120s);
  EXPECT_EQ(s.deadline, mono0 + 120s);
  EXPECT_FALSE(s.wakeable);
  EXPECT_EQ(s.reason, WakeReason::kDeadline);
}

TEST(FakeClockTest, AdvanceWakesOnlyDueSleepers) {
  FakeClock clock;
  WakeReason r1 = WakeReason::kStopped, r2 = WakeReason::kStopped;
  std::thread a([&] { r1 = clock.SleepFor(10s, std::stop_token()); });
  std::thread b([&] { r2 = clock.SleepFor(30s, std::stop_token()); });
  ASSERT_TRUE(clock.WaitForSleepers(2));

  // Jumps to the earliest pending deadline, 10 s, which releases only thread a.
  ASSERT_TRUE(clock.AdvanceToNextDeadline());
  a.join();
  EXPECT_EQ(r1, WakeReason::kDeadline);
  EXPECT_EQ(clock.Sleepers(), 1u);
  EXPECT_EQ(clock.Monotonic(), FakeClock::kDefaultMonotonic + 10s);

  // Overshooting b's 30 s deadline still releases it with kDeadline.
  clock.Advance(1h);
  b.join();
  EXPECT_EQ(r2, WakeReason::kDeadline);
  EXPECT_FALSE(clock.AdvanceToNextDeadline());
  // Unordered because threads a and b may start their sleeps in either order.
  EXPECT_THAT(clock.SleepDurations(), ::testing::UnorderedElementsAre(10s, 30s));
}

TEST(FakeClockTest, SetMonotonicWakesWithoutMovingWall) {
  FakeClock clock;
  const base::Instant wall0 = clock.Now();
  WakeReason reason = WakeReason::kStopped;
  std::thread t([&] { reason = clock.SleepUntil(5h, std::stop_token()); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // The sleeper waits for monotonic 5h; setting the reading directly releases it while the test
  // expects wall time unchanged.
  clock.SetMonotonic(5h);
  t.join();
  EXPECT_EQ(reason, WakeReason::kDeadline);
  EXPECT_EQ(clock.Now(), wall0);

  const base::Instant later = base::Instant::FromUnix(2000000000);
  clock.SetNow(later);
  EXPECT_EQ(clock.Now(), later);
  EXPECT_EQ(clock.Monotonic(), 5h);
}

TEST(FakeClockTest, PassedDeadlineReturnsAtOnce) {
  FakeClock clock;
  EXPECT_EQ(clock.SleepFor(0s, std::stop_token()), WakeReason::kDeadline);
  // Zero and negative spans return at once without moving time, yet each is still recorded with
  // the span asked for.
  EXPECT_EQ(clock.SleepFor(-3s, std::stop_token()), WakeReason::kDeadline);
  EXPECT_EQ(clock.SleepUntil(MonoTime::min(), std::stop_token()), WakeReason::kDeadline);
  EXPECT_EQ(clock.Monotonic(), FakeClock::kDefaultMonotonic);
  EXPECT_THAT(clock.SleepDurations(), ElementsAre(0s, -3s, Duration::min()));
}

TEST(FakeClockTest, SleepForeverEndsOnlyByStop) {
  FakeClock clock;
  std::stop_source stop;
  WakeReason reason = WakeReason::kDeadline;
  std::thread t([&] { reason = clock.SleepUntil(MonoTime::max(), stop.get_token()); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // A year of advancing does not reach MonoTime::max(), so the sleeper stays blocked until the
  // stop.
  clock.Advance(24h * 365);
  EXPECT_EQ(clock.Sleepers(), 1u);
  stop.request_stop();
  t.join();
  EXPECT_EQ(reason, WakeReason::kStopped);
  EXPECT_THAT(clock.SleepDurations(), ElementsAre(MonoTime::max() - FakeClock::kDefaultMonotonic));
}

TEST(FakeClockTest, AutoAdvanceJumpsToDeadline) {
  FakeClock clock;
  clock.SetAutoAdvance(true);
  EXPECT_TRUE(clock.auto_advance());
  const base::Instant wall0 = clock.Now();
  const MonoTime mono0 = clock.Monotonic();
  Wakeup w;
  // In auto-advance mode each sleep jumps the clock to its deadline and returns: 120 s, then 900
  // s, 1020 s in all.
  EXPECT_EQ(clock.SleepFor(120s, std::stop_token()), WakeReason::kDeadline);
  EXPECT_EQ(clock.SleepFor(900s, std::stop_token(), &w), WakeReason::kDeadline);
  // mono0 is now 1020 s behind, so this sleep moves nothing and is recorded as -1020 s.
  EXPECT_EQ(clock.SleepUntil(mono0, std::stop_token()), WakeReason::kDeadline);  // in the past
  EXPECT_EQ(clock.Monotonic(), mono0 + 1020s);
  EXPECT_EQ(clock.Now(), wall0.AddSeconds(1020));

  const auto sleeps = clock.Sleeps();
  ASSERT_EQ(sleeps.size(), 3u);
  EXPECT_EQ(sleeps[0].duration, 120s);
  EXPECT_FALSE(sleeps[0].wakeable);
  EXPECT_EQ(sleeps[1].duration, 900s);
  EXPECT_TRUE(sleeps[1].wakeable);
  EXPECT_EQ(sleeps[2].duration, -1020s);
  for (const auto& s : sleeps) EXPECT_EQ(s.reason, WakeReason::kDeadline);
}

TEST(FakeClockTest, AutoAdvanceReleasesEarlierSleepersItPasses) {
  FakeClock clock;
  WakeReason reason = WakeReason::kStopped;
  std::thread t([&] { reason = clock.SleepFor(30s, std::stop_token()); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.SetAutoAdvance(true);
  EXPECT_EQ(clock.Sleepers(), 1u);  // switching the mode releases nobody
  // Auto-advancing by 60 s carries the clock past the waiting thread's 30 s deadline, which
  // releases it.
  EXPECT_EQ(clock.SleepFor(60s, std::stop_token()), WakeReason::kDeadline);
  t.join();
  EXPECT_EQ(reason, WakeReason::kDeadline);
}

TEST(FakeClockTest, StopOrPendingWakeUpBeatsAutoAdvance) {
  FakeClock clock;
  clock.SetAutoAdvance(true);
  std::stop_source stop;
  stop.request_stop();
  // A stop, and then a pending wake-up, are checked before any jump, so the clock stays at its
  // start.
  EXPECT_EQ(clock.SleepFor(60s, stop.get_token()), WakeReason::kStopped);
  Wakeup w;
  w.Notify();
  EXPECT_EQ(clock.SleepFor(60s, std::stop_token(), &w), WakeReason::kWoken);
  EXPECT_FALSE(w.Take());
  EXPECT_EQ(clock.Monotonic(), FakeClock::kDefaultMonotonic);  // no time passed
  const auto sleeps = clock.Sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0].reason, WakeReason::kStopped);
  EXPECT_EQ(sleeps[1].reason, WakeReason::kWoken);
  EXPECT_TRUE(sleeps[1].wakeable);
}

TEST(FakeClockTest, StopCutsManualSleepShort) {
  for (bool with_wakeup : {false, true}) {
    SCOPED_TRACE(with_wakeup ? "with wakeup" : "without wakeup");
    FakeClock clock;
    std::stop_source stop;
    Wakeup w;
    WakeReason reason = WakeReason::kDeadline;
    // Runs with and without a Wakeup; either way the stop ends the sleep and the clock does not
    // move.
    std::thread t([&] { reason = clock.SleepFor(kLong, stop.get_token(), with_wakeup ? &w : nullptr); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    stop.request_stop();
    t.join();
    EXPECT_EQ(reason, WakeReason::kStopped);
    EXPECT_EQ(clock.Monotonic(), FakeClock::kDefaultMonotonic);
    EXPECT_EQ(clock.Sleeps().at(0).reason, WakeReason::kStopped);
  }
}

TEST(FakeClockTest, NotifyCutsManualSleepShort) {
  FakeClock clock;
  Wakeup w;
  WakeReason reason = WakeReason::kDeadline;
  std::thread t([&] { reason = clock.SleepFor(10s, std::stop_token(), &w); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Notify releases a wakeable manual sleep at once; the record keeps the requested 10 s.
  w.Notify();
  t.join();
  EXPECT_EQ(reason, WakeReason::kWoken);
  EXPECT_FALSE(w.Take());
  EXPECT_EQ(clock.Monotonic(), FakeClock::kDefaultMonotonic);
  const auto sleeps = clock.Sleeps();
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(sleeps[0].duration, 10s);
  EXPECT_TRUE(sleeps[0].wakeable);
}

TEST(FakeClockTest, WakeableSleeperStillWakesOnAdvance) {
  FakeClock clock;
  Wakeup w;
  WakeReason reason = WakeReason::kStopped;
  std::thread t([&] { reason = clock.SleepFor(10s, std::stop_token(), &w); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Passing a Wakeup only adds a way out; the deadline still ends the sleep.
  clock.Advance(10s);
  t.join();
  EXPECT_EQ(reason, WakeReason::kDeadline);
}

TEST(FakeClockTest, ReleasedSleeperNoLongerCounts) {
  // A loop that sleeps again after each wake: once the first sleep is
  // released, WaitForSleepers(1) must wait for the second one.
  FakeClock clock;
  std::stop_source stop;
  Wakeup w;
  std::thread t([&] {
    (void)clock.SleepFor(10s, stop.get_token(), &w);
    (void)clock.SleepFor(20s, stop.get_token(), &w);
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  w.Notify();
  // This second wait only means something because the released first sleep no longer counts;
  // otherwise it would return at once and NextDeadline could still read 10 s.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(clock.NextDeadline(), FakeClock::kDefaultMonotonic + 20s);
  clock.Advance(20s);
  t.join();
  EXPECT_THAT(clock.SleepDurations(), ElementsAre(10s, 20s));
  const auto sleeps = clock.Sleeps();
  EXPECT_EQ(sleeps[0].reason, WakeReason::kWoken);
  EXPECT_EQ(sleeps[1].reason, WakeReason::kDeadline);
}

TEST(FakeClockTest, WaitHelpersReturnWhenAlreadyTrueOrTimedOut) {
  FakeClock clock;
  // With a 0 ms timeout the helpers report only the current state: a count of zero holds, one does
  // not.
  EXPECT_TRUE(clock.WaitForSleepers(0, 0ms));
  EXPECT_FALSE(clock.WaitForSleepers(1, 0ms));
  EXPECT_TRUE(clock.WaitForSleeps(0, 0ms));
  EXPECT_FALSE(clock.WaitForSleeps(1, 0ms));
  (void)clock.SleepFor(0s, std::stop_token());
  EXPECT_TRUE(clock.WaitForSleeps(1, 0ms));
}

TEST(FakeClockTest, ClearSleepsForgetsRecords) {
  FakeClock clock;
  clock.SetAutoAdvance(true);
  (void)clock.SleepFor(1s, std::stop_token());
  clock.ClearSleeps();
  EXPECT_TRUE(clock.Sleeps().empty());
  (void)clock.SleepFor(2s, std::stop_token());
  EXPECT_THAT(clock.SleepDurations(), ElementsAre(2s));
}

TEST(FakeClockTest, ClearSleepsWhileSomeoneSleeps) {
  FakeClock clock;
  WakeReason reason = WakeReason::kStopped;
  std::thread t([&] { reason = clock.SleepFor(5s, std::stop_token()); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Clearing records while a sleep is blocked does not release it, and the test expects no record
  // of it afterwards.
  clock.ClearSleeps();
  clock.Advance(5s);
  t.join();
  EXPECT_EQ(reason, WakeReason::kDeadline);
  EXPECT_TRUE(clock.Sleeps().empty());
}

TEST(FakeClockTest, ManySleepersAndNotifiersUnderLoad) {
  // For the thread sanitizer: sleepers, wake-ups, stops and advances at once.
  FakeClock clock;
  constexpr int kThreads = 8;
  std::stop_source stop;
  Wakeup w;
  std::vector<std::thread> sleepers;
  for (int i = 0; i < kThreads; ++i) {
    // Odd-indexed threads share the Wakeup so wake-ups race with advances and stops; each thread
    // keeps sleeping until one returns kStopped.
    sleepers.emplace_back([&, i] {
      while (clock.SleepFor(std::chrono::seconds(i + 1), stop.get_token(), i % 2 ? &w : nullptr) !=
             WakeReason::kStopped) {
      }
    });
  }
  // Waits until at least eight sleeps have been recorded before the storm begins.
  ASSERT_TRUE(clock.WaitForSleeps(kThreads));
  for (int i = 0; i < 200; ++i) {
    clock.Advance(1s);
    w.Notify();
  }
  // The single stop ends every loop, including threads woken and re-sleeping mid-storm.
  stop.request_stop();
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(clock.Sleepers(), 0u);
  // reason is an optional filled in when a sleep ends; with all threads joined, the test expects
  // every record to carry one.
  for (const auto& s : clock.Sleeps()) EXPECT_TRUE(s.reason.has_value());
}

}  // namespace
}  // namespace qovi::sys
