// A Clock that tests drive by hand.
//
// Manual mode (the default): time stands still until the test calls Advance,
// SetMonotonic or AdvanceToNextDeadline; sleepers whose deadline is reached
// then return kDeadline. Auto-advance mode: every SleepUntil jumps the clock
// to its deadline at once and returns kDeadline, so a loop runs through hours
// of schedule without waiting. In both modes a stop request or a wake-up cuts
// a sleep short, and every sleep request is recorded (duration asked for,
// whether it accepted wake-ups, how it ended) for tests to assert on.
//
// Wall time (Now) moves with monotonic time on Advance and in auto-advance;
// SetNow moves it alone.
//
// Thread-safe. Lock order: the clock's mu_, then a sleeper's mutex (its
// Wakeup's mu() or its own); a sleeper never holds its mutex while taking
// mu_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "internal/base/instant.h"
#include "internal/sys/clock.h"

namespace qovi::testkit {

class FakeClock final : public sys::Clock {
 public:
  // 2026-01-01T00:00:00Z.
  static base::Instant DefaultStart() { return base::Instant::FromUnix(1767225600); }
  // Not zero, so that code mistaking "0" for "never" shows up.
  static constexpr sys::MonoTime kDefaultMonotonic = std::chrono::hours(1);

  // One SleepUntil call.
  struct Sleep {
    sys::Duration duration;  // deadline - Monotonic() when it was asked for
    sys::MonoTime deadline;
    bool wakeable;  // a Wakeup was given
    std::optional<sys::WakeReason> reason;  // how it ended; nullopt while sleeping
  };

  FakeClock() : FakeClock(DefaultStart()) {}
  explicit FakeClock(base::Instant wall, sys::MonoTime mono = kDefaultMonotonic);
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  base::Instant Now() override;
  sys::MonoTime Monotonic() override;
  sys::WakeReason SleepUntil(sys::MonoTime deadline, std::stop_token stop,
                             sys::Wakeup* wakeup = nullptr) override;

  // Switching auto-advance on does not release sleepers already waiting.
  void SetAutoAdvance(bool on);
  bool auto_advance() const;

  // Moves monotonic and wall time forward by d and wakes the sleepers whose
  // deadline is now reached.
  void Advance(sys::Duration d);
  // Advances to the earliest deadline of a current sleeper; false (and no
  // change) when nobody sleeps.
  bool AdvanceToNextDeadline();
  // Sets wall time only.
  void SetNow(base::Instant wall);
  // Sets monotonic time only (wall time stays) and wakes the sleepers whose
  // deadline is reached.
  void SetMonotonic(sys::MonoTime mono);

  // Threads sleeping in this clock now.
  size_t Sleepers() const;
  std::optional<sys::MonoTime> NextDeadline() const;
  // Blocks until at least n threads sleep in this clock, or until `timeout`
  // of real time has passed; true when they do.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Blocks until at least n sleep requests have been recorded since the last
  // ClearSleeps (useful in auto-advance mode, where nobody stays asleep).
  bool WaitForSleeps(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  std::vector<Sleep> Sleeps() const;
  std::vector<sys::Duration> SleepDurations() const;
  void ClearSleeps();

 private:
  struct Sleeper;

  void SetMonotonicLocked(sys::MonoTime mono, bool move_wall);
  void WakeDueLocked();
  // Listed, and neither released by the clock nor by a stop or a wake-up.
  static bool AsleepLocked(const Sleeper& s);
  size_t CountAsleepLocked() const;
  std::optional<sys::MonoTime> NextDeadlineLocked() const;

  mutable std::mutex mu_;
  // Signalled when sleepers come and go and when a sleep is recorded.
  mutable std::condition_variable changed_;
  base::Instant wall_;             // guarded by mu_
  sys::MonoTime mono_;             // guarded by mu_
  bool auto_advance_ = false;      // guarded by mu_
  std::vector<Sleeper*> sleepers_;  // guarded by mu_
  std::vector<Sleep> sleeps_;      // guarded by mu_
  // Index of the first record since ClearSleeps; sleepers keep absolute
  // indexes into sleeps_ so that clearing does not disturb them.
  size_t first_sleep_ = 0;  // guarded by mu_
};

}  // namespace qovi::testkit
