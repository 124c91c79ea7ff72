/*
 * Checks the uptime reader against recorded and malformed sysctl outputs, with the clock fixed so
 * that elapsed time truncates to 3600 seconds.
 */
#include "internal/metrics/uptime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/metrics/readers_testing.h"

namespace qovi::metrics {
namespace {

using testkit::StubAnswer;

TEST(UptimeTest, BootTimeFromSysctl) {
  Env e;
  e.clock.SetNow(base::Instant::FromUnix(1711648464, 900000000));  // boot + 3600.9 s
  struct Case {
    std::string name;
    StubAnswer answer;
    int64_t seconds;
    int64_t boot;  // Unix seconds; 0 for the zero instant
  };
  const Case cases[] = {
      // The value of kern.boottime in a recorded macOS 14.4.1 "sysctl".
      {"recorded", StubAnswer::Output("{ sec = 1711644864, usec = 393940 } Thu Mar 28 09:54:24 2024\n"), 3600,
       1711644864},
      {"closing brace", StubAnswer::Output("{ sec = 1711644864 }\n"), 3600, 1711644864},
      {"no sec", StubAnswer::Output("{ boot time unknown }\n"), 0, 0},
      {"no end", StubAnswer::Output("{ sec = 1711644864\n"), 0, 0},
      {"not a number", StubAnswer::Output("{ sec = soon, usec = 1 }\n"), 0, 0},
      {"fails", StubAnswer::Exit(1), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e.runner.Stub({"sysctl", "-n", "kern.boottime"}, c.answer);
    UptimeInfo u = Uptime(e.env);
    EXPECT_EQ(u.seconds, c.seconds);
    // These cases expect the reader to have returned a default record.
    if (c.boot == 0) {
      EXPECT_TRUE(u.boot_time.IsZero());
    } else {
      EXPECT_EQ(u.boot_time.UnixSeconds(), c.boot);
      EXPECT_EQ(u.boot_time.OffsetSeconds(), 0);
    }
  }
}

}  // namespace
}  // namespace qovi::metrics
