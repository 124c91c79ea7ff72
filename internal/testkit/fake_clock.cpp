/*
 * Implements a hand-driven clock. Each SleepUntil call appends a record to sleeps_. It returns at
 * once when stopped, already woken or already due; otherwise it lists a stack-held Sleeper in
 * sleepers_ and blocks on that sleeper's condition variable. Every time change goes through
 * SetMonotonicLocked, which moves mono_ (and wall_ when asked) and then lets WakeDueLocked mark
 * and notify the sleepers whose deadline has come. changed_ is signalled on each record, listing
 * and release, so WaitForSleepers and WaitForSleeps can recheck their counts.
 */
#include "internal/testkit/fake_clock.h"

#include <algorithm>

namespace qovi::testkit {

// A thread inside SleepUntil. Lives on that thread's stack and is listed in
// sleepers_ while it waits, so Advance can reach its mutex and cv.
struct FakeClock::Sleeper {
  sys::MonoTime deadline;
  std::stop_token stop;
  // Null when the sleep accepts no wake-ups; mu and cv then point at own_mu and own_cv.
  sys::Wakeup* wakeup;
  std::mutex* mu;                    // wakeup->mu() or own_mu
  std::condition_variable_any* cv;   // wakeup->cv() or own_cv
  bool due = false;                  // guarded by *mu
  bool done = false;                 // guarded by *mu: has stopped waiting
  bool released = false;             // guarded by FakeClock::mu_
  std::mutex own_mu;
  std::condition_variable_any own_cv;
};

namespace {

// deadline - now without overflow: tests may sleep until MonoTime::min() or
// max() to mean "never" either way.
sys::Duration Until(sys::MonoTime deadline, sys::MonoTime now) {
  // Example: deadline MonoTime::min() with now at 1h overflows; deadline < now, so the result is
  // Duration::min().
  int64_t out;
  if (__builtin_sub_overflow(deadline.count(), now.count(), &out)) {
    return deadline < now ? sys::Duration::min() : sys::Duration::max();
  }
  return sys::Duration(out);
}

}  // namespace

FakeClock::FakeClock(base::Instant wall, sys::MonoTime mono) : wall_(wall), mono_(mono) {}

base::Instant FakeClock::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return wall_;
}

sys::MonoTime FakeClock::Monotonic() {
  std::lock_guard<std::mutex> lock(mu_);
  return mono_;
}

sys::WakeReason FakeClock::SleepUntil(sys::MonoTime deadline, std::stop_token stop, sys::Wakeup* wakeup) {
  std::unique_lock<std::mutex> lock(mu_);
  // An index rather than a reference, because other SleepUntil calls push_back and may reallocate
  // sleeps_.
  const size_t index = sleeps_.size();
  sleeps_.push_back(Sleep{Until(deadline, mono_), deadline, wakeup != nullptr, std::nullopt});
  changed_.notify_all();
  auto finish = [&](sys::WakeReason reason) {  // with mu_ held
    sleeps_[index].reason = reason;
    changed_.notify_all();
    return reason;
  };

  // Fast paths in precedence order: a stop beats a pending wake-up, which beats the deadline.
  // Consuming the pending flag lets one Notify end one sleep.
  if (stop.stop_requested()) return finish(sys::WakeReason::kStopped);
  if (wakeup != nullptr) {
    std::lock_guard<std::mutex> wl(wakeup->mu());
    if (wakeup->pending_locked()) {
      wakeup->clear_locked();
      return finish(sys::WakeReason::kWoken);
    }
  }
  // With mono_ at 1h and deadline at 1h30m, both clocks jump 30m, and any listed sleeper due by
  // then is released too.
  if (auto_advance_ && deadline > mono_) SetMonotonicLocked(deadline, /*move_wall=*/true);
  if (mono_ >= deadline) return finish(sys::WakeReason::kDeadline);

  // s lives on this stack, so it must leave sleepers_ before returning; Advance dereferences
  // listed pointers.
  Sleeper s;
  s.deadline = deadline;
  s.stop = stop;
  s.wakeup = wakeup;
  // Sharing the Wakeup's mutex and cv lets its notification reach this wait directly.
  s.mu = wakeup != nullptr ? &wakeup->mu() : &s.own_mu;
  s.cv = wakeup != nullptr ? &wakeup->cv() : &s.own_cv;
  sleepers_.push_back(&s);
  changed_.notify_all();
  // mu_ is released before taking *s.mu, keeping the lock order and letting Advance run while this
  // thread waits.
  lock.unlock();

  sys::WakeReason reason;
  {
    std::unique_lock<std::mutex> sl(*s.mu);
    // The cv's stop-token wait registers the stop callback that notifies it;
    // Advance sets `due` and Notify sets the pending flag under *s.mu.
    s.cv->wait(sl, stop, [&] { return s.due || (wakeup != nullptr && wakeup->pending_locked()); });
    // Set under *s.mu so AsleepLocked stops counting this thread before it can retake mu_ and
    // unlist itself.
    s.done = true;
    if (stop.stop_requested()) {
      reason = sys::WakeReason::kStopped;
    } else if (wakeup != nullptr && wakeup->pending_locked()) {
      wakeup->clear_locked();
      reason = sys::WakeReason::kWoken;
    } else {
      reason = sys::WakeReason::kDeadline;
    }
  }

  // Only this thread erases &s, so the find always succeeds.
  lock.lock();
  sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &s));
  return finish(reason);
}

void FakeClock::SetAutoAdvance(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  auto_advance_ = on;
}

bool FakeClock::auto_advance() const {
  std::lock_guard<std::mutex> lock(mu_);
  return auto_advance_;
}

void FakeClock::Advance(sys::Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  SetMonotonicLocked(mono_ + d, /*move_wall=*/true);
}

bool FakeClock::AdvanceToNextDeadline() {
  std::lock_guard<std::mutex> lock(mu_);
  const std::optional<sys::MonoTime> next = NextDeadlineLocked();
  if (!next) return false;
  // std::max keeps monotonic time from stepping backwards.
  SetMonotonicLocked(std::max(*next, mono_), /*move_wall=*/true);
  return true;
}

void FakeClock::SetNow(base::Instant wall) {
  std::lock_guard<std::mutex> lock(mu_);
  wall_ = wall;
}

void FakeClock::SetMonotonic(sys::MonoTime mono) {
  std::lock_guard<std::mutex> lock(mu_);
  SetMonotonicLocked(mono, /*move_wall=*/false);
}

void FakeClock::SetMonotonicLocked(sys::MonoTime mono, bool move_wall) {
  // Wall time gains the same nanoseconds: moving from 1h to 1h0m5s adds 5,000,000,000 to wall_.
  if (move_wall) wall_ = wall_.AddNanos((mono - mono_).count());
  mono_ = mono;
  WakeDueLocked();
}

void FakeClock::WakeDueLocked() {
  for (Sleeper* s : sleepers_) {
    // released stops a sleeper from being notified twice by later time moves.
    if (s->released || s->deadline > mono_) continue;
    s->released = true;
    // Setting due under the sleeper's own mutex means its wait cannot miss the change between
    // checking the predicate and blocking.
    std::lock_guard<std::mutex> sl(*s->mu);
    s->due = true;
    s->cv->notify_all();
  }
  changed_.notify_all();
}

bool FakeClock::AsleepLocked(const Sleeper& s) {
  // One that the clock, a stop or a wake-up has released but that has not
  // left the list yet is no longer asleep.
  if (s.released) return false;
  std::lock_guard<std::mutex> sl(*s.mu);
  return !s.done && !s.stop.stop_requested() && !(s.wakeup != nullptr && s.wakeup->pending_locked());
}

size_t FakeClock::CountAsleepLocked() const {
  return static_cast<size_t>(
      std::count_if(sleepers_.begin(), sleepers_.end(), [](const Sleeper* s) { return AsleepLocked(*s); }));
}

std::optional<sys::MonoTime> FakeClock::NextDeadlineLocked() const {
  std::optional<sys::MonoTime> next;
  for (const Sleeper* s : sleepers_) {
    if (AsleepLocked(*s) && (!next || s->deadline < *next)) next = s->deadline;
  }
  return next;
}

size_t FakeClock::Sleepers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return CountAsleepLocked();
}

std::optional<sys::MonoTime> FakeClock::NextDeadline() const {
  std::lock_guard<std::mutex> lock(mu_);
  return NextDeadlineLocked();
}

bool FakeClock::WaitForSleepers(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  const auto until = std::chrono::steady_clock::now() + timeout;
  return changed_.wait_until(lock, until, [&] { return CountAsleepLocked() >= n; });
}

bool FakeClock::WaitForSleeps(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Counts only records since ClearSleeps, so a test can wait for the next n sleeps.
  return changed_.wait_until(lock, until, [&] { return sleeps_.size() - first_sleep_ >= n; });
}

std::vector<FakeClock::Sleep> FakeClock::Sleeps() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::vector<Sleep>(sleeps_.begin() + static_cast<std::ptrdiff_t>(first_sleep_), sleeps_.end());
}

std::vector<sys::Duration> FakeClock::SleepDurations() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<sys::Duration> out;
  for (size_t i = first_sleep_; i < sleeps_.size(); ++i) out.push_back(sleeps_[i].duration);
  return out;
}

void FakeClock::ClearSleeps() {
  std::lock_guard<std::mutex> lock(mu_);
  // Old records are kept, not dropped, so sleeps still in progress can write their reason at their
  // absolute index.
  first_sleep_ = sleeps_.size();
}

}  // namespace qovi::testkit
