// The read path index's size from the memory budget, and the read throttle's
// schedule.
#include <gtest/gtest.h>

#include <thread>

#include "stor/loc_index.h"
#include "stor/memstat.h"

namespace stor {
namespace {

TEST(ReadIndex, SizeFollowsTheMemoryBudget) {
  struct {
    int64_t memlimit;
    uint64_t allocated;
    int64_t want;
  } cases[] = {
      {1024, 50ull << 20, 1048576},  // more than the maximum
      {64, 50ull << 20, 114688},     // 14 MiB / 128
      {32, 50ull << 20, 1024},       // budget already spent
      {51, 50ull << 20, 8192},
      {50, 50ull << 20, 1024},
      {0, 0, 1024},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CacheCapacity(c.memlimit, c.allocated), c.want) << c.memlimit;
    // The index never takes more than the formula's bytes.
    LocIndex idx(static_cast<size_t>(c.want) * kCacheEntryBytes);
    EXPECT_LE(idx.Bytes(), static_cast<size_t>(c.want) * kCacheEntryBytes);
    EXPECT_GE(idx.Capacity(), static_cast<size_t>(c.want) * 2);
  }
}

TEST(ReadThrottle, WaitsWhileMemoryUseIsAboveTheLimit) {
  struct {
    double used;
    int64_t restrict;
    int sleeps;
  } cases[] = {{97, 95, 100}, {95.9, 95, 0}, {96, 95, 100}, {50, 95, 0}};
  for (const auto& c : cases) {
    int sleeps = 0;
    std::chrono::nanoseconds total{0};
    tasklimit([&] { return c.used; }, c.restrict, [&](std::chrono::nanoseconds d) {
      ++sleeps;
      total += d;
    });
    EXPECT_EQ(sleeps, c.sleeps) << c.used;
    if (c.sleeps == 100) {
      EXPECT_GT(total, std::chrono::milliseconds(5180));
      EXPECT_LT(total, std::chrono::milliseconds(5200));
    }
  }
  // Memory falling below the limit ends the wait at the next test.
  int sleeps = 0;
  tasklimit([&] { return sleeps < 3 ? 99.0 : 10.0; }, 95, [&](std::chrono::nanoseconds) { ++sleeps; });
  EXPECT_EQ(sleeps, 3);
}

TEST(MemStat, SamplesTheMachine) {
  Ram r = newRam();
  EXPECT_GT(r.OsTotalMB, 0u);
  EXPECT_GT(r.UsedPercent, 0);
  EXPECT_LE(r.UsedPercent, 100);
}

}  // namespace
}  // namespace stor
