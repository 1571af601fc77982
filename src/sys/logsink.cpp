// The server core's loggers and their set-up.
#include "sys/logsink.h"

#include <atomic>
#include <memory>
#include <string>

#include "quillo/logger/logger.h"

namespace sys {

namespace {
constexpr const char* kLogName = "kiv.log";
constexpr int64_t kRollSize = 100;  // units of logger::MB

// Where the system's own WARN and ERROR lines go: the console until the log
// files are set up, then kiv.log through the default logger (-log) or sys::Log.
enum Route : int { kConsole, kDebugLog, kCoreLog };
std::atomic<int> route{kConsole};

void emit(logger::Logging& log, logger::LEVELTYPE level, const logger::Lead& line) {
  if (level == logger::ERROR) {
    log.Error(line);
  } else {
    log.Warn(line);
  }
}

void systemLine(logger::LEVELTYPE level, std::string_view tag, std::string_view line, std::source_location where) {
  const int r = route.load(std::memory_order_acquire);
  if (r == kConsole) {
    // The default logger's own layout names the level.
    emit(logger::Default(), level, logger::Lead(line, where));
    return;
  }
  std::string text(tag);
  text.append(line);
  emit(r == kDebugLog ? logger::Default() : Log(), level, logger::Lead(text, where));
}
}  // namespace

logger::Logging& Log() {
  static logger::Logging* const log = [] {
    auto made = logger::NewLogger();
    made->SetFormat(logger::FORMAT_DATE | logger::FORMAT_TIME);
    made->SetLevel(logger::INFO);
    return made.release();  // lives as long as the process
  }();
  return *log;
}

void logInfo(std::string_view line) { Log().Info(line); }

void logRaw(std::string_view bytes) { (void)Log().Write(bytes); }

void logWarn(std::string_view line, std::source_location where) { systemLine(logger::WARN, "WARN ", line, where); }

void logError(std::string_view line, std::source_location where) { systemLine(logger::ERROR, "ERROR ", line, where); }

void setupLogFiles(const std::string& dir, bool debugLog) {
  // A file that cannot be opened is reported by the logger itself, which keeps
  // writing to standard output and tries again later.
  (void)Log().SetRollingFile(dir, kLogName, kRollSize, logger::MB);
  logger::Logging& lib = logger::Default();
  if (!debugLog) {
    lib.SetLevel(logger::OFF);
    route.store(kCoreLog, std::memory_order_release);
    return;
  }
  lib.SetFormat(logger::FORMAT_DATE | logger::FORMAT_TIME | logger::FORMAT_SHORTFILENAME);
  (void)lib.SetRollingFile(dir, kLogName, kRollSize, logger::MB);
  route.store(kDebugLog, std::memory_order_release);
}

void flushLogs() { logger::FlushAll(); }

}  // namespace sys
