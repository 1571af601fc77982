// Memory figures of the machine and the process, sampled every 10 seconds, and
// the read throttle that slows reads while the machine's memory use is high.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace stor {

// Despite the names the first three fields hold bytes.
struct Ram {
  uint64_t OsUsedMB = 0;   // memory in use on the machine
  uint64_t OsTotalMB = 0;  // physical memory
  uint64_t UserdMB = 0;    // bytes the process has allocated
  double UsedPercent = 0;  // the machine's memory use, percent
};

// A fresh sample; the machine's fields stay 0 when the system cannot be asked.
Ram newRam();

// The current snapshot and its replacement (by the sampler, or by tests).
Ram memStat();
void setMemStat(const Ram& r);

// The read throttle: for i = 100 down to 1, while the whole-number part of the
// used percentage exceeds `restrict`, sleep 1e9 / i nanoseconds. At most about
// 5.19 s in all, then the read goes on whatever the memory use.
void tasklimit(const std::function<double()>& usedPercent, int64_t restrict,
               const std::function<void(std::chrono::nanoseconds)>& sleep);
// The throttle on the current snapshot with a real sleep.
void tasklimit(int64_t restrict);

}  // namespace stor
