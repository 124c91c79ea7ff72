#include "internal/sys/clock.h"

namespace qovi::sys {

void Wakeup::Notify() {
  std::lock_guard<std::mutex> lock(mu_);
  pending_ = true;
  cv_.notify_all();
}

bool Wakeup::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  const bool was = pending_;
  pending_ = false;
  return was;
}

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

base::Instant RealClock::Now() {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  int64_t sec = ns / 1'000'000'000;
  int64_t nsec = ns % 1'000'000'000;
  if (nsec < 0) {  // before 1970: keep the fraction positive
    sec -= 1;
    nsec += 1'000'000'000;
  }
  return base::Instant::FromUnix(sec, static_cast<int32_t>(nsec));
}

MonoTime RealClock::Monotonic() {
  return std::chrono::duration_cast<MonoTime>(std::chrono::steady_clock::now().time_since_epoch());
}

WakeReason RealClock::SleepUntil(MonoTime deadline, std::stop_token stop, Wakeup* wakeup) {
  using Steady = std::chrono::steady_clock;
  const Steady::time_point until{std::chrono::duration_cast<Steady::duration>(deadline)};

  if (wakeup == nullptr) {
    // Nothing else can signal this cv: it exists so that the stop token's
    // callback has something to notify.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_until(lock, stop, until, [] { return false; });
    return stop.stop_requested() ? WakeReason::kStopped : WakeReason::kDeadline;
  }

  std::unique_lock<std::mutex> lock(wakeup->mu());
  wakeup->cv().wait_until(lock, stop, until, [wakeup] { return wakeup->pending_locked(); });
  // A stop outranks a wake-up, which is then left for whoever waits next.
  if (stop.stop_requested()) return WakeReason::kStopped;
  if (wakeup->pending_locked()) {
    wakeup->clear_locked();
    return WakeReason::kWoken;
  }
  return WakeReason::kDeadline;
}

StopScope::StopScope(std::stop_token parent) : source_(), link_(std::move(parent), Forward{&source_}) {}

}  // namespace qovi::sys
