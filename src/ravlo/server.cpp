// Listening, accepting, the event loops and their monitor, and the bookkeeping
// of connections.
#include "ravlo/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pelkit/util/cpus.h"
#include "ravlo/conn.h"
#include "ravlo/log.h"
#include "tavrin/thrift/net.h"

namespace ravlo {

// Close wraps the error in this exact text, and IsServerClosed recognises it by comparing the
// text, so the two strings must stay identical.
thrift::Error ErrServerClosed() { return thrift::Error("http: Server closed"); }
bool IsServerClosed(const thrift::Error& err) { return err && err.Text() == "http: Server closed"; }

namespace detail {
namespace {

constexpr int kAsyncThreads = 2;
constexpr auto kMonitorTick = std::chrono::milliseconds(2);
constexpr size_t kSpareDrivers = 2;
// Multiplied by the usable processor count in ThreadedLimit: with 4 processors, up to 12 plain
// connections get threads of their own.
constexpr int64_t kThreadsPerProcessor = 3;  // plain connections with threads of their own

// Plain connections served by threads of their own: three per processor, or
// what KIV_HTTP_THREADED_CONNS says (0: every plain connection is a loop's).
int64_t ThreadedLimit() {
  // The whole value must parse as a number that is not negative. "12abc" or "-1" fall back to the
  // processor-based default; "0" sends every plain connection to the loops.
  if (const char* v = std::getenv("KIV_HTTP_THREADED_CONNS"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    if (*end == '\0' && n >= 0) return n;
  }
  return kThreadsPerProcessor * pelkit::util::UsableCpus();
}

// A stream that owns `fd`; `fd` is closed when the stream cannot be made, so
// that from here on the socket is closed exactly once, by its stream.
std::shared_ptr<FdStream> OwnSocket(int fd, bool nonblocking) {
  try {
    return std::make_shared<FdStream>(fd, nonblocking);
  } catch (...) {
    ::close(fd);
    throw;
  }
}

// Reads errno at once, so it must be called before anything else can change errno.
std::string Errno(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

std::string PeerText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  // An IPv4 client reaching a dual-stack IPv6 socket arrives as a v4-mapped address; its last four
  // bytes are printed as plain IPv4 so the same client reads the same either way.
  if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
    ::inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a6->sin6_port));
  }
  ::inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof host);
  // A real IPv6 host is bracketed, so the colons inside it stay apart from the port colon.
  std::string text = "[";
  text.append(host).append("]:").append(std::to_string(ntohs(a6->sin6_port)));
  return text;
}

// Splits "host:port", "[v6]:port" or ":port".
thrift::Error SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  // The last colon is the port separator, so the colons of a bracketed IPv6 host stay in the host.
  // ":8080" gives an empty host and port "8080".
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return thrift::Error("listen tcp " + std::string(addr) + ": address " + std::string(addr) +
                         ": missing port in address");
  }
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {};
}

thrift::Result<int> Listen(std::string_view address) {
  std::string host, port;
  if (auto err = SplitHostPort(address, host, port)) return {-1, err};
  addrinfo hints{};
  // An empty host means every address: an IPv6 wildcard that also takes IPv4 once IPV6_V6ONLY is
  // turned off below.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // An empty port becomes "0", which lets the kernel pick one; BoundPort later reports which.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &res);
  // If the IPv6 lookup fails, the wildcard is retried as IPv4 only.
  if (rc != 0 && host.empty()) {  // no IPv6 here: every IPv4 address
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, port.empty() ? "0" : port.c_str(), &hints, &res);
  }
  if (rc != 0) return {-1, thrift::Error("listen tcp " + std::string(address) + ": " + ::gai_strerror(rc))};
  std::string last = "no address";
  // Each resolved address is tried in turn; the first that binds and listens wins. Only the last
  // failure reaches the error text.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Errno("socket");
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      ::freeaddrinfo(res);
      return {fd, {}};
    }
    last = Errno("bind");
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return {-1, thrift::Error("listen tcp " + std::string(address) + ": " + last)};
}

int BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

}  // namespace

Server::Server() : threaded_limit_(ThreadedLimit()) {}

// Teardown order: refuse and abort HTTP connections, abort upgraded ones, then wait until every
// counted connection has called Ended. Only then are the loops, and after them the async reactor,
// stopped, because connections still running may use them.
Server::~Server() {
  Close();
  std::unique_lock lk(mu_);
  for (Conn* c : upgraded_) c->Abort();
  idle_.wait(lk, [&] { return live_ == 0; });
  lk.unlock();
  StopLoops();
  if (async_ctx_) {
    // Dropping the work guard lets run() return once the context is stopped, so the joins can
    // finish.
    async_work_.reset();
    async_ctx_->stop();
    for (std::thread& t : async_threads_) t.join();
  }
}

void Server::Configure(const ServerSettings& s, Handler* handler) {
  settings_ = s;
  handler_ = handler;
}

net::io_context& Server::AsyncContext() {
  // The reactor and its threads are made once, by whichever caller comes first. The work guard
  // keeps run() from returning while no asynchronous operation is pending.
  std::call_once(async_once_, [this] {
    async_ctx_ = std::make_unique<net::io_context>();
    async_work_ = std::make_unique<net::executor_work_guard<net::io_context::executor_type>>(
        async_ctx_->get_executor());
    for (int i = 0; i < kAsyncThreads; ++i) async_threads_.emplace_back([this] { async_ctx_->run(); });
  });
  return *async_ctx_;
}

thrift::Error Server::ListenAndServe(std::string_view address, net::ssl::context* tls) {
  if (closed_) return ErrServerClosed();
  auto [fd, err] = Listen(address);
  if (err) return err;
  // Only plain HTTP uses the loops; TLS connections always get their own thread.
  if (tls == nullptr) err = StartLoops();
  if (err) {
    ::close(fd);
    return err;
  }
  {
    std::lock_guard lk(mu_);
    // The closed_ check and the store of listen_fd_ share mu_ with Close. Either Close sees the
    // descriptor and shuts it down, or this code sees closed_ and never serves.
    if (closed_) {
      ::close(fd);
      return ErrServerClosed();
    }
    listen_fd_ = fd;
  }
  port_ = BoundPort(fd);
  Serve(fd, tls);
  // Serve returns only after Close, and Close shuts the listener down under the same mutex;
  // closing it here, under mu_, keeps the two from racing on listen_fd_.
  std::lock_guard lk(mu_);
  ::close(listen_fd_);
  listen_fd_ = -1;
  return ErrServerClosed();
}

void Server::Serve(int lfd, net::ssl::context* tls) {
  int backoff_ms = 0;
  while (!closed_) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // The decision is made before accepting: a loop's socket is accepted already non-blocking, a
    // thread's stays blocking for SO_RCVTIMEO/SO_SNDTIMEO.
    bool own_thread = tls != nullptr || plain_.load(std::memory_order_relaxed) < threaded_limit_;
    int flags = SOCK_CLOEXEC | (own_thread ? 0 : SOCK_NONBLOCK);
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, flags);
    if (fd < 0) {
      if (closed_) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Running out of descriptors or memory backs off exponentially: 5, 10, 20 and so on up to
        // 640 ms, then 1000 ms at most. Any successful accept resets it.
        backoff_ms = backoff_ms == 0 ? 5 : std::min(backoff_ms * 2, 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
      }
      continue;  // EINTR, ECONNABORTED and the like: the next one
    }
    backoff_ms = 0;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (own_thread) {
      Spawn(fd, PeerText(peer), tls);
    } else {
      Adopt(fd, PeerText(peer));
    }
  }
}

bool Server::Admit(int fd, bool plain, std::string_view remote) {
  std::lock_guard lk(mu_);
  int64_t* from_peer = nullptr;
  // A connection is admitted only while live_ is below max_conns. The per-client entry is created
  // only then, and it is checked against the per-client cap.
  if (!closed_ && live_ < settings_.max_conns) {
    from_peer = &per_peer_[std::string(thrift::HostOf(remote))];
    if (settings_.max_conns_per_peer > 0 && *from_peer >= settings_.max_conns_per_peer) from_peer = nullptr;
  }
  if (from_peer == nullptr) {
    ::close(fd);
    return false;
  }
  // Every counter raised here is lowered by exactly one later Ended call for the same plain flag
  // and remote.
  ++*from_peer;
  ++live_;
  if (plain) ++plain_;
  return true;
}

void Server::Ended(bool plain, std::string_view remote) {
  std::lock_guard lk(mu_);
  auto it = per_peer_.find(thrift::HostOf(remote));
  // An entry that drops to zero is erased, so per_peer_ holds only clients with open connections.
  if (it != per_peer_.end() && --it->second <= 0) per_peer_.erase(it);
  if (plain) --plain_;
  // The destructor waits on idle_ for this.
  if (--live_ == 0) idle_.notify_all();
}

void Server::Adopt(int fd, std::string remote) {
  // Admission happens on the accepting thread, before any Conn exists. If construction throws,
  // Ended undoes the counts.
  if (!Admit(fd, true, remote)) return;
  Conn* c = nullptr;
  try {
    auto sock = OwnSocket(fd, true);
    c = new Conn(*this, std::move(sock), remote, nullptr, true);
  } catch (...) {  // the socket was closed with the stream, or by OwnSocket
    Ended(true, remote);
    return;
  }
  NextLoop()->Adopt(c);
}

Loop* Server::NextLoop() {
  std::lock_guard lk(mu_);
  // Round robin over the fixed loops_: with 4 loops, successive calls give 0, 1, 2, 3, 0 and so
  // on.
  return loops_[next_loop_++ % loops_.size()].get();
}

void Server::MoveToLoop(Conn* c) {
  {
    std::lock_guard lk(mu_);
    http_.erase(c);  // Close reaches it through its loop from now on
  }
  NextLoop()->Adopt(c);
}

void Server::Retire(Conn* c) {
  Finished(c);
  // The address is copied before the Conn is deleted, because Ended needs it afterwards.
  std::string remote = c->RemoteAddr();
  delete c;
  Ended(true, remote);
}

thrift::Error Server::StartLoops() {
  // A second plain listener reuses the loops already started.
  if (!loops_.empty()) return {};
  const size_t n = static_cast<size_t>(pelkit::util::UsableCpus());
  drivers_ = std::make_unique<Drivers>(kSpareDrivers, n + kSpareDrivers);
  std::vector<std::unique_ptr<Loop>> loops;
  thrift::Error err;
  // One loop per usable processor. The loop stops at the first loop that fails to start.
  for (size_t i = 0; i < n && !err; ++i) {
    loops.push_back(std::make_unique<Loop>(*this, *drivers_));
    if (!loops.back()->Start()) err = thrift::Error(Errno("start an event loop"));
  }
  {
    std::lock_guard lk(mu_);
    // Loops are stored even on failure, so that StopLoops below stops the ones that did start.
    loops_ = std::move(loops);
  }
  if (!err) {
    try {
      monitor_ = std::thread([this] { Monitor(); });
    } catch (const std::exception& e) {
      err = thrift::Error(std::string("start the loop monitor: ") + e.what());
    }
  }
  if (err) {  // no connection reached the loops yet
    StopLoops();
    std::lock_guard lk(mu_);
    loops_.clear();
  }
  return err;
}

void Server::StopLoops() {
  // The monitor is joined before the loops stop, since it walks loops_ on every tick.
  if (monitor_.joinable()) {
    {
      std::lock_guard lk(monitor_mu_);
      monitor_stop_ = true;
      monitor_cv_.notify_all();
    }
    monitor_.join();
  }
  for (auto& l : loops_) l->Stop();
  if (drivers_) drivers_->Stop();
}

void Server::Monitor() {
  std::unique_lock lk(monitor_mu_);
  while (!monitor_stop_) {
    if (monitor_asleep_.load()) {
      monitor_cv_.wait(lk, [&] { return monitor_stop_ || !monitor_asleep_.load(); });
      continue;
    }
    // A tick is kMonitorTick (2 ms); a stop request ends the wait early.
    if (monitor_cv_.wait_for(lk, kMonitorTick, [&] { return monitor_stop_; })) break;
    // monitor_mu_ is released during the checks, so a WakeMonitor call from a loop does not wait
    // for them.
    lk.unlock();
    bool working = false;
    // The OR puts Check first, so every loop is checked even after one has reported work.
    for (auto& l : loops_) working = l->Check() || working;
    drivers_->Replenish();
    if (!working) {  // sleeps until a loop serves again (see MonitorWanted)
      monitor_asleep_.store(true);
      // After going to sleep, the loops are checked once more. A loop that began serving between
      // its Check and the store, and saw the old asleep flag, would otherwise leave the monitor
      // asleep.
      for (auto& l : loops_) {
        if (l->Working()) monitor_asleep_.store(false);
      }
    }
    lk.lock();
  }
}

void Server::WakeMonitor() {
  std::lock_guard lk(monitor_mu_);
  // The exchange clears the flag and notifies only when it was set, so several loops waking the
  // monitor notify it once.
  if (monitor_asleep_.exchange(false)) monitor_cv_.notify_one();
}

void Server::Spawn(int fd, std::string remote, net::ssl::context* tls) {
  const bool plain = tls == nullptr;
  if (!Admit(fd, plain, remote)) return;
  // The Conn is built on its own thread, so the accept loop does not pay for setup.
  auto task = [this, fd, remote, tls, plain]() mutable {
    std::unique_ptr<Conn> conn;
    try {
      auto sock = OwnSocket(fd, false);
      conn = std::make_unique<Conn>(*this, std::move(sock), remote, tls, false);
    } catch (...) {  // the socket was closed with the stream, or by OwnSocket
    }
    bool serve = false;
    if (conn) {
      // Registration in http_ and the closed_ check share mu_ with Close. Either Close aborts this
      // connection, or it is never served.
      std::lock_guard lk(mu_);
      serve = !closed_;
      if (serve) http_.insert(conn.get());
    }
    if (serve) {
      try {
        // true means Run handed the connection to a loop; the loop's Retire destroys it and calls
        // Ended later.
        if (conn->Run()) {
          conn.release();  // its loop owns it, and counts it, from now on
          return;
        }
      } catch (...) {
        LogRecoveredFailure();
      }
      // It leaves the registries before destruction, so Close and the destructor never reach a
      // deleted Conn.
      Finished(conn.get());
    }
    // The Conn, and with it the socket, is destroyed before Ended, so the destructor's wait on
    // live_ covers it.
    conn.reset();
    Ended(plain, remote);
  };
  try {
    std::thread(std::move(task)).detach();
  } catch (...) {  // no thread for this connection: drop it
    ::close(fd);
    Ended(plain, remote);
  }
}

void Server::Finished(Conn* c) {
  std::lock_guard lk(mu_);
  http_.erase(c);
  upgraded_.erase(c);
}

void Server::MoveToUpgraded(Conn* c) {
  std::lock_guard lk(mu_);
  http_.erase(c);
  upgraded_.insert(c);
}

thrift::Error Server::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  // The shutdown makes a blocked accept4 in Serve return, and Serve then sees closed_.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  for (Conn* c : http_) c->Abort();
  // Connections handed to loops are no longer in http_, so they are aborted through their loops.
  for (auto& l : loops_) l->AbortAll();
  return {};
}

}  // namespace detail
}  // namespace ravlo
