// Load tool of the RPC file service beside Redis, run by hand on a release build.
//
// For each client count (1, 16, 64 by default) it starts a fresh server, opens
// that many connections, one worker thread each, and runs rounds in which every
// worker sends its share of the requests one at a time:
//   kiv:   append of distinct files (1 KiB, or --size), get of each (first read after the
//          append), get of each again (repeated), ping;
//   Redis: SET of the same keys and values, GET, GET again, PING.
// Both are driven by the same workers and the same kind of blocking connection
// (kiv through a stock Thrift C++ client), so the ratios compare the servers.
// Each round prints requests per second, p50/p99 latency, and per request the
// server's CPU time, context switches and bytes sent to the disk (from
// /proc/<pid>: utime + stime of the process, switches summed over its threads,
// write_bytes) and the load tool's own CPU.
//
// Before each client count's servers it measures what one durable 1 KiB write
// costs on the disk of the data directories (flush_cost.h) and prints it beside
// the table, with the limit that sets on synced appends (N waiting appends per
// flush of a growing file) and each synced run's share of that limit.
//
// Servers (--runs): kiv (sync off), kiv-sync (every append durable before its
// answer), redis (no persistence), redis-aof (appendfsync everysec),
// redis-sync (appendfsync always); with --kiv-b, kiv-b and kiv-b-sync run a
// second kiv build the same way, for comparing two builds in one run.
//
// usage: bench_rpc_load [--kiv <path>] [--kiv-b <path>] [--files <per client count>] [--size <bytes, 1024>]
//                       [--clients 1,16,64]
//                       [--runs kiv,kiv-sync,redis,redis-aof,redis-sync] [--repeat <n>]
//                       [--memlimit <MiB>] [--perf stat|record] [--perf-dir <dir>] [--mallocs 1]
//
// --repeat runs everything n times and prints the median with the range.
// --perf stat adds syscalls, flushes (fdatasync and fsync; msync) and page
// faults per request (perf stat attached to the server for each round): with
// sync on, a group of appends makes one metadata flush, so appends per flush
// give the group size. With --mallocs 1 it adds allocations per request
// (needs `perf probe -x <libc> malloc` first; the probe slows the server, so
// read the other figures from a run without it);
// the server for each round); --perf record leaves one call-graph profile per
// round in --perf-dir.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flush_cost.h"
#include "rpc_load_clients.h"
#include "rpc_load_proc.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace rpcload;

struct Options {
  std::string kiv, kivB;
  int files = 50000;
  size_t size = 1024;  // bytes of each file (and Redis value)
  std::vector<int> clients = {1, 16, 64};
  std::vector<std::string> runs = {"kiv", "redis", "redis-aof", "kiv-sync", "redis-sync"};
  int repeat = 1;
  int memlimit = 0;  // 0: kiv's default
  bool mallocs = false;
  std::string perf;  // "", "stat" or "record"
  std::string perfDir;  // where --perf record leaves its profiles
};

// ---- rounds ----

// One round's figures; the per-request ones divide by the requests of the round.
struct Figures {
  double perSecond = 0, p50ms = 0, p99ms = 0;
  double serverUs = 0, serverSwitches = 0, clientUs = 0, diskKiB = 0;
  double syscalls = -1, faults = -1, mallocs = -1, flushes = -1, msyncs = -1;  // with --perf stat
  int64_t failures = 0;
};

// Workers wait for a round to begin and the caller for all of them to finish,
// on a condition variable: nobody spins while others run.
class Rounds {
 public:
  explicit Rounds(int workers) : workers_(workers) {}
  // Worker side: waits for round `n` (counted from 1); false once closed.
  bool awaitRound(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return round_ >= n || closed_; });
    return !closed_;
  }
  void done() {
    std::lock_guard lock(mu_);
    if (--running_ == 0) cv_.notify_all();
  }
  // Caller side.
  void begin() {
    std::lock_guard lock(mu_);
    running_ = workers_;
    ++round_;
    cv_.notify_all();
  }
  void awaitEnd() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int workers_, running_ = 0, round_ = 0;
  bool closed_ = false;
};

// `size` bytes (at least 16) of content that no other file of the run has: a
// unique head and a pseudo-random body.
void fillContent(std::string& out, size_t size, uint64_t run, uint64_t client, uint64_t i) {
  out.resize((std::max<size_t>(size, 16) + 7) / 8 * 8);
  uint64_t x = (run << 48) ^ (client << 32) ^ i ^ 0x9E3779B97F4A7C15ull;
  for (size_t at = 0; at < out.size(); at += 8) {
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(out.data() + at, &z, 8);
  }
  out.resize(std::max<size_t>(size, 16));
  std::memcpy(out.data(), &run, 8);
  uint64_t id = (client << 32) | i;
  std::memcpy(out.data() + 8, &id, 8);
}

std::string pathOf(int run, int client, int i) {
  return "bench/" + std::to_string(run) + "/" + std::to_string(client) + "/" + std::to_string(i);
}

enum class Op { kWrite, kRead, kPing };
struct Phase {
  std::string name;
  Op op;
};

// Opens `clients` connections with `connect` and runs the phases in turn,
// `perClient` requests per connection each, against server `pid`.
std::vector<Figures> drive(const Options& opt, pid_t pid, int run, int clients, int perClient,
                           const std::function<std::unique_ptr<Conn>()>& connect, const std::vector<Phase>& phases,
                           const std::string& label) {
  std::vector<std::vector<double>> lat(clients);
  std::vector<int64_t> failed(clients);
  Rounds rounds(clients);
  std::mutex readyMu;
  std::condition_variable readyCv;
  int ready = 0;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::unique_ptr<Conn> conn = connect();
      {
        std::lock_guard lock(readyMu);
        ++ready;
        readyCv.notify_all();
      }
      std::string value;
      lat[c].reserve(perClient);
      for (int p = 0; p < static_cast<int>(phases.size()) && rounds.awaitRound(p + 1); ++p) {
        lat[c].clear();
        failed[c] = 0;
        for (int i = 0; i < perClient; ++i) {
          if (!conn->ok()) {
            ++failed[c];
            continue;
          }
          const std::string key = pathOf(run, c, i);
          if (phases[p].op != Op::kPing) fillContent(value, opt.size, run, c, i);
          auto t0 = Clock::now();
          bool good = phases[p].op == Op::kWrite  ? conn->write(key, value)
                      : phases[p].op == Op::kRead ? conn->read(key, value)
                                                  : conn->ping();
          lat[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          if (!good) ++failed[c];
        }
        rounds.done();
      }
      // The connection stays open until the last round has been sampled.
      rounds.awaitRound(static_cast<int>(phases.size()) + 1);
    });
  }
  {
    std::unique_lock lock(readyMu);
    readyCv.wait(lock, [&] { return ready == clients; });
  }
  std::vector<Figures> out;
  const double requests = static_cast<double>(clients) * perClient;
  for (size_t p = 0; p < phases.size(); ++p) {
    std::optional<PerfRun> perf;
    if (!opt.perf.empty()) {
      perf.emplace(opt.perf, pid,
                   opt.perfDir + "/" + label + "_" + std::to_string(clients) + "_" + std::to_string(p) + ".perf",
                   opt.mallocs);
    }
    const ProcSample s0 = sample(pid), c0 = sample(getpid());
    const auto t0 = Clock::now();
    rounds.begin();
    rounds.awaitEnd();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const ProcSample s1 = sample(pid), c1 = sample(getpid());
    Figures f;
    if (perf) {
      auto counts = perf->finish();
      if (counts.count("raw_syscalls:sys_enter")) f.syscalls = counts["raw_syscalls:sys_enter"] / requests;
      if (counts.count("page-faults")) f.faults = counts["page-faults"] / requests;
      if (counts.count("probe_libc:malloc")) f.mallocs = counts["probe_libc:malloc"] / requests;
      if (counts.count("syscalls:sys_enter_fdatasync"))
        f.flushes = (counts["syscalls:sys_enter_fdatasync"] + counts["syscalls:sys_enter_fsync"]) / requests;
      if (counts.count("syscalls:sys_enter_msync")) f.msyncs = counts["syscalls:sys_enter_msync"] / requests;
    }
    std::vector<double> all;
    for (int c = 0; c < clients; ++c) {
      all.insert(all.end(), lat[c].begin(), lat[c].end());
      f.failures += failed[c];
    }
    std::sort(all.begin(), all.end());
    if (!all.empty()) {
      f.p50ms = all[all.size() / 2];
      f.p99ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    f.perSecond = requests / seconds;
    f.serverUs = (s1.cpuSeconds - s0.cpuSeconds) * 1e6 / requests;
    f.serverSwitches = static_cast<double>(s1.switches - s0.switches) / requests;
    f.clientUs = (c1.cpuSeconds - c0.cpuSeconds) * 1e6 / requests;
    f.diskKiB = static_cast<double>(s1.writeBytes - s0.writeBytes) / 1024 / requests;
    out.push_back(f);
  }
  rounds.close();
  for (auto& t : threads) t.join();
  return out;
}

// ---- servers ----

// Results by server run, client count and phase; one entry per repetition.
using Results = std::map<std::string, std::map<int, std::map<std::string, std::vector<Figures>>>>;
// The disk's flush costs measured before each client count's servers, by client count.
using Disk = std::map<int, std::vector<flushcost::Figures>>;

void record(Results& res, const std::string& server, int clients, const std::vector<Phase>& phases,
            const std::vector<Figures>& figs) {
  for (size_t p = 0; p < phases.size() && p < figs.size(); ++p) res[server][clients][phases[p].name].push_back(figs[p]);
}

const std::vector<Phase> kKivPhases = {
    {"append", Op::kWrite}, {"get, first", Op::kRead}, {"get, repeated", Op::kRead}, {"ping", Op::kPing}};
const std::vector<Phase> kRedisPhases = {
    {"SET", Op::kWrite}, {"GET, first", Op::kRead}, {"GET, repeated", Op::kRead}, {"PING", Op::kPing}};

// The runs with persistence measure their writes only: their reads are the others'.
std::vector<Phase> phasesOf(const std::string& run) {
  const std::vector<Phase>& all = run.rfind("kiv", 0) == 0 ? kKivPhases : kRedisPhases;
  if (run == "kiv" || run == "kiv-b" || run == "redis") return all;
  return {all.front()};
}

void benchKiv(const Options& opt, const std::string& root, const std::string& run, int clients, int seq,
              Results& res) {
  const bool syncOn = run.size() > 5 && run.substr(run.size() - 5) == "-sync";
  const std::string dir = root + "/" + run + "_" + std::to_string(clients) + "_" + std::to_string(seq);
  std::string settings = std::string(R"("filesize": 1024, "sync": )") + (syncOn ? "true" : "false");
  if (opt.memlimit > 0) settings += R"(, "memlimit": )" + std::to_string(opt.memlimit);
  kivbench::Kiv k = kivbench::startKiv(run.rfind("kiv-b", 0) == 0 ? opt.kivB : opt.kiv, dir, settings);
  if (k.pid < 0) {
    std::fprintf(stderr, "kiv did not start; see %s/kiv.out\n", dir.c_str());
    return;
  }
  auto connect = [&] { return std::unique_ptr<Conn>(new KivConn(k.port, "bench", "bench-pw")); };
  const std::vector<Phase> phases = phasesOf(run);
  record(res, run, clients, phases,
         drive(opt, k.pid, seq, clients, std::max(1, opt.files / clients), connect, phases, run));
  kivbench::stop(k.pid);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void benchRedis(const Options& opt, const std::string& root, const std::string& run, int clients, int seq,
                Results& res) {
  const std::string dir = root + "/" + run + "_" + std::to_string(clients) + "_" + std::to_string(seq);
  fs::create_directories(dir);
  const int port = kivbench::freePort();
  std::vector<std::string> args = {"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
                                   "--save", "", "--dir", dir};
  if (run == "redis") {
    args.insert(args.end(), {"--appendonly", "no"});
  } else {
    args.insert(args.end(), {"--appendonly", "yes", "--appendfsync", run == "redis-sync" ? "always" : "everysec"});
  }
  pid_t pid = kivbench::spawn(dir, args, dir + "/redis.out");
  if (!kivbench::waitListening(pid, port)) {
    std::fprintf(stderr, "redis-server did not start; see %s/redis.out\n", dir.c_str());
    return;
  }
  auto connect = [&] { return std::unique_ptr<Conn>(new RedisConn(port)); };
  const std::vector<Phase> phases = phasesOf(run);
  record(res, run, clients, phases, drive(opt, pid, seq, clients, std::max(1, opt.files / clients), connect, phases, run));
  kivbench::stop(pid);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// ---- output ----

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// "median [min-max]" of one figure over the repetitions.
std::string spread(const std::vector<Figures>& runs, double Figures::*field, const char* fmt) {
  std::vector<double> v;
  for (const Figures& f : runs) v.push_back(f.*field);
  if (v.empty() || v[0] < 0) return "-";
  char buf[96];
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  int n = std::snprintf(buf, sizeof buf, fmt, median(v));
  if (v.size() > 1) {
    n += std::snprintf(buf + n, sizeof buf - n, " [");
    n += std::snprintf(buf + n, sizeof buf - n, fmt, *lo);
    n += std::snprintf(buf + n, sizeof buf - n, "-");
    n += std::snprintf(buf + n, sizeof buf - n, fmt, *hi);
    std::snprintf(buf + n, sizeof buf - n, "]");
  }
  return buf;
}

void printRow(const std::string& title, const std::vector<Figures>& runs) {
  if (runs.empty()) return;
  int64_t failures = 0;
  for (const Figures& f : runs) failures += f.failures;
  std::printf("  %-28s %-22s %-20s %-20s %-22s %-18s %-18s %-18s", title.c_str(),
              spread(runs, &Figures::perSecond, "%.0f").c_str(), spread(runs, &Figures::p50ms, "%.3f").c_str(),
              spread(runs, &Figures::p99ms, "%.3f").c_str(), spread(runs, &Figures::serverUs, "%.1f").c_str(),
              spread(runs, &Figures::serverSwitches, "%.2f").c_str(), spread(runs, &Figures::clientUs, "%.1f").c_str(),
              spread(runs, &Figures::diskKiB, "%.1f").c_str());
  if (runs[0].syscalls >= 0) {
    std::printf(" %-16s %-16s %-16s %-20s %-16s", spread(runs, &Figures::syscalls, "%.2f").c_str(),
                spread(runs, &Figures::faults, "%.2f").c_str(), spread(runs, &Figures::mallocs, "%.1f").c_str(),
                spread(runs, &Figures::flushes, "%.3f").c_str(), spread(runs, &Figures::msyncs, "%.3f").c_str());
  }
  std::printf("%s\n", failures ? " FAILURES" : "");
}

std::string ratio(const std::vector<Figures>& ours, const std::vector<Figures>& theirs, double Figures::*field) {
  if (ours.empty() || theirs.empty()) return "-";
  std::vector<double> a, b;
  for (const Figures& f : ours) a.push_back(f.*field);
  for (const Figures& f : theirs) b.push_back(f.*field);
  if (median(b) <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fx", median(a) / median(b));
  return buf;
}

// Our figures over Redis's, at one client count.
void printRatios(const std::string& name, std::map<std::string, std::vector<Figures>>& k,
                 std::map<std::string, std::vector<Figures>>& ks, Results& res, int c) {
  auto& r = res["redis"][c];
  auto& ra = res["redis-aof"][c];
  auto& rs = res["redis-sync"][c];
  std::printf("  %s throughput: append/SET %s (everysec %s), sync append/SET always %s, first get/GET %s, "
              "repeated get/GET %s\n",
              name.c_str(), ratio(k["append"], r["SET"], &Figures::perSecond).c_str(),
              ratio(k["append"], ra["SET"], &Figures::perSecond).c_str(),
              ratio(ks["append"], rs["SET"], &Figures::perSecond).c_str(),
              ratio(k["get, first"], r["GET, first"], &Figures::perSecond).c_str(),
              ratio(k["get, repeated"], r["GET, repeated"], &Figures::perSecond).c_str());
  std::printf("  %s server CPU per request: append/SET %s, first get/GET %s, repeated get/GET %s; "
              "p99 append/SET %s, repeated get/GET %s\n",
              name.c_str(), ratio(k["append"], r["SET"], &Figures::serverUs).c_str(),
              ratio(k["get, first"], r["GET, first"], &Figures::serverUs).c_str(),
              ratio(k["get, repeated"], r["GET, repeated"], &Figures::serverUs).c_str(),
              ratio(k["append"], r["SET"], &Figures::p99ms).c_str(),
              ratio(k["get, repeated"], r["GET, repeated"], &Figures::p99ms).c_str());
}

// "median [min-max]" of one of the disk's figures over the repetitions.
std::string diskSpread(const std::vector<flushcost::Figures>& runs, double flushcost::Figures::*field) {
  std::vector<Figures> as;
  for (const auto& d : runs) as.push_back(Figures{.perSecond = d.*field});
  return spread(as, &Figures::perSecond, "%.0f");
}

// The disk's flush costs, the limit they set on `c` waiting synced appends (one
// flush of a growing file per group of them) and each synced run's share of it.
void printDisk(const std::vector<flushcost::Figures>& disk, Results& res, int c) {
  if (disk.empty()) return;
  std::vector<double> appendUs;
  for (const auto& d : disk) appendUs.push_back(d.appendUs);
  const double limit = median(appendUs) > 0 ? c * 1e6 / median(appendUs) : 0;
  std::printf("  disk, us per durable 1 KiB write: pwrite+fdatasync %s, append+fdatasync %s, mapped+msync %s; "
              "flush-time limit %d/append flush = %.0f/s",
              diskSpread(disk, &flushcost::Figures::overwriteUs).c_str(),
              diskSpread(disk, &flushcost::Figures::appendUs).c_str(),
              diskSpread(disk, &flushcost::Figures::mappedUs).c_str(), c, limit);
  for (const std::string run : {"kiv-sync", "kiv-b-sync", "redis-sync"}) {
    auto& figs = res[run][c][run == "redis-sync" ? "SET" : "append"];
    if (figs.empty() || limit <= 0) continue;
    std::vector<double> rates;
    for (const Figures& f : figs) rates.push_back(f.perSecond);
    std::printf("; %s at %.2f of it", run.c_str(), median(rates) / limit);
  }
  std::printf("\n");
}

void printTables(const Options& opt, Results& res, Disk& disk) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"kiv", "append"},        {"kiv-b", "append"},        {"redis", "SET"},
      {"redis-aof", "SET"},     {"kiv-sync", "append"},     {"kiv-b-sync", "append"},
      {"redis-sync", "SET"},    {"kiv", "get, first"},      {"kiv-b", "get, first"},
      {"redis", "GET, first"},  {"kiv", "get, repeated"},   {"kiv-b", "get, repeated"},
      {"redis", "GET, repeated"}, {"kiv", "ping"},          {"kiv-b", "ping"},
      {"redis", "PING"}};
  for (int c : opt.clients) {
    std::printf("\n== %d connection%s\n", c, c == 1 ? "" : "s");
    std::printf("  %-28s %-22s %-20s %-20s %-22s %-18s %-18s %-18s%s\n", "", "requests/s", "p50 ms", "p99 ms",
                "server CPU us/req", "server cs/req", "client CPU us/req", "disk KiB/req",
                opt.perf == "stat"
                    ? " syscalls/req     faults/req       mallocs/req      fdatasync+fsync/req  msync/req"
                    : "");
    for (const auto& [server, phase] : rows) printRow(server + " " + phase, res[server][c][phase]);
    for (const std::string kiv : {"kiv", "kiv-b"}) {
      auto ran = [&](const std::string& server) { return !res[server][c].empty() && !res[server][c].begin()->second.empty(); };
      if (ran(kiv) && (ran("redis") || ran("redis-sync"))) {
        printRatios(kiv, res[kiv][c], res[kiv + "-sync"][c], res, c);
      }
    }
    printDisk(disk[c], res, c);
  }
}

std::vector<std::string> splitList(const std::string& v) {
  std::vector<std::string> out;
  std::istringstream s(v);
  std::string n;
  while (std::getline(s, n, ',')) out.push_back(n);
  return out;
}

Options parse(int argc, char** argv) {
  Options o;
  o.kiv = kivbench::kivBeside(argv[0]);
  kivbench::forEachOption(argc, argv, [&](const std::string& k, const std::string& v) {
    if (k == "--kiv") o.kiv = fs::absolute(v).string();
    if (k == "--kiv-b") o.kivB = fs::absolute(v).string();
    if (k == "--files") o.files = std::atoi(v.c_str());
    if (k == "--size") o.size = static_cast<size_t>(std::max(16, std::atoi(v.c_str())));
    if (k == "--repeat") o.repeat = std::max(1, std::atoi(v.c_str()));
    if (k == "--memlimit") o.memlimit = std::atoi(v.c_str());
    if (k == "--perf") o.perf = v;
    if (k == "--mallocs") o.mallocs = v == "1";
    if (k == "--perf-dir") o.perfDir = fs::absolute(v).string();
    if (k == "--runs") o.runs = splitList(v);
    if (k == "--clients") {
      o.clients.clear();
      for (const std::string& n : splitList(v)) o.clients.push_back(std::atoi(n.c_str()));
    }
  });
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options opt = parse(argc, argv);
  if (opt.perf == "record" && opt.perfDir.empty()) {
    std::fprintf(stderr, "--perf record needs --perf-dir\n");
    return 2;
  }
  std::string tmpl = (fs::temp_directory_path() / "kivload_XXXXXX").string();
  const std::string root = mkdtemp(tmpl.data());
  if (opt.perfDir.empty()) opt.perfDir = root;
  std::printf("kiv: %s; %d requests of %zu bytes per round and client count; %d repetition%s\n", opt.kiv.c_str(),
              opt.files, opt.size, opt.repeat, opt.repeat == 1 ? "" : "s");
  std::fflush(stdout);
  Results res;
  Disk disk;
  int seq = 0;
  for (int r = 0; r < opt.repeat; ++r) {
    for (int clients : opt.clients) {
      disk[clients].push_back(flushcost::measure(root));
      for (const std::string& run : opt.runs) {
        ++seq;
        if (run.rfind("kiv", 0) == 0) {
          benchKiv(opt, root, run, clients, seq, res);
        } else {
          benchRedis(opt, root, run, clients, seq, res);
        }
      }
    }
  }
  printTables(opt, res, disk);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
