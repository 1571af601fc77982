// The state of the engine's one running compaction, shared between the
// compaction and the operations that release contents while it runs: a record
// that the compaction moved already and that dies meanwhile dies in the
// compacted file, whose dead bytes start from those.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace stor {

class CompactionState {
 public:
  // One compaction at a time in the whole engine: `tryLock` admits one, `lock`
  // waits for its turn (start-up).
  std::unique_lock<std::mutex> tryLock() { return std::unique_lock(one_, std::try_to_lock); }
  std::unique_lock<std::mutex> lock() { return std::unique_lock(one_); }

  // From `watch` until `unwatch`, deaths of the records of file `id` below the
  // copied end are counted for the compacted file.
  void watch(int64_t id) {
    copiedEnd_.store(0, std::memory_order_release);
    deadAfter_.store(0, std::memory_order_release);
    node_.store(id, std::memory_order_release);
  }
  void copied(int64_t end) { copiedEnd_.store(end, std::memory_order_release); }
  void unwatch(int64_t id) { node_.compare_exchange_strong(id, 0, std::memory_order_acq_rel); }
  // A record of `size` stored bytes at `offset` of file `node` died.
  void died(int64_t node, int64_t offset, int64_t size) {
    if (node_.load(std::memory_order_acquire) == node && offset < copiedEnd_.load(std::memory_order_acquire))
      deadAfter_.fetch_add(size, std::memory_order_acq_rel);
  }
  // Stored bytes of the moved records that died since `watch`.
  int64_t deadAfter() const { return deadAfter_.load(std::memory_order_acquire); }

  // Files whose compaction could not be undone wait for the next start.
  // Called with the compaction lock held.
  void markUnfinished(int64_t id) { unfinished_.push_back(id); }
  bool unfinished(int64_t id) const {
    return std::find(unfinished_.begin(), unfinished_.end(), id) != unfinished_.end();
  }

 private:
  std::mutex one_;
  std::vector<int64_t> unfinished_;
  std::atomic<int64_t> node_{0};
  std::atomic<int64_t> copiedEnd_{0};
  std::atomic<int64_t> deadAfter_{0};
};

}  // namespace stor
