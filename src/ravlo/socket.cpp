// Blocking socket I/O with timeouts, and the switch to asynchronous mode.
#include "ravlo/socket.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace ravlo::detail {
namespace {

// The count of a finished call, or its failure (a timeout for EAGAIN).
size_t Outcome(ssize_t n, error_code& ec) {
  if (n >= 0) {
    ec = {};
    return static_cast<size_t>(n);
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    ec = net::error::timed_out;
  } else {
    ec = error_code(errno, boost::system::system_category());
  }
  return 0;
}

}  // namespace

FdStream::~FdStream() {
  if (async_) {
    error_code ec;
    async_->close(ec);
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
}

FdStream::executor_type FdStream::get_executor() {
  if (!strand_) strand_.emplace(net::make_strand(*ctx_));
  return *strand_;
}

bool FdStream::Arm(int opt, std::chrono::milliseconds idle, const std::optional<Clock::time_point>& deadline,
                   long& armed_ms) {
  long want = static_cast<long>(idle.count());
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (want == 0 || left < want) want = static_cast<long>(left);
  }
  if (want != armed_ms) {
    timeval tv{want / 1000, (want % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, opt, &tv, sizeof tv);
    armed_ms = want;
  }
  return true;
}

size_t FdStream::Recv(void* p, size_t n, error_code& ec) {
  for (;;) {
    if (!Arm(SO_RCVTIMEO, read_idle_, read_deadline_, rcv_armed_ms_)) {
      ec = net::error::timed_out;
      return 0;
    }
    ssize_t got = ::recv(fd_, p, n, 0);
    if (got == 0) {
      ec = net::error::eof;
      return 0;
    }
    if (got > 0 || errno != EINTR) return Outcome(got, ec);
  }
}

size_t FdStream::Send(iovec* iov, size_t count, error_code& ec) {
  for (;;) {
    if (!Arm(SO_SNDTIMEO, write_idle_, write_deadline_, snd_armed_ms_)) {
      ec = net::error::timed_out;
      return 0;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (sent >= 0 || errno != EINTR) return Outcome(sent, ec);
  }
}

error_code FdStream::SwitchToAsync() {
  error_code ec;
  if (async_) return ec;
  timeval none{0, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
  async_.emplace(get_executor());
  async_->assign(local.ss_family == AF_INET6 ? net::ip::tcp::v6() : net::ip::tcp::v4(), fd_, ec);
  if (ec) {
    async_.reset();
    return ec;
  }
  async_->non_blocking(true, ec);
  return ec;
}

int64_t FdStream::Unsent() const {
  int queued = 0;
  if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

void FdStream::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace ravlo::detail
