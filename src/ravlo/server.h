// The HTTP server under a Ravlo: the listener, one task per connection, the
// registry of open connections, and the reactor that WebSocket connections use
// after their upgrade.
//
// Connection model: every accepted connection is served by a thread of its own
// with blocking socket I/O (timeouts through SO_RCVTIMEO/SO_SNDTIMEO), so a
// handler that blocks holds up its own connection only. Measured on 8 cores
// this serves small answers faster than an event loop that hands requests to
// workers. The number of open connections is capped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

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
  size_t drain_limit = 0;                            // unread body read to keep the connection
};

class Server {
 public:
  Server() = default;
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

 private:
  friend class Conn;
  void Serve(int fd, net::ssl::context* tls);
  void Spawn(int fd, std::string remote, net::ssl::context* tls);
  void Finished(Conn* c);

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
