// Defragmentation, export and import costs: compacting a data file of 20000
// 1 KiB records of which every other one is dead, reading one while it is
// compacted, streaming every metadata pair out, and importing them one pair a
// call and in batches, over LevelDB and SQLite.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "stor/defrag.h"
#include "stor/export.h"
#include "stub/records.h"

namespace {

constexpr int kRecords = 20000;
const std::string kValue(1024, 'v');

std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kivbench_XXXXXX").string();
  return mkdtemp(tmpl.data());
}

std::string contentOf(uint64_t i) {
  std::string c = kValue;
  for (int b = 0; b < 8; ++b) c[b] = static_cast<char>((i >> (8 * b)) & 0xFF);
  return c;
}

std::string pathOf(uint64_t i) {
  std::string p = "p";
  p += std::to_string(i);
  return p;
}

// An engine whose retired data file holds kRecords records, half of them dead.
struct Fixture {
  std::string dir;
  std::unique_ptr<stor::fileEg> e;
  std::string retired;

  // dbtype 2 takes a file path (kivdb/kiv.db) and every other type a directory (kivdb); the
  // benchmarks pass 0 or 2 as range(0), under the arg name "sqlite".
  Fixture(int dbtype, bool withDead) : dir(tempDir()) {
    sys::DBConfig c = stor::DefaultConfig(dbtype);
    c.Path = dbtype == 2 ? dir + "/kivdb/kiv.db" : dir + "/kivdb";
    stor::EngineConfig ec;
    ec.fileDir = dir + "/kivfile";
    ec.fileSize = 64 << 20;
    e = std::make_unique<stor::fileEg>(stor::New(c).value, ec);
    e->start();
    for (int i = 0; i < kRecords; ++i) e->append(pathOf(i), contentOf(i), 0);
    if (withDead) {
      // Only even indices are deleted, so every odd path stays live, and BM_GetDuringDefragment
      // reads only those.
      for (int i = 0; i < kRecords; i += 2) e->delData(pathOf(i));
    }
    // The current file's node is read before next() is called with it, so `retired` names the file
    // that took the appends above.
    retired = e->current()->Node;
    e->next(retired);
  }
  ~Fixture() {
    e->close();
    // Stores are closed after the engine and before the directory is removed.
    stor::CloseStores();
    std::filesystem::remove_all(dir);
  }
};

void BM_Defragment(benchmark::State& state) {
  std::unique_ptr<Fixture> f;
  for (auto _ : state) {
    // Only defragAndCover is timed. The old fixture is reset before the new one is built, so its
    // destructor, including stor::CloseStores(), runs before the new stores open.
    state.PauseTiming();
    f.reset();
    f = std::make_unique<Fixture>(static_cast<int>(state.range(0)), true);
    state.ResumeTiming();
    // A truthy result counts as failure.
    if (f->e->defragAndCover(f->retired)) state.SkipWithError("defragmentation failed");
  }
  // Each pass covers all kRecords records of the file, live and dead.
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// Reads of live files of the file while it is compacted again and again.
void BM_GetDuringDefragment(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)), true);
  std::atomic<bool> done{false};
  std::thread compactor([&] {
    while (!done) f.e->defragAndCover(f.retired);
  });
  // i starts odd and steps by 2 modulo an even kRecords, so it stays odd: 19999 goes to 20001 %
  // 20000 = 1. Reads therefore hit live records only.
  uint64_t i = 1;
  for (auto _ : state) {
    // A live record's content is always 1024 bytes, since contentOf only overwrites its first 8
    // bytes.
    if (f.e->getData(pathOf(i)).value.size() != kValue.size()) state.SkipWithError("short read");
    i = (i + 2) % kRecords;
  }
  done = true;
  // Joined before `f` goes out of scope, so the thread never touches a destroyed fixture.
  compactor.join();
  state.SetItemsProcessed(state.iterations());
}

void BM_ExportData(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)), false);
  int64_t pairs = 0;
  for (auto _ : state) {
    // The callback always returns true, so the whole export runs. `pairs` grows across iterations,
    // which makes the item count the total over all runs.
    stor::exportData(*f.e, [&](const stub::SnapshotBean&) { return ++pairs > 0; });
  }
  state.SetItemsProcessed(pairs);
}

// Imports every pair of an export into an empty store, `range(1)` pairs a call.
void BM_Import(benchmark::State& state) {
  Fixture from(static_cast<int>(state.range(0)), false);
  std::vector<stub::SnapshotBean> beans;
  // The export is collected once, untimed, and replayed into a fresh store on each iteration.
  stor::exportData(*from.e, [&](const stub::SnapshotBean& b) {
    beans.push_back(b);
    return true;
  });
  const size_t per = static_cast<size_t>(state.range(1));
  std::unique_ptr<stor::fileEg> to;
  std::string dir;
  // Closes and deletes the previous target store; it is called untimed before each iteration and
  // once at the end.
  auto done = [&] {
    if (!to) return;
    to->close();
    stor::CloseStores();
    to.reset();
    std::filesystem::remove_all(dir);
  };
  for (auto _ : state) {
    state.PauseTiming();
    done();
    dir = tempDir();
    sys::DBConfig c = stor::DefaultConfig(static_cast<int>(state.range(0)));
    c.Path = state.range(0) == 2 ? dir + "/kivdb/kiv.db" : dir + "/kivdb";
    stor::EngineConfig ec;
    ec.fileDir = dir + "/kivfile";
    ec.fileSize = 1 << 20;
    to = std::make_unique<stor::fileEg>(stor::New(c).value, ec);
    to->start();
    state.ResumeTiming();
    std::vector<const stub::SnapshotBean*> batch;
    for (const auto& b : beans) {
      batch.push_back(&b);
      // Full batches of `per` go out as they fill. With per = 1 every pair is its own call; with
      // 256, the remainder goes to the call after the loop, which may be empty.
      if (batch.size() == per) {
        stor::importBatch(*to, batch, true);
        batch.clear();
      }
    }
    stor::importBatch(*to, batch, true);
  }
  done();
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(beans.size()));
}

// Iterations are fixed at 3 because each one rebuilds 20000 records untimed.
BENCHMARK(BM_Defragment)->ArgName("sqlite")->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);
// Real time is used because the compactor thread competes with the reads.
BENCHMARK(BM_GetDuringDefragment)->ArgName("sqlite")->Arg(0)->Arg(2)->UseRealTime();
BENCHMARK(BM_ExportData)->ArgName("sqlite")->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Import)->ArgNames({"sqlite", "per_call"})->ArgsProduct({{0, 2}, {1, 256}})->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
