// The HTTP server under a Ravlo: the listener, the connection tasks and event
// loops that serve plain connections, one task per TLS connection, the registry
// of open connections, and the reactor that WebSocket connections use after
// their upgrade.
//
// Connection model: while the server has few plain connections (up to three
// per processor), each is served by a thread of its own with blocking socket
// I/O (timeouts through SO_RCVTIMEO/SO_SNDTIMEO): with few connections a
// blocking read is the cheapest wait. Beyond that, new plain connections are
// shared out among event loops, one per processor (loop.h), which run handlers
// inline, and the connection threads hand their connections to the loops
// between requests; a handler that waits or takes long gets its loop taken
// over by a spare thread, so it holds up its own connection only. A TLS
// connection is always served by a thread of its own. The number of open
// connections is capped. KIV_HTTP_THREADED_CONNS in the environment sets the
// number of plain connections with threads (0: none).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "ravlo/loop.h"
#include "ravlo/response.h"
#include "tavrin/thrift/error.h"

namespace ravlo::detail {

namespace net = boost::asio;
class Conn;

struct ServerSettings {
  std::chrono::milliseconds read_timeout{0};         // whole request, body included (0: none)
  std::chrono::milliseconds read_header_timeout{0};  // the request line and header
  std::chrono::milliseconds write_timeout{0};        // from the end of the header to the end of the answer
  std::chrono::milliseconds idle_timeout{0};         // between requests on a kept connection
  std::chrono::milliseconds stall_timeout{0};        // one body read or answer write without progress
  int64_t max_header_bytes = 0;
  int64_t max_conns = 0;
  int64_t max_conns_per_peer = 0;                    // of one client address (0: no cap of its own)
  size_t drain_limit = 0;                            // unread body read to keep the connection
  bool nosniff = false;                              // every answer: X-Content-Type-Options: nosniff
};

class Server {
 public:
  Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Closes everything (WebSocket connections too) and waits for every task.
  ~Server();

  // Settings and handler, before serving.
  void Configure(const ServerSettings& s, Handler* handler);
  const ServerSettings& settings() const { return settings_; }
  Handler& handler() { return *handler_; }

  // Listens on "host:port" (":port" for every address) and serves until Close.
  // `tls` (none for plain HTTP) must live until this returns. Returns the
  // listen failure, or ErrServerClosed once closed.
  thrift::Error ListenAndServe(std::string_view address, net::ssl::context* tls);
  // Closes the listener and every HTTP connection; connections taken over by
  // WebSocket endpoints stay open.
  thrift::Error Close();
  bool Closed() const { return closed_.load(); }
  // The bound port once listening (0 before).
  int ListenPort() const { return port_.load(); }

  // The reactor of upgraded connections (started on first use).
  net::io_context& AsyncContext();
  // A connection leaves the HTTP registry for the upgraded one.
  void MoveToUpgraded(Conn* c);
  // A loop's connection is over: destroyed and no longer counted.
  void Retire(Conn* c);
  // True when plain connections are better served by the loops: there are
  // more than the connection threads are for.
  bool WantsLoops() const { return plain_.load(std::memory_order_relaxed) > threaded_limit_; }
  // A plain connection leaves its thread for a loop, which owns it from now on.
  void MoveToLoop(Conn* c);
  // A loop starts serving: the monitor must be awake (cheap when it is).
  void MonitorWanted() {
    if (monitor_asleep_.load(std::memory_order_seq_cst)) WakeMonitor();
  }

 private:
  friend class Conn;
  void Serve(int fd, net::ssl::context* tls);
  void Spawn(int fd, std::string remote, net::ssl::context* tls);
  void Adopt(int fd, std::string remote);
  // Counts a new connection (and a plain one) from `remote` ("ip:port");
  // false, with `fd` closed, when the server is closed, has all the
  // connections it takes, or has all that one client address may hold.
  bool Admit(int fd, bool plain, std::string_view remote);
  // A counted connection from `remote` is over.
  void Ended(bool plain, std::string_view remote);
  Loop* NextLoop();
  void Finished(Conn* c);
  // The loops, their threads and the monitor, made on the first plain listen.
  thrift::Error StartLoops();
  void StopLoops();
  void Monitor();
  void WakeMonitor();

  ServerSettings settings_;
  Handler* handler_ = nullptr;
  std::atomic<bool> closed_{false};
  std::atomic<int> port_{0};

  std::mutex mu_;  // guards everything below
  std::condition_variable idle_;
  int listen_fd_ = -1;
  std::unordered_set<Conn*> http_;
  std::unordered_set<Conn*> upgraded_;
  int64_t live_ = 0;  // connection tasks running
  // Open connections by client address (without the port), for the share each may hold.
  struct PeerHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, int64_t, PeerHash, std::equal_to<>> per_peer_;

  std::atomic<int64_t> plain_{0};  // open plain connections, threads' and loops'
  const int64_t threaded_limit_;   // plain connections that get threads of their own
  std::vector<std::unique_ptr<Loop>> loops_;  // fixed once started
  size_t next_loop_ = 0;
  std::unique_ptr<Drivers> drivers_;
  std::thread monitor_;
  std::mutex monitor_mu_;
  std::condition_variable monitor_cv_;
  std::atomic<bool> monitor_asleep_{false};
  bool monitor_stop_ = false;

  std::once_flag async_once_;
  std::unique_ptr<net::io_context> async_ctx_;
  std::unique_ptr<net::executor_work_guard<net::io_context::executor_type>> async_work_;
  std::vector<std::thread> async_threads_;
};

}  // namespace ravlo::detail

namespace ravlo {
// The error a serve operation returns after Close: "http: Server closed".
thrift::Error ErrServerClosed();
bool IsServerClosed(const thrift::Error& err);
}  // namespace ravlo
