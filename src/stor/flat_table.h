// A bounded map from 64-bit keys to 64-bit values for the read path: one
// preallocated array of buckets, each holding up to kWays entries, so that a
// lookup reads one bucket and an entry costs no allocation. A full bucket makes
// room by CLOCK (an entry read since the hand last passed it is passed over
// once). Key 0 is never stored.
//
// Readers take no lock: a bucket carries a version that every change raises
// (odd while a writer is inside), and a reader that saw it change reads again.
// Writers of one bucket take turns on that version; they hold it for a few
// stores.
//
// Loading after a miss: Get answers a token with the miss, and Fill keeps the
// loaded value only when the key's bucket has not changed since. A writer that
// changes a key in the store changes it here afterwards (Put or Erase, which
// raises the version even when the key is absent), so a load that raced the
// write is never kept over it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace stor {

class FlatTable {
 public:
  static constexpr int kWays = 7;

  // A table of at most `bytes` (at least one bucket).
  explicit FlatTable(size_t bytes);
  FlatTable(const FlatTable&) = delete;
  FlatTable& operator=(const FlatTable&) = delete;

  // What a miss saw: Fill keeps a value only while the bucket is unchanged.
  struct Token {
    uint64_t bucket = 0;
    uint64_t version = ~0ull;  // no fill for this miss
  };

  // The value of `key`, or false with the token for a fill.
  bool Get(uint64_t key, uint64_t* value, Token* miss = nullptr) const;
  // Sets the value of `key`, making room when its bucket is full. A new entry
  // counts as read once: written entries are about to be read.
  void Put(uint64_t key, uint64_t value);
  // Removes `key`; raises its bucket's version whether or not it was there.
  void Erase(uint64_t key);
  // Puts `key` unless its bucket changed since `miss`; true when kept.
  bool Fill(uint64_t key, uint64_t value, const Token& miss);

  size_t Capacity() const { return (mask_ + 1) * kWays; }
  size_t Bytes() const { return (mask_ + 1) * sizeof(Bucket); }
  // Entries held now (a walk of the whole table; for tests and statistics).
  size_t Size() const;

 private:
  // meta: version in the upper 32 bits (odd while a writer is inside), the
  // CLOCK hand in bits 8-10, one "read since passed" bit per way in bits 0-6.
  struct alignas(64) Bucket {
    std::atomic<uint64_t> meta{0};
    std::atomic<uint64_t> keys[kWays] = {};
    std::atomic<uint64_t> values[kWays] = {};
  };
  static constexpr uint64_t kVersionOne = 1ull << 32;
  static constexpr uint64_t kHandShift = 8;
  static constexpr uint64_t kHandMask = 7ull << kHandShift;
  static constexpr uint64_t kRefMask = (1ull << kWays) - 1;

  uint64_t bucketOf(uint64_t key) const;
  // Waits for the bucket's writer to leave and takes its turn; answers the meta
  // word as it now stands (version odd).
  static uint64_t lock(Bucket& b);
  // Ends the turn with the hand and read bits of `meta` and the version raised.
  static void unlock(Bucket& b, uint64_t meta);
  // Sets the value of `key` in a locked bucket, marked read when `mark`;
  // answers the new meta word.
  static uint64_t putLocked(Bucket& b, uint64_t meta, uint64_t key, uint64_t value, bool mark);

  struct Unmap {
    size_t n;
    void operator()(Bucket* b) const noexcept;
  };
  uint64_t mask_;
  std::unique_ptr<Bucket[], Unmap> buckets_;
};

}  // namespace stor
