// Striped locks: a fixed set of mutexes chosen by a 64-bit key, so that equal
// keys exclude each other while most different keys run in parallel.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace pelkit::lock {

// Key k uses stripe k mod n, both taken as unsigned 64-bit numbers: every key,
// negative ones included, falls in 0 to n - 1 (with n = 512, keys 5 and 517
// share stripe 5, -1 uses stripe 511 and -512 stripe 0).
//
// All stripes are created up front and never change, so Lock and Unlock
// allocate nothing and any number of threads may use one Numlock at once.
// The mutexes are not re-entrant: a thread holding a stripe must not lock a key
// of the same stripe again. Taking one stripe of each of two sets is safe when
// every thread takes the sets in the same order.
class Numlock {
 public:
  // n stripes; n below 1 is taken as 1.
  explicit Numlock(int64_t n);

  // Locks the stripe of k, waiting while another thread holds it, and returns
  // its mutex.
  std::mutex& Lock(int64_t k) {
    std::mutex& mu = Stripe(k);
    mu.lock();
    return mu;
  }
  // Unlocks the stripe of k; the caller locked it with the same key.
  void Unlock(int64_t k) { Stripe(k).unlock(); }

  // Holds the stripe of k until the returned lock goes out of scope: the way
  // to unlock on every exit of the guarded code.
  [[nodiscard]] std::unique_lock<std::mutex> Guard(int64_t k) {
    return std::unique_lock<std::mutex>(Stripe(k));
  }

  // The stripe number of k and its mutex.
  int64_t StripeOf(int64_t k) const {
    return static_cast<int64_t>(static_cast<uint64_t>(k) % n_);
  }
  std::mutex& Stripe(int64_t k) { return stripes_[StripeOf(k)].mu; }

  int64_t Size() const { return static_cast<int64_t>(n_); }

 private:
  struct alignas(64) Padded {  // one cache line each: stripes do not share lines
    std::mutex mu;
  };
  uint64_t n_;
  std::unique_ptr<Padded[]> stripes_;
};

// A set of n unlocked stripes.
inline Numlock NewNumLock(int64_t n) { return Numlock(n); }

}  // namespace pelkit::lock
