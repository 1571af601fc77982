// Load tool for a large store, run by hand on a release build: appends N
// distinct 1 KiB files (10 million by default) over 16 connections, reads
// random ones back, restarts kiv and times its first good get, and prints the
// process's anonymous memory (RssAnon) against "memlimit" and per stored file.
//
// usage: bench_rpc_load_scale [--kiv <path>] [--files <n>] [--clients <n>] [--memlimit <MiB>]
//                             [--gets <n>] [--dir <data directory's parent, kept>]
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rpc_load_clients.h"
#include "rpc_load_proc.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string kiv, dir;
  int64_t files = 10000000;
  int clients = 16;
  int memlimit = 1024;
  int gets = 200000;
};

// Spreads the files over 1000 directories by the last three digits of the index: file 12345 is
// scale/345/12345.
std::string pathOf(int64_t i) { return "scale/" + std::to_string(i % 1000) + "/" + std::to_string(i); }

// 1 KiB that no other file has.
void contentOf(int64_t i, std::string& out) {
  // Seeds a xorshift generator from i and fills the 1024 bytes in 128 steps of 8. The first 8
  // bytes are then overwritten with i itself, so no two indices give the same content. The same
  // index always gives the same bytes, which lets a read be checked by generating them again.
  out.resize(1024);
  uint64_t x = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull + 1;
  for (size_t at = 0; at < out.size(); at += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + at, &x, 8);
  }
  std::memcpy(out.data(), &i, 8);
}

// A value of /proc/<pid>/status in KiB ("RssAnon", "RssFile", "VmHWM").
int64_t statusKiB(pid_t pid, const std::string& field) {
  std::istringstream in(rpcload::slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    // Answers the number after the field's colon, in the kB the status file reports; strtoll skips
    // the padding. Answers -1 if no line starts with the field.
    if (line.rfind(field + ":", 0) == 0) return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

void printMemory(const char* when, pid_t pid, const Options& opt) {
  const int64_t anon = statusKiB(pid, "RssAnon"), file = statusKiB(pid, "RssFile");
  // Bytes per file turn KiB into bytes and divide by the configured file count: 524288 KiB of
  // RssAnon over 10 million files prints 53.7.
  std::printf("  memory %-28s RssAnon %6.0f MiB (memlimit %d MiB), %.1f bytes per stored file; RssFile %6.0f MiB\n",
              when, anon / 1024.0, opt.memlimit, anon * 1024.0 / static_cast<double>(opt.files), file / 1024.0);
  std::fflush(stdout);
}

// Runs `perClient` calls on each of `clients` connections; answers calls per second.
template <class F>
double parallel(int port, int clients, int64_t perClient, F call) {
  // Each thread opens and authenticates its own connection. If that fails, every one of its calls
  // counts as failed without being made. The rate divides all calls, failed ones included, by wall
  // time that also covers connecting and thread start.
  std::atomic<int64_t> failed{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      rpcload::KivConn conn(port, "bench", "bench-pw");
      std::string buf;
      for (int64_t i = 0; i < perClient; ++i) {
        if (!conn.ok() || !call(conn, c, i, buf)) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed) std::printf("  %lld calls FAILED\n", static_cast<long long>(failed.load()));
  return static_cast<double>(clients) * static_cast<double>(perClient) / seconds;
}

void appendAll(int port, const Options& opt) {
  // Appends in rounds of one million, each round on fresh connections. Client c writes a
  // contiguous block: with per 62500, client 3 in the round from 2000000 writes ids 2187500 to
  // 2249999. The progress line counts per times clients.
  const int64_t step = 1000000;
  for (int64_t from = 0; from < opt.files; from += step) {
    const int64_t n = std::min(step, opt.files - from);
    const int64_t per = n / opt.clients;
    double rate = parallel(port, opt.clients, per, [&](rpcload::KivConn& conn, int c, int64_t i, std::string& buf) {
      const int64_t id = from + c * per + i;
      contentOf(id, buf);
      return conn.write(pathOf(id), buf);
    });
    std::printf("  appended %lld: %.0f/s\n", static_cast<long long>(from + per * opt.clients), rate);
    std::fflush(stdout);
  }
}

double randomGets(int port, const Options& opt, uint64_t seed) {
  // Ids are drawn from 0 up to files rounded down to a multiple of clients. Each call seeds its
  // own generator from seed, client and index, so a seed picks the same ids on every run. Both
  // runs after the restart use seed 2 and so read the same files.
  const int64_t stored = opt.files / opt.clients * opt.clients;
  return parallel(port, opt.clients, opt.gets / opt.clients, [&](rpcload::KivConn& conn, int c, int64_t i, std::string& buf) {
    std::mt19937_64 rng(seed ^ (static_cast<uint64_t>(c) << 40) ^ static_cast<uint64_t>(i));
    const int64_t id = static_cast<int64_t>(rng() % static_cast<uint64_t>(stored));
    contentOf(id, buf);
    return conn.read(pathOf(id), buf);
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Ignored so that a send on a connection the server closed ends as an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
  Options opt;
  opt.kiv = kivbench::kivBeside(argv[0]);
  kivbench::forEachOption(argc, argv, [&](const std::string& k, const std::string& v) {
    if (k == "--kiv") opt.kiv = fs::absolute(v).string();
    if (k == "--files") opt.files = std::atoll(v.c_str());
    if (k == "--clients") opt.clients = std::max(1, std::atoi(v.c_str()));
    if (k == "--memlimit") opt.memlimit = std::atoi(v.c_str());
    if (k == "--gets") opt.gets = std::atoi(v.c_str());
    if (k == "--dir") opt.dir = fs::absolute(v).string();
  });
  // A directory given with --dir is kept afterwards. Otherwise a fresh one is made under the
  // system temp directory and removed at the end.
  bool keep = !opt.dir.empty();
  if (!keep) {
    std::string tmpl = (fs::temp_directory_path() / "kivscale_XXXXXX").string();
    opt.dir = mkdtemp(tmpl.data());
  }
  // Both starts are given the same settings text, so the restart uses the same filesize, sync and
  // memlimit.
  const std::string settings = R"("filesize": 1024, "sync": false, "memlimit": )" + std::to_string(opt.memlimit);
  std::printf("kiv: %s; %lld files of 1 KiB over %d connections, memlimit %d MiB, in %s\n", opt.kiv.c_str(),
              static_cast<long long>(opt.files), opt.clients, opt.memlimit, opt.dir.c_str());
  kivbench::Kiv k = kivbench::startKiv(opt.kiv, opt.dir, settings);
  if (k.pid < 0) return std::fprintf(stderr, "kiv did not start; see %s/kiv.out\n", opt.dir.c_str()), 1;
  printMemory("at start", k.pid, opt);
  appendAll(k.port, opt);
  printMemory("after the appends", k.pid, opt);
  std::printf("  random gets: %.0f/s\n", randomGets(k.port, opt, 1));
  printMemory("after random gets", k.pid, opt);
  kivbench::stop(k.pid);

  // The restart: time to an open port, then to the first good get.
  const auto t0 = Clock::now();
  // open is the time startKiv takes to return, counted from just before the call.
  k = kivbench::startKiv(opt.kiv, opt.dir, settings);
  if (k.pid < 0) return std::fprintf(stderr, "kiv did not restart; see %s/kiv.out\n", opt.dir.c_str()), 1;
  const double open = std::chrono::duration<double>(Clock::now() - t0).count();
  std::string buf;
  contentOf(opt.files / 2, buf);
  // Retries at once with a new connection until the middle file reads back with its exact content.
  // Gives up 60 s after the restart began.
  for (;;) {
    rpcload::KivConn conn(k.port, "bench", "bench-pw");
    if (conn.ok() && conn.read(pathOf(opt.files / 2), buf)) break;
    if (Clock::now() - t0 > std::chrono::seconds(60)) return std::fprintf(stderr, "no good get within 60 s\n"), 1;
  }
  const double first = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("  restart: port open after %.3f s, first good get after %.3f s\n", open, first);
  printMemory("after the restart", k.pid, opt);
  std::printf("  random gets after the restart: %.0f/s\n", randomGets(k.port, opt, 2));
  std::printf("  random gets again: %.0f/s\n", randomGets(k.port, opt, 2));
  printMemory("after random gets", k.pid, opt);
  std::printf("  peak RSS (VmHWM) %.0f MiB\n", statusKiB(k.pid, "VmHWM") / 1024.0);
  kivbench::stop(k.pid);
  std::error_code ec;
  if (!keep) fs::remove_all(opt.dir, ec);
  return 0;
}
