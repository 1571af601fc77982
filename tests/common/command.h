// Runs a shell command for a test and captures what it prints, for checks made
// with outside tools.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <string_view>

namespace kivtest {

struct CommandResult {
  int status = -1;  // the exit code; -1 when it could not run or was killed
  std::string out;  // standard output (standard error too when the command redirects it)
};

inline CommandResult Capture(const std::string& cmd) {
  CommandResult r;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = ::pclose(f);
  if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace kivtest
