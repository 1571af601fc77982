// Client sockets over loopback for the fuzz targets that talk to a server of
// their own process. libFuzzer's timeout alarm (SIGALRM, every half timeout)
// interrupts whichever call the main thread blocks in, so every call here
// goes on after EINTR rather than taking the signal for the server's doing.
#pragma once
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace fuzz {

// Waits up to `ms` in all for `events` on `fd`; false when the time ran out
// (or poll failed).
inline bool WaitFor(int fd, short events, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  pollfd p{fd, events, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    const int n = poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
    if (n == 1) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// A TCP socket connected to 127.0.0.1:`port`, or -1 with the failure in errno.
inline int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  int err = errno;
  if (err == EINTR) {  // the connection goes on being made: its outcome comes as SO_ERROR
    socklen_t len = sizeof err;
    if (!WaitFor(fd, POLLOUT, 20000)) {
      err = ETIMEDOUT;
    } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      err = errno;
    }
    if (err == 0) return fd;
  }
  close(fd);
  errno = err;
  return -1;
}

// Sends all of `bytes`; false when the peer closed first (the rest is not sent).
inline bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One read of what the peer sent, after waiting up to `ms` for it: the count,
// 0 at the peer's end, -1 on a failure (a reset), -2 when nothing came in time.
inline ssize_t RecvWithin(int fd, char* buf, size_t n, int ms) {
  for (;;) {
    if (!WaitFor(fd, POLLIN, ms)) return -2;
    const ssize_t got = recv(fd, buf, n, 0);
    if (got >= 0 || errno != EINTR) return got < 0 ? -1 : got;
  }
}

}  // namespace fuzz
