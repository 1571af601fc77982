// Thread slots that spread the threads of the process over the pools' shards.
#include "pelkit/pool/pool.h"

#include <atomic>

namespace pelkit::pool {

size_t ThreadSlot() noexcept {
  static std::atomic<size_t> next{0};
  thread_local size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

}  // namespace pelkit::pool
