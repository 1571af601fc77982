// The gate in front of a store's handle.
#include "stor/handle_gate.h"

#include <functional>
#include <thread>

namespace stor {

namespace {

// The gates this thread holds passes of, so that a nested pass never waits
// for a bar that waits for the outer one. A thread holds a few at most.
struct Held {
  static constexpr int kMax = 8;
  const HandleGate* gates[kMax];
  int n = 0;

  bool holds(const HandleGate* g) const {
    for (int i = 0; i < n; ++i) {
      if (gates[i] == g) return true;
    }
    return false;
  }
  void push(const HandleGate* g) {
    if (n < kMax) gates[n] = g;
    ++n;
  }
  void pop() { --n; }
};

thread_local Held held;

}  // namespace

std::atomic<int64_t>& HandleGate::slotOfThread() {
  thread_local const size_t idx = std::hash<std::thread::id>{}(std::this_thread::get_id()) % kSlots;
  return slots_[idx].n;
}

HandleGate::Pass::Pass(HandleGate& gate) : gate_(gate), slot_(gate.slotOfThread()) {
  for (;;) {
    slot_.fetch_add(1, std::memory_order_seq_cst);
    // Seen barred after counting itself: the barring thread may be waiting
    // for this pass to end. A nested pass goes on; the outer one holds the
    // gate open for it anyway.
    if (!gate_.barred_.load(std::memory_order_seq_cst) || held.holds(&gate_)) break;
    slot_.fetch_sub(1, std::memory_order_seq_cst);
    std::unique_lock lock(gate_.mu_);
    gate_.opened_.wait(lock, [&] { return !gate_.barred_.load(std::memory_order_seq_cst); });
  }
  held.push(&gate_);
}

HandleGate::Pass::~Pass() {
  held.pop();
  slot_.fetch_sub(1, std::memory_order_seq_cst);
}

int64_t HandleGate::inside() const {
  int64_t n = 0;
  for (const Slot& s : slots_) n += s.n.load(std::memory_order_seq_cst);
  return n;
}

bool HandleGate::Bar(std::chrono::milliseconds upTo) {
  barred_.store(true, std::memory_order_seq_cst);
  const auto until = std::chrono::steady_clock::now() + upTo;
  // Passes last microseconds, a walk until its next step: a short poll.
  while (inside() != 0) {
    if (std::chrono::steady_clock::now() >= until) {
      Unbar();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

void HandleGate::Unbar() {
  {
    std::lock_guard lock(mu_);
    barred_.store(false, std::memory_order_seq_cst);
  }
  opened_.notify_all();
}

}  // namespace stor
