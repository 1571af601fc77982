// A bound on the log lines one kind of event writes: at most `perMinute` in a
// minute. Past it the lines are only counted, and the next line let through is
// told how many were left out, to say so first. Callers serialise the calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

namespace sys {

class LineRate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LineRate(int perMinute) : perMinute_(perMinute) {}

  // True when a line may be written at `now`; `*dropped` then receives how
  // many were left out since the last one written (0 most of the time).
  bool Admit(Clock::time_point now, int64_t* dropped) {
    if (now - minute_ >= std::chrono::minutes(1)) {
      minute_ = now;
      lines_ = 0;
    }
    if (lines_ >= perMinute_) {
      ++dropped_;
      return false;
    }
    ++lines_;
    *dropped = std::exchange(dropped_, 0);
    return true;
  }
  void Reset() { *this = LineRate(perMinute_); }
  int PerMinute() const { return perMinute_; }

 private:
  int perMinute_;
  Clock::time_point minute_{};  // start of the current minute
  int lines_ = 0;               // lines written in it
  int64_t dropped_ = 0;         // lines left out since the last one written
};

}  // namespace sys
