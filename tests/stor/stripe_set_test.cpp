// Striped locks released by another thread: exclusion, stripe choice, and a
// hand-off of the release.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "stor/stripe_set.h"

namespace stor {
namespace {

TEST(StripeSet, KeysChooseStripesModuloTheSetSize) {
  StripeSet s(512);
  struct {
    int64_t key, stripe;
  } cases[] = {{5, 5}, {517, 5}, {-1, 511}, {-512, 0}, {INT64_MIN, 0}};
  for (const auto& c : cases) EXPECT_EQ(s.StripeOf(c.key), c.stripe) << c.key;
  EXPECT_EQ(StripeSet(0).Size(), 1);
}

TEST(StripeSet, HoldersOfOneStripeExcludeEachOther) {
  StripeSet s(4);
  int64_t counter = 0;  // guarded by stripe 1 (keys 1, 5, 9, ...)
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        const int64_t key = 1 + 4 * ((t + i) % 3);
        s.Lock(key);
        int64_t seen = counter;
        if (i % 64 == 0) std::this_thread::yield();  // let a rival find it held
        counter = seen + 1;
        s.Unlock(key);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 8 * 20000);
}

TEST(StripeSet, AnotherThreadMayReleaseAndWakeASleeper) {
  StripeSet s(512);
  s.Lock(7);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    s.Lock(519);  // stripe 7: sleeps until released
    got = true;
    s.Unlock(519);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got.load());
  std::async(std::launch::async, [&] { s.Unlock(7); }).get();  // released elsewhere
  waiter.join();
  EXPECT_TRUE(got.load());
  s.Lock(7);  // free again
  s.Unlock(7);
}

}  // namespace
}  // namespace stor
