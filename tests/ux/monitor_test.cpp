// The monitor: /proc parsing on fixed texts, the JSON layout of a sample, a
// live sample of this process, and the shared sampler.
#include "ux/monitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include "pelkit/util/file.h"

namespace ux {
namespace {

TEST(MonitorTest, ProcStatPerProcessor) {
  // The "cpu" total line is skipped; idle and iowait count as idle.
  const char* before =
      "cpu  10 0 10 80 0 0 0 0 0 0\n"
      "cpu0 100 0 50 800 50 0 0 0 0 0\n"
      "cpu1 0 0 0 1000 0 0 0 0 0 0\n"
      "intr 12345\n";
  const char* after =
      "cpu  10 0 10 80 0 0 0 0 0 0\n"
      "cpu0 150 0 100 850 50 0 0 0 0 0\n"
      "cpu1 0 0 0 1000 0 0 0 0 0 0\n";
  std::vector<CpuTimes> b = parseProcStat(before), a = parseProcStat(after);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].total, 1000u);
  EXPECT_EQ(b[0].busy, 150u);
  std::vector<double> pct = cpuPercent(b, a);
  ASSERT_EQ(pct.size(), 2u);
  EXPECT_DOUBLE_EQ(pct[0], 100.0 * 100 / 150);
  EXPECT_DOUBLE_EQ(pct[1], 0.0);  // no time passed on it
  EXPECT_TRUE(parseProcStat("garbage\ncpuX 1 2\n").empty());
}

TEST(MonitorTest, MeminfoAndStatusFields) {
  const char* meminfo =
      "MemTotal:       16384000 kB\n"
      "MemFree:         1000000 kB\n"
      "MemAvailable:    4096000 kB\n";
  auto ram = parseMeminfo(meminfo);
  ASSERT_FALSE(ram.err);
  EXPECT_EQ(ram.value.totalMiB, 16000u);
  EXPECT_EQ(ram.value.usedMiB, 12000u);
  EXPECT_TRUE(parseMeminfo("MemTotal: 10 kB\n").err);
  EXPECT_TRUE(parseMeminfo("MemTotal: 10 kB\nMemAvailable: 20 kB\n").err);
  const char* status = "Name:\tkiv\nVmHWM:\t  2048 kB\nThreads:\t7\n";
  EXPECT_EQ(statusField(status, "Threads:"), 7u);
  EXPECT_EQ(statusField(status, "VmHWM:"), 2048u);
  EXPECT_FALSE(statusField(status, "RssAnon:"));
}

TEST(MonitorTest, JsonLayout) {
  sysmonitor s;
  s.Alloc = 1048576;
  s.TotalAlloc = 2097152;
  s.NumGC = 0;
  s.NumGoroutine = 12;
  s.NumCPU = 8;
  s.RamUsage = 0.25;
  s.DiskFree = 100;
  s.CpuUsage = 12.5;
  auto j = monitorToJson(s);
  ASSERT_FALSE(j.err);
  EXPECT_EQ(j.value,
            R"({"Alloc":1048576,"TotalAlloc":2097152,"NumGC":0,"NumGoroutine":12,"NumCPU":8,)"
            R"("RamUsage":0.25,"DiskFree":100,"CpuUsage":12.5})");
  s.RamUsage = 0.1;  // shortest form that reads back the same
  EXPECT_NE(monitorToJson(s).value.find(R"("RamUsage":0.1,)"), std::string::npos);
  s.RamUsage = 1;  // whole reals without a fraction
  s.CpuUsage = 0;
  EXPECT_EQ(monitorToJson(s).value,
            R"({"Alloc":1048576,"TotalAlloc":2097152,"NumGC":0,"NumGoroutine":12,"NumCPU":8,)"
            R"("RamUsage":1,"DiskFree":100,"CpuUsage":0})");
  s.RamUsage = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(monitorToJson(s).err);
}

TEST(MonitorTest, RealsInTheirShortestForm) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},          {100.0, "100"},        {800.0, "800"},         {0.25, "0.25"},
      {12.5, "12.5"},      {1.0 / 3, "0.3333333333333333"},               {123456789.0, "123456789"},
      {1e-6, "0.000001"},  {1e-7, "1e-7"},        {2.5e-10, "2.5e-10"},   {1e20, "100000000000000000000"},
      {1e21, "1e+21"},     {-0.5, "-0.5"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(shortestReal(value), text) << value;
}

TEST(MonitorTest, LiveSampleAndSharedSampler) {
  sysmonitor s = getSysMonitor();
  EXPECT_GT(s.NumCPU, 0);
  EXPECT_GT(s.NumGoroutine, 0);
  EXPECT_GT(s.TotalAlloc, 0u);
  EXPECT_GT(s.RamUsage, 0.0);
  EXPECT_LE(s.RamUsage, 1.0);
  EXPECT_GE(s.CpuUsage, 0.0);
  // Every processor counts, also those this process may not run on (taskset).
  const size_t processors = parseProcStat(pelkit::util::ReadFile("/proc/stat").value).size();
  EXPECT_LE(s.CpuUsage, 100.0 * static_cast<double>(processors) + 1e-9);
  // Two calls within a second share one sample.
  auto first = monitorSampler.Latest();
  auto second = monitorSampler.Latest();
  ASSERT_FALSE(first.err);
  EXPECT_EQ(first.value, second.value);
  EXPECT_EQ(first.value.rfind(R"({"Alloc":)", 0), 0u);
}

}  // namespace
}  // namespace ux
