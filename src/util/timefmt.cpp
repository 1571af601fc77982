// Local-time formatting of nanosecond timestamps.
#include "util/timefmt.h"

#include <time.h>

namespace util {

std::string TimestrampFormat(int64_t t) {
  constexpr int64_t kNanos = 1000000000;
  int64_t secs = t / kNanos;
  if (t % kNanos < 0) --secs;  // round toward the past for times before 1970
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return "";
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace util
