// The read path's flat table: bounds, CLOCK eviction, fills that raced a
// write, and readers beside writers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "stor/flat_table.h"

namespace stor {
namespace {

constexpr size_t kOneBucket = 128;

uint64_t get(const FlatTable& t, uint64_t key) {
  uint64_t v = 0;
  return t.Get(key, &v) ? v : 0;
}

TEST(FlatTable, PutGetEraseAndKeyZero) {
  FlatTable t(1 << 16);
  t.Put(7, 70);
  t.Put(8, 80);
  t.Put(7, 71);  // replaced in place
  EXPECT_EQ(get(t, 7), 71u);
  EXPECT_EQ(get(t, 8), 80u);
  t.Erase(7);
  EXPECT_EQ(get(t, 7), 0u);
  EXPECT_EQ(get(t, 8), 80u);
  t.Put(0, 1);  // never stored
  uint64_t v;
  EXPECT_FALSE(t.Get(0, &v));
  EXPECT_EQ(t.Size(), 1u);
}

TEST(FlatTable, NeverHoldsMoreThanItsBytesAllow) {
  FlatTable t(64 << 10);
  EXPECT_LE(t.Bytes(), 64u << 10);
  for (uint64_t k = 1; k <= 100000; ++k) t.Put(k, k);
  EXPECT_LE(t.Size(), t.Capacity());
  EXPECT_GT(t.Size(), t.Capacity() * 9 / 10);  // buckets fill before they evict
  // Whatever is still held maps to its own value.
  for (uint64_t k = 1; k <= 100000; ++k) {
    uint64_t v;
    if (t.Get(k, &v)) {
      ASSERT_EQ(v, k);
    }
  }
}

TEST(FlatTable, ClockSparesWhatWasReadSinceTheHandPassed) {
  FlatTable t(kOneBucket);
  ASSERT_EQ(t.Capacity(), static_cast<size_t>(FlatTable::kWays));
  FlatTable::Token miss;
  uint64_t v;
  // Filled entries count as unread; one of them is read.
  for (uint64_t k = 1; k <= FlatTable::kWays; ++k) {
    ASSERT_FALSE(t.Get(k, &v, &miss));
    ASSERT_TRUE(t.Fill(k, k, miss));
  }
  ASSERT_TRUE(t.Get(3, &v));
  for (uint64_t k = 100; k < 100 + FlatTable::kWays - 1; ++k) t.Put(k, k);
  EXPECT_EQ(get(t, 3), 3u);  // all the other filled entries went first
  for (uint64_t k = 1; k <= FlatTable::kWays; ++k) {
    if (k != 3) {
      EXPECT_EQ(get(t, k), 0u) << k;
    }
  }
  EXPECT_EQ(t.Size(), static_cast<size_t>(FlatTable::kWays));
}

TEST(FlatTable, AFillThatRacedAWriteIsNotKept) {
  struct Case {
    const char* name;
    void (*write)(FlatTable&);
    uint64_t want;  // the key's value afterwards (0: absent)
  } cases[] = {
      {"put of the key", [](FlatTable& t) { t.Put(5, 55); }, 55},
      {"erase of the absent key", [](FlatTable& t) { t.Erase(5); }, 0},
      {"put of another key of the bucket", [](FlatTable& t) { t.Put(6, 66); }, 0},
      {"nothing", [](FlatTable&) {}, 50},
  };
  for (const Case& c : cases) {
    FlatTable t(kOneBucket);  // every key shares the one bucket
    FlatTable::Token miss;
    uint64_t v;
    ASSERT_FALSE(t.Get(5, &v, &miss));
    c.write(t);                                    // meanwhile, a writer
    EXPECT_EQ(t.Fill(5, 50, miss), c.want == 50);  // the load read before the write
    EXPECT_EQ(get(t, 5), c.want) << c.name;
  }
}

TEST(FlatTable, AFillNeedsATokenOfItsOwnBucket) {
  FlatTable t(1 << 20);
  FlatTable::Token none;
  EXPECT_FALSE(t.Fill(9, 90, none));
  FlatTable::Token miss;
  uint64_t v;
  ASSERT_FALSE(t.Get(9, &v, &miss));
  uint64_t other = 10;
  for (FlatTable::Token m2; !t.Get(other, &v, &m2) && m2.bucket == miss.bucket;) ++other;
  EXPECT_FALSE(t.Fill(other, 1, miss));
  EXPECT_TRUE(t.Fill(9, 90, miss));
  EXPECT_EQ(get(t, 9), 90u);
}

// Writers put and erase keys whose values name the key; readers must only ever
// see a key's own values, whatever they race with.
TEST(FlatTable, ReadersBesideWritersSeeOnlyWholeEntries) {
  FlatTable t(8 << 10);  // small: buckets fill and evict all the time
  constexpr uint64_t kKeys = 4096;
  auto valueOf = [](uint64_t key, uint64_t gen) { return key << 20 | (gen & 0xFFFFF); };
  std::atomic<bool> stop{false};
  std::atomic<int64_t> wrong{0}, hits{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      uint64_t gen = 0;
      for (int round = 0; round < 200; ++round) {
        for (uint64_t k = 1 + w; k <= kKeys; k += 2) {
          ++gen;
          if (gen % 5 == 0) {
            t.Erase(k);
          } else {
            t.Put(k, valueOf(k, gen));
          }
        }
      }
      stop = true;
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      uint64_t fills = 0;
      while (!stop) {
        for (uint64_t k = 1; k <= kKeys; ++k) {
          uint64_t v;
          FlatTable::Token miss;
          if (t.Get(k, &v, &miss)) {
            ++hits;
            if (v >> 20 != k) ++wrong;
          } else if (t.Fill(k, valueOf(k, ++fills), miss)) {
            ++hits;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(hits.load(), 0);
}

}  // namespace
}  // namespace stor
