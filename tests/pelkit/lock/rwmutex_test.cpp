// The reader-writer lock: shared reading, exclusive writing, waiting writers first.
#include "pelkit/lock/rwmutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace pelkit::lock {
namespace {

using namespace std::chrono_literals;

TEST(RWMutexTest, ReadersShareWritersExclude) {
  RWMutex mu;
  mu.lock_shared();
  EXPECT_TRUE(mu.try_lock_shared());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock_shared();
  mu.unlock_shared();

  mu.lock();
  EXPECT_FALSE(mu.try_lock_shared());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

// Once a writer waits behind a reader, a new reader is refused until the
// writer has had its turn; the writer gets the lock when the reader leaves.
TEST(RWMutexTest, WaitingWriterGoesBeforeNewReaders) {
  RWMutex mu;
  mu.lock_shared();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::unique_lock lock(mu);
    wrote = true;
  });

  bool refused = false;
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       std::chrono::steady_clock::now() < deadline;) {
    if (!mu.try_lock_shared()) {
      refused = true;
      break;
    }
    mu.unlock_shared();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(refused) << "a new reader got in while a writer was waiting";
  EXPECT_FALSE(wrote.load());

  mu.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote.load());
  EXPECT_TRUE(mu.try_lock_shared());
  mu.unlock_shared();
}

}  // namespace
}  // namespace pelkit::lock
