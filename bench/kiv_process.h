// What the load tools share: free ports, child processes with their output in
// a file, and a kiv started on loopback with a fresh data directory and one
// administrator account ("bench", password "bench-pw").
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pelkit/keystore/store.h"

namespace kivbench {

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

// Starts a program in `dir` with its output in files there.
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

inline void stop(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// The kiv of the build tree that holds the tool (<build>/bench/<tool>).
inline std::string kivBeside(const char* tool) {
  return (std::filesystem::absolute(tool).parent_path() / ".." / "src" / "kiv").lexically_normal().string();
}

// Calls `f(name, value)` for every "--name value" pair of the command line.
template <class F>
void forEachOption(int argc, char** argv, F f) {
  for (int i = 1; i + 1 < argc; i += 2) f(std::string(argv[i]), std::string(argv[i + 1]));
}

// The CPU time kiv has used so far, all its threads, in seconds.
inline double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i >= 14) ticks += std::atof(f.c_str());  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Kiv {
  pid_t pid = -1;  // -1 when it did not start (see <dir>/kiv.out)
  int port = 0;
};

// Starts `kiv` in `dir` with its data in <dir>/data, the RPC service on a free
// loopback port, the web services off, and `settings` (JSON members, without
// braces) added to its configuration.
inline Kiv startKiv(const std::string& kiv, const std::string& dir, const std::string& settings) {
  const std::string data = dir + "/data";
  std::filesystem::create_directories(data + "/logs");
  auto ks = pelkit::keystore::NewKeyStore(data + "/logs", "keystore.tdb");
  pelkit::keystore::keyStoreFile = ks.value;
  pelkit::keystore::adminStore.Load();
  pelkit::keystore::adminStore.PutAdmin("bench", "bench-pw", pelkit::keystore::kAdministrator);
  pelkit::keystore::keyStoreFile.reset();

  Kiv k;
  k.port = freePort();
  std::ofstream(dir + "/kiv.json") << R"({"data.dir": ")" << data << R"(", "opaddr": "127.0.0.1:)" << k.port
                                   << R"(", "webaddr": "", "listen": -1, )" << settings << "}";
  k.pid = spawn(dir, {kiv, "-c", "kiv.json"}, dir + "/kiv.out");
  if (!waitListening(k.pid, k.port)) k.pid = -1;
  return k;
}

}  // namespace kivbench
