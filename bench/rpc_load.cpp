// Load tool of the RPC file service beside Redis, run by hand on a release build.
//
// It starts `kiv` on a free loopback port with a fresh data directory and one
// account, and drives it with N connections (1, 16, 64 by default): each
// authenticates once, appends 1 KiB files of distinct contents, then gets them
// back; it prints files per second, p50/p99 latencies and kiv's CPU time per
// request, with "sync" off and on.
// In the same run it starts redis-server (no persistence, then appendfsync
// everysec) and runs redis-benchmark SET and GET with 1 KiB values at the same
// client counts, and prints our figures beside Redis's as ratios. Like every
// get of ours, every Redis GET finds its key: the GETs draw from a key range
// that is stored in full beforehand.
//
// usage: bench_rpc_load [--kiv <path>] [--files <per client count>] [--clients 1,16,64]
//                       [--redis-requests <n>] [--runs kiv,kiv-sync,redis,redis-aof]
//
// --runs picks the servers to measure (all four by default); a table cell of a
// server that did not run stays empty.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kiv_process.h"
#include "level1/rpc_client.h"
#include "stub/iface_calls.h"

namespace {

namespace fs = std::filesystem;
using kivbench::freePort;
using kivbench::spawn;
using kivbench::stop;
using kivbench::waitListening;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string kiv;
  int files = 50000;
  int redisRequests = 100000;
  std::vector<int> clients = {1, 16, 64};
  std::vector<std::string> runs = {"kiv", "kiv-sync", "redis", "redis-aof"};
  bool wants(const std::string& name) const { return std::find(runs.begin(), runs.end(), name) != runs.end(); }
};

// ---- latency figures ----

struct Figures {
  double perSecond = 0;
  double p50ms = 0;
  double p99ms = 0;
  double cpuUs = 0;  // the server's CPU time per request, µs
  int64_t failures = 0;
};

Figures summarise(std::vector<std::vector<double>>& perThread, double seconds, int64_t failures) {
  std::vector<double> all;
  for (auto& v : perThread) all.insert(all.end(), v.begin(), v.end());
  Figures f;
  f.failures = failures;
  if (all.empty() || seconds <= 0) return f;
  std::sort(all.begin(), all.end());
  f.perSecond = static_cast<double>(all.size()) / seconds;
  f.p50ms = all[all.size() / 2];
  f.p99ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

// 1 KiB of content that no other file of the run has: a unique head and a
// pseudo-random body.
void fillContent(std::string& out, uint64_t run, uint64_t client, uint64_t i) {
  out.resize(1024);
  uint64_t x = (run << 48) ^ (client << 32) ^ i ^ 0x9E3779B97F4A7C15ull;
  for (size_t at = 0; at < out.size(); at += 8) {
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(out.data() + at, &z, 8);
  }
  std::memcpy(out.data(), &run, 8);
  uint64_t id = (client << 32) | i;
  std::memcpy(out.data() + 8, &id, 8);
}

std::string pathOf(int run, int client, int i) {
  return "bench/" + std::to_string(run) + "/" + std::to_string(client) + "/" + std::to_string(i);
}

struct KivRound {
  Figures append, get, ping;
};

// `clients` connections, `perClient` appends each, then the gets.
KivRound driveKiv(pid_t pid, int port, int run, int clients, int perClient) {
  std::vector<std::vector<double>> appendLat(clients), getLat(clients), pingLat(clients);
  std::atomic<int64_t> appendFail{0}, getFail{0}, pingFail{0};
  std::barrier sync(clients + 1);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      level1::testing::Client conn("127.0.0.1:" + std::to_string(port));
      stub::KivIfaceAuthArgs auth;
      auth.wa.emplace();
      auth.wa->name = "bench";
      auth.wa->pwd = "bench-pw";
      stub::KivIfaceAuthResult authed;
      bool ok = !conn.ConnectError() && !conn.Call("Auth", auth, authed) && authed.GetSuccess() && authed.GetSuccess()->ok;
      appendLat[c].reserve(perClient);
      getLat[c].reserve(perClient);
      stub::KivIfaceAppendArgs args;
      args.file.emplace();
      sync.arrive_and_wait();  // start of the appends
      for (int i = 0; ok && i < perClient; ++i) {
        args.file->name = pathOf(run, c, i);
        fillContent(args.file->data.Buffer(), static_cast<uint64_t>(run), static_cast<uint64_t>(c),
                    static_cast<uint64_t>(i));
        stub::KivIfaceAppendResult r;
        auto t0 = Clock::now();
        bool good = !conn.Call("Append", args, r) && r.GetSuccess() && r.GetSuccess()->ok;
        appendLat[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!good) ++appendFail;
      }
      if (!ok) appendFail += perClient;
      sync.arrive_and_wait();  // end of the appends
      sync.arrive_and_wait();  // start of the gets
      std::string expect;
      stub::KivIfaceGetArgs get;
      for (int i = 0; ok && i < perClient; ++i) {
        get.path = pathOf(run, c, i);
        stub::KivIfaceGetResult r;
        auto t0 = Clock::now();
        bool good = !conn.Call("Get", get, r) && r.GetSuccess();
        getLat[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        fillContent(expect, static_cast<uint64_t>(run), static_cast<uint64_t>(c), static_cast<uint64_t>(i));
        if (!good || r.GetSuccess()->GetData() != expect) ++getFail;
      }
      if (!ok) getFail += perClient;
      sync.arrive_and_wait();  // end of the gets
      sync.arrive_and_wait();  // start of the pings: the service's floor
      for (int i = 0; ok && i < perClient; ++i) {
        stub::KivIfacePingResult r;
        auto t0 = Clock::now();
        bool good = !conn.Call("Ping", stub::KivIfacePingArgs(), r) && r.GetSuccess() == 1;
        pingLat[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!good) ++pingFail;
      }
      sync.arrive_and_wait();  // end of the pings
    });
  }
  KivRound round;
  // One phase: its wall time and kiv's CPU time.
  auto phase = [&](double& cpu) {
    sync.arrive_and_wait();
    const auto t0 = Clock::now();
    const double c0 = kivbench::cpuSeconds(pid);
    sync.arrive_and_wait();
    cpu = kivbench::cpuSeconds(pid) - c0;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  double appendCpu = 0, getCpu = 0, pingCpu = 0;
  const double appendSeconds = phase(appendCpu);
  const double getSeconds = phase(getCpu);
  const double pingSeconds = phase(pingCpu);
  for (auto& t : threads) t.join();
  const double requests = static_cast<double>(clients) * perClient / 1e6;
  round.append = summarise(appendLat, appendSeconds, appendFail);
  round.append.cpuUs = appendCpu / requests;
  round.get = summarise(getLat, getSeconds, getFail);
  round.get.cpuUs = getCpu / requests;
  round.ping = summarise(pingLat, pingSeconds, pingFail);
  round.ping.cpuUs = pingCpu / requests;
  return round;
}

// Runs kiv with `sync` and drives it at every client count.
std::map<int, KivRound> benchKiv(const Options& opt, const std::string& root, bool syncOn) {
  const std::string dir = root + (syncOn ? "/kiv_sync" : "/kiv");
  const kivbench::Kiv k =
      kivbench::startKiv(opt.kiv, dir, std::string(R"("filesize": 1024, "sync": )") + (syncOn ? "true" : "false"));
  std::map<int, KivRound> out;
  if (k.pid < 0) {
    std::fprintf(stderr, "kiv did not start; see %s/kiv.out\n", dir.c_str());
    return out;
  }
  const int port = k.port;
  const pid_t pid = k.pid;
  int run = 0;
  for (int clients : opt.clients) {
    out[clients] = driveKiv(pid, port, ++run, clients, std::max(1, opt.files / clients));
  }
  stop(pid);
  return out;
}

// ---- Redis ----

struct RedisRound {
  Figures set, get;
};

std::map<std::string, Figures> parseRedisCsv(const std::string& text) {
  std::map<std::string, Figures> out;
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> header;
  auto split = [](const std::string& l) {
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream s(l);
    while (std::getline(s, cell, ',')) {
      cell.erase(std::remove(cell.begin(), cell.end(), '"'), cell.end());
      cells.push_back(cell);
    }
    return cells;
  };
  while (std::getline(in, line)) {
    auto cells = split(line);
    if (cells.empty()) continue;
    if (cells[0] == "test") {
      header = cells;
      continue;
    }
    Figures f;
    for (size_t i = 1; i < cells.size() && i < header.size(); ++i) {
      double v = std::atof(cells[i].c_str());
      if (header[i] == "rps") f.perSecond = v;
      if (header[i] == "p50_latency_ms") f.p50ms = v;
      if (header[i] == "p99_latency_ms") f.p99ms = v;
    }
    out[cells[0]] = f;
  }
  return out;
}

// Stores a 1 KiB value under every key that redis-benchmark -r `keys` names
// ("key:" and 12 digits), in pipelined batches.
bool fillRedis(int port, int keys) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return false;
  }
  const std::string value(1024, 'x');
  bool ok = true;
  constexpr int kBatch = 1000;
  for (int from = 0; ok && from < keys; from += kBatch) {
    const int n = std::min(kBatch, keys - from);
    std::string out;
    char key[32];
    for (int k = from; k < from + n; ++k) {
      std::snprintf(key, sizeof key, "key:%012d", k);
      out += "*3\r\n$3\r\nSET\r\n$" + std::to_string(std::strlen(key)) + "\r\n" + key + "\r\n$" +
             std::to_string(value.size()) + "\r\n" + value + "\r\n";
    }
    for (size_t sent = 0; ok && sent < out.size();) {
      ssize_t w = send(s, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      ok = w > 0;
      if (ok) sent += static_cast<size_t>(w);
    }
    // n replies of "+OK\r\n".
    size_t want = static_cast<size_t>(n) * 5, got = 0;
    char buf[8192];
    while (ok && got < want) {
      ssize_t r = recv(s, buf, std::min(sizeof buf, want - got), 0);
      ok = r > 0 && buf[0] != '-';
      if (ok) got += static_cast<size_t>(r);
    }
  }
  close(s);
  return ok;
}

std::map<int, RedisRound> benchRedis(const Options& opt, const std::string& root, bool everysec) {
  const std::string dir = root + (everysec ? "/redis_aof" : "/redis");
  fs::create_directories(dir);
  const int port = freePort();
  std::vector<std::string> args = {"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
                                   "--save", "", "--dir", dir};
  if (everysec) {
    args.insert(args.end(), {"--appendonly", "yes", "--appendfsync", "everysec"});
  } else {
    args.insert(args.end(), {"--appendonly", "no"});
  }
  pid_t pid = spawn(dir, args, dir + "/redis.out");
  std::map<int, RedisRound> out;
  if (!waitListening(pid, port)) {
    std::fprintf(stderr, "redis-server did not start; see %s/redis.out\n", dir.c_str());
    return out;
  }
  auto run = [&](int clients, const char* test, int keys) {
    const std::string csv = dir + "/bench_" + test + "_" + std::to_string(clients) + ".csv";
    std::string cmd = "redis-benchmark -h 127.0.0.1 -p " + std::to_string(port) + " -t " + test + " -d 1024 -r " +
                      std::to_string(keys) + " -n " + std::to_string(opt.redisRequests) + " -c " +
                      std::to_string(clients) + " --csv > " + csv + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "redis-benchmark failed: %s\n", cmd.c_str());
    std::ifstream in(csv);
    return parseRedisCsv(std::string((std::istreambuf_iterator<char>(in)), {}));
  };
  // SETs mostly of new keys, like the appends of new files.
  for (int clients : opt.clients) out[clients].set = run(clients, "set", 1000000)["SET"];
  // GETs of stored keys only: the range they draw from is filled first.
  const int getKeys = opt.redisRequests;
  if (!fillRedis(port, getKeys)) std::fprintf(stderr, "could not fill the Redis key range\n");
  for (int clients : opt.clients) out[clients].get = run(clients, "get", getKeys)["GET"];
  stop(pid);
  return out;
}

// ---- output ----

std::string cell(const Figures& f) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%8.0f/s p50 %.3f p99 %.3f ms%s", f.perSecond, f.p50ms, f.p99ms,
                f.failures ? " FAILURES" : "");
  if (f.cpuUs > 0) std::snprintf(buf + std::strlen(buf), sizeof buf - std::strlen(buf), ", server CPU %.1f us", f.cpuUs);
  return buf;
}

std::string ratio(const Figures& ours, const Figures& theirs) {
  if (theirs.perSecond <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fx", ours.perSecond / theirs.perSecond);
  return buf;
}

Options parse(int argc, char** argv) {
  Options o;
  o.kiv = kivbench::kivBeside(argv[0]);
  // A comma-separated list.
  auto items = [](const std::string& v) {
    std::vector<std::string> out;
    std::istringstream s(v);
    for (std::string n; std::getline(s, n, ',');) out.push_back(n);
    return out;
  };
  kivbench::forEachOption(argc, argv, [&](const std::string& k, const std::string& v) {
    if (k == "--kiv") o.kiv = fs::absolute(v).string();
    if (k == "--files") o.files = std::atoi(v.c_str());
    if (k == "--redis-requests") o.redisRequests = std::atoi(v.c_str());
    if (k == "--clients") {
      o.clients.clear();
      for (const std::string& n : items(v)) o.clients.push_back(std::atoi(n.c_str()));
    }
    if (k == "--runs") o.runs = items(v);
  });
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options opt = parse(argc, argv);
  std::string tmpl = (fs::temp_directory_path() / "kivload_XXXXXX").string();
  const std::string root = mkdtemp(tmpl.data());
  std::printf("kiv: %s, %d files of 1 KiB per client count; redis-benchmark: %d requests\n", opt.kiv.c_str(),
              opt.files, opt.redisRequests);

  std::map<int, KivRound> kiv, kivSync;
  std::map<int, RedisRound> redis, redisAof;
  if (opt.wants("kiv")) kiv = benchKiv(opt, root, false);
  if (opt.wants("kiv-sync")) kivSync = benchKiv(opt, root, true);
  if (opt.wants("redis")) redis = benchRedis(opt, root, false);
  if (opt.wants("redis-aof")) redisAof = benchRedis(opt, root, true);

  for (int c : opt.clients) {
    std::printf("\n== %d connection%s\n", c, c == 1 ? "" : "s");
    std::printf("  kiv append (sync off)       %s\n", cell(kiv[c].append).c_str());
    std::printf("  kiv append (sync on)        %s\n", cell(kivSync[c].append).c_str());
    std::printf("  redis SET (no persistence)  %s\n", cell(redis[c].set).c_str());
    std::printf("  redis SET (aof everysec)    %s\n", cell(redisAof[c].set).c_str());
    std::printf("  kiv get                     %s\n", cell(kiv[c].get).c_str());
    std::printf("  redis GET (no persistence)  %s\n", cell(redis[c].get).c_str());
    std::printf("  redis GET (aof everysec)    %s\n", cell(redisAof[c].get).c_str());
    std::printf("  kiv ping (no storage)       %s\n", cell(kiv[c].ping).c_str());
    std::printf("  ratios: append(sync off)/SET(everysec) %s, append(sync on)/SET(everysec) %s, "
                "append(sync off)/SET(none) %s, get/GET(everysec) %s, get/GET(none) %s\n",
                ratio(kiv[c].append, redisAof[c].set).c_str(), ratio(kivSync[c].append, redisAof[c].set).c_str(),
                ratio(kiv[c].append, redis[c].set).c_str(), ratio(kiv[c].get, redisAof[c].get).c_str(),
                ratio(kiv[c].get, redis[c].get).c_str());
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
