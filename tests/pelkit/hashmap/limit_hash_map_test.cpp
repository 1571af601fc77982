// Tests of the bounded segmented map: first-in-first-out eviction per segment,
// key hashing, small capacities and the segment check.
#include "pelkit/hashmap/limit_hash_map.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace pelkit::hashmap {
namespace {

// The LimitKey concept is checked at build time. Vectors, bool and raw char pointers are refused.
// Integers of any width, floating-point types and std::string are accepted.
static_assert(!LimitKey<std::vector<int>>, "a key type without a hash is refused");
static_assert(!LimitKey<bool>);
static_assert(!LimitKey<const char*>);
static_assert(LimitKey<uintptr_t> && LimitKey<int8_t> && LimitKey<float> && LimitKey<std::string>);

// Per-segment bound 2 over 64 segments: keys 0, 64 and 128 share segment 0.
std::unique_ptr<LimitHashMap<int64_t, std::string>> TwoPerSegment() {
  // The 128 entries are split across the default 64 segments, so Capacity() reports 128 / 64 = 2
  // per segment.
  return NewLimitHashMap<int64_t, std::string>(128);
}

TEST(LimitHashMapTest, EvictsOldestInsertionEvenWhenReadOrUpdated) {
  // The scenario runs twice: once untouched, and once after a Get and an updating Put of key 0.
  // Both runs must evict key 0, so eviction depends only on first insertion.
  for (bool touch : {false, true}) {
    auto m = TwoPerSegment();
    ASSERT_EQ(m->Capacity(), 2);
    m->Put(0, "zero");
    m->Put(64, "sixty-four");
    if (touch) {
      EXPECT_EQ(m->Get(0), "zero");
      auto former = m->Put(0, "zero again");  // an update does not refresh it either
      EXPECT_EQ(former, "zero");
      EXPECT_EQ(m->Len(), 2);
    }
    // Segment 0 already holds 0 and 64, so putting 128 drops 0. Put returns nullopt because 128
    // itself was new; the eviction is not reported.
    EXPECT_EQ(m->Put(128, "one-two-eight"), std::nullopt);
    EXPECT_FALSE(m->Contains(0)) << "touch=" << touch;
    EXPECT_EQ(m->Get(64), "sixty-four");
    EXPECT_EQ(m->Get(128), "one-two-eight");
    // Key 1 was never put, and its segment is not involved in this eviction.
    EXPECT_TRUE(m->Contains(1) == false);
    EXPECT_EQ(m->Len(), 2);
  }
}

TEST(LimitHashMapTest, SegmentsEvictIndependently) {
  auto m = TwoPerSegment();
  // Integer keys hash to their own value, so each segment s receives exactly keys s and s + 64.
  for (int64_t k = 0; k < 128; ++k) m->Put(k, "v");  // two per segment: full, nothing dropped
  EXPECT_EQ(m->Len(), 128);
  m->Put(128, "v");  // segment 0 only
  // Key 0 was inserted first in segment 0, so it goes. Key 64 is the newer of that pair and key 1
  // lives in segment 1, so both stay.
  EXPECT_FALSE(m->Contains(0));
  EXPECT_TRUE(m->Contains(1));
  EXPECT_TRUE(m->Contains(64));
  // One entry left and one arrived, so the total is unchanged.
  EXPECT_EQ(m->Len(), 128);
}

TEST(LimitHashMapTest, CapacityBelowSegmentCountKeepsTheLatestPerSegment) {
  auto m = NewLimitHashMap<int64_t, int>(10);  // bound 10 / 64 == 0
  EXPECT_EQ(m->Capacity(), 0);
  EXPECT_EQ(m->Put(3, 1), std::nullopt);  // empty segment: nothing to evict
  EXPECT_EQ(m->Get(3), 1);
  // Key 67 shares segment 3 with key 3. With a bound of 0, each segment keeps only its latest key,
  // so 3 is displaced.
  m->Put(67, 2);
  EXPECT_FALSE(m->Contains(3));
  EXPECT_EQ(m->Get(67), 2);
  // Segment 4 was empty, so the count is 67 plus 4, giving 2.
  m->Put(4, 3);
  EXPECT_EQ(m->Len(), 2);
  // A negative capacity is accepted. With 4 segments, keys 1 and 5 collide, and Len of 1 shows the
  // second put replaced the first.
  auto neg = NewLimitHashMapWithSegment<int64_t, int>(-5, 4);
  ASSERT_FALSE(neg.err);
  neg.value->Put(1, 1);
  neg.value->Put(5, 2);
  EXPECT_EQ(neg.value->Len(), 1);
}

TEST(LimitHashMapTest, DelAndClear) {
  auto m = TwoPerSegment();
  m->Put(1, "a");
  m->Del(2);  // absent: nothing changes
  EXPECT_EQ(m->Len(), 1);
  m->Del(1);
  EXPECT_FALSE(m->Contains(1));
  EXPECT_EQ(m->Len(), 0);
  for (int64_t k = 0; k < 100; ++k) m->Put(k, "x");
  // Clear empties every segment, and the map stays usable afterwards.
  m->Clear();
  EXPECT_EQ(m->Len(), 0);
  m->Put(5, "after");
  EXPECT_EQ(m->Get(5), "after");
}

TEST(LimitHashMapTest, KeysHashAsDocumented) {
  // Signed keys are sign-extended to 64 bits. So -1 of any width hashes to all ones, and -2 hashes
  // to one less.
  EXPECT_EQ(HashKey<int8_t>(-1), UINT64_MAX);
  EXPECT_EQ(HashKey<int32_t>(-2), UINT64_MAX - 1);
  // Unsigned keys are zero-extended instead.
  EXPECT_EQ(HashKey<uint8_t>(0xff), 0xffu);
  EXPECT_EQ(HashKey<uint32_t>(0xffffffffu), 0xffffffffu);
  // Floating-point keys hash to the bits of their double value. A float 1.0f therefore matches
  // double 1.0, and -0.0 differs from 0.0 only in the top bit.
  EXPECT_EQ(HashKey<double>(1.0), 0x3ff0000000000000u);
  EXPECT_EQ(HashKey<float>(1.0f), 0x3ff0000000000000u);
  EXPECT_EQ(HashKey<double>(-0.0), 0x8000000000000000u);
  // FNV-1a 64 reference values.
  EXPECT_EQ(HashKey<std::string>(""), 0xcbf29ce484222325u);
  EXPECT_EQ(HashKey<std::string>("a"), 0xaf63dc4c8601ec8cu);
  EXPECT_EQ(HashKey<std::string>("foobar"), 0x85944171f73967e8u);
}

TEST(LimitHashMapTest, TextKeysWithEqualHashesShareOneEntry) {
  // Two texts found to have the same FNV-1a 64 hash.
  const std::string a = "115940feafeb5922", b = "4d0fa5e921c47a56";
  ASSERT_EQ(HashKey(a), HashKey(b));
  ASSERT_EQ(HashKey(a), 0x24a4de1e38c96812u);
  // Entries are matched by hash alone, not by comparing the text.
  auto m = NewLimitHashMap<std::string, int>(1024);
  EXPECT_EQ(m->Put(a, 1), std::nullopt);
  EXPECT_EQ(m->Put(b, 2), 1);  // replaces the value of a's entry
  EXPECT_EQ(m->Get(a), 2);
  EXPECT_EQ(m->Get(b), 2);
  EXPECT_EQ(m->Len(), 1);
  // Deleting a removes the one shared entry, so b goes with it.
  m->Del(a);
  EXPECT_FALSE(m->Contains(b));
}

TEST(LimitHashMapTest, SignedZerosAreDifferentKeys) {
  auto m = NewLimitHashMap<double, int>(1024);
  // Keys are hashed by their bits, so 0.0 and -0.0 get separate entries even though they compare
  // equal as doubles.
  m->Put(0.0, 1);
  m->Put(-0.0, 2);
  EXPECT_EQ(m->Get(0.0), 1);
  EXPECT_EQ(m->Get(-0.0), 2);
  EXPECT_EQ(m->Len(), 2);
}

TEST(LimitHashMapTest, RefusesFewerThanOneSegment) {
  auto r = NewLimitHashMapWithSegment<int, int>(100, 0);
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(r.err.Text(), "segments must be at least 1");
  // 100 / 3 truncates to 33 per segment.
  auto ok = NewLimitHashMapWithSegment<int, int>(100, 3);
  ASSERT_FALSE(ok.err);
  EXPECT_EQ(ok.value->Capacity(), 33);
  EXPECT_EQ(ok.value->SegmentNumber(), 3);
}

TEST(LimitHashMapTest, ConcurrentUseStaysWithinBounds) {
  // This allows 8 entries per segment across 64 segments.
  auto m = NewLimitHashMap<uint64_t, uint64_t>(64 * 8);
  std::vector<std::thread> ts;
  for (uint64_t t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (uint64_t i = 0; i < 5000; ++i) {
        // Each thread uses its own key range, so a hit must hold the value that same thread wrote.
        uint64_t k = t * 100000 + i;
        m->Put(k, k * 2);
        // Another thread's Put may already have evicted k from a shared segment, so only hits are
        // checked.
        if (auto v = m->Get(k)) {
          EXPECT_EQ(*v, k * 2);
        }
        if (i % 7 == 0) m->Del(k);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(m->Len(), 64 * 8);
}

}  // namespace
}  // namespace pelkit::hashmap
