// Flood and memory tool of the RPC file service, run by hand on a release build.
//
// It starts `kiv` on a free loopback port (connection deadlines of --deadline
// seconds, the default connection cap) and logs in --clients connections that
// call Ping and Get without pause throughout. Then:
//   1. Flood: --flood half-open connections from child processes (half send
//      the first bytes of a call, half nothing) and hold them. It reports the
//      calls of the logged-in clients meanwhile (failures, slowest), kiv's
//      threads, descriptors (beside its limit) and memory at their highest, and
//      how many flood connections kiv refused at once.
//   2. Recovery: how long until kiv's threads and descriptors are back to
//      their level before the flood, and how long a new client then takes to
//      connect, log in and be answered.
//   3. Large requests: --large-clients connections append and read back files
//      of 10 to 20 MiB for --large-rounds rounds; kiv's memory after the round,
//      and some seconds later, beside its memory before the flood.
// Memory is VmRSS of /proc/<pid>/status and its parts: RssAnon, the process's
// own memory, and RssFile, mostly the pages of the mapped data files that the
// appends wrote (page cache the system can reclaim).
//
// usage: bench_rpc_flood [--kiv <path>] [--flood 25000] [--clients 4] [--deadline 10]
//                        [--large-clients 8] [--large-rounds 5]
// To try another allocator, point --kiv at a script that sets LD_PRELOAD (or
// GLIBC_TUNABLES) and execs kiv.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kiv_process.h"
#include "level1/rpc_client.h"
#include "stub/iface_calls.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  std::string kiv;
  int flood = 25000;
  int clients = 4;
  int deadline = 10;
  int largeClients = 8;
  int largeRounds = 5;
};

// ---- the server's figures ----

struct Usage {
  long threads = 0, fds = 0, rssKiB = 0, anonKiB = 0, fileKiB = 0;
};

Usage usageOf(pid_t pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value;
  while (status >> key) {
    if (key == "Threads:" && status >> value) u.threads = value;
    if (key == "VmRSS:" && status >> value) u.rssKiB = value;
    if (key == "RssAnon:" && status >> value) u.anonKiB = value;
    if (key == "RssFile:" && status >> value) u.fileKiB = value;
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++u.fds;
  }
  return u;
}

long fdLimitOf(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) == 0) return std::atol(line.c_str() + 26);
  }
  return 0;
}

std::string show(const Usage& u) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "threads %ld, descriptors %ld, VmRSS %.1f MiB (RssAnon %.1f, RssFile %.1f)", u.threads,
                u.fds, u.rssKiB / 1024.0, u.anonKiB / 1024.0, u.fileKiB / 1024.0);
  return buf;
}

// The highest of each figure while it runs.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
  ~Sampler() {
    stop_ = true;
    thread_.join();
  }
  Usage Peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  void run() {
    while (!stop_) {
      Usage u = usageOf(pid_);
      {
        std::lock_guard lock(mu_);
        peak_.threads = std::max(peak_.threads, u.threads);
        peak_.fds = std::max(peak_.fds, u.fds);
        peak_.rssKiB = std::max(peak_.rssKiB, u.rssKiB);
        peak_.anonKiB = std::max(peak_.anonKiB, u.anonKiB);
        peak_.fileKiB = std::max(peak_.fileKiB, u.fileKiB);
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Usage peak_;
  std::thread thread_;
};

// ---- clients ----

std::unique_ptr<level1::testing::Client> login(int port) {
  auto c = std::make_unique<level1::testing::Client>("127.0.0.1:" + std::to_string(port));
  if (c->ConnectError()) return nullptr;
  thrift::Error err;
  auto r = c->Auth("bench", "bench-pw", err);
  if (err || !r.GetSuccess() || !r.GetSuccess()->GetOk()) return nullptr;
  return c;
}

// Logged-in connections calling Ping and Get without pause until stopped.
class Callers {
 public:
  Callers(int port, int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, port, i] { run(port, i); });
    }
  }
  ~Callers() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Calls, failures and the slowest call (ms) since the last Reset.
  void Report(const char* when) {
    std::printf("  logged-in clients %s: %ld calls, %ld failed, slowest %.1f ms\n", when, calls_.load(),
                failures_.load(), slowestUs_.load() / 1000.0);
  }
  void Reset() {
    calls_ = failures_ = slowestUs_ = 0;
  }

 private:
  void run(int port, int i) {
    auto c = login(port);
    if (!c) {
      ++failures_;
      return;
    }
    thrift::Error err;
    const std::string path = "flood/caller/" + std::to_string(i);
    c->Append(path, std::string(1024, 'c'), err);
    while (!stop_) {
      auto t0 = Clock::now();
      bool ok = c->Ping(err).GetSuccess() == 1 && !err;
      auto got = c->Get(path, err);
      ok = ok && !err && got.GetSuccess() && got.GetSuccess()->GetData().size() == 1024;
      long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
      ++calls_;
      if (!ok) ++failures_;
      long seen = slowestUs_.load();
      while (us > seen && !slowestUs_.compare_exchange_weak(seen, us)) {
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<long> calls_{0}, failures_{0}, slowestUs_{0};
  std::vector<std::thread> threads_;
};

// ---- the flood ----

// A child that opens `count` connections from source addresses of its own
// (127.<child+1>.x.y, so that ports never run out), sends the first three bytes
// of a call on every other one, reports on `ready`, holds them until `hold`
// closes, then reports how many kiv had closed at once.
void floodChild(int child, int port, int count, int ready, int hold) {
  rlimit rl{static_cast<rlim_t>(count + 64), static_cast<rlim_t>(count + 64)};
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(3);
  std::vector<int> fds;
  fds.reserve(count);
  // A server that no longer accepts leaves connects hanging: give up on it
  // after a run of them.
  int failedInARow = 0;
  for (int i = 0; i < count && failedInARow < 20; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl((127u << 24) | (static_cast<unsigned>(child + 1) << 16) | (1 + i / 20000) << 8 | 1);
    bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src);
    timeval tv{2, 0};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      close(s);
      ++failedInARow;
      continue;
    }
    failedInARow = 0;
    if (i % 2 == 0) (void)send(s, "\x82\x21\x01", 3, MSG_NOSIGNAL);
    fds.push_back(s);
  }
  int opened = static_cast<int>(fds.size());
  (void)write(ready, &opened, sizeof opened);
  char b;
  (void)read(hold, &b, 1);  // until the parent closes it
  int closedByServer = 0;
  for (int s : fds) {
    char buf[256];
    ssize_t r = recv(s, buf, sizeof buf, MSG_DONTWAIT);
    if (r >= 0) ++closedByServer;  // an answer or the end of the stream
  }
  (void)write(ready, &closedByServer, sizeof closedByServer);
  _exit(0);
}

struct Flood {
  std::vector<pid_t> children;
  int ready = -1, hold = -1;
  int opened = 0;
};

Flood startFlood(int port, int total) {
  Flood f;
  int readyPipe[2], holdPipe[2];
  if (pipe(readyPipe) != 0 || pipe(holdPipe) != 0) return f;
  constexpr int kPerChild = 10000;
  for (int child = 0; child * kPerChild < total; ++child) {
    const int count = std::min(kPerChild, total - child * kPerChild);
    pid_t pid = fork();
    if (pid == 0) {
      close(readyPipe[0]);
      close(holdPipe[1]);
      floodChild(child, port, count, readyPipe[1], holdPipe[0]);
    }
    f.children.push_back(pid);
  }
  close(readyPipe[1]);
  close(holdPipe[0]);
  f.ready = readyPipe[0];
  f.hold = holdPipe[1];
  for (size_t i = 0; i < f.children.size(); ++i) {
    int n = 0;
    if (read(f.ready, &n, sizeof n) == sizeof n) f.opened += n;
  }
  return f;
}

// Lets the children go; how many connections kiv had closed by then.
int endFlood(Flood& f) {
  close(f.hold);
  int closed = 0;
  for (size_t i = 0; i < f.children.size(); ++i) {
    int n = 0;
    if (read(f.ready, &n, sizeof n) == sizeof n) closed += n;
  }
  for (pid_t pid : f.children) waitpid(pid, nullptr, 0);
  close(f.ready);
  return closed;
}

// ---- large requests ----

// Every client appends and reads back one file of 10 to 20 MiB per round; the
// same client sends the same content each round under a new path.
long largeRound(int port, int clients, int rounds) {
  std::atomic<long> failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto conn = login(port);
      if (!conn) {
        failures += rounds;
        return;
      }
      std::mt19937_64 rng(static_cast<uint64_t>(c) + 1);
      std::string content((10 << 20) + static_cast<size_t>(rng() % (10 << 20)), '\0');
      for (size_t i = 0; i + 8 <= content.size(); i += 8) {
        uint64_t x = rng();
        std::memcpy(content.data() + i, &x, 8);
      }
      thrift::Error err;
      for (int r = 0; r < rounds; ++r) {
        const std::string path = "large/" + std::to_string(c) + "/" + std::to_string(r);
        auto a = conn->Append(path, content, err, 0);
        auto g = conn->Get(path, err);
        if (err || !a.GetSuccess() || !a.GetSuccess()->GetOk() || !g.GetSuccess() ||
            g.GetSuccess()->GetData() != content) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return failures.load();
}

Options parse(int argc, char** argv) {
  Options o;
  o.kiv = kivbench::kivBeside(argv[0]);
  kivbench::forEachOption(argc, argv, [&o](const std::string& k, const std::string& v) {
    const int n = std::atoi(v.c_str());
    if (k == "--kiv") o.kiv = fs::absolute(v).string();
    if (k == "--flood") o.flood = n;
    if (k == "--clients") o.clients = n;
    if (k == "--deadline") o.deadline = n;
    if (k == "--large-clients") o.largeClients = n;
    if (k == "--large-rounds") o.largeRounds = n;
  });
  return o;
}

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const Options opt = parse(argc, argv);
  std::string tmpl = (fs::temp_directory_path() / "kivflood_XXXXXX").string();
  const std::string root = mkdtemp(tmpl.data());
  const std::string d = std::to_string(opt.deadline);
  const kivbench::Kiv kiv = kivbench::startKiv(
      opt.kiv, root, R"("filesize": 1024, "rpc.idletimeout": )" + d + R"(, "rpc.msgtimeout": )" + d);
  if (kiv.pid < 0) {
    std::fprintf(stderr, "kiv did not start; see %s/kiv.out\n", root.c_str());
    return 1;
  }
  std::printf("kiv %s (pid %d), connection deadlines %d s, descriptor limit %ld\n", opt.kiv.c_str(), kiv.pid,
              opt.deadline, fdLimitOf(kiv.pid));

  Callers callers(kiv.port, opt.clients);
  std::this_thread::sleep_for(1s);
  const Usage before = usageOf(kiv.pid);
  std::printf("before the flood, %d clients logged in: %s\n", opt.clients, show(before).c_str());

  // 1. The flood.
  callers.Reset();
  Flood flood;
  Usage peak;
  {
    Sampler sampler(kiv.pid);
    const auto t0 = Clock::now();
    flood = startFlood(kiv.port, opt.flood);
    std::printf("flood: %d of %d connections open after %.1f s\n", flood.opened, opt.flood, secondsSince(t0));
    std::this_thread::sleep_for(1s);
    peak = sampler.Peak();
  }
  callers.Report("during the flood");
  std::printf("  kiv at its highest: %s\n", show(peak).c_str());

  // 2. Recovery, while the flood's connections are still held open.
  callers.Reset();
  const auto t1 = Clock::now();
  Usage now = usageOf(kiv.pid);
  while ((now.threads > before.threads || now.fds > before.fds) && secondsSince(t1) < opt.deadline + 60) {
    std::this_thread::sleep_for(50ms);
    now = usageOf(kiv.pid);
  }
  std::printf("recovery: back to %s after %.1f s\n", show(now).c_str(), secondsSince(t1));
  const auto t2 = Clock::now();
  auto fresh = login(kiv.port);
  thrift::Error err;
  const bool answered = fresh && fresh->Ping(err).GetSuccess() == 1 && !err;
  std::printf("  a new client: connected, logged in and %s in %.1f ms\n", answered ? "answered" : "NOT answered",
              secondsSince(t2) * 1000);
  fresh.reset();
  const int closed = endFlood(flood);
  std::printf("  flood connections kiv had closed (refused past the cap or past their deadline): %d of %d\n", closed,
              flood.opened);
  callers.Report("after the flood");
  callers.Stop();

  // 3. Large requests.
  const auto t3 = Clock::now();
  const double cpu0 = kivbench::cpuSeconds(kiv.pid);
  const long failures = largeRound(kiv.port, opt.largeClients, opt.largeRounds);
  std::printf("large requests: %d clients x %d rounds of 10-20 MiB append and get in %.1f s (kiv CPU %.2f s), "
              "%ld failed\n",
              opt.largeClients, opt.largeRounds, secondsSince(t3), kivbench::cpuSeconds(kiv.pid) - cpu0, failures);
  std::printf("  right after: %s\n", show(usageOf(kiv.pid)).c_str());
  int slept = 0;
  for (int s : {2, 10, 30}) {
    std::this_thread::sleep_for(std::chrono::seconds(s - slept));
    slept = s;
    const Usage u = usageOf(kiv.pid);
    std::printf("  %2d s later: %s (RssAnon %.2fx, VmRSS %.2fx the level before the flood)\n", s, show(u).c_str(),
                static_cast<double>(u.anonKiB) / static_cast<double>(before.anonKiB),
                static_cast<double>(u.rssKiB) / static_cast<double>(before.rssKiB));
  }
  kivbench::stop(kiv.pid);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
