#include "internal/agent/schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace qovi::agent {
namespace {

using std::chrono::seconds;

sys::MonoTime At(int64_t s) { return sys::MonoTime(seconds(s)); }

TEST(TickerTest, TicksOnItsGrid) {
  Ticker t(At(100), seconds(60));
  EXPECT_EQ(t.next(), At(160));
  EXPECT_FALSE(t.Due(At(159)));
  EXPECT_TRUE(t.Due(At(160)));
  t.Take(At(160));
  EXPECT_EQ(t.next(), At(220));
  // Taking early changes nothing.
  t.Take(At(200));
  EXPECT_EQ(t.next(), At(220));
}

TEST(TickerTest, OverrunTicksDoNotQueue) {
  struct Case {
    int64_t now;
    int64_t next;
  };
  const std::vector<Case> cases = {
      {160, 220},  // on time
      {161, 220},  // a little late: back on the grid
      {219, 220},
      {220, 280},  // exactly one period late: one tick, not two
      {400, 460},  // three ticks overrun: still one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    Ticker t(At(100), seconds(60));
    ASSERT_TRUE(t.Due(At(c.now)));
    t.Take(At(c.now));
    EXPECT_EQ(t.next(), At(c.next));
    EXPECT_FALSE(t.Due(At(c.now)));
  }
}

TEST(TimerTest, FiresOnceAndIsReArmedFromThePassEnd) {
  Timer t(At(0), seconds(30));
  EXPECT_EQ(t.next(), At(30));
  EXPECT_FALSE(t.Due(At(29)));
  EXPECT_TRUE(t.Due(At(30)));
  EXPECT_TRUE(t.Due(At(500)));  // stays due until re-armed
  t.Rearm(At(130), seconds(900));
  EXPECT_EQ(t.next(), At(1030));
  EXPECT_FALSE(t.Due(At(1029)));
}

TEST(EarliestTest, PicksTheSmallest) {
  EXPECT_EQ(Earliest({At(60), At(30), At(120), At(3600)}), At(30));
  EXPECT_EQ(Earliest({At(5)}), At(5));
}

}  // namespace
}  // namespace qovi::agent
