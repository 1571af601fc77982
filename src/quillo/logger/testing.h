// Hooks for the logger's own tests: a replaceable clock for time rolling and
// a shorter wait for the idle timer. Not for use outside tests.
#pragma once

#include <chrono>
#include <cstdint>

namespace logger::internal {

// Replaces the Unix-seconds clock of time rolling; null restores the real one.
void SetClockForTest(int64_t (*now)());
// Replaces the idle timer's wait until the next whole hour; zero restores it.
void SetIdleDelayForTest(std::chrono::milliseconds delay);

}  // namespace logger::internal
