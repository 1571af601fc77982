// The allocator's policy (glibc mallopt).
#include "util/alloc.h"

#include <malloc.h>

#include <algorithm>
#include <thread>

namespace util {

void SetAllocatorPolicy() {
  // A fixed threshold: glibc would otherwise raise it to the size of each large
  // block freed (up to 32 MiB), after which such blocks stay in the arenas.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
}

}  // namespace util
