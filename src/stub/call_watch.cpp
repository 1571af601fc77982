// The shared monitor behind CallWatch: watched calls sit in a few lists, each
// under its own mutex, so that connections rarely contend with each other; the
// monitor walks them once per interval.
#include "stub/call_watch.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tavrin/thrift/processor.h"

namespace stub::detail {

class Monitor {
 public:
  static Monitor& Shared() {
    // Never destroyed: calls may still be watched while the process ends.
    static Monitor* monitor = new Monitor();
    return *monitor;
  }

  void Add(CallWatch* w) {
    w->shard_ = ShardOfThisThread();
    Shard& s = shards_[w->shard_];
    {
      std::lock_guard lock(s.mu);
      w->next_ = s.head;
      if (s.head) s.head->prev_ = w;
      s.head = w;
    }
    active_.fetch_add(1);
    if (sleeping_.load()) {
      // Taking the mutex orders this wake-up after the monitor's last check.
      { std::lock_guard lock(idle_mu_); }
      idle_cv_.notify_one();
    }
  }

  void Remove(CallWatch* w) {
    Shard& s = shards_[w->shard_];
    {
      std::lock_guard lock(s.mu);
      if (w->prev_) w->prev_->next_ = w->next_;
      else s.head = w->next_;
      if (w->next_) w->next_->prev_ = w->prev_;
    }
    w->prev_ = w->next_ = nullptr;
    w->shard_ = -1;
    active_.fetch_sub(1);
  }

 private:
  static constexpr int kShards = 16;
  struct alignas(64) Shard {
    std::mutex mu;
    CallWatch* head = nullptr;
  };

  Monitor() : thread_([this] { Run(); }) { thread_.detach(); }

  static int ShardOfThisThread() {
    static std::atomic<unsigned> next{0};
    thread_local const int shard = static_cast<int>(next.fetch_add(1) % kShards);
    return shard;
  }

  void Run() {
    for (;;) {
      WaitForCalls();
      auto interval = thrift::ConnectivityCheckInterval.load();
      if (interval.count() <= 0) interval = std::chrono::milliseconds(5);
      std::this_thread::sleep_for(interval);
      for (Shard& s : shards_) Check(s);
    }
  }

  void WaitForCalls() {
    if (active_.load() != 0) return;
    std::unique_lock lock(idle_mu_);
    sleeping_.store(true);
    idle_cv_.wait(lock, [this] { return active_.load() != 0; });
    sleeping_.store(false);
  }

  static void Check(Shard& s) {
    std::lock_guard lock(s.mu);
    for (CallWatch* w = s.head; w; w = w->next_) {
      if (w->fired_ || w->transport_->IsOpen()) continue;
      w->fired_ = true;
      w->ctx_->Cancel(thrift::AbandonRequestError());
    }
  }

  std::array<Shard, kShards> shards_;
  std::atomic<int64_t> active_{0};
  std::atomic<bool> sleeping_{false};
  std::mutex idle_mu_;
  std::condition_variable idle_cv_;
  std::thread thread_;
};

}  // namespace stub::detail

namespace stub {

CallWatch::CallWatch(thrift::TTransport* transport, thrift::Context* handler_ctx)
    : transport_(transport), ctx_(handler_ctx) {
  if (transport_ == nullptr || thrift::ConnectivityCheckInterval.load().count() <= 0) return;
  detail::Monitor::Shared().Add(this);
}

void CallWatch::Stop() noexcept {
  if (shard_ >= 0) detail::Monitor::Shared().Remove(this);
}

}  // namespace stub
