// The console's system monitor: samples from /proc, statvfs and the allocator.
#include "ux/monitor.h"

#include <malloc.h>
#include <sys/statvfs.h>

#include <charconv>
#include <cmath>
#include <thread>

#include "pelkit/util/cpus.h"
#include "pelkit/util/file.h"
#include "sys/conf.h"

namespace ux {

// The single shared instance that every monitor stream reads through.
MonitorSampler monitorSampler;

namespace {

// The leading unsigned decimal numbers of `line`, separated by blanks.
std::vector<uint64_t> numbers(std::string_view line) {
  // Stops at the first token that is not wholly a decimal number or that overflows 64 bits, so "
  // 16384 kB" gives {16384}.
  std::vector<uint64_t> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(line.data() + i, line.data() + j, v);
    // A trailing blank leaves an empty token, which also fails here and ends the scan.
    if (ec != std::errc() || p != line.data() + j) break;
    out.push_back(v);
    i = j;
  }
  return out;
}

// Calls f(line) for each line of `text`.
template <class F>
void eachLine(std::string_view text, F&& f) {
  // A last line without a newline is still passed. A trailing newline adds no empty line, and
  // empty text never calls f.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::string readProc(const char* path) {
  thrift::Result<std::string> r = pelkit::util::ReadFile(path);
  // A read failure becomes empty text, which the parsers then treat as having no fields.
  return r.err ? std::string() : r.value;
}

}  // namespace

std::optional<uint64_t> statusField(std::string_view text, std::string_view key) {
  std::optional<uint64_t> out;
  eachLine(text, [&](std::string_view line) {
    // Only the first matching line that carries a number counts. The key is matched
    // case-sensitively at the line start, so "Threads:\t12" gives 12.
    if (out || line.substr(0, key.size()) != key) return;
    std::vector<uint64_t> v = numbers(line.substr(key.size()));
    if (!v.empty()) out = v[0];
  });
  return out;
}

thrift::Result<RamFigures> parseMeminfo(std::string_view text) {
  std::optional<uint64_t> total = statusField(text, "MemTotal:");
  std::optional<uint64_t> avail = statusField(text, "MemAvailable:");
  // Available memory above the total is also refused, since it would wrap the unsigned subtraction
  // below.
  if (!total || !avail || *avail > *total) return {{}, thrift::Error("meminfo: no MemTotal or MemAvailable")};
  // The values are in kB; shifting left 10 and then right 20 divides by 1024 and floors. Example:
  // MemTotal 16384000 and MemAvailable 4096000 give 12000 MiB used and 16000 MiB total.
  return {{((*total - *avail) << 10) >> 20, (*total << 10) >> 20}, {}};
}

thrift::Result<RamFigures> getRAM() { return parseMeminfo(readProc("/proc/meminfo")); }

thrift::Result<DiskFigures> getDisk(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return {{}, thrift::Error("statvfs " + path + " failed")};
  // f_frsize is the unit of f_blocks; the product is taken in 64 bits.
  const uint64_t total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  const uint64_t used = static_cast<uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
  // Shifting right by 30 floors to whole GiB, so a file system under 1 GiB reports 0.
  return {{used >> 30, total >> 30}, {}};
}

std::vector<CpuTimes> parseProcStat(std::string_view text) {
  std::vector<CpuTimes> out;
  eachLine(text, [&](std::string_view line) {
    // "cpu0 user nice system idle iowait irq softirq steal ..." (not the "cpu " total).
    if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') return;
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return;
    std::vector<uint64_t> v = numbers(line.substr(sp));
    // With fewer than four numbers there is no idle field, so the line is skipped.
    if (v.size() < 4) return;
    CpuTimes t;
    for (size_t i = 0; i < v.size() && i < 8; ++i) t.total += v[i];  // guest time is inside user
    const uint64_t idle = v[3] + (v.size() > 4 ? v[4] : 0);           // idle + iowait
    // Example: "cpu0 100 0 50 800 50 0 0 0" gives total 1000, idle 850 and busy 150.
    t.busy = t.total >= idle ? t.total - idle : 0;
    out.push_back(t);
  });
  return out;
}

std::vector<double> cpuPercent(const std::vector<CpuTimes>& before, const std::vector<CpuTimes>& after) {
  std::vector<double> out;
  // Processors are paired by index, and any left over when the readings differ in length are
  // dropped. A counter that does not grow gives 0 instead of wrapping.
  for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
    const uint64_t total = after[i].total > before[i].total ? after[i].total - before[i].total : 0;
    const uint64_t busy = after[i].busy > before[i].busy ? after[i].busy - before[i].busy : 0;
    // Example: total rising from 1000 to 1200 while busy rises from 150 to 200 gives 25.0.
    out.push_back(total == 0 ? 0.0 : std::min(100.0, 100.0 * static_cast<double>(busy) / static_cast<double>(total)));
  }
  return out;
}

thrift::Result<std::vector<double>> getCPU(std::chrono::milliseconds window) {
  std::vector<CpuTimes> before = parseProcStat(readProc("/proc/stat"));
  // Only the first reading is checked; an empty second reading yields an empty list, not an error.
  if (before.empty()) return {{}, thrift::Error("/proc/stat: no processor lines")};
  std::this_thread::sleep_for(window);
  return {cpuPercent(before, parseProcStat(readProc("/proc/stat"))), {}};
}

sysmonitor getSysMonitor() {
  sysmonitor s;
  const std::string status = readProc("/proc/self/status");
  struct mallinfo2 mi = mallinfo2();
  // uordblks is the bytes in use from the heap arenas and hblkhd the bytes held in separately
  // mapped blocks; their sum is the live allocation.
  s.Alloc = mi.uordblks + mi.hblkhd;
  if (s.Alloc == 0) s.Alloc = statusField(status, "RssAnon:").value_or(0) << 10;  // allocator without figures
  // Status values are in kB, so shifting by 10 gives bytes; a missing field gives 0.
  s.TotalAlloc = statusField(status, "VmHWM:").value_or(0) << 10;
  s.NumGoroutine = static_cast<int64_t>(statusField(status, "Threads:").value_or(0));
  s.NumCPU = pelkit::util::UsableCpus();
  if (thrift::Result<RamFigures> ram = getRAM(); !ram.err) {
    s.RamUsage = static_cast<double>(ram.value.usedMiB) / static_cast<double>(ram.value.totalMiB);
  }
  const std::string dir = sys::DataDir.empty() ? std::string(".") : sys::DataDir;
  if (thrift::Result<DiskFigures> disk = getDisk(dir); !disk.err) {
    // Both figures were already floored to whole GiB, so the difference carries that rounding. A
    // failed statvfs leaves DiskFree at 0.
    s.DiskFree = disk.value.totalGiB - disk.value.usedGiB;
  }
  if (thrift::Result<std::vector<double>> cpu = getCPU(); !cpu.err) {
    // The per-processor percentages are added, so N fully busy processors give N*100.
    for (double p : cpu.value) s.CpuUsage += p;
  }
  return s;
}

std::string shortestReal(double v) {
  // Plain digits from 1e-6 up to 1e21, the exponent form outside: the shortest
  // text of either form that reads back as the same value.
  const double a = std::fabs(v);
  // Zero also takes the plain form and is written "0".
  const bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back exactly in the chosen
  // format.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v,
                                 plain ? std::chars_format::fixed : std::chars_format::scientific);
  // A failed conversion yields an empty string.
  std::string out(buf, ec == std::errc() ? end : buf);
  // "1e-07" is written "1e-7".
  if (size_t e = out.find("e-0"); e != std::string::npos) out.erase(e + 2, 1);
  return out;
}

thrift::Result<std::string> monitorToJson(const sysmonitor& s) {
  // to_chars would write non-finite reals as "inf" or "nan", which are not JSON numbers.
  if (!std::isfinite(s.RamUsage) || !std::isfinite(s.CpuUsage)) {
    return {{}, thrift::Error("json: unsupported value: not a finite number")};
  }
  // The keys are fixed texts and the values numbers: nothing needs escaping.
  std::string j = "{\"Alloc\":" + std::to_string(s.Alloc) +
                  ",\"TotalAlloc\":" + std::to_string(s.TotalAlloc) +
                  ",\"NumGC\":" + std::to_string(s.NumGC) +
                  ",\"NumGoroutine\":" + std::to_string(s.NumGoroutine) +
                  ",\"NumCPU\":" + std::to_string(s.NumCPU) +
                  ",\"RamUsage\":" + shortestReal(s.RamUsage) +
                  ",\"DiskFree\":" + std::to_string(s.DiskFree) +
                  ",\"CpuUsage\":" + shortestReal(s.CpuUsage) + "}";
  return {std::move(j), {}};
}

thrift::Result<std::string> MonitorSampler::Latest() {
  // The lock is held while the sample is taken, so concurrent callers wait for that one
  // measurement of about 100 ms instead of each taking their own.
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  // An empty cache always leads to a new sample, whatever its age.
  if (!json_.empty() && now - taken_ < std::chrono::seconds(1)) return {json_, {}};
  thrift::Result<std::string> made = monitorToJson(getSysMonitor());
  // An error leaves the cached text and time untouched, so the next call samples again.
  if (made.err) return made;
  json_ = made.value;
  // The time is read after sampling, so the one-second age counts from when the sample was
  // finished.
  taken_ = std::chrono::steady_clock::now();
  return made;
}

}  // namespace ux
