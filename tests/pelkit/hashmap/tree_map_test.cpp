// The ordered map: key order in both directions, replacing values, the walk's
// read lock, and walks running beside writers.
#include "pelkit/hashmap/tree_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pelkit::hashmap {
namespace {

using namespace std::chrono_literals;
using Entries = std::vector<std::pair<int64_t, std::string>>;

// This helper collects every entry of an ascending walk, always returning true so the walk never
// stops early. Descending below does the same in reverse.
template <class M>
Entries Ascending(const M& m) {
  Entries out;
  m.Ascend([&](const int64_t& k, const std::string& v) {
    out.emplace_back(k, v);
    return true;
  });
  return out;
}

template <class M>
Entries Descending(const M& m) {
  Entries out;
  m.Descend([&](const int64_t& k, const std::string& v) {
    out.emplace_back(k, v);
    return true;
  });
  return out;
}

std::vector<int64_t> Keys(const Entries& entries) {
  std::vector<int64_t> keys;
  for (const auto& e : entries) keys.push_back(e.first);
  return keys;
}

TEST(TreeMapTest, WalksInKeyOrderWhateverTheInsertionOrder) {
  // Starting from sorted order, next_permutation visits all 24 insertion orders of the four keys,
  // then returns false.
  std::vector<int64_t> order = {1, 3, 4, 5};
  do {
    auto m = NewTreeMap<int64_t, std::string>();
    for (int64_t k : order) m.Put(k, std::to_string(k));
    EXPECT_EQ(Keys(Ascending(m)), (std::vector<int64_t>{1, 3, 4, 5}));
    EXPECT_EQ(Keys(Descending(m)), (std::vector<int64_t>{5, 4, 3, 1}));
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(TreeMapTest, NegativeKeysComeFirst) {
  TreeMap<int64_t, std::string> m;
  // Order is signed: INT64_MIN and -1 must precede 0. An unsigned ordering would put them last.
  for (int64_t k : std::vector<int64_t>{0, 7, -1, INT64_MIN, INT64_MAX}) m.Put(k, "");
  EXPECT_EQ(Keys(Ascending(m)), (std::vector<int64_t>{INT64_MIN, -1, 0, 7, INT64_MAX}));
}

TEST(TreeMapTest, EmptyMapAndEarlyStop) {
  TreeMap<int64_t, std::string> m;
  int calls = 0;
  auto count = [&](const int64_t&, const std::string&) { return ++calls, true; };
  // On an empty map, neither direction calls the visitor.
  m.Ascend(count);
  m.Descend(count);
  EXPECT_EQ(calls, 0);

  for (int64_t k = 0; k < 10; ++k) m.Put(k, "");
  auto stop = [&](const int64_t&, const std::string&) { return ++calls, false; };
  // Returning false stops after one call in each direction, so calls goes from 0 to 1 and then to
  // 2.
  m.Ascend(stop);
  EXPECT_EQ(calls, 1);
  m.Descend(stop);
  EXPECT_EQ(calls, 2);
}

TEST(TreeMapTest, PutReplacesInPlaceAndReturnsFormerValue) {
  TreeMap<int64_t, std::string> m;
  EXPECT_EQ(m.Put(3, "c"), std::make_pair(std::string(), false));
  m.Put(1, "a");
  m.Put(5, "e");
  // Replacing returns the former "c" with true. The walk then shows key 3 still in place, holding
  // the new value.
  EXPECT_EQ(m.Put(3, "C"), std::make_pair(std::string("c"), true));
  EXPECT_EQ(Ascending(m), (Entries{{1, "a"}, {3, "C"}, {5, "e"}}));
  EXPECT_EQ(m.Get(3), std::make_pair(std::string("C"), true));
}

TEST(TreeMapTest, GetAndDelOfAbsentKeys) {
  TreeMap<int64_t, std::string> m;
  EXPECT_EQ(m.Get(2), std::make_pair(std::string(), false));
  // Deleting an absent key is silent, whether the map is empty or not.
  m.Del(2);
  m.Put(1, "a");
  m.Put(2, "b");
  m.Del(9);
  EXPECT_EQ(Ascending(m), (Entries{{1, "a"}, {2, "b"}}));
  m.Del(1);
  EXPECT_EQ(Ascending(m), (Entries{{2, "b"}}));
  EXPECT_FALSE(m.Get(1).second);
}

// Values are stored by copy: the map shares what a pointer value points to and
// does not own more than its copy.
TEST(TreeMapTest, StoresPointerValuesByCopy) {
  TreeMap<int, std::shared_ptr<int>> m;
  auto p = std::make_shared<int>(7);
  m.Put(1, p);
  // The count is 2: p plus the map's own copy.
  EXPECT_EQ(p.use_count(), 2);
  auto [got, found] = m.Get(1);
  ASSERT_TRUE(found);
  EXPECT_EQ(got.get(), p.get());
  // got was a third owner. Once it is reset and the entry is deleted, p is the only owner left.
  got.reset();
  m.Del(1);
  EXPECT_EQ(p.use_count(), 1);
}

// Many keys, puts and deletes in random order, checked against std::map.
TEST(TreeMapTest, AgreesWithReferenceMapOverManyOperations) {
  TreeMap<int64_t, std::string> m;
  std::map<int64_t, std::string> want;
  // The fixed seed makes the operation sequence repeatable from run to run.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    // Keys fall in [-1000, 999], so 20000 operations revisit each key many times, exercising
    // replacement and deletion.
    int64_t k = static_cast<int64_t>(rng() % 2000) - 1000;
    if (rng() % 3 == 0) {
      m.Del(k);
      want.erase(k);
      continue;
    }
    std::string v = std::to_string(i);
    auto it = want.find(k);
    auto expected = it == want.end() ? std::make_pair(std::string(), false)
                                     : std::make_pair(it->second, true);
    // Put must report exactly what std::map held for k before this step: the former value with
    // true, or empty with false.
    ASSERT_EQ(m.Put(k, v), expected) << "key " << k;
    want[k] = v;
  }
  Entries expected(want.begin(), want.end());
  EXPECT_EQ(Ascending(m), expected);
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(Descending(m), expected);
}

TEST(TreeMapTest, VisitorThatThrowsReleasesTheLock) {
  TreeMap<int64_t, std::string> m;
  m.Put(1, "a");
  // The visitor throws on its first entry. The walk's lock must still be released while the
  // exception unwinds.
  EXPECT_THROW(m.Ascend([](const int64_t&, const std::string&) -> bool {
    throw std::runtime_error("visitor failed");
  }),
               std::runtime_error);
  EXPECT_THROW(m.Descend([](const int64_t&, const std::string&) -> bool {
    throw std::runtime_error("visitor failed");
  }),
               std::runtime_error);
  m.Put(2, "b");  // would wait forever if a walk had kept the lock
  EXPECT_EQ(Keys(Ascending(m)), (std::vector<int64_t>{1, 2}));
}

// A Put from another thread waits until the walk that runs when it is issued
// has ended: the walk sees the map as it was when it began.
TEST(TreeMapTest, WriterWaitsForTheWholeWalk) {
  TreeMap<int64_t, std::string> m;
  for (int64_t k = 1; k <= 3; ++k) m.Put(k, "");
  std::atomic<bool> put_done{false};
  std::thread writer;
  Entries seen;
  // On key 1 the walk starts a writer. While the walk holds the lock, that writer's Puts must
  // block.
  m.Ascend([&](const int64_t& k, const std::string& v) {
    if (k == 1) {
      writer = std::thread([&] {
        m.Put(0, "new");
        m.Put(2, "changed");
        put_done = true;
      });
      // The sleep gives the writer time to attempt its Puts mid-walk. If they did not wait,
      // put_done would already be true when key 2 is visited.
      std::this_thread::sleep_for(50ms);
    }
    seen.emplace_back(k, v);
    EXPECT_FALSE(put_done.load()) << "a Put ran inside the walk";
    return true;
  });
  // The writer can finish only after Ascend returns and releases the lock.
  writer.join();
  // The walk saw neither key 0 nor the changed value of key 2.
  EXPECT_EQ(seen, (Entries{{1, ""}, {2, ""}, {3, ""}}));
  // Once the walk ended, both of the writer's Puts took effect.
  EXPECT_EQ(Ascending(m), (Entries{{0, "new"}, {1, ""}, {2, "changed"}, {3, ""}}));
}

// Readers walk while writers put and delete: every walk sees strictly ordered
// keys and the settled keys, and the map ends as the writers left it.
TEST(TreeMapTest, WalksBesideWritersStayOrdered) {
  TreeMap<int64_t, int64_t> m;
  constexpr int64_t kSettled = 50;
  // The settled keys are the multiples of 1000 from 0 to 49000. Writers never touch them.
  for (int64_t k = 0; k < kSettled; ++k) m.Put(k * 1000, k);

  std::atomic<bool> stop{false};
  std::atomic<int> bad_walks{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (!stop.load()) {
        std::vector<int64_t> keys;
        auto collect = [&](const int64_t& k, const int64_t&) {
          keys.push_back(k);
          return true;
        };
        // Even readers walk up. Odd readers walk down and reverse the result, so both directions
        // are checked against ascending order.
        if (r % 2 == 0) {
          m.Ascend(collect);
        } else {
          m.Descend(collect);
          std::reverse(keys.begin(), keys.end());
        }
        // greater_equal flags any adjacent pair that is not strictly increasing. This catches both
        // disorder and a key that appears twice.
        bool ordered = std::adjacent_find(keys.begin(), keys.end(),
                                          std::greater_equal<int64_t>()) == keys.end();
        // Writer keys end in 1 to 3 and are never divisible by 1000, so this counts only settled
        // keys.
        int64_t settled = std::count_if(keys.begin(), keys.end(),
                                        [](int64_t k) { return k % 1000 == 0; });
        if (!ordered || settled != kSettled) ++bad_walks;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int64_t i = 1; i <= 3000; ++i) {
        int64_t k = (i % 500) * 1000 + w + 1;  // never a settled key
        // Every fourth step deletes. Because i % 500 cycles six times, each key is put and deleted
        // repeatedly.
        if (i % 4 == 0) {
          m.Del(k);
        } else {
          m.Put(k, i);
        }
        m.Get(k);
      }
    });
  }
  // Writers are joined before stop is set, so readers keep walking for the whole time the writers
  // run.
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad_walks.load(), 0);
  // Every settled key still holds the value it was given before the threads started.
  for (int64_t k = 0; k < kSettled; ++k) EXPECT_EQ(m.Get(k * 1000), std::make_pair(k, true));
}

}  // namespace
}  // namespace pelkit::hashmap
