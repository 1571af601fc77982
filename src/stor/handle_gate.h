// A gate in front of a store's handle: many threads pass it at once to use the
// handle, and one thread at a time can bar it, wait for the threads inside to
// leave, replace the handle and open the gate again. A pass is counted in one
// of several padded slots chosen by the thread, so that passing costs one
// uncontended atomic addition and shares no cache line with other threads;
// threads that come while the gate is barred wait until it opens. A thread
// that holds a pass already (a walk's visitor reading the store) passes again
// without waiting.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace stor {

class HandleGate {
 public:
  HandleGate() = default;
  HandleGate(const HandleGate&) = delete;
  HandleGate& operator=(const HandleGate&) = delete;

  // Holds the handle in use until it goes.
  class Pass {
   public:
    explicit Pass(HandleGate& gate);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    HandleGate& gate_;
    std::atomic<int64_t>& slot_;
  };

  // Bars new passes and waits up to `upTo` for the passes under way to end.
  // True when they ended: the gate stays barred until Unbar. False when they
  // did not: the gate is open again. The caller holds no pass of this gate.
  bool Bar(std::chrono::milliseconds upTo);
  // Opens a barred gate and lets its waiters in.
  void Unbar();
  // True while barred or being barred: long walks inside give up between steps.
  bool Barred() const { return barred_.load(std::memory_order_relaxed); }

 private:
  struct alignas(64) Slot {
    std::atomic<int64_t> n{0};
  };
  static constexpr size_t kSlots = 32;
  std::atomic<int64_t>& slotOfThread();
  int64_t inside() const;

  std::array<Slot, kSlots> slots_;
  std::atomic<bool> barred_{false};
  std::mutex mu_;
  std::condition_variable opened_;
};

}  // namespace stor
