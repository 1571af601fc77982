// The server core's log output: lines with date and time on standard output and,
// once set up, appended to the log file.
#include "sys/logsink.h"

#include <time.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

namespace sys {

namespace {

std::mutex mu;
std::FILE* file = nullptr;   // the log file, once set up
bool defaultOn = true;       // the default logger writes until set up without -log

std::string stamp() {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void writeLine(std::string_view prefix, std::string_view line, bool toFile) {
  std::string out = stamp();
  out += prefix;
  out += line;
  out += '\n';
  std::lock_guard lock(mu);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  if (toFile && file) {
    std::fwrite(out.data(), 1, out.size(), file);
    std::fflush(file);
  }
}

}  // namespace

void logInfo(std::string_view line) { writeLine("", line, true); }

void logRaw(std::string_view bytes) {
  std::lock_guard lock(mu);
  if (file) {
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fflush(file);
  }
}

void logWarn(std::string_view line) {
  if (defaultOn) writeLine("[WARN]", line, true);
}

void logError(std::string_view line) {
  if (defaultOn) writeLine("[ERROR]", line, true);
}

void setupLogFiles(const std::string& dir, bool debugLog) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::lock_guard lock(mu);
  if (file) std::fclose(file);
  file = std::fopen((dir + "/kiv.log").c_str(), "ae");
  defaultOn = debugLog;
}

void flushLogs() {
  std::lock_guard lock(mu);
  std::fflush(stdout);
  if (file) std::fflush(file);
}

}  // namespace sys
