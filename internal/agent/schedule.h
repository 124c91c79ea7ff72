// Schedule arithmetic of the collection loops, on the monotonic clock: a
// ticker on a fixed grid and a one-shot timer that its pass re-arms. The
// loops sleep until the earliest deadline of their schedules (through the
// Clock seam) and then run every pass that is due, one after another.
// Value types; one owner.
#pragma once

#include <algorithm>
#include <initializer_list>

#include "internal/sys/clock.h"

namespace qovi::agent {

// Ticks at start + k × period (k ≥ 1). A pass that overruns one or more
// ticks runs once as soon as it can and the ticker then goes back to its
// grid: missed ticks never queue up.
class Ticker {
 public:
  Ticker(sys::MonoTime start, sys::Duration period) : next_(start + period), period_(period) {}

  sys::MonoTime next() const { return next_; }
  bool Due(sys::MonoTime now) const { return now >= next_; }
  // Takes the tick due at now; the next one is the first grid point after now.
  void Take(sys::MonoTime now) {
    if (now < next_) return;
    next_ += period_ * ((now - next_) / period_ + 1);
  }

 private:
  sys::MonoTime next_;
  sys::Duration period_;
};

// Fires once, delay after it was armed; re-armed by its pass.
class Timer {
 public:
  Timer(sys::MonoTime start, sys::Duration delay) : next_(start + delay) {}

  sys::MonoTime next() const { return next_; }
  bool Due(sys::MonoTime now) const { return now >= next_; }
  void Rearm(sys::MonoTime now, sys::Duration delay) { next_ = now + delay; }

 private:
  sys::MonoTime next_;
};

inline sys::MonoTime Earliest(std::initializer_list<sys::MonoTime> deadlines) {
  return std::min(deadlines);
}

}  // namespace qovi::agent
