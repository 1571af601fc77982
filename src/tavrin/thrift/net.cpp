// The POSIX socket layer: addresses, shared descriptors, connections, listeners.
#include "tavrin/thrift/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace thrift {

// The port is stored in network byte order; families other than IPv4 and IPv6 report 0.
int TCPAddr::port() const noexcept {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

std::string TCPAddr::String() const {
  std::string out;
  char host[INET6_ADDRSTRLEN] = "";
  if (!any_host && ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, host, sizeof host);
    out.append(host);
  } else if (!any_host && ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, host, sizeof host);
    out.append(1, '[').append(host).append(1, ']');
  } else if (!any_host && ss.ss_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(&ss);
    // The path is bounded by the recorded address length as well as by sun_path, since it need not
    // be NUL-terminated.
    const size_t room = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    return std::string(un->sun_path, strnlen(un->sun_path, std::min(room, sizeof un->sun_path)));
  } else if (!any_host) {
    return out;
  }
  out.append(1, ':').append(std::to_string(port()));
  return out;
}

std::string TCPAddr::Network() const {
  if (any_host || ss.ss_family == AF_INET || ss.ss_family == AF_INET6) return "tcp";
  if (ss.ss_family == AF_UNIX) return "unix";
  return "";
}

TCPAddr TCPAddr::FromSockaddr(const sockaddr* sa, socklen_t len) {
  TCPAddr a;
  // Clamped so that an oversized length can never copy past sockaddr_storage.
  if (len > sizeof a.ss) len = sizeof a.ss;
  std::memcpy(&a.ss, sa, len);
  a.len = len;
  return a;
}

// For "[::1]:80" this gives "::1", and for "host:80" it gives "host". A text with two or more bare
// colons, such as "::1", or a '[' without ']', comes back whole.
std::string_view HostOf(std::string_view addr) {
  if (addr.starts_with('[')) {
    size_t end = addr.find(']');
    return end == std::string_view::npos ? addr : addr.substr(1, end - 1);
  }
  size_t colon = addr.find(':');
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) return addr;
  return addr.substr(0, colon);
}

Result<TCPAddr> ResolveTCPAddr(std::string_view hostport) {
  const std::string text(hostport);
  // The last colon splits off the port, so in "[::1]:80" the host is "[::1]", with its brackets
  // stripped below.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return {{}, Error("address " + text + ": missing port in address")};
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // For "::1:80" the host "::1" still has a colon and there were no brackets, so the split is
  // ambiguous and rejected.
  if (host.find(':') != std::string::npos && text.front() != '[') {
    return {{}, Error("address " + text + ": too many colons in address")};
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // An empty host asks for the wildcard address, first as IPv6 so a listener can serve both
  // families, and an empty port becomes "0".
  hints.ai_flags = host.empty() ? AI_PASSIVE : 0;
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &res);
  if (rc != 0 && host.empty()) {  // no IPv6 here: every IPv4 interface instead
    hints.ai_family = AF_INET;
    rc = getaddrinfo(nullptr, port.empty() ? "0" : port.c_str(), &hints, &res);
  }
  if (rc != 0) return {{}, Error("lookup " + text + ": " + gai_strerror(rc))};
  const addrinfo* pick = res;
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {  // prefer IPv4 when a name has both
      pick = a;
      break;
    }
  }
  TCPAddr addr = TCPAddr::FromSockaddr(pick->ai_addr, pick->ai_addrlen);
  addr.any_host = host.empty();
  freeaddrinfo(res);
  return {addr, Error()};
}

// The low bits of state_ count users and kClosed marks closure. The failed compare-exchange
// reloads s, so the loop retries until it either adds a user or sees the flag.
bool Descriptor::Acquire() noexcept {
  uint32_t s = state_.load(std::memory_order_acquire);
  do {
    if (s & kClosed) return false;
  } while (!state_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel));
  return true;
}

int Descriptor::Release() noexcept {
  // The fd is closed only by the Release that leaves the state at exactly kClosed: flagged closed
  // with no users left. A read or accept still in progress therefore keeps it open until it
  // returns.
  if (state_.fetch_sub(1, std::memory_order_acq_rel) - 1 != kClosed || fd_ < 0) return 0;
  return ::close(fd_) == 0 ? 0 : errno;
}

bool Descriptor::Close(int* err) noexcept {
  // fetch_or returns the previous state, so only the first Close proceeds and later ones return
  // false.
  if (state_.fetch_or(kClosed, std::memory_order_acq_rel) & kClosed) return false;
  int failed = 0;
  // Wakes a blocked accept, read or write; a socket never connected has nothing to shut.
  if (fd_ >= 0 && ::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) failed = errno;
  const int closed = Release();  // the owner's share
  // A shutdown failure is reported in preference to a close failure.
  if (err) *err = failed ? failed : closed;
  return true;
}

Error ClosedConnectionError() { return Error("use of closed network connection"); }

namespace {
// Holds a share of the descriptor for one call and gives it back only if Acquire succeeded.
struct Use {
  Descriptor& d;
  bool ok;
  explicit Use(Descriptor& desc) : d(desc), ok(desc.Acquire()) {}
  ~Use() {
    if (ok) d.Release();
  }
};
}  // namespace

Error socketConn::Close() {
  int32_t expected = 0;
  // Only the first Close succeeds; later ones report the closed-connection error.
  if (!closed_.compare_exchange_strong(expected, 1)) return ClosedConnectionError();
  fd_.Close();
  return Error();
}

Error socketConn::OpError(const char* op, int err) const {
  // Once closed, an error caused by the shutdown is reported as the closed-connection error rather
  // than its errno text.
  if (!IsOpen()) return ClosedConnectionError();
  return Error(std::string(op) + " tcp " + local_.String() + "->" + remote_.String() + ": " + std::strerror(err));
}

Error socketConn::Wait(int fd, short events, Clock::time_point deadline, const char* op, const socketConn& c) {
  for (;;) {
    int timeout_ms = -1;
    // A zero time_point means no deadline, so poll waits without limit.
    if (deadline != Clock::time_point{}) {
      // Rounding up keeps a remainder below 1 ms from becoming a zero-timeout poll that spins. The
      // clamp to 2^30 ms keeps the value within int.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return c.TimeoutError(op);
      timeout_ms = left > 1 << 30 ? 1 << 30 : static_cast<int>(left);
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return Error();
    // A poll that timed out, or was interrupted, loops, and the next pass returns TimeoutError
    // once the deadline has passed.
    if (r < 0 && errno != EINTR) return c.OpError(op, errno);
  }
}

bool socketConn::BoundReceive(Clock::duration left) {
  // The timeout in force is kept while it ends no later than the deadline
  // (give or take a little) and not too long before it: a connection that
  // waits for message after message with the same idle deadline sets it once.
  const Clock::rep cur = rcvtimeo_.load(std::memory_order_relaxed);
  const Clock::rep want = left.count();
  // For a 1 s deadline the slack is about 15.6 ms, since 1 s / 64 exceeds 10 ms. A timeout of 1.01
  // s is then kept, while one of 400 ms, below half, is replaced.
  const Clock::rep slack = std::max<Clock::rep>(want / 64, std::chrono::duration_cast<Clock::duration>(
                                                               std::chrono::milliseconds(10)).count());
  if (cur != 0 && cur <= want + slack && cur >= want / 2) return true;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean no timeout
  // A false return makes Read fall back to poll plus a non-blocking receive.
  if (::setsockopt(fd_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
  rcvtimeo_.store(want, std::memory_order_relaxed);
  return true;
}

void socketConn::UnboundReceive() {
  if (rcvtimeo_.load(std::memory_order_relaxed) == 0) return;
  timeval tv{};
  // A zero timeval restores a blocking receive with no limit. rcvtimeo_ is cleared only if that
  // succeeds, so a failed attempt is retried next time.
  if (::setsockopt(fd_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) rcvtimeo_.store(0, std::memory_order_relaxed);
}

Error socketConn::Read(char* buf, size_t len, size_t& n) {
  n = 0;
  Use use(fd_);
  if (!use.ok) return ClosedConnectionError();
  const Clock::time_point deadline = ReadDeadline();
  const bool timed = deadline != Clock::time_point{};
  for (;;) {
    // A deadline bounds a blocking receive through the socket's receive
    // timeout, so that a read is one call; without one it is waited for by poll.
    int flags = 0;
    if (timed) {
      const Clock::duration left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return TimeoutError("read");
      if (!BoundReceive(left)) {
        if (Error err = Wait(fd_.fd(), POLLIN, deadline, "read", *this)) return err;
        flags = MSG_DONTWAIT;
      }
    } else {
      UnboundReceive();
    }
    // When a receive timeout expires, recv fails with EAGAIN, and the loop retries, then returns
    // TimeoutError once the deadline check above sees it has passed.
    ssize_t r = ::recv(fd_.fd(), buf, len, flags);
    if (r > 0) {
      n = static_cast<size_t>(r);
      return Error();
    }
    if (r == 0) {
      if (len == 0) return Error();
      // A zero return for a non-empty buffer means the peer finished sending. It is reported as
      // the closed-connection error instead when IsOpen says this side closed it.
      return IsOpen() ? EndOfStream() : ClosedConnectionError();
    }
    if (errno == EINTR || (timed && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
    return OpError("read", errno);
  }
}

Error socketConn::Write(std::string_view bytes) {
  Use use(fd_);
  if (!use.ok) return ClosedConnectionError();
  const Clock::time_point deadline = WriteDeadline();
  const bool timed = deadline != Clock::time_point{};
  while (!bytes.empty()) {
    // With a deadline the socket is waited for only once it is full.
    ssize_t r = ::send(fd_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | (timed ? MSG_DONTWAIT : 0));
    if (r >= 0) {
      bytes.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    if (errno == EINTR) continue;
    if (timed && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Error err = Wait(fd_.fd(), POLLOUT, deadline, "write", *this)) return err;
      continue;
    }
    return OpError("write", errno);
  }
  return Error();
}

Error socketConn::TimeoutError(const char* op) const {
  // The kTimeout condition is what lets isTimeoutError recognize this error.
  return Error::WithCondition(Error::kTimeout,
                              std::string(op) + " tcp " + local_.String() + "->" + remote_.String() + ": i/o timeout");
}

namespace detail {

namespace {
Error SysError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

// Option failures are ignored; the socket works without them.
void SetOpt(int fd, int level, int name, int value) { ::setsockopt(fd, level, name, &value, sizeof value); }

Result<int> ListenOn(const TCPAddr& addr, int family, const sockaddr* sa, socklen_t len) {
  const std::string where = "listen tcp " + addr.String();
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, SysError(where + ": socket", errno)};
  // SO_REUSEADDR lets a restarted server bind a port whose old connections are still in TIME_WAIT.
  SetOpt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  // Clearing IPV6_V6ONLY lets a wildcard IPv6 listener accept IPv4 connections too.
  if (family == AF_INET6 && addr.any_host) SetOpt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  if (::bind(fd, sa, len) != 0) {
    // errno is saved before close, which may overwrite it.
    int e = errno;
    ::close(fd);
    return {-1, SysError(where + ": bind", e)};
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return {-1, SysError(where + ": listen", e)};
  }
  return {fd, Error()};
}
}  // namespace

Result<int> ListenTCP(const TCPAddr& addr) {
  if (addr.any_host && addr.ss.ss_family == AF_INET6) {
    auto r = ListenOn(addr, AF_INET6, reinterpret_cast<const sockaddr*>(&addr.ss), addr.len);
    if (!r.err) return r;
    // No IPv6 on this machine: every IPv4 interface on the same port.
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(addr.port()));
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    auto r4 = ListenOn(addr, AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
    // If IPv4 also fails, the IPv6 error is returned.
    return r4.err ? r : r4;
  }
  return ListenOn(addr, addr.ss.ss_family, reinterpret_cast<const sockaddr*>(&addr.ss), addr.len);
}

Result<int> ConnectTCP(const TCPAddr& addr, std::chrono::nanoseconds timeout) {
  const std::string where = "dial tcp " + addr.String();
  // The socket starts non-blocking so that the connect can be bounded by poll with the timeout.
  int fd = ::socket(addr.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {-1, SysError(where, errno)};
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr.ss), addr.len);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // A timeout of zero or less means no limit (-1), and rounding up keeps a sub-millisecond
    // timeout from polling with zero.
    int ms = timeout.count() > 0 ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count()) : -1;
    do {
      rc = ::poll(&p, 1, ms);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
      ::close(fd);
      return {-1, Error::WithCondition(Error::kTimeout, where + ": i/o timeout")};
    }
    int soerr = 0;
    socklen_t l = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &l);
    if (soerr != 0) {
      ::close(fd);
      return {-1, SysError(where, soerr)};
    }
  } else if (rc != 0) {
    int e = errno;
    ::close(fd);
    return {-1, SysError(where, e)};
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // TCP_NODELAY disables Nagle's algorithm, so small messages are sent without delay.
  SetOpt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  return {fd, Error()};
}

// Returns an empty address when getsockname fails.
TCPAddr LocalAddrOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return TCPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

Result<int> AcceptTCP(Descriptor& listener, const TCPAddr& addr, TCPAddr& local, TCPAddr& remote) {
  // The share keeps the listening fd from being closed while accept is blocked on it.
  Use use(listener);
  if (!use.ok) return {-1, ClosedConnectionError()};
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      SetOpt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
      SetOpt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
      remote = TCPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
      local = LocalAddrOf(fd);
      return {fd, Error()};
    }
    // ECONNABORTED means a client went away before being accepted, so the next one is awaited.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // The shutdown in Descriptor::Close wakes accept with an error, which is reported as the
    // closed-connection error.
    if (listener.closed()) return {-1, ClosedConnectionError()};
    return {-1, SysError("accept tcp " + addr.String(), errno)};
  }
}

}  // namespace detail

}  // namespace thrift
