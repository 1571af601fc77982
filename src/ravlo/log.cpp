// The framework logger and failure reports.
#include "ravlo/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "quillo/logger/logger.h"

namespace ravlo {

// The stamp is in local time and is formatted before the lock; the mutex covers only the write, so
// lines from concurrent tasks never interleave.
void logu::Write(const std::string& line) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::lock_guard lk(mu);
  std::fprintf(stderr, "[ravlo] %s %s\n", stamp, line.c_str());
}

// A function-local static, built once on first use even when several threads call at the same
// time.
logu& frameworkLog() {
  static logu log;
  return log;
}

void LogRecoveredFailure() { logger::Error("ravlo: recovered failure\n", logger::StackText(1)); }

}  // namespace ravlo

namespace ravlo {

// Must be called inside a catch handler: it rethrows the exception being handled to read what()
// from a std::exception, else it reports "unknown failure".
std::string CurrentFailureText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace ravlo
