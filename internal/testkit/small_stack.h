// Runs a function on a thread of its own with a small stack, the size macOS
// gives every thread but the main one (512 KiB): code that recurses once per
// level of its input overflows it where Linux's 8 MiB default hides that.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#include <gtest/gtest.h>

namespace qovi::testkit {

inline constexpr size_t kSecondaryThreadStack = 512 * 1024;

// fn runs to its end before this returns (it must not throw).
inline void RunOnStack(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const int created = pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  ASSERT_EQ(created, 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

}  // namespace qovi::testkit
