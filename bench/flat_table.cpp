// The read path's lookups: the flat table against the sharded LRU read cache,
// hits and misses from 1 to 16 threads, and the writes an append makes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "stor/flat_table.h"
#include "stor/read_cache.h"

namespace {

constexpr uint64_t kKeys = 1 << 20;

uint64_t keyOf(uint64_t i) { return (i + 1) * 0x9E3779B97F4A7C15ull; }

std::string textKey(uint64_t k) { return std::string(reinterpret_cast<const char*>(&k), 8); }

std::unique_ptr<stor::FlatTable> table;
std::unique_ptr<stor::ReadCache> cache;

void setUp(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  table = std::make_unique<stor::FlatTable>(64 << 20);
  cache = std::make_unique<stor::ReadCache>(static_cast<int64_t>(kKeys));
  auto loc = std::make_shared<const stor::ContentLoc>(stor::ContentLoc{"file", 1, 2, 0});
  for (uint64_t i = 0; i < kKeys; ++i) {
    table->Put(keyOf(i), i + 1);
    cache->Put(textKey(keyOf(i)), stor::CacheValue{{}, loc});
  }
}

void tearDown(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  table.reset();
  cache.reset();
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

void BM_ReadCacheHit(benchmark::State& state) {
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache->Get(textKey(keyOf(i++ % kKeys))));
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

void BM_ReadCachePutPair(benchmark::State& state) {
  uint64_t i = static_cast<uint64_t>(state.thread_index()) << 40;
  auto loc = std::make_shared<const stor::ContentLoc>(stor::ContentLoc{"file", 1, 2, 0});
  for (auto _ : state) {
    cache->Put(textKey(keyOf(kKeys + i)), stor::CacheValue{textKey(i), nullptr});
    cache->Put(textKey(keyOf(kKeys + i) ^ 1), stor::CacheValue{{}, loc});
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

#define THREADS ->Threads(1)->Threads(4)->Threads(16)->UseRealTime()->Setup(setUp)->Teardown(tearDown)
BENCHMARK(BM_FlatTableHit) THREADS;
BENCHMARK(BM_FlatTableMiss) THREADS;
BENCHMARK(BM_ReadCacheHit) THREADS;
BENCHMARK(BM_FlatTablePutPair) THREADS;
BENCHMARK(BM_ReadCachePutPair) THREADS;

}  // namespace

BENCHMARK_MAIN();
