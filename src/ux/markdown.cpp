// Markdown rendering through cmark, inside a guard that bounds it.
//
// The library cannot be asked to stop: it aborts the process when an
// allocation fails, and some of its loops (nested brackets) are quadratic and
// allocate nothing. So it runs on the request's thread with two guards:
//  - its allocator (cmark_mem) counts each allocation before making it and
//    keeps every block in one list;
//  - a timer sends the thread a signal every few milliseconds; the handler
//    checks the thread's CPU time against the budget and whether the client
//    has gone (poll, which a handler may call).
// Past a bound the rendering jumps (siglongjmp) back to where the library was
// called, over the library's C frames only, and the list of blocks is freed
// whole: the library holds nothing but those blocks and no lock. A jump is
// never taken while the allocator itself runs: the handler then only raises a
// flag that the allocator acts on as it returns.
#include "ux/markdown.h"

#include <cmark.h>
#include <poll.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "pelkit/image/runtime.h"

namespace ux {

namespace {

constexpr std::string_view kPageOpen = "<html><body>";
constexpr std::string_view kPageClose = "</body></html>";

constexpr uint64_t kBaseMemory = 256 << 10;
constexpr uint64_t kMemoryPerByte = 64;
constexpr uint64_t kMaxMemory = uint64_t{128} << 20;
// Rough pixel-operation equivalents of one byte of Markdown, for the admission's
// choice of lane (about 30 ns a byte).
constexpr double kWorkPerByte = 10;

// One allocation of the library, behind its header.
struct alignas(16) Block {
  Block* prev;
  Block* next;
  size_t size;
};

// The state of the rendering that runs on this thread.
struct Render {
  sigjmp_buf jump;
  Block head{&head, &head, 0};  // the list of live blocks
  uint64_t used = 0;
  uint64_t cap = 0;
  int clientFd = -1;
  clockid_t clock{};
  timespec deadline{};
  volatile sig_atomic_t armed = 0;        // the library runs: the handler may jump
  volatile sig_atomic_t inAllocator = 0;  // the allocator runs: the handler must not jump
  volatile sig_atomic_t stop = 0;         // a bound is passed

  void Link(Block* b) {
    b->prev = head.prev;
    b->next = &head;
    head.prev->next = b;
    head.prev = b;
  }
  static void Unlink(Block* b) {
    b->prev->next = b->next;
    b->next->prev = b->prev;
  }
  void FreeAll() {
    for (Block* b = head.next; b != &head;) {
      Block* next = b->next;
      std::free(b);
      b = next;
    }
    head.prev = head.next = &head;
    used = 0;
  }
};

// Set only around a rendering; initial-exec so that the signal handler may read it.
thread_local Render* tRender __attribute__((tls_model("initial-exec"))) = nullptr;

bool Later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

// Async-signal-safe: clock_gettime and poll only.
bool PastBounds(const Render& r) {
  timespec now{};
  ::clock_gettime(r.clock, &now);
  if (Later(now, r.deadline)) return true;
  if (r.clientFd < 0) return false;
  pollfd p{r.clientFd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Back to where the library was called. Disarmed first: a tick that comes
// during the jump (its signal mask restored) or after it, once that frame is
// gone, must not jump again.
[[noreturn]] void Unwind(Render& r) {
  r.armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  siglongjmp(r.jump, 1);
}

void OnTick(int, siginfo_t*, void*) {
  Render* r = tRender;
  if (r == nullptr || r->armed == 0) return;
  const int saved = errno;
  if (r->stop == 0 && PastBounds(*r)) r->stop = 1;
  errno = saved;
  if (r->stop != 0 && r->inAllocator == 0) Unwind(*r);
}

int TickSignal() { return SIGRTMIN + 4; }

void InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = OnTick;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigaction(TickSignal(), &sa, nullptr);
  });
}

// Leaves the allocator: jumps out when a bound was passed meanwhile or now.
void* Leave(Render& r, void* p) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  r.inAllocator = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (r.stop != 0) Unwind(r);
  return p;
}

void Enter(Render& r) {
  r.inAllocator = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// The allocator of cmark_mem: no null ever reaches the library.
void* Calloc(size_t n, size_t size) {
  Render& r = *tRender;
  Enter(r);
  Block* b = nullptr;
  const bool fits = size == 0 || n <= (SIZE_MAX - sizeof(Block)) / size;
  const uint64_t bytes = fits ? n * size + sizeof(Block) : 0;
  if (fits && r.used + bytes <= r.cap) b = static_cast<Block*>(std::calloc(1, bytes));
  if (b == nullptr) {
    r.stop = 1;
    return Leave(r, nullptr);
  }
  b->size = bytes;
  r.used += bytes;
  r.Link(b);
  return Leave(r, b + 1);
}

void* Realloc(void* p, size_t size) {
  if (p == nullptr) return Calloc(1, size);
  Render& r = *tRender;
  Enter(r);
  Block* old = static_cast<Block*>(p) - 1;
  const uint64_t bytes = size <= SIZE_MAX - sizeof(Block) ? size + sizeof(Block) : 0;
  if (bytes == 0 || r.used - old->size + bytes > r.cap) {
    r.stop = 1;
    return Leave(r, nullptr);
  }
  Render::Unlink(old);
  Block* b = static_cast<Block*>(std::realloc(old, bytes));
  if (b == nullptr) {
    r.Link(old);
    r.stop = 1;
    return Leave(r, nullptr);
  }
  r.used = r.used - b->size + bytes;
  b->size = bytes;
  r.Link(b);
  return Leave(r, b + 1);
}

void Free(void* p) {
  if (p == nullptr) return;
  Render& r = *tRender;
  Enter(r);
  Block* b = static_cast<Block*>(p) - 1;
  Render::Unlink(b);
  r.used -= b->size;
  std::free(b);
  (void)Leave(r, nullptr);
}

cmark_mem kCountingMem = {Calloc, Realloc, Free};

// The library's call, kept free of objects with destructors: a stop jumps back
// here over the library's frames. The HTML lives in the render's blocks.
__attribute__((noinline)) const char* RunLibrary(Render* r, const char* md, size_t n) {
  if (sigsetjmp(r->jump, 1) != 0) return nullptr;
  r->armed = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  cmark_parser* parser = cmark_parser_new_with_mem(CMARK_OPT_UNSAFE, &kCountingMem);
  cmark_parser_feed(parser, md, n);
  cmark_node* doc = cmark_parser_finish(parser);
  const char* html = cmark_render_html(doc, CMARK_OPT_UNSAFE);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  r->armed = 0;
  return html;
}

timespec Plus(timespec t, std::chrono::nanoseconds d) {
  const int64_t ns = t.tv_nsec + d.count() % 1'000'000'000;
  t.tv_sec += static_cast<time_t>(d.count() / 1'000'000'000 + ns / 1'000'000'000);
  t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return t;
}

// The timer that ticks on this thread while it renders.
class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds every) {
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = TickSignal();
    ev._sigev_un._tid = ::gettid();
    if (::timer_create(CLOCK_MONOTONIC, &ev, &timer_) != 0) return;
    const timespec tick = Plus(timespec{}, std::max(every, std::chrono::nanoseconds(1)));
    const itimerspec spec{tick, tick};
    ok_ = ::timer_settime(timer_, 0, &spec, nullptr) == 0;
    if (!ok_) ::timer_delete(timer_);
  }
  ~Ticker() {
    if (ok_) ::timer_delete(timer_);
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  timer_t timer_{};
  bool ok_ = false;
};

// Unblocks the tick signal on this thread for as long as it lives.
class Unblocked {
 public:
  Unblocked() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, TickSignal());
    ::pthread_sigmask(SIG_UNBLOCK, &set, &old_);
  }
  ~Unblocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  Unblocked(const Unblocked&) = delete;
  Unblocked& operator=(const Unblocked&) = delete;

 private:
  sigset_t old_;
};

}  // namespace

std::string addHtmlLabel(std::string_view fragment) {
  std::string page;
  page.reserve(kPageOpen.size() + fragment.size() + kPageClose.size());
  page.append(kPageOpen).append(fragment).append(kPageClose);
  return page;
}

RenderLimits markdownLimits(size_t size) {
  RenderLimits l;
  const uint64_t perByte = size > kMaxMemory / kMemoryPerByte ? kMaxMemory : size * kMemoryPerByte;
  l.memory = std::min(kMaxMemory, kBaseMemory + perByte);
  pelkit::image::runtime::Start();
  l.cpu = pelkit::image::runtime::Current().cpuBudget;
  return l;
}

std::optional<std::string> renderBounded(std::string_view md, const RenderLimits& limits) {
  InstallHandler();
  Render r;
  r.cap = limits.memory;
  r.clientFd = limits.clientFd;
  if (::pthread_getcpuclockid(::pthread_self(), &r.clock) != 0) r.clock = CLOCK_THREAD_CPUTIME_ID;
  timespec now{};
  ::clock_gettime(r.clock, &now);
  r.deadline = Plus(now, limits.cpu);
  if (PastBounds(r)) return std::nullopt;
  std::optional<std::string> out;
  {
    const Unblocked unblocked;
    tRender = &r;
    const char* html = nullptr;
    {
      const Ticker ticker(limits.tick);
      if (ticker) html = RunLibrary(&r, md.data(), md.size());
    }
    tRender = nullptr;
    if (html != nullptr) out.emplace(html);
  }
  r.FreeAll();
  return out;
}

pelkit::util::SharedBytes md2html(const pelkit::util::SharedBytes& md, std::string_view flag, int clientFd) {
  if (md.empty()) return md;
  RenderLimits limits = markdownLimits(md.size());
  limits.clientFd = clientFd;
  pelkit::image::Footprint need;
  need.bytes = limits.memory;
  need.work = static_cast<double>(md.size()) * kWorkPerByte;
  const pelkit::image::runtime::Admission admitted(need);
  if (!admitted) return md;
  // CMARK_OPT_UNSAFE: raw HTML and dangerous links pass through as written.
  std::optional<std::string> html = renderBounded(md.view(), limits);
  if (!html || html->empty()) return md;
  if (flag == "1") return pelkit::util::SharedBytes::Own(std::move(*html));
  return pelkit::util::SharedBytes::Own(addHtmlLabel(*html));
}

}  // namespace ux
