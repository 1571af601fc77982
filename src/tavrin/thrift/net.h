// Our small POSIX socket layer under the socket transports: TCP addresses, a
// descriptor that can be closed from any thread while others use it, and a
// connection with read and write deadlines.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "tavrin/thrift/error.h"

namespace thrift {

// A resolved TCP address. An empty host means every interface.
struct TCPAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  bool any_host = false;  // listen on every interface (both IP versions where possible)

  bool empty() const noexcept { return len == 0 && !any_host; }
  int port() const noexcept;
  std::string String() const;  // "127.0.0.1:5122", "[::1]:5122", ":5122"; a local socket's path
  // The network the address belongs to: "tcp" for IP addresses, "unix" for a
  // local socket, empty for any other family.
  std::string Network() const;
  static TCPAddr FromSockaddr(const sockaddr* sa, socklen_t len);
};

// Resolves "host:port", "[v6]:port" or ":port". A text without a port fails.
Result<TCPAddr> ResolveTCPAddr(std::string_view hostport);

// The host part of "ip:port" or "[ip6]:port", without brackets: what the
// connections of one client have in common. An address without a port ("ip",
// "ip6") stays as it is.
std::string_view HostOf(std::string_view addr);

// A descriptor shared by the operations in flight on it. Close shuts it down,
// which wakes any thread blocked on it, and the descriptor itself is released
// exactly once, by whoever finishes last.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int fd() const noexcept { return fd_; }
  // Registers an operation; false once the descriptor is closed.
  bool Acquire() noexcept;
  // Ends an operation; the errno of close(2) when the descriptor was released
  // here, else 0.
  int Release() noexcept;
  // False when it was already closed. `err` (when given) receives the errno of
  // a failed shutdown, or of close(2) when the descriptor was released here.
  bool Close(int* err = nullptr) noexcept;
  bool closed() const noexcept { return state_.load(std::memory_order_acquire) & kClosed; }

 private:
  static constexpr uint32_t kClosed = 0x80000000u;
  int fd_;
  std::atomic<uint32_t> state_{1};  // closed bit and users; the owner counts as one
};

// The error of an operation on a closed connection or listener.
Error ClosedConnectionError();

// An established TCP connection. Reads and writes wait at most until their
// deadline; sends never raise SIGPIPE. Close may come from any thread.
class socketConn {
 public:
  using Clock = std::chrono::steady_clock;

  socketConn(int fd, TCPAddr local, TCPAddr remote) noexcept
      : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}

  bool IsOpen() const noexcept { return closed_.load(std::memory_order_acquire) == 0; }
  // Closes once; a second Close fails with ClosedConnectionError().
  Error Close();
  // The end of the stream is EndOfStream(); a passed deadline a timeout error.
  Error Read(char* buf, size_t len, size_t& n);
  // Writes everything or fails.
  Error Write(std::string_view bytes);

  // A zero time point means no deadline.
  void SetDeadline(Clock::time_point t) noexcept {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  void SetReadDeadline(Clock::time_point t) noexcept { read_deadline_.store(t.time_since_epoch().count()); }
  void SetWriteDeadline(Clock::time_point t) noexcept { write_deadline_.store(t.time_since_epoch().count()); }
  // The read and/or write deadline `timeout` from now; a timeout of zero means none.
  void SetDeadlinesAfter(Clock::duration timeout, bool read, bool write) noexcept {
    const Clock::time_point t = timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point{};
    if (read) SetReadDeadline(t);
    if (write) SetWriteDeadline(t);
  }
  // A bound on every read (write) deadline that the per-operation deadlines
  // above never extend: the earlier of the two applies. A zero time point
  // means none. A server keeps its connection deadlines here.
  void SetReadLimit(Clock::time_point t) noexcept { read_limit_.store(t.time_since_epoch().count()); }
  void SetWriteLimit(Clock::time_point t) noexcept { write_limit_.store(t.time_since_epoch().count()); }
  // The deadline in force: the operation's deadline bounded by the limit.
  Clock::time_point ReadDeadline() const noexcept { return Earlier(read_deadline_.load(), read_limit_.load()); }
  Clock::time_point WriteDeadline() const noexcept { return Earlier(write_deadline_.load(), write_limit_.load()); }

  const TCPAddr& LocalAddr() const noexcept { return local_; }
  const TCPAddr& RemoteAddr() const noexcept { return remote_; }
  Descriptor& descriptor() noexcept { return fd_; }

  // Waits until the descriptor is ready for `events` (POLLIN/POLLOUT) or the
  // deadline passes (a timeout error naming `op`).
  static Error Wait(int fd, short events, Clock::time_point deadline, const char* op, const socketConn& c);
  Error OpError(const char* op, int err) const;
  // The error of an operation whose deadline passed.
  Error TimeoutError(const char* op) const;

 private:
  static Clock::time_point FromTicks(Clock::rep r) { return Clock::time_point(Clock::duration(r)); }
  // Bounds the receives that follow to about `left`; false when the socket
  // refuses. UnboundReceive lifts the bound.
  bool BoundReceive(Clock::duration left);
  void UnboundReceive();
  // The earlier of two deadlines, where 0 stands for none.
  static Clock::time_point Earlier(Clock::rep a, Clock::rep b) {
    return FromTicks(a == 0 ? b : (b == 0 || a < b) ? a : b);
  }

  Descriptor fd_;
  TCPAddr local_, remote_;
  std::atomic<int32_t> closed_{0};
  std::atomic<Clock::rep> read_deadline_{0};
  std::atomic<Clock::rep> write_deadline_{0};
  std::atomic<Clock::rep> read_limit_{0};
  std::atomic<Clock::rep> write_limit_{0};
  std::atomic<Clock::rep> rcvtimeo_{0};  // the socket's receive timeout; 0: none
};

namespace detail {
// Opens a listening socket on the address (SO_REUSEADDR; both IP versions for
// an empty host where the system allows).
Result<int> ListenTCP(const TCPAddr& addr);
// Connects within the timeout (0: no limit); the descriptor is blocking.
Result<int> ConnectTCP(const TCPAddr& addr, std::chrono::nanoseconds timeout);
// Accepts one connection; the accepted socket gets TCP_NODELAY and SO_KEEPALIVE.
Result<int> AcceptTCP(Descriptor& listener, const TCPAddr& addr, TCPAddr& local, TCPAddr& remote);
TCPAddr LocalAddrOf(int fd);
}  // namespace detail

}  // namespace thrift
