// Time as the agent's tasks see it: wall time for document instants,
// monotonic time for intervals, schedules and back-off, and the one way to
// wait (SleepUntil) that a stop request or a wake-up cuts short.
//
// Clock implementations are thread-safe. Wakeup is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "internal/base/instant.h"

namespace qovi::sys {

// Monotonic readings: time since an arbitrary, fixed start.
using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::nanoseconds;

// A wake-up channel of capacity one: Notify sets a flag (a second Notify
// before it is taken queues nothing more); a wait that accepts wake-ups takes
// it.
class Wakeup {
 public:
  void Notify();
  // Takes a pending wake-up; true when there was one.
  bool Take();

  // For Clock implementations: a sleeper that accepts wake-ups waits on cv()
  // holding mu(); Notify sets the flag and signals cv() under mu().
  std::mutex& mu() { return mu_; }
  std::condition_variable_any& cv() { return cv_; }
  bool pending_locked() const { return pending_; }
  void clear_locked() { pending_ = false; }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;  // guarded by mu_
};

enum class WakeReason { kDeadline, kStopped, kWoken };

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock time now, UTC.
  virtual base::Instant Now() = 0;
  // Monotonic time now.
  virtual MonoTime Monotonic() = 0;

  // Waits until Monotonic() reaches deadline, the stop token is triggered, or
  // (when wakeup is given) a wake-up is pending, which is then taken. A stop
  // request already made, or a wake-up already pending, returns at once.
  virtual WakeReason SleepUntil(MonoTime deadline, std::stop_token stop, Wakeup* wakeup = nullptr) = 0;

  WakeReason SleepFor(Duration d, std::stop_token stop, Wakeup* wakeup = nullptr) {
    return SleepUntil(Monotonic() + d, std::move(stop), wakeup);
  }
};

// The real clocks: system_clock for wall time, steady_clock for the rest.
Clock& SystemClock();

class RealClock final : public Clock {
 public:
  base::Instant Now() override;
  MonoTime Monotonic() override;
  WakeReason SleepUntil(MonoTime deadline, std::stop_token stop, Wakeup* wakeup) override;
};

// A child cancellation scope: stopped when its parent is stopped, or by its
// own RequestStop. The design's "context with cancel".
class StopScope {
 public:
  explicit StopScope(std::stop_token parent);
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  void RequestStop() { source_.request_stop(); }
  bool stop_requested() const { return source_.stop_requested(); }

 private:
  struct Forward {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Forward> link_;
};

}  // namespace qovi::sys
