// The call context: deadline, cancellation with a cause, carried value.
#include "tavrin/thrift/context.h"

namespace thrift {

std::optional<Context::Clock::time_point> Context::Deadline() const noexcept {
  std::optional<Clock::time_point> best;
  // Walks up to the root and keeps the earliest, e.g. a parent deadline 5 s away beats a child's
  // 10 s away.
  for (const Context* c = this; c != nullptr; c = c->parent_) {
    if (c->has_deadline_ && (!best || c->deadline_ < *best)) best = c->deadline_;
  }
  return best;
}

Error Context::Err() const {
  // Cancellation is checked before the deadline, so a cancelled context past its deadline still
  // reports Canceled.
  for (const Context* c = this; c != nullptr; c = c->parent_) {
    if (c->state_.load(std::memory_order_acquire) == kCanceled) return Canceled();
  }
  if (auto d = Deadline(); d && Clock::now() >= *d) return DeadlineExceeded();
  return Error();
}

Error Context::Cause() const {
  for (const Context* c = this; c != nullptr; c = c->parent_) {
    // The nearest cancelled context in the chain supplies the cause; with none, this falls back to
    // Err, which may report the deadline.
    if (c->state_.load(std::memory_order_acquire) == kCanceled) return c->cause_;
  }
  return Err();
}

void Context::Cancel(Error cause) noexcept {
  int expected = kLive;
  // Only the caller that moves kLive to kCancelling writes cause_; the release store of kCanceled
  // then publishes it to readers whose acquire load sees kCanceled.
  if (!state_.compare_exchange_strong(expected, kCancelling, std::memory_order_acq_rel)) return;
  cause_ = cause ? std::move(cause) : Canceled();
  state_.store(kCanceled, std::memory_order_release);
}

void* Context::Value(const void* key) const noexcept {
  for (const Context* c = this; c != nullptr; c = c->parent_) {
    // A null key never matches. Each context holds one key, so a SetValue with a new key hides the
    // old one in that context.
    if (c->key_ == key && key != nullptr) return c->value_;
  }
  return nullptr;
}

}  // namespace thrift
