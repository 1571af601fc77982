// Writer-preferring reader-writer lock over pthread_rwlock.
#include "pelkit/lock/rwmutex.h"

#include <cstdio>
#include <cstdlib>

namespace pelkit::lock {
namespace {

// These calls fail only on a misuse (unlocking a lock not held, a lock taken
// twice by one thread) or resource exhaustion at creation; none can be
// handed back as an error value from a lock operation, so they end the process.
void Check(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "pelkit::lock::RWMutex: %s failed (%d)\n", what, rc);
    std::abort();
  }
}

}  // namespace

RWMutex::RWMutex() {
  pthread_rwlockattr_t attr;
  Check(pthread_rwlockattr_init(&attr), "pthread_rwlockattr_init");
  Check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP),
        "pthread_rwlockattr_setkind_np");
  Check(pthread_rwlock_init(&rw_, &attr), "pthread_rwlock_init");
  pthread_rwlockattr_destroy(&attr);
}

RWMutex::~RWMutex() { pthread_rwlock_destroy(&rw_); }

void RWMutex::lock() { Check(pthread_rwlock_wrlock(&rw_), "pthread_rwlock_wrlock"); }
bool RWMutex::try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
void RWMutex::unlock() { Check(pthread_rwlock_unlock(&rw_), "pthread_rwlock_unlock"); }

void RWMutex::lock_shared() { Check(pthread_rwlock_rdlock(&rw_), "pthread_rwlock_rdlock"); }
bool RWMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
void RWMutex::unlock_shared() { Check(pthread_rwlock_unlock(&rw_), "pthread_rwlock_unlock"); }

}  // namespace pelkit::lock
