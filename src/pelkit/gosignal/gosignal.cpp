// Signal listener on Linux: a process-wide handler writes the signal number
// into each subscribed listener's pipe; each listener thread reads one number,
// stops its subscription and runs its callback.
#include "pelkit/gosignal/gosignal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pelkit::gosignal {
namespace {

// A listener's place in the table the handler reads. A slot is taken once and
// never reused, and its pipe is never closed: a handler that is running in
// another thread may still hold the descriptor, which must never come to name
// another file.
struct Slot {
  std::atomic<uint64_t> mask{0};  // bit s set: signal s is still wanted
  std::atomic<int> write_fd{-1};
};

constexpr int kMaxListeners = 32;
constexpr int kMaxSignal = 63;  // the mask has one bit per signal number

std::array<Slot, kMaxListeners> g_slots;
int g_used_slots = 0;  // guarded by g_setup_mu
std::mutex g_setup_mu;

static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

void OnSignal(int signo) {
  int saved_errno = errno;
  if (signo > 0 && signo <= kMaxSignal) {
    uint64_t bit = uint64_t{1} << signo;
    auto byte = static_cast<unsigned char>(signo);
    for (Slot& slot : g_slots) {
      if ((slot.mask.load(std::memory_order_acquire) & bit) == 0) continue;
      int fd = slot.write_fd.load(std::memory_order_acquire);
      // Non-blocking: when the pipe already holds signals nobody reads, the
      // signal is dropped.
      if (fd >= 0) {
        ssize_t n = write(fd, &byte, 1);
        (void)n;
      }
    }
  }
  errno = saved_errno;
}

bool FaultSignal(int s) {
  return s == SIGSEGV || s == SIGBUS || s == SIGFPE || s == SIGILL || s == SIGTRAP ||
         s == SIGABRT || s == SIGSYS;
}

std::vector<int> AllAsyncSignals() {
  std::vector<int> all;
  for (int s = 1; s < 32; ++s) {
    if (s != SIGKILL && s != SIGSTOP && !FaultSignal(s)) all.push_back(s);
  }
  return all;
}

thrift::Error CheckCatchable(int s) {
  struct sigaction current {};
  if (s <= 0 || s > kMaxSignal || s == SIGKILL || s == SIGSTOP ||
      sigaction(s, nullptr, &current) != 0) {
    return thrift::Error("signal " + std::to_string(s) + " cannot be caught");
  }
  return {};
}

thrift::Error SysError(const char* what) {
  return thrift::Error(std::string(what) + ": " + std::strerror(errno));
}

void Listen(int read_fd, Slot* slot, const std::function<void(int)>& callback) {
  unsigned char byte = 0;
  ssize_t n;
  do {
    n = read(read_fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  slot->mask.store(0, std::memory_order_release);  // later signals are dropped
  if (n == 1) callback(byte);
}

}  // namespace

thrift::Error ListenSignalEvent(std::function<void(int)> callback, std::vector<int> signals) {
  if (!callback) return thrift::Error("signal listener without a callback");
  if (signals.empty()) signals = AllAsyncSignals();
  uint64_t mask = 0;
  for (int s : signals) {
    if (auto err = CheckCatchable(s)) return err;
    mask |= uint64_t{1} << s;
  }

  std::lock_guard lock(g_setup_mu);
  if (g_used_slots == kMaxListeners) return thrift::Error("too many signal listeners");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return SysError("signal listener pipe");
  if (fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    auto err = SysError("signal listener pipe");
    close(fds[0]);
    close(fds[1]);
    return err;
  }
  Slot* slot = &g_slots[g_used_slots];
  try {
    std::thread(Listen, fds[0], slot, std::move(callback)).detach();
  } catch (const std::exception& e) {
    close(fds[0]);
    close(fds[1]);
    return thrift::Error(std::string("signal listener thread: ") + e.what());
  }
  ++g_used_slots;
  slot->write_fd.store(fds[1], std::memory_order_release);
  slot->mask.store(mask, std::memory_order_release);

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : signals) sigaction(s, &sa, nullptr);  // checked above
  return {};
}

}  // namespace pelkit::gosignal
