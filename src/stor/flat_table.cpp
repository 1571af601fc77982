// The bucketed, versioned table of the read path.
#include "stor/flat_table.h"

#include <sched.h>
#include <sys/mman.h>

#include <bit>
#include <new>

namespace stor {

namespace {
constexpr int kSpinsBeforeYield = 64;

void relax(int& spins) {
  if (++spins < kSpinsBeforeYield) {
    __builtin_ia32_pause();
  } else {
    spins = 0;
    ::sched_yield();  // the writer inside was descheduled
  }
}

bool locked(uint64_t meta) { return (meta >> 32) & 1; }
}  // namespace

void FlatTable::Unmap::operator()(Bucket* b) const noexcept {
  for (size_t i = 0; i < n; ++i) b[i].~Bucket();
  ::munmap(b, n * sizeof(Bucket));
}

FlatTable::FlatTable(size_t bytes) {
  size_t n = bytes / sizeof(Bucket);
  n = n < 1 ? 1 : std::bit_floor(n);
  mask_ = n - 1;
  // Mapped on its own, in huge pages where the system gives them: lookups land
  // anywhere in the table, and small pages would cost a page walk each.
  void* mem = ::mmap(nullptr, n * sizeof(Bucket), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) throw std::bad_alloc();
  ::madvise(mem, n * sizeof(Bucket), MADV_HUGEPAGE);
  // Every bucket is written here, so that lookups and fills never fault a page in.
  Bucket* b = static_cast<Bucket*>(mem);
  for (size_t i = 0; i < n; ++i) new (&b[i]) Bucket();
  buckets_ = std::unique_ptr<Bucket[], Unmap>(b, Unmap{n});
}

uint64_t FlatTable::bucketOf(uint64_t key) const {
  // Fingerprints need not spread in their low bits (a CRC is linear): mix first.
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdull;
  key ^= key >> 33;
  return key & mask_;
}

bool FlatTable::Get(uint64_t key, uint64_t* value, Token* miss) const {
  if (key == 0) return false;
  const uint64_t bi = bucketOf(key);
  Bucket& b = buckets_[bi];
  int spins = 0;
  for (;;) {
    const uint64_t m1 = b.meta.load(std::memory_order_acquire);
    if (locked(m1)) {
      relax(spins);
      continue;
    }
    int hit = -1;
    uint64_t v = 0;
    for (int i = 0; i < kWays; ++i) {
      if (b.keys[i].load(std::memory_order_relaxed) == key) {
        hit = i;
        v = b.values[i].load(std::memory_order_relaxed);
        break;
      }
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    const uint64_t m2 = b.meta.load(std::memory_order_relaxed);
    if ((m1 ^ m2) >> 32) continue;  // a writer came by: read again
    if (hit < 0) {
      if (miss) *miss = Token{bi, m1 >> 32};
      return false;
    }
    // Marked read, for CLOCK; a mark lost to a writer's turn costs nothing.
    if (!(m2 & (1ull << hit))) b.meta.fetch_or(1ull << hit, std::memory_order_relaxed);
    *value = v;
    return true;
  }
}

uint64_t FlatTable::lock(Bucket& b) {
  int spins = 0;
  uint64_t m = b.meta.load(std::memory_order_relaxed);
  for (;;) {
    if (locked(m)) {
      relax(spins);
      m = b.meta.load(std::memory_order_relaxed);
      continue;
    }
    if (b.meta.compare_exchange_weak(m, m + kVersionOne, std::memory_order_acquire, std::memory_order_relaxed)) {
      // Readers that see any of the stores that follow also see the odd version.
      std::atomic_thread_fence(std::memory_order_release);
      return m + kVersionOne;
    }
  }
}

void FlatTable::unlock(Bucket& b, uint64_t meta) { b.meta.store(meta + kVersionOne, std::memory_order_release); }

uint64_t FlatTable::putLocked(Bucket& b, uint64_t meta, uint64_t key, uint64_t value, bool mark) {
  int free = -1;
  for (int i = 0; i < kWays; ++i) {
    const uint64_t k = b.keys[i].load(std::memory_order_relaxed);
    if (k == key) {
      b.values[i].store(value, std::memory_order_relaxed);
      return meta | (1ull << i);
    }
    if (k == 0 && free < 0) free = i;
  }
  if (free < 0) {
    // CLOCK: the hand passes over an entry read since it last came by, once.
    uint64_t hand = (meta & kHandMask) >> kHandShift;
    for (;;) {
      if (hand >= kWays) hand = 0;
      if (!(meta & (1ull << hand))) break;
      meta &= ~(1ull << hand);
      ++hand;
    }
    free = static_cast<int>(hand);
    meta = (meta & ~kHandMask) | (((hand + 1) % kWays) << kHandShift);
  }
  b.keys[free].store(key, std::memory_order_relaxed);
  b.values[free].store(value, std::memory_order_relaxed);
  return mark ? meta | (1ull << free) : meta & ~(1ull << free);
}

void FlatTable::Put(uint64_t key, uint64_t value) {
  if (key == 0) return;
  Bucket& b = buckets_[bucketOf(key)];
  unlock(b, putLocked(b, lock(b), key, value, true));
}

void FlatTable::Erase(uint64_t key) {
  Bucket& b = buckets_[bucketOf(key)];
  uint64_t meta = lock(b);
  for (int i = 0; key != 0 && i < kWays; ++i) {
    if (b.keys[i].load(std::memory_order_relaxed) == key) {
      b.keys[i].store(0, std::memory_order_relaxed);
      b.values[i].store(0, std::memory_order_relaxed);
      meta &= ~(1ull << i);
      break;
    }
  }
  unlock(b, meta);
}

bool FlatTable::Fill(uint64_t key, uint64_t value, const Token& miss) {
  if (key == 0 || miss.bucket > mask_ || bucketOf(key) != miss.bucket) return false;
  Bucket& b = buckets_[miss.bucket];
  uint64_t m = b.meta.load(std::memory_order_relaxed);
  for (;;) {
    if ((m >> 32) != miss.version) return false;  // changed, or a writer is inside
    // A failure here is a read mark set meanwhile, or the version moving on.
    if (b.meta.compare_exchange_weak(m, m + kVersionOne, std::memory_order_acquire, std::memory_order_relaxed)) break;
  }
  std::atomic_thread_fence(std::memory_order_release);
  unlock(b, putLocked(b, m + kVersionOne, key, value, false));
  return true;
}

size_t FlatTable::Size() const {
  size_t n = 0;
  for (uint64_t i = 0; i <= mask_; ++i) {
    for (const auto& k : buckets_[i].keys) n += k.load(std::memory_order_relaxed) != 0;
  }
  return n;
}

}  // namespace stor
