// The concurrent maps: results of Put/Get/Has/Del, MapL's count, walks that
// change the map, and many threads on the same keys.
#include "pelkit/hashmap/map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pelkit::hashmap {
namespace {

template <class K, class V, class M>
std::map<K, V> Contents(const M& m) {
  std::map<K, V> out;
  m.Range([&](const K& k, const V& v) {
    EXPECT_TRUE(out.emplace(k, v).second) << "key visited twice";
    return true;
  });
  return out;
}

TEST(MapLTest, CountFollowsPutsAndDeletes) {
  auto m = NewMapL<std::string, std::string>();
  EXPECT_EQ(m.Len(), 0);
  EXPECT_EQ(m.Put("a", "1"), std::make_pair(std::string(), false));
  EXPECT_EQ(m.Len(), 1);
  EXPECT_EQ(m.Put("a", "2"), std::make_pair(std::string("1"), true));
  EXPECT_EQ(m.Len(), 1);
  EXPECT_EQ(m.Get("a"), std::make_pair(std::string("2"), true));
  EXPECT_TRUE(m.Del("a"));
  EXPECT_EQ(m.Len(), 0);
  EXPECT_FALSE(m.Del("a"));
  EXPECT_EQ(m.Len(), 0);
}

TEST(MapTest, AbsentKeys) {
  Map<int64_t, std::string> m;
  EXPECT_EQ(m.Get(7), std::make_pair(std::string(), false));
  EXPECT_FALSE(m.Has(7));
  EXPECT_FALSE(m.Del(7));
  m.Put(7, "x");
  EXPECT_TRUE(m.Has(7));
  EXPECT_FALSE(m.Has(-7));
}

// Text keys compare by content and can be looked up by any text.
TEST(MapTest, TextKeysByContent) {
  MapL<std::string, int> m;
  m.Put(std::string("session-") + "1", 1);
  std::string_view probe = "session-1";
  EXPECT_EQ(m.Get(probe), std::make_pair(1, true));
  EXPECT_TRUE(m.Has("session-1"));
  EXPECT_FALSE(m.Has("session-"));
  EXPECT_TRUE(m.Del(probe));
  EXPECT_EQ(m.Len(), 0);
}

// Values are stored by copy: a pointer value shares its target, and the map
// drops its copy on Del and on replacement.
TEST(MapTest, PointerValuesAreCopied) {
  Map<uint64_t, std::shared_ptr<int>> m;
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);
  m.Put(1, a);
  EXPECT_EQ(a.use_count(), 2);
  auto [former, existed] = m.Put(1, b);
  EXPECT_TRUE(existed);
  EXPECT_EQ(former.get(), a.get());
  former.reset();
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(m.Get(1).first.get(), b.get());
  m.Del(1);
  EXPECT_EQ(b.use_count(), 1);
}

TEST(MapTest, RangeVisitsEachEntryOnceAndStopsOnFalse) {
  MapL<int64_t, int64_t> m;
  int calls = 0;
  m.Range([&](const int64_t&, const int64_t&) { return ++calls, true; });
  EXPECT_EQ(calls, 0);

  std::map<int64_t, int64_t> want;
  for (int64_t k = -500; k < 500; ++k) {
    m.Put(k * 7919, k);
    want[k * 7919] = k;
  }
  EXPECT_EQ((Contents<int64_t, int64_t>(m)), want);

  m.Range([&](const int64_t&, const int64_t&) { return ++calls, false; });
  EXPECT_EQ(calls, 1);
}

// The walk holds no lock while the visitor runs: a visitor may delete what it
// visits, and put or look up other keys, without waiting for itself.
TEST(MapTest, VisitorMayChangeTheMap) {
  MapL<int64_t, int64_t> m;
  for (int64_t k = 0; k < 300; ++k) m.Put(k, k);
  int visited = 0;
  m.Range([&](const int64_t& k, const int64_t&) {
    ++visited;
    EXPECT_TRUE(m.Has(k));
    EXPECT_TRUE(m.Del(k));
    m.Put(-1 - k, 0);  // new keys may or may not be visited
    m.Del(-1 - k);
    return true;
  });
  EXPECT_GE(visited, 300);
  EXPECT_EQ(m.Len(), 0);
  EXPECT_TRUE((Contents<int64_t, int64_t>(m)).empty());
}

// Entries present for the whole walk are visited exactly once while other
// threads add and remove other keys.
TEST(MapTest, RangeBesideWritersSeesSettledEntriesOnce) {
  MapL<int64_t, int64_t> m;
  constexpr int64_t kSettled = 200;
  for (int64_t k = 0; k < kSettled; ++k) m.Put(k, k);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int64_t i = 0; !stop.load(); ++i) {
        int64_t k = 1000 + (i % 1000) * 3 + w;
        if (i % 2) m.Del(k); else m.Put(k, i);
      }
    });
  }
  for (int walk = 0; walk < 50; ++walk) {
    std::map<int64_t, int> seen;
    m.Range([&](const int64_t& k, const int64_t&) {
      ++seen[k];
      return true;
    });
    for (const auto& [k, n] : seen) ASSERT_EQ(n, 1) << "key " << k << " visited twice";
    for (int64_t k = 0; k < kSettled; ++k) ASSERT_EQ(seen.count(k), 1u) << "key " << k;
  }
  stop = true;
  for (auto& t : writers) t.join();
}

// Many rounds of several threads putting the same new key at once: the key is
// counted once, exactly one Put reports it new, and deleting it at once from
// all threads removes it once.
TEST(MapLTest, RacingPutsAndDeletesOfOneKeyCountOnce) {
  MapL<int64_t, int> m;
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::atomic<int> news{0};
  std::atomic<int> removals{0};
  std::atomic<int> bad_rounds{0};
  int phase = 0;
  std::barrier sync(kThreads, [&]() noexcept {
    // Between phases, while every thread waits.
    if (phase++ % 2 == 0) {
      if (news.exchange(0) != 1 || m.Len() != 1) ++bad_rounds;
    } else {
      if (removals.exchange(0) != 1 || m.Len() != 0) ++bad_rounds;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        if (!m.Put(r, t).second) ++news;
        sync.arrive_and_wait();
        if (m.Del(r)) ++removals;
        sync.arrive_and_wait();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad_rounds.load(), 0);
  EXPECT_EQ(m.Len(), 0);
}

// Threads put and delete overlapping keys at random; when they are done the
// count equals the entries a walk finds.
TEST(MapLTest, CountMatchesEntriesAfterConcurrentChurn) {
  MapL<uint64_t, uint64_t> m;
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      uint64_t x = 0x9E3779B97F4A7C15ull * (t + 1);
      for (int i = 0; i < 20000; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;  // xorshift
        uint64_t k = x % 512;
        switch (x % 5) {
          case 0: m.Del(k); break;
          case 1: m.Get(k); break;
          case 2: m.Has(k); break;
          default: m.Put(k, x); break;
        }
        if (i % 4000 == 0) m.Range([](const uint64_t&, const uint64_t&) { return true; });
      }
    });
  }
  for (auto& t : threads) t.join();
  int64_t entries = 0;
  m.Range([&](const uint64_t&, const uint64_t&) { return ++entries, true; });
  EXPECT_EQ(m.Len(), entries);
  EXPECT_GT(entries, 0);
}

}  // namespace
}  // namespace pelkit::hashmap
