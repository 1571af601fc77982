// The server core's loggers and their set-up.
#include "sys/logsink.h"

#include <memory>

#include "quillo/logger/logger.h"

namespace sys {

namespace {
constexpr const char* kLogName = "kiv.log";
constexpr int64_t kRollSize = 100;  // units of logger::MB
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

void logWarnAlways(std::string_view line) {
  std::string text = "WARN ";
  text.append(line);
  Log().Warn(text);
}

void logErrorAlways(std::string_view line) {
  std::string text = "ERROR ";
  text.append(line);
  Log().Error(text);
}

void logRaw(std::string_view bytes) { (void)Log().Write(bytes); }

void logWarn(std::string_view line, std::source_location where) {
  logger::Default().Warn(logger::Lead(line, where));
}

void logError(std::string_view line, std::source_location where) {
  logger::Default().Error(logger::Lead(line, where));
}

void setupLogFiles(const std::string& dir, bool debugLog) {
  // A file that cannot be opened is reported by the logger itself, which keeps
  // writing to standard output and tries again later.
  (void)Log().SetRollingFile(dir, kLogName, kRollSize, logger::MB);
  logger::Logging& lib = logger::Default();
  if (!debugLog) {
    lib.SetLevel(logger::OFF);
    return;
  }
  lib.SetFormat(logger::FORMAT_DATE | logger::FORMAT_TIME | logger::FORMAT_SHORTFILENAME);
  (void)lib.SetRollingFile(dir, kLogName, kRollSize, logger::MB);
}

void flushLogs() { logger::FlushAll(); }

}  // namespace sys
