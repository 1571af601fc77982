// Socket I/O with timeouts, blocking or through poll, and the switch to
// asynchronous mode.
#include "ravlo/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace ravlo::detail {
namespace {

// The count of a finished call, or its failure (a timeout for EAGAIN).
size_t Outcome(ssize_t n, error_code& ec) {
  if (n >= 0) {
    ec = {};
    return static_cast<size_t>(n);
  }
  // On a blocking socket, EAGAIN means the SO_RCVTIMEO/SO_SNDTIMEO armed by Retry ran out, so it
  // is reported as timed_out.
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    ec = net::error::timed_out;
  } else {
    ec = error_code(errno, boost::system::system_category());
  }
  return 0;
}

}  // namespace

FdStream::~FdStream() {
  // After SwitchToAsync the Asio socket holds the descriptor and closes it. Otherwise it is closed
  // directly, exactly once.
  if (async_) {
    error_code ec;
    async_->close(ec);
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
}

FdStream::executor_type FdStream::get_executor() {
  // The strand is made on first use from ctx_, so SetAsyncContext must come before.
  if (!strand_) strand_.emplace(net::make_strand(*ctx_));
  return *strand_;
}

bool FdStream::Budget(const Limits& limits, long& wait_ms) {
  wait_ms = static_cast<long>(limits.idle.count());
  if (limits.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*limits.deadline - Clock::now()).count();
    if (left <= 0) return false;
    // The shorter of idle and time left applies. With idle 5000 ms and a deadline 1200 ms away,
    // the wait is 1200. With idle 0, the time left alone applies.
    if (wait_ms == 0 || left < wait_ms) wait_ms = static_cast<long>(left);
  }
  return true;
}

void FdStream::Arm(int opt, long wait_ms, long& armed_ms) {
  // The timeout is set only when it changes, which saves a setsockopt per call. 1500 ms becomes {1
  // s, 500000 µs}.
  if (wait_ms == armed_ms) return;
  timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, opt, &tv, sizeof tv);
  armed_ms = wait_ms;
}

bool FdStream::Wait(short events, long wait_ms, error_code& ec) {
  if (hook_ != nullptr) hook_->BeforeBlock();
  pollfd p{fd_, events, 0};
  // 0 means no limit, which poll takes as -1. Longer waits are clamped to what an int holds.
  int timeout = wait_ms == 0 ? -1 : static_cast<int>(std::min<long>(wait_ms, INT32_MAX));
  int n = ::poll(&p, 1, timeout);
  // An EINTR counts as a wake-up; Retry then recomputes the budget, so the deadline still holds.
  if (n > 0 || (n < 0 && errno == EINTR)) return true;  // the call itself tells what is there
  ec = n == 0 ? error_code(net::error::timed_out) : error_code(errno, boost::system::system_category());
  return false;
}

template <class Call>
size_t FdStream::Retry(Limits& limits, int opt, short events, Call call, error_code& ec) {
  for (;;) {
    long wait_ms = 0;
    // The budget is recomputed on every pass, so retries after EINTR or a wait never run past the
    // deadline.
    if (!Budget(limits, wait_ms)) {
      ec = net::error::timed_out;
      return 0;
    }
    if (!nonblocking_) Arm(opt, wait_ms, limits.armed_ms);
    ssize_t n = call();
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && nonblocking_ && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Wait(events, wait_ms, ec)) continue;
      return 0;
    }
    return Outcome(n, ec);
  }
}

size_t FdStream::Recv(void* p, size_t n, error_code& ec) {
  size_t got = Retry(read_, SO_RCVTIMEO, POLLIN, [&] { return ::recv(fd_, p, n, 0); }, ec);
  // Callers ask for at least one byte, so a clean 0 from recv is the peer closing.
  if (got == 0 && !ec) ec = net::error::eof;  // n > 0, so nothing read means the peer has closed
  return got;
}

size_t FdStream::Send(iovec* iov, size_t count, error_code& ec) {
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE. A
  // partial send returns its count.
  return Retry(write_, SO_SNDTIMEO, POLLOUT, [&] { return ::sendmsg(fd_, &msg, MSG_NOSIGNAL); }, ec);
}

bool FdStream::MakeNonBlocking() {
  if (nonblocking_) return true;
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  nonblocking_ = true;
  return true;
}

error_code FdStream::SwitchToAsync() {
  error_code ec;
  if (async_) return ec;
  if (!nonblocking_) {
    // The blocking-mode timeouts are cleared so they do not apply to the reactor's operations, and
    // the block hook is dropped.
    timeval none{0, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  }
  hook_ = nullptr;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
  async_.emplace(get_executor());
  // The protocol must match the socket's family, so it is read from the local address.
  async_->assign(local.ss_family == AF_INET6 ? net::ip::tcp::v6() : net::ip::tcp::v4(), fd_, ec);
  if (ec) {
    // On failure async_ is emptied, so the destructor closes fd itself.
    async_.reset();
    return ec;
  }
  async_->non_blocking(true, ec);
  return ec;
}

int64_t FdStream::Unsent() const {
  int queued = 0;
  // SIOCOUTQ gives the bytes still in the kernel's send queue; -1 when the query fails.
  if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

void FdStream::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace ravlo::detail
