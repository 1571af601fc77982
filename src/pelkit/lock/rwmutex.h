// A reader-writer lock that lets a waiting writer go before readers that come
// after it, so that a steady stream of readers cannot starve a writer.
#pragma once

#include <pthread.h>

namespace pelkit::lock {

// Meets the standard SharedMutex requirements: use it with std::unique_lock
// (writers) and std::shared_lock (readers). Not re-entrant: a thread that holds
// it in either mode must not take it again, not even for reading, because a
// writer queued in between would make the second request wait forever.
class RWMutex {
 public:
  RWMutex();
  ~RWMutex();
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  void lock_shared();
  // Fails while the lock is held for writing or a writer is waiting for it.
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

}  // namespace pelkit::lock
