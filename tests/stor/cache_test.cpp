// The read cache's size from the memory budget, its bounds and eviction, and the
// read throttle's schedule.
#include <gtest/gtest.h>

#include <thread>

#include "stor/memstat.h"
#include "stor/read_cache.h"

namespace stor {
namespace {

TEST(ReadCache, CapacityFollowsTheMemoryBudget) {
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
  for (const auto& c : cases) EXPECT_EQ(CacheCapacity(c.memlimit, c.allocated), c.want) << c.memlimit;
}

CacheValue val(std::string s) { return CacheValue{std::move(s), nullptr}; }

TEST(ReadCache, EvictsTheLeastRecentlyUsed) {
  ReadCache cache(3, 1);
  cache.Put("a", val("1"));
  cache.Put("b", val("2"));
  cache.Put("c", val("3"));
  ASSERT_TRUE(cache.Get("a"));  // a is now the most recent
  cache.Put("d", val("4"));
  EXPECT_FALSE(cache.Get("b"));
  EXPECT_TRUE(cache.Get("a"));
  EXPECT_TRUE(cache.Get("c"));
  EXPECT_EQ(cache.Get("d")->content, "4");
  EXPECT_EQ(cache.Size(), 3);
  cache.Del("a");
  EXPECT_FALSE(cache.Get("a"));
  EXPECT_EQ(cache.Size(), 2);
}

TEST(ReadCache, NeverHoldsMoreThanItsCapacity) {
  ReadCache cache(1024);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) cache.Put(std::string("k").append(std::to_string(t)).append("_").append(std::to_string(i)), val("v"));
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(cache.Size(), 1024);
  EXPECT_GT(cache.Size(), 512);
}

TEST(ReadCache, ALoadRacingAWriteIsNotKept) {
  ReadCache cache(16, 1);
  auto got = cache.GetOrLoad("k", [&]() -> std::optional<CacheValue> {
    cache.Put("k", val("new"));  // a writer replaces the value meanwhile
    return val("stale");
  });
  EXPECT_EQ(got->content, "stale");
  EXPECT_EQ(cache.Get("k")->content, "new");

  int loads = 0;
  auto loader = [&]() -> std::optional<CacheValue> { return ++loads, val("x"); };
  cache.GetOrLoad("m", loader);
  cache.GetOrLoad("m", loader);
  EXPECT_EQ(loads, 1);
  cache.GetOrLoad("absent", [] { return std::optional<CacheValue>(); });
  EXPECT_FALSE(cache.Get("absent"));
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
