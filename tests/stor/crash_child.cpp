// The crash test's child: appends with sync on from several tasks until it is
// killed, while another task compacts the data files that filled up. Before
// each append it prints "B <task> <path> <n>", after an acknowledged one
// "A <task> <path> <n>"; the content of n is crashContent(n). It prints
// "STARTING" as its engine starts and "READY" once it serves. Its flushes are
// logged to <dir>/synced.log (power_cut.h).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "crash_content.h"
#include "power_cut.h"
#include "stor/engine.h"
#include "sys/conf.h"

namespace {

void say(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(1, l.data(), l.size());  // one write below PIPE_BUF: never interleaved
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string backend = argv[1], dir = argv[2];
  const long base = std::atol(argv[3]);
  sys::Sync = true;
  auto db = stor::New(stortest::crashStoreConfig(backend, dir));
  if (db.status) return 3;
  stortest::SyncLogEnv env(dir + "/synced.log");
  stor::EngineConfig cfg = stortest::crashEngineConfig(dir);
  cfg.env = &env;
  stor::fileEg e(db.value, cfg);
  say("STARTING");
  if (e.start()) return 4;
  say("READY");
  std::vector<std::thread> ts;
  for (int t = 0; t < stortest::kCrashTasks; ++t) {
    ts.emplace_back([&, t] {
      for (long i = 0;; ++i) {
        long n = base + t * 1000000L + i;
        // Mostly new paths, some overwrites of this task's earlier paths.
        long slot = (i % 5 == 4) ? i / 2 : i;
        std::string path = std::string("t").append(std::to_string(t)).append("/").append(std::to_string(base));
        path.append("/").append(std::to_string(slot));
        std::string tag = std::to_string(t) + " " + path + std::string(" ").append(std::to_string(n));
        say(std::string("B ").append(tag));
        auto r = e.append(path, stortest::crashContent(n), static_cast<int32_t>(n % 3));
        if (!r.status) say(std::string("A ").append(tag));
      }
    });
  }
  // Compacts the files that filled up (overwrites leave dead records in them),
  // again and again, so that kills land in compactions too.
  ts.emplace_back([&] {
    std::vector<std::string> retired;
    std::string current = e.current()->Node;
    for (size_t i = 0;; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (std::string now = e.current()->Node; now != current) retired.push_back(std::exchange(current, now));
      if (!retired.empty()) e.defragAndCover(retired[i % retired.size()]);
    }
  });
  for (auto& t : ts) t.join();
}
