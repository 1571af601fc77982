// The call context of protocol operations, processors and handlers: an optional
// deadline, a cancellation with a cause, and one carried value, each inherited
// from the parent context.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include "tavrin/thrift/error.h"

namespace thrift {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A background context: no deadline, no value, live until cancelled.
  Context() noexcept = default;
  // A context derived from `parent`, which must outlive it.
  explicit Context(const Context* parent) noexcept : parent_(parent) {}
  Context(const Context* parent, Clock::time_point deadline) noexcept
      : parent_(parent), deadline_(deadline), has_deadline_(true) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const noexcept;
  // Success while live; Canceled() once this context or an ancestor is
  // cancelled; DeadlineExceeded() once a deadline has passed.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  // Why the context ended: the cause given to the first Cancel (of this context
  // or the nearest cancelled ancestor), else Err().
  Error Cause() const;
  // Cancels this context (and so every context derived from it); only the first
  // call counts. Safe to call from any thread. An empty cause means Canceled().
  void Cancel(Error cause = Error()) noexcept;

  // A value carried by the context under a key (any unique address).
  void SetValue(const void* key, void* value) noexcept {
    key_ = key;
    value_ = value;
  }
  // The value under the key, from this context or the nearest ancestor that has it.
  void* Value(const void* key) const noexcept;

 private:
  enum : int { kLive = 0, kCancelling = 1, kCanceled = 2 };
  const Context* parent_ = nullptr;
  Clock::time_point deadline_{};
  bool has_deadline_ = false;
  const void* key_ = nullptr;
  void* value_ = nullptr;
  std::atomic<int> state_{kLive};
  Error cause_;  // written once before state_ becomes kCanceled
};

}  // namespace thrift
