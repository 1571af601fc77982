// Event loops, their driver threads, and the hand-over of a loop from a thread
// held up by its connection to a spare one.
#include "ravlo/loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "ravlo/conn.h"
#include "ravlo/server.h"

namespace ravlo::detail {

// ---------------------------------------------------------------- Drivers

bool Drivers::Start(Loop* loop) { return Spawn(loop); }

bool Drivers::Spawn(Loop* first) {
  std::lock_guard lk(mu_);
  if (stop_) return false;
  try {
    std::thread([this, first] { Main(first); }).detach();
  } catch (...) {
    return false;
  }
  ++live_;
  if (first == nullptr) ++starting_;
  return true;
}

void Drivers::Main(Loop* loop) {
  std::unique_lock lk(mu_);
  if (loop == nullptr) --starting_;
  for (;;) {
    if (loop != nullptr) {
      lk.unlock();
      loop->Drive();
      lk.lock();
      loop = nullptr;
    }
    if (stop_ || available_ >= max_idle_) break;
    ++available_;
    work_.wait(lk, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) {
      --available_;
      break;
    }
    loop = queue_.front();
    queue_.pop_front();
  }
  if (--live_ == 0) gone_.notify_all();
}

bool Drivers::Reserve() {
  std::lock_guard lk(mu_);
  if (available_ == 0) return false;
  --available_;
  return true;
}

void Drivers::Unreserve() {
  std::lock_guard lk(mu_);
  ++available_;
}

void Drivers::Dispatch(Loop* loop) {
  std::lock_guard lk(mu_);
  queue_.push_back(loop);
  work_.notify_one();
}

void Drivers::Replenish() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stop_ || available_ + starting_ >= spares_) return;
    }
    if (!Spawn(nullptr)) return;
  }
}

void Drivers::Stop() {
  std::unique_lock lk(mu_);
  stop_ = true;
  work_.notify_all();
  gone_.wait(lk, [&] { return live_ == 0; });
}

// ---------------------------------------------------------------- Loop

Loop::Loop(Server& server, Drivers& drivers) : server_(server), drivers_(drivers) {}

Loop::~Loop() {
  if (epfd_ >= 0) ::close(epfd_);
  if (wakefd_ >= 0) ::close(wakefd_);
}

bool Loop::Start() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakefd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epfd_ < 0 || wakefd_ < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = this;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev) != 0) return false;
  started_ = drivers_.Start(this);
  return started_;
}

void Loop::Wake() {
  uint64_t one = 1;
  ssize_t n = ::write(wakefd_, &one, sizeof one);
  (void)n;  // a full counter still wakes the loop
}

void Loop::Adopt(Conn* c) {
  std::unique_lock lk(mu_);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = c;
  if (stop_ || server_.Closed() || ::epoll_ctl(epfd_, EPOLL_CTL_ADD, c->fd(), &ev) != 0) {
    lk.unlock();
    server_.Retire(c);
    return;
  }
  bool was_empty = conns_.empty();
  conns_.insert(c);
  size_.store(conns_.size(), std::memory_order_relaxed);
  lk.unlock();
  // An empty loop waits for events without a timeout (see Wait): woken, it
  // looks at its connections' deadlines from now on, so that a connection
  // that never sends anything still ends at its deadline.
  if (was_empty) Wake();
}

void Loop::HandBack(Conn* c, Next next) {
  std::lock_guard lk(mu_);
  handed_back_.emplace_back(c, next);
  pending_.store(true, std::memory_order_release);
  Wake();
}

void Loop::Forget(Conn* c) {
  std::lock_guard lk(mu_);
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, c->fd(), nullptr);
  conns_.erase(c);
  size_.store(conns_.size(), std::memory_order_relaxed);
}

void Loop::AbortAll() {
  std::lock_guard lk(mu_);
  for (Conn* c : conns_) c->Abort();
}

void Loop::Stop() {
  std::unique_lock lk(mu_);
  if (!started_) return;
  stop_ = true;
  pending_.store(true, std::memory_order_release);
  Wake();
  stopped_cv_.wait(lk, [&] { return stopped_; });
}

void Loop::Drive() {
  if (current_ != nullptr) {  // taken over from the thread serving it
    current_->busy_ = true;
    current_ = nullptr;
  }
  state_.store(seq_ << 2, std::memory_order_release);
  for (;;) {
    while (next_ < count_) {
      const epoll_event& ev = events_[static_cast<size_t>(next_++)];
      void* tag = ev.data.ptr;
      if (tag == this) {
        uint64_t n;
        ssize_t got = ::read(wakefd_, &n, sizeof n);  // one read empties the counter
        (void)got;
        continue;
      }
      auto* c = static_cast<Conn*>(tag);
      if (c->busy_) continue;
      c->peer_may_have_ended_ = (ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
      if (!Serve(c)) return;
    }
    if (!AfterBatch()) return;
    if (count_ == 0) Wait();
  }
}

void Loop::Wait() {
  int timeout = -1;  // no connection, so no deadline: Adopt wakes the loop
  if (size_.load(std::memory_order_relaxed) > 0) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(next_sweep_ - Clock::now()).count();
    timeout = static_cast<int>(std::clamp<int64_t>(left, 0, kSweep.count()));
  }
  int n = ::epoll_wait(epfd_, events_.data(), static_cast<int>(events_.size()), timeout);
  count_ = n > 0 ? n : 0;
  next_ = 0;
}

bool Loop::Serve(Conn* c) {
  current_ = c;
  uint64_t token = (++seq_ << 2) | kWorking;
  // Ordered before the look at the monitor's sleep flag (see Server::Monitor).
  state_.store(token, std::memory_order_seq_cst);
  server_.MonitorWanted();
  Next next = c->OnReady(this, token);
  uint64_t expect = token;
  if (!state_.compare_exchange_strong(expect, token & ~kWorking, std::memory_order_acq_rel)) {
    HandBack(c, next);  // another thread drives the loop by now
    return false;
  }
  current_ = nullptr;
  if (next != Next::kWait) Finish(c, next);
  return true;
}

void Loop::Release(uint64_t token) {
  if (state_.load(std::memory_order_acquire) != token) return;
  if (!drivers_.Reserve()) return;  // the monitor tries again at its next tick
  uint64_t expect = token;
  if (state_.compare_exchange_strong(expect, token | kDetached, std::memory_order_acq_rel)) {
    drivers_.Dispatch(this);
  } else {
    drivers_.Unreserve();
  }
}

bool Loop::Check() {
  uint64_t s = state_.load(std::memory_order_acquire);
  bool working = Serving(s);
  if (working && s == last_seen_) Release(s);
  last_seen_ = s;
  return working;
}

void Loop::Finish(Conn* c, Next next) {
  if (next == Next::kDone) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, c->fd(), nullptr);
  {
    std::lock_guard lk(mu_);
    conns_.erase(c);
    size_.store(conns_.size(), std::memory_order_relaxed);
  }
  server_.Retire(c);
}

bool Loop::AfterBatch() {
  count_ = next_ = 0;
  // Expired connections go before the hand-backs join the next batch, so that
  // no event of it points to a connection the sweep destroyed.
  auto now = Clock::now();
  if (now >= next_sweep_) {
    Sweep(now);
    next_sweep_ = now + kSweep;
  }
  if (pending_.load(std::memory_order_acquire)) {
    std::unique_lock lk(mu_);
    pending_.store(false, std::memory_order_relaxed);
    back_.swap(handed_back_);
    bool stop = stop_;
    lk.unlock();
    for (auto [c, next] : back_) {
      c->busy_ = false;
      if (next != Next::kWait) {
        Finish(c, next);
      } else if (static_cast<size_t>(count_) < events_.size()) {
        // Its input, and its peer's end, may have come meanwhile (events of a
        // busy connection are dropped).
        epoll_event& ev = events_[static_cast<size_t>(count_++)];
        ev.data.ptr = c;
        ev.events = EPOLLIN | EPOLLRDHUP;
      } else {
        c->busy_ = true;
        HandBack(c, next);  // the next round
      }
    }
    back_.clear();
    if (stop) {
      StopNow();
      return false;
    }
  }
  return true;
}

void Loop::Sweep(Clock::time_point now) {
  std::vector<Conn*> expired;
  {
    std::lock_guard lk(mu_);
    for (Conn* c : conns_) {
      if (!c->busy_ && c->Expired(now)) expired.push_back(c);
    }
  }
  for (Conn* c : expired) {
    Next next = c->OnExpired();
    if (next != Next::kWait) Finish(c, next);
  }
}

void Loop::StopNow() {
  std::vector<Conn*> left;
  {
    std::lock_guard lk(mu_);
    left.assign(conns_.begin(), conns_.end());
  }
  for (Conn* c : left) Finish(c, Next::kDone);
  std::lock_guard lk(mu_);
  stopped_ = true;
  stopped_cv_.notify_all();
}

}  // namespace ravlo::detail
