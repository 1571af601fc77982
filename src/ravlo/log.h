// The framework's own line logger, off unless switched on, and the report of a
// failure caught at a task's boundary.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ravlo {

// Writes to standard error lines "[ravlo] <date> <time> <arguments separated by
// blanks>" while IsVaild is true (false by default; nothing in the server sets it).
class logu {
 public:
  std::atomic<bool> IsVaild{false};

  template <class... A>
  void Debug(const A&... args) {
    if (IsVaild.load(std::memory_order_relaxed)) Write(Join(args...));
  }
  template <class... A>
  void Error(const A&... args) {
    if (IsVaild.load(std::memory_order_relaxed)) Write(Join(args...));
  }

 private:
  template <class... A>
  static std::string Join(const A&... args) {
    std::string out;
    ((out += (out.empty() ? "" : " "), out += fmt::format("{}", args)), ...);
    return out;
  }
  void Write(const std::string& line);
};

// The one framework logger.
logu& frameworkLog();

// Writes the current failure's stack at ERROR through the library's default
// logger (silent unless switched on).
void LogRecoveredFailure();

}  // namespace ravlo
