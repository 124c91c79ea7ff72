// Waiting in real time for what no clock, sink or event announces (a file
// written by a task, a count another thread moves), with a bound so that a
// hang fails the test instead of stalling the binary.
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace qovi::testkit {

// A bound for waits that should end at once.
inline constexpr std::chrono::seconds kPatience{30};

// Tries cond until it holds (true) or patience runs out (false). Between
// tries it yields, or sleeps `between` where a try is costly (it asks
// another process or reads the screen).
template <class Cond>
bool WaitUntil(Cond&& cond, std::chrono::milliseconds patience = kPatience,
               std::chrono::milliseconds between = std::chrono::milliseconds(0)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (between.count() > 0) {
      std::this_thread::sleep_for(between);
    } else {
      std::this_thread::yield();
    }
  }
  return true;
}

// Waits until the process of that pid (decimal text) is gone, or is a
// zombie that whoever inherited it has yet to reap (Linux's /proc).
inline bool WaitUntilGone(const std::string& pid, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  return WaitUntil(
      [&] {
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string skip;
        char state = 0;
        stat >> skip >> skip >> state;
        return !stat || state == 'Z' || state == 'X';
      },
      patience, std::chrono::milliseconds(5));
}

}  // namespace qovi::testkit
