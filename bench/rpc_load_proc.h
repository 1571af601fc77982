// Load tool support: what a server process spent, read from /proc (CPU time,
// context switches summed over its threads), optionally with `perf stat` or
// `perf record` attached for a round.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kiv_process.h"

namespace rpcload {

// What a process has spent so far.
struct ProcSample {
  double cpuSeconds = 0;    // user + system time of every thread, ended ones included
  int64_t switches = 0;     // voluntary + involuntary context switches of its live threads
  int64_t writeBytes = 0;   // bytes it sent to the disk (its flushes and write-backs)
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline int64_t switchesOf(const std::string& statusPath) {
  std::istringstream in(slurp(statusPath));
  std::string line;
  int64_t n = 0;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      n += std::strtoll(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
  }
  return n;
}

// /proc/<pid>/status counts the switches of the main thread only: the figure
// is summed over /proc/<pid>/task/*.
inline ProcSample sample(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  ProcSample s;
  s.cpuSeconds = kivbench::cpuSeconds(pid);
  {
    std::istringstream io(slurp(base + "/io"));
    std::string line;
    while (std::getline(io, line)) {
      if (line.rfind("write_bytes:", 0) == 0) s.writeBytes = std::strtoll(line.c_str() + 12, nullptr, 10);
    }
  }
  if (DIR* d = opendir((base + "/task").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      s.switches += switchesOf(base + "/task/" + e->d_name + "/status");
    }
    closedir(d);
  }
  return s;
}

// `perf stat` or `perf record` attached to a process for one round.
class PerfRun {
 public:
  // mode "stat": counts syscalls (all, and the flushes: fdatasync, fsync and
  // msync), context switches and page faults into `out`
  // (and calls of malloc with `mallocs`, through a probe made beforehand with
  // `perf probe -x <libc> malloc`, which slows every call it counts);
  // mode "record": samples call graphs into `out`.
  PerfRun(const std::string& mode, pid_t pid, const std::string& out, bool mallocs = false) : out_(out) {
    std::vector<std::string> argv = {"perf", mode, "-p", std::to_string(pid), "-o", out};
    if (mode == "stat") {
      std::string events =
          "task-clock,context-switches,page-faults,raw_syscalls:sys_enter,syscalls:sys_enter_fdatasync,"
          "syscalls:sys_enter_fsync,syscalls:sys_enter_msync";
      if (mallocs) events += ",probe_libc:malloc";
      argv.insert(argv.end(), {"-x,", "-e", events});
    } else {
      argv.insert(argv.end(), {"-g", "-q"});
    }
    pid_ = kivbench::spawn(".", argv, out + ".log");
    // perf attaches within a few tens of milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Ends the run; for "stat", answers the counters by event name.
  std::map<std::string, double> finish() {
    kill(pid_, SIGINT);
    waitpid(pid_, nullptr, 0);
    std::map<std::string, double> counts;
    std::istringstream in(slurp(out_));
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> cells;
      std::istringstream ls(line);
      std::string c;
      while (std::getline(ls, c, ',')) cells.push_back(c);
      if (cells.size() >= 3 && !cells[0].empty() && (std::isdigit(static_cast<unsigned char>(cells[0][0])))) {
        counts[cells[2]] = std::atof(cells[0].c_str());
      }
    }
    return counts;
  }

 private:
  std::string out_;
  pid_t pid_;
};

}  // namespace rpcload
