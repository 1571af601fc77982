// The recovery guard installed at every service boundary: a failure thrown inside
// an operation is caught there, the stack is written at ERROR through the
// library's default logger, and the operation returns its empty result.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

namespace util {

// Writes the current thread's stack at ERROR through the default logger (silent
// unless -log was given).
void LogRecovered();

// Runs `fn`. When it throws, logs the stack and returns `fallback` (the empty
// result by default; pass a failure value where the empty result would report a
// failure as success). The thrown value itself is not logged.
template <class F, class R = std::invoke_result_t<F&>>
  requires(!std::is_void_v<R>)
R Recover(F&& fn, R fallback = R{}) {
  try {
    return fn();
  } catch (...) {
    LogRecovered();
    return fallback;
  }
}

// The same for an operation without a result.
template <class F>
  requires std::is_void_v<std::invoke_result_t<F&>>
void Recover(F&& fn) {
  try {
    fn();
  } catch (...) {
    LogRecovered();
  }
}

}  // namespace util
