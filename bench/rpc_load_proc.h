// Load tool support: server processes on free loopback ports, and what a
// process spent, read from /proc (CPU time, context switches summed over its
// threads), optionally with `perf stat` or `perf record` attached for a round.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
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

namespace rpcload {

inline int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

inline bool canConnect(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Starts a program in `dir` with its standard output and error in `log`.
inline pid_t spawn(const std::string& dir, std::vector<std::string> argv, const std::string& log) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

inline bool waitListening(pid_t pid, int port) {
  for (int i = 0; i < 3000; ++i) {
    if (canConnect(port)) return true;
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline void stop(pid_t pid, int sig = SIGTERM) {
  kill(pid, sig);
  waitpid(pid, nullptr, 0);
}

// What a process has spent so far.
struct ProcSample {
  double cpuSeconds = 0;    // user + system time of every thread, ended ones included
  int64_t switches = 0;     // voluntary + involuntary context switches of its live threads
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// utime + stime (fields 14 and 15 of /proc/<pid>/stat, after the command name).
inline double cpuSecondsOf(const std::string& statPath) {
  const std::string s = slurp(statPath);
  size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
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
  s.cpuSeconds = cpuSecondsOf(base + "/stat");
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
  // mode "stat": counts syscalls, context switches and page faults into `out`;
  // mode "record": samples call graphs into `out`.
  PerfRun(const std::string& mode, pid_t pid, const std::string& out) : out_(out) {
    std::vector<std::string> argv = {"perf", mode, "-p", std::to_string(pid), "-o", out};
    if (mode == "stat") {
      argv.insert(argv.end(), {"-x,", "-e", "task-clock,context-switches,page-faults,raw_syscalls:sys_enter"});
    } else {
      argv.insert(argv.end(), {"-g", "-q"});
    }
    pid_ = spawn(".", argv, out + ".log");
    // perf attaches within a few tens of milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Ends the run; for "stat", answers the counters by event name.
  std::map<std::string, double> finish() {
    stop(pid_, SIGINT);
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
