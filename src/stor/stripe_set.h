// Striped locks whose release may come from another thread than the one that
// took them: an append takes its path and content stripes, hands its write to
// the group commit, and the group's writer releases them once the write is in
// the store. Key k uses stripe k mod n, both taken unsigned, like
// pelkit::lock::Numlock; a stripe is one word, slept on with a futex, so a
// held stripe costs its waiters no processor time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace stor {

class StripeSet {
 public:
  // n stripes; n below 1 is taken as 1.
  explicit StripeSet(int64_t n);
  StripeSet(const StripeSet&) = delete;
  StripeSet& operator=(const StripeSet&) = delete;

  // Locks the stripe of k, sleeping while it is held.
  void Lock(int64_t k);
  // Unlocks the stripe of k, from any thread, once per Lock.
  void Unlock(int64_t k);

  int64_t StripeOf(int64_t k) const { return static_cast<int64_t>(static_cast<uint64_t>(k) % n_); }
  int64_t Size() const { return static_cast<int64_t>(n_); }

 private:
  // 0 free, 1 held, 2 held with sleepers; one cache line each.
  struct alignas(64) Word {
    std::atomic<uint32_t> v{0};
  };
  uint64_t n_;
  std::unique_ptr<Word[]> words_;
};

}  // namespace stor
