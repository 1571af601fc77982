// The connection's socket: reads and writes that wait, with timeouts, while it
// serves HTTP, and asynchronous operations on a strand once a WebSocket
// endpoint has taken it over. It satisfies the stream concepts of Asio and
// Beast (sync and async read/write streams), also under an ssl::stream.
//
// A socket served by an event loop is non-blocking: a read or write that would
// block first tells its BlockHook (so the loop can go on without this thread),
// then waits in poll. A socket of a connection thread blocks in the call itself
// (timeouts through SO_RCVTIMEO/SO_SNDTIMEO) until it moves to a loop.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/role.hpp>

namespace ravlo::detail {

namespace net = boost::asio;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Told when a read or write on a non-blocking socket is about to wait.
class BlockHook {
 public:
  virtual void BeforeBlock() = 0;

 protected:
  ~BlockHook() = default;
};

class FdStream {
 public:
  using executor_type = net::strand<net::io_context::executor_type>;
  using lowest_layer_type = FdStream;

  // Takes ownership of the connected socket `fd`, in blocking mode or (when
  // `nonblocking`) already set O_NONBLOCK.
  explicit FdStream(int fd, bool nonblocking = false) : fd_(fd), nonblocking_(nonblocking) {}
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;
  ~FdStream();

  int fd() const { return fd_; }
  // The reactor of the asynchronous operations; set before get_executor is used.
  void SetAsyncContext(net::io_context& ctx) { ctx_ = &ctx; }
  executor_type get_executor();
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  // Non-blocking mode: told before a read or write waits (none: nobody).
  void SetBlockHook(BlockHook* hook) { hook_ = hook; }
  // Leaves blocking mode for non-blocking mode (the socket moves to a loop);
  // false when the socket refused.
  bool MakeNonBlocking();

  // A read waits at most `idle` for data (0: no limit) and never past the
  // deadline (none when unset); a timeout fails with timed_out. So do writes.
  void SetReadTimeout(std::chrono::milliseconds idle) { read_.idle = idle; }
  void SetReadDeadline(std::optional<Clock::time_point> d) { read_.deadline = d; }
  void SetWriteTimeout(std::chrono::milliseconds idle) { write_.idle = idle; }
  void SetWriteDeadline(std::optional<Clock::time_point> d) { write_.deadline = d; }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b(*it);
      if (b.size() > 0) return Recv(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    return OrThrow(read_some(buffers, ec), ec);
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    std::array<iovec, kMaxIov> iov;
    size_t count = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count < kMaxIov; ++it) {
      net::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    if (count == 0) {
      ec = {};
      return 0;
    }
    return Send(iov.data(), count, ec);
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    return OrThrow(write_some(buffers, ec), ec);
  }

  // Asynchronous mode: only after SwitchToAsync, and only on the strand.
  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return async_->async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return async_->async_write_some(buffers, std::forward<Handler>(handler));
  }

  // Puts the socket into non-blocking mode under the strand's reactor.
  error_code SwitchToAsync();
  bool IsAsync() const { return async_.has_value(); }
  // Bytes written but not yet acknowledged by the peer (the kernel's send queue).
  int64_t Unsent() const;
  // Ends both directions: blocked and pending operations fail at once. Safe from
  // any thread while the socket is open.
  void Shutdown();

 private:
  static constexpr size_t kMaxIov = 64;
  static size_t OrThrow(size_t n, const error_code& ec) {
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  // The time limits of one direction.
  struct Limits {
    std::chrono::milliseconds idle{0};
    std::optional<Clock::time_point> deadline;
    long armed_ms = 0;  // what SO_RCVTIMEO/SO_SNDTIMEO holds now (0: none)
  };
  size_t Recv(void* p, size_t n, error_code& ec);
  size_t Send(iovec* iov, size_t count, error_code& ec);
  // Runs `call` (a recv or send) within the direction's limits: again after
  // EINTR, and in non-blocking mode after waiting for `events`.
  template <class Call>
  size_t Retry(Limits& limits, int opt, short events, Call call, error_code& ec);
  // The wait allowed for one call in ms (0: no limit); false when the deadline has passed.
  static bool Budget(const Limits& limits, long& wait_ms);
  // Blocking mode: SO_RCVTIMEO/SO_SNDTIMEO for the next call.
  void Arm(int opt, long wait_ms, long& armed_ms);
  // Non-blocking mode: tells the hook, then waits for `events`; false (with
  // the failure in ec) when the wait timed out or failed.
  bool Wait(short events, long wait_ms, error_code& ec);

  int fd_;
  bool nonblocking_;
  BlockHook* hook_ = nullptr;
  net::io_context* ctx_ = nullptr;
  std::optional<executor_type> strand_;
  // The socket under the reactor once asynchronous (sends without SIGPIPE).
  std::optional<net::basic_stream_socket<net::ip::tcp, executor_type>> async_;
  Limits read_;
  Limits write_;
};

// A shared handle to a stream (FdStream, or a TLS stream over one) with the
// stream's operations: a WebSocket stream owns such a handle, so the socket
// lives as long as any operation of the library may still reach it.
template <class S>
class SharedStream {
 public:
  using executor_type = typename S::executor_type;
  using lowest_layer_type = typename S::lowest_layer_type;

  explicit SharedStream(std::shared_ptr<S> s) : s_(std::move(s)) {}
  S& get() { return *s_; }
  executor_type get_executor() { return s_->get_executor(); }
  lowest_layer_type& lowest_layer() { return s_->lowest_layer(); }

  template <class B>
  size_t read_some(const B& b, error_code& ec) { return s_->read_some(b, ec); }
  template <class B>
  size_t read_some(const B& b) { return s_->read_some(b); }
  template <class B>
  size_t write_some(const B& b, error_code& ec) { return s_->write_some(b, ec); }
  template <class B>
  size_t write_some(const B& b) { return s_->write_some(b); }
  template <class B, class H>
  auto async_read_some(const B& b, H&& h) { return s_->async_read_some(b, std::forward<H>(h)); }
  template <class B, class H>
  auto async_write_some(const B& b, H&& h) { return s_->async_write_some(b, std::forward<H>(h)); }

 private:
  std::shared_ptr<S> s_;
};

// Beast's customisation points for WebSocket streams over a SharedStream:
// closing the socket on failure, and the end of the closing handshake (the
// socket is shut; a TLS session ends without its own closing exchange).
template <class S>
void beast_close_socket(SharedStream<S>& s) {
  s.lowest_layer().Shutdown();
}
template <class S>
void teardown(boost::beast::role_type, SharedStream<S>& s, error_code& ec) {
  s.lowest_layer().Shutdown();
  ec = {};
}
template <class S, class TeardownHandler>
void async_teardown(boost::beast::role_type, SharedStream<S>& s, TeardownHandler&& handler) {
  s.lowest_layer().Shutdown();
  net::post(s.get_executor(), [h = std::forward<TeardownHandler>(handler)]() mutable { h(error_code{}); });
}

}  // namespace ravlo::detail
