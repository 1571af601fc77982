// The bound on log lines a minute: what is let through, and the count of what
// was left out handed to the next line let through.
#include "sys/line_rate.h"

#include <gtest/gtest.h>

namespace {

using Clock = sys::LineRate::Clock;

TEST(LineRate, PastTheBoundLinesAreCountedAndTheNextMinuteSaysHowMany) {
  sys::LineRate rate(3);
  const Clock::time_point t0 = Clock::now();
  struct Step {
    std::chrono::seconds at;
    bool admitted;
    int64_t dropped;  // told to an admitted line
  };
  const Step steps[] = {
      {std::chrono::seconds(0), true, 0},   {std::chrono::seconds(1), true, 0},
      {std::chrono::seconds(2), true, 0},   {std::chrono::seconds(3), false, 0},
      {std::chrono::seconds(59), false, 0}, {std::chrono::seconds(60), true, 2},
      {std::chrono::seconds(61), true, 0},
  };
  for (const Step& s : steps) {
    int64_t dropped = -1;
    EXPECT_EQ(rate.Admit(t0 + s.at, &dropped), s.admitted) << s.at.count();
    if (s.admitted) {
      EXPECT_EQ(dropped, s.dropped) << s.at.count();
    }
  }
  rate.Reset();
  int64_t dropped = -1;
  EXPECT_TRUE(rate.Admit(t0 + std::chrono::seconds(62), &dropped));
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(rate.PerMinute(), 3);
}

}  // namespace
