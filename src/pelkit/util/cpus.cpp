// The processor count from the affinity mask, with the machine's count as fallback.
#include "pelkit/util/cpus.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace pelkit::util {

int UsableCpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace pelkit::util
