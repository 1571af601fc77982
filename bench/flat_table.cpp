// The read path's lookups in the flat table, hits and misses from 1 to 16
// threads, and the writes an append makes. (The sharded LRU map it replaced
// took 310 ns a hit from one thread and 1.1 us of CPU from 16, and 2.2-4.9 us
// of CPU for an append's two entries.)
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "stor/flat_table.h"

namespace {

constexpr uint64_t kKeys = 1 << 20;

uint64_t keyOf(uint64_t i) { return (i + 1) * 0x9E3779B97F4A7C15ull; }

std::unique_ptr<stor::FlatTable> table;

void setUp(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  table = std::make_unique<stor::FlatTable>(64 << 20);
  for (uint64_t i = 0; i < kKeys; ++i) table->Put(keyOf(i), i + 1);
}

void tearDown(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  table.reset();
}

void BM_FlatTableHit(benchmark::State& state) {
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 7919, v = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table->Get(keyOf(i++ % kKeys), &v));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FlatTableMiss(benchmark::State& state) {
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 7919, v = 0;
  stor::FlatTable::Token t;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table->Get(keyOf(kKeys + i++), &v, &t));
  }
  state.SetItemsProcessed(state.iterations());
}

// An append's two entries (path and content) put, as after its commit.
void BM_FlatTablePutPair(benchmark::State& state) {
  uint64_t i = static_cast<uint64_t>(state.thread_index()) << 40;
  for (auto _ : state) {
    table->Put(keyOf(kKeys + i), i);
    table->Put(keyOf(kKeys + i) ^ 1, i);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

#define THREADS ->Threads(1)->Threads(4)->Threads(16)->UseRealTime()->Setup(setUp)->Teardown(tearDown)
BENCHMARK(BM_FlatTableHit) THREADS;
BENCHMARK(BM_FlatTableMiss) THREADS;
BENCHMARK(BM_FlatTablePutPair) THREADS;

}  // namespace

BENCHMARK_MAIN();
