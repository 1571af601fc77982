// The cost of one durable 1 KiB write on this disk (flush_cost.h), repeated, with
// the limit it sets on synced appends: N waiting appends per flush at most.
//
// usage: bench_flush_cost [--dir <dir on the disk to measure>] [--writes <per kind>] [--repeat <n>]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "flush_cost.h"

int main(int argc, char** argv) {
  std::string dir = std::filesystem::temp_directory_path().string();
  int writes = 200, repeat = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--dir") dir = v;
    if (k == "--writes") writes = std::atoi(v.c_str());
    if (k == "--repeat") repeat = std::max(1, std::atoi(v.c_str()));
  }
  std::printf("durable 1 KiB writes under %s, median of slices of 20 (us per write)\n", dir.c_str());
  std::printf("  %-6s %-22s %-22s %-22s %s\n", "run", "pwrite+fdatasync", "append+fdatasync", "mapped+msync",
              "limit at 1/16/64 waiting (append flush), per s");
  for (int r = 0; r < repeat; ++r) {
    flushcost::Figures f = flushcost::measure(dir, writes);
    const double per = f.appendUs > 0 ? 1e6 / f.appendUs : 0;
    std::printf("  %-6d %-22.1f %-22.1f %-22.1f %.0f / %.0f / %.0f\n", r + 1, f.overwriteUs, f.appendUs, f.mappedUs,
                per, 16 * per, 64 * per);
  }
  return 0;
}
