// Event loops of the HTTP server. Each loop serves its share of the plain HTTP
// connections that have no thread of their own (server.h) from one epoll set:
// the thread that drives it reads a request, runs the route's handler inline
// and writes the answer, then turns to the next connection with input.
// Handlers may block, so a loop never waits on a handler:
// - a connection about to wait for its peer (a request body still coming, an
//   answer the peer reads slowly, a WebSocket taking the connection over) tells
//   its loop first, and a spare thread takes over the loop at once;
// - the monitor looks at every loop each tick (2 ms) and hands the loop to a
//   spare thread when the same connection has held it for a whole tick (a slow
//   handler: an image transform, a store that throttles its reads).
// The thread that lost its loop finishes that one connection's request and
// gives the connection back to the loop; it then waits as a spare itself.
//
// Ownership: the loop owns its connections; only its driver destroys them, at
// the end of a batch of events, so no event of the batch points to a gone one.
// A connection being served by a thread that lost the loop is marked busy and
// left alone by the loop until it is given back.
#pragma once

#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ravlo::detail {

class Conn;
class Loop;
class Server;

// What a connection needs after it has been served.
enum class Next {
  kWait,      // more input later: stays in the loop
  kDone,      // closed: leaves the loop and is destroyed
  kUpgraded,  // a WebSocket endpoint had it: destroyed, its socket stays with the endpoint
};

// The threads that drive loops: one per loop, and idle spares that take a loop
// over from a thread held up by its connection.
class Drivers {
 public:
  // Keeps `spares` threads idle when it can, and lets at most `max_idle` wait.
  Drivers(size_t spares, size_t max_idle) : spares_(spares), max_idle_(max_idle) {}
  Drivers(const Drivers&) = delete;
  Drivers& operator=(const Drivers&) = delete;
  ~Drivers() { Stop(); }

  // A new thread drives the loop; false when no thread could be made.
  bool Start(Loop* loop);
  // An idle thread is promised to the next Dispatch; false when none is idle.
  bool Reserve();
  void Unreserve();
  // The promised thread drives the loop.
  void Dispatch(Loop* loop);
  // Makes threads until the spares are idle (as far as threads can be made).
  void Replenish();
  // Ends every thread once the loops have stopped, and waits for them.
  void Stop();

 private:
  void Main(Loop* first);
  bool Spawn(Loop* first);

  std::mutex mu_;
  std::condition_variable work_, gone_;
  std::deque<Loop*> queue_;
  const size_t spares_;
  const size_t max_idle_;
  size_t available_ = 0;  // idle threads not promised
  size_t starting_ = 0;   // made to be idle, not yet waiting
  size_t live_ = 0;
  bool stop_ = false;
};

class Loop {
 public:
  Loop(Server& server, Drivers& drivers);
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop();

  // Makes the epoll set and starts the driver; false on failure.
  bool Start();
  // Takes an accepted connection over (any thread); refused (and destroyed)
  // once the server is closed.
  void Adopt(Conn* c);
  // A thread that lost the loop gives its connection back (any thread).
  void HandBack(Conn* c, Next next);
  // A connection taken over by a WebSocket endpoint leaves the loop (its
  // serving thread); the loop destroys it once it is given back.
  void Forget(Conn* c);
  // Ends every connection of the loop (server close; any thread).
  void AbortAll();
  // Destroys the remaining connections and waits for the driver to leave; every
  // connection must have been given back first.
  void Stop();

  // Run by the driver thread; returns when this thread no longer drives the loop.
  void Drive();
  // The serving thread is about to wait for its peer: another thread takes the
  // loop over now, if a spare is idle. `token` names the serving in progress.
  void Release(uint64_t token);
  // The monitor's tick: a loop held by the same serving since the last tick
  // gets another thread. True while a connection is being served.
  bool Check();
  // True while a connection is being served by the loop's driver.
  bool Working() const { return Serving(state_.load(std::memory_order_seq_cst)); }

 private:
  static constexpr uint64_t kWorking = 1;   // a connection is being served
  static constexpr uint64_t kDetached = 2;  // ... by a thread that lost the loop
  static constexpr auto kSweep = std::chrono::milliseconds(250);
  // The state says the driver itself serves a connection.
  static bool Serving(uint64_t s) { return (s & kWorking) != 0 && (s & kDetached) == 0; }

  using Clock = std::chrono::steady_clock;
  // Serves one connection; false when this thread lost the loop meanwhile.
  bool Serve(Conn* c);
  void Finish(Conn* c, Next next);
  // Hand-backs, timeouts and stop between batches; false once stopped.
  bool AfterBatch();
  void Sweep(Clock::time_point now);
  void StopNow();
  void Wait();
  void Wake();

  Server& server_;
  Drivers& drivers_;
  int epfd_ = -1;
  int wakefd_ = -1;

  // The driver's own state, handed from driver to driver with the loop.
  std::array<epoll_event, 256> events_{};
  int count_ = 0;
  int next_ = 0;
  uint64_t seq_ = 0;
  Conn* current_ = nullptr;  // being served; busy once another thread took over
  Clock::time_point next_sweep_{};
  std::vector<std::pair<Conn*, Next>> back_;  // hand-backs being processed

  // seq << 2 | kWorking | kDetached: what the driver is doing, for the monitor.
  std::atomic<uint64_t> state_{0};
  uint64_t last_seen_ = 0;  // the monitor's

  std::atomic<size_t> size_{0};      // connections, for the wait's timeout
  std::atomic<bool> pending_{false};  // hand-backs or stop to look at

  std::mutex mu_;  // everything below
  std::condition_variable stopped_cv_;
  std::unordered_set<Conn*> conns_;
  std::vector<std::pair<Conn*, Next>> handed_back_;
  bool started_ = false;
  bool stop_ = false;
  bool stopped_ = false;
};

}  // namespace ravlo::detail
