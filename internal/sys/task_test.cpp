/*
 * Checks that whatever escapes a body becomes exactly one log line, both on a started task and
 * through RunGuarded on the calling thread, and that a task ends on its own stop request, on its
 * parent's, on a parent stopped before it started, and on destruction. Lines guards its text with
 * a mutex because the task's thread writes to it.
 */
#include "internal/sys/task.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qovi::sys {
namespace {

// Collects messages from any thread.
struct Lines {
  std::mutex mu;
  std::string text;
  LogSink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      text += line;
    };
  }
};

// Blocks until stop is requested.
void WaitForStop(const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // No one ever notifies and the predicate is always false, so only a stop request ends this wait.
  cv.wait(lock, stop, [] { return false; });
}

TEST(TaskTest, WhatEscapesTheBodyIsOneLine) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string want;
  };
  const Case cases[] = {
      {"posture: firewall", [] { throw std::runtime_error("boom"); }, "qovi: posture: firewall: boom\n"},
      {"events", [] { throw 42; }, "qovi: events: unknown exception\n"},
      {"quiet", [] {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    // The body refers to c by reference; the Join below ends the thread before the loop moves on
    // to the next case.
    Result<Task> task = Task::Start(c.name, [&](std::stop_token) { c.body(); }, lines.sink());
    ASSERT_TRUE(task.ok());
    task->Join();
    EXPECT_FALSE(task->joinable());
    EXPECT_EQ(lines.text, c.want);

    Lines inline_lines;
    // RunGuarded returns true only for the "quiet" case, the one that expects no line.
    EXPECT_EQ(RunGuarded(c.name, inline_lines.sink(), c.body), c.want.empty());
    EXPECT_EQ(inline_lines.text, c.want);
  }
}

TEST(TaskTest, StopsOnRequestWithItsParentAndWhenDestroyed) {
  std::stop_source parent;
  std::vector<Task> tasks;
  for (int i = 0; i < 2; ++i) {
    Result<Task> task = Task::Start("waiter", WaitForStop, {}, parent.get_token());
    ASSERT_TRUE(task.ok());
    tasks.push_back(std::move(task).value());
  }
  // Only task 0 sees this request; task 1 ends only when the parent's request reaches it through
  // its link.
  tasks[0].RequestStop();
  tasks[0].Join();
  parent.request_stop();
  tasks[1].Join();

  // A parent stopped before the start stops the task at once.
  Result<Task> late = Task::Start("waiter", WaitForStop, {}, parent.get_token());
  ASSERT_TRUE(late.ok());
  // The parent was stopped before the start, so the link fires while it is being made and Join
  // returns.
  late->Join();

  // Destruction requests the stop and joins; moving keeps the thread.
  Result<Task> owned = Task::Start("waiter", WaitForStop);
  ASSERT_TRUE(owned.ok());
  // When the test ends, moved's destructor requests the stop and joins; otherwise its waiting
  // thread would never end.
  Task moved = std::move(owned).value();
  EXPECT_TRUE(moved.joinable());
  Task empty;
  EXPECT_FALSE(empty.joinable());
  // Join on a Task without a thread returns at once.
  empty.Join();
}

}  // namespace
}  // namespace qovi::sys
