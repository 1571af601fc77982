// Striped locks: which keys share a stripe, and that sharing excludes.
#include "pelkit/lock/numlock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace pelkit::lock {
namespace {

TEST(NumlockTest, StripeIsTheUnsignedRemainder) {
  struct Case {
    int64_t n, key, stripe;
  };
  for (auto c : std::vector<Case>{
           {512, 5, 5},
           {512, 517, 5},
           {512, -1, 511},
           {512, -512, 0},
           {512, 511, 511},
           {512, INT64_MIN, 0},
           {512, INT64_MAX, 511},
           {7, -1, 1},  // (2^64 - 1) mod 7, not -1 mod 7 = 6
           {1, 12345, 0},
           {0, 12345, 0},  // below 1 is taken as 1
       }) {
    Numlock l(c.n);
    EXPECT_EQ(l.StripeOf(c.key), c.stripe) << "n=" << c.n << " key=" << c.key;
  }
}

TEST(NumlockTest, KeysOfOneStripeExcludeEachOther) {
  auto l = NewNumLock(512);
  std::mutex& held = l.Lock(5);
  EXPECT_EQ(&held, &l.Stripe(517));
  EXPECT_FALSE(l.Stripe(517).try_lock());  // Lock(517) would wait
  EXPECT_TRUE(l.Stripe(6).try_lock());     // Lock(6) would not
  l.Stripe(6).unlock();
  l.Unlock(5);
  EXPECT_TRUE(l.Stripe(517).try_lock());
  l.Stripe(517).unlock();

  l.Lock(-1);
  EXPECT_FALSE(l.Stripe(511).try_lock());
  l.Unlock(-1);
  {
    auto guard = l.Guard(511);
    EXPECT_FALSE(l.Stripe(-1).try_lock());
  }
  EXPECT_TRUE(l.Stripe(-1).try_lock());
  l.Stripe(-1).unlock();
}

// Threads bump one plain counter, each under a different key of the same
// stripe: no update may be lost.
TEST(NumlockTest, EqualKeysModuloNSerialiseTheirHolders) {
  Numlock l(512);
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      int64_t key = 5 + 512 * t - (t % 2 ? 512 * 1000 : 0);
      for (int i = 0; i < 20000; ++i) {
        l.Lock(key);
        ++counter;
        l.Unlock(key);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 4 * 20000);
}

}  // namespace
}  // namespace pelkit::lock
