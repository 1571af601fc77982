// The console's system monitor: one sample of the process's and the machine's
// figures, its JSON text, and the one sampler that all monitor connections share.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/thrift/error.h"

namespace ux {

// One monitor sample.
struct sysmonitor {
  uint64_t Alloc = 0;        // bytes the process's allocator has handed out and not taken back
  uint64_t TotalAlloc = 0;   // peak resident memory of the process, bytes (never decreases)
  uint32_t NumGC = 0;        // collection cycles: always 0, the process has no collector
  int64_t NumGoroutine = 0;  // threads of the process
  int64_t NumCPU = 0;        // logical processors the process may run on
  double RamUsage = 0;       // used physical memory / total physical memory
  uint64_t DiskFree = 0;     // free space of the data directory's file system, GiB
  double CpuUsage = 0;       // busy percentage of every logical processor, summed
};

// The JSON text of a sample: the fields above in that order, no white space,
// reals in their shortest form ("0", "100", "0.25"). A ratio that is not a
// finite number is an error.
thrift::Result<std::string> monitorToJson(const sysmonitor& s);

// A finite real in the shortest decimal text that reads back as the same
// value: plain digits ("0", "100", "0.1") from 1e-6 up to 1e21, else the
// exponent form ("1e-7", "1e+21").
std::string shortestReal(double v);

// Takes a sample; blocks about 100 ms while it measures the processors.
sysmonitor getSysMonitor();

// Used and total physical memory in whole MiB, from /proc/meminfo (used is the
// total less what is available).
struct RamFigures {
  uint64_t usedMiB = 0;
  uint64_t totalMiB = 0;
};
thrift::Result<RamFigures> getRAM();
// The same from the text of a /proc/meminfo file.
thrift::Result<RamFigures> parseMeminfo(std::string_view text);

// Used and total space of the file system holding `path`, in whole GiB.
struct DiskFigures {
  uint64_t usedGiB = 0;
  uint64_t totalGiB = 0;
};
thrift::Result<DiskFigures> getDisk(const std::string& path);

// Busy and total time of each processor, from the "cpuN" lines of /proc/stat.
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};
std::vector<CpuTimes> parseProcStat(std::string_view text);
// The busy percentage of each processor between two readings (matched by
// position; a processor without time passing counts as idle).
std::vector<double> cpuPercent(const std::vector<CpuTimes>& before, const std::vector<CpuTimes>& after);
// Each processor's busy percentage over `window`.
thrift::Result<std::vector<double>> getCPU(std::chrono::milliseconds window = std::chrono::milliseconds(100));

// The value after `key` (e.g. "Threads:") in a /proc/<pid>/status text, in the
// file's unit (kB for memory); none when absent.
std::optional<uint64_t> statusField(std::string_view text, std::string_view key);

// The one sampler of the process: Latest takes a new sample at most once per
// second and otherwise gives the last one, so any number of monitor
// connections cost one measurement per second together.
class MonitorSampler {
 public:
  // The JSON text of a sample at most one second old; an error when it could
  // not be encoded (the next call tries again).
  thrift::Result<std::string> Latest();

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point taken_{};
  std::string json_;
};

extern MonitorSampler monitorSampler;

}  // namespace ux
