// Memory sampling from /proc/meminfo and the allocator, and the read throttle.
#include "stor/memstat.h"

#include <malloc.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace stor {

namespace {

// statMu guards stat. usedPercent mirrors stat.UsedPercent so the throttle can read it without the
// lock.
std::mutex statMu;
Ram stat;
std::atomic<double> usedPercent{0};

}  // namespace

Ram newRam() {
  Ram r;
  std::ifstream in("/proc/meminfo");
  uint64_t totalKB = 0, availKB = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string name;
    uint64_t kb = 0;
    ls >> name >> kb;
    if (name == "MemTotal:") totalKB = kb;
    else if (name == "MemAvailable:") availKB = kb;
  }
  // Without a readable /proc/meminfo, or with inconsistent figures, the machine fields stay 0. The
  // kB values are multiplied by 1024, so they hold bytes.
  if (totalKB > 0 && availKB <= totalKB) {
    r.OsTotalMB = totalKB * 1024;
    r.OsUsedMB = (totalKB - availKB) * 1024;
    r.UsedPercent = 100.0 * static_cast<double>(totalKB - availKB) / static_cast<double>(totalKB);
  }
  struct mallinfo2 mi = mallinfo2();
  // Bytes in use in the heap arenas plus bytes in mmapped blocks.
  r.UserdMB = mi.uordblks + mi.hblkhd;
  return r;
}

Ram memStat() {
  std::lock_guard lock(statMu);
  return stat;
}

void setMemStat(const Ram& r) {
  std::lock_guard lock(statMu);
  stat = r;
  usedPercent.store(r.UsedPercent, std::memory_order_relaxed);
}

void tasklimit(const std::function<double()>& used, int64_t restrict,
               const std::function<void(std::chrono::nanoseconds)>& sleep) {
  // Sleeps 0.01 s, then 1/99 s, rising to 1 s, rechecking before each sleep. The sum 1 + 1/2 + ...
  // + 1/100 is about 5.19 s. The check truncates, so 85.9% against a restrict of 85 returns at
  // once.
  for (int64_t i = 100; i >= 1; --i) {
    if (static_cast<int64_t>(used()) <= restrict) return;
    sleep(std::chrono::nanoseconds(1000000000 / i));
  }
}

void tasklimit(int64_t restrict) {
  // The common case costs one load and no call.
  if (static_cast<int64_t>(usedPercent.load(std::memory_order_relaxed)) <= restrict) return;
  tasklimit([] { return usedPercent.load(std::memory_order_relaxed); }, restrict,
            [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); });
}

}  // namespace stor
