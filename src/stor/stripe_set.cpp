// Striped locks on futex words.
#include "stor/stripe_set.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace stor {

namespace {
void futexWait(std::atomic<uint32_t>& w, uint32_t expected) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&w), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void futexWakeOne(std::atomic<uint32_t>& w) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&w), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
}  // namespace

StripeSet::StripeSet(int64_t n) : n_(n < 1 ? 1 : static_cast<uint64_t>(n)), words_(new Word[n_]) {}

void StripeSet::Lock(int64_t k) {
  std::atomic<uint32_t>& w = words_[StripeOf(k)].v;
  uint32_t c = 0;
  if (w.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
  // Held: mark it as slept on, then sleep until it is free and taken here.
  if (c != 2) c = w.exchange(2, std::memory_order_acquire);
  while (c != 0) {
    futexWait(w, 2);
    c = w.exchange(2, std::memory_order_acquire);
  }
}

void StripeSet::Unlock(int64_t k) {
  std::atomic<uint32_t>& w = words_[StripeOf(k)].v;
  if (w.exchange(0, std::memory_order_release) == 2) futexWakeOne(w);
}

}  // namespace stor
