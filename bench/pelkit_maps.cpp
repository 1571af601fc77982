// Striped locks and the concurrent map under contention, beside one
// reader-writer lock over one hash table (what the sharding avoids).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "pelkit/hashmap/map.h"
#include "pelkit/lock/numlock.h"

namespace {

uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return x;
}

// Each thread locks and unlocks the stripes of hashed keys, as appends do.
void BM_NumlockSpreadKeys(benchmark::State& state) {
  static pelkit::lock::Numlock locks(512);
  uint64_t i = static_cast<uint64_t>(state.thread_index()) << 40;
  for (auto _ : state) {
    int64_t k = static_cast<int64_t>(Mix(++i));
    locks.Lock(k);
    benchmark::ClobberMemory();
    locks.Unlock(k);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NumlockSpreadKeys)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// Every thread on one key: the worst case, all waiting for one mutex.
void BM_NumlockOneKey(benchmark::State& state) {
  static pelkit::lock::Numlock locks(512);
  for (auto _ : state) {
    locks.Lock(42);
    benchmark::ClobberMemory();
    locks.Unlock(42);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NumlockOneKey)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

using Value = std::shared_ptr<int>;  // like the table of mapped data files

template <class M>
void Fill(M& m, int keys) {
  for (int k = 0; k < keys; ++k) m.Put(k, std::make_shared<int>(k));
}

// Readers of one settled key: the current data file, read by every request.
void BM_MapGetOneKey(benchmark::State& state) {
  static pelkit::hashmap::Map<uint64_t, Value> m;
  if (state.thread_index() == 0) Fill(m, 64);
  for (auto _ : state) benchmark::DoNotOptimize(m.Get(7));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapGetOneKey)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// The same with a plain value: what is left when no reference count is shared.
void BM_MapGetOneKeyPlainValue(benchmark::State& state) {
  static pelkit::hashmap::Map<uint64_t, uint64_t> m;
  if (state.thread_index() == 0) {
    for (uint64_t k = 0; k < 64; ++k) m.Put(k, k);
  }
  for (auto _ : state) benchmark::DoNotOptimize(m.Get(7));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapGetOneKeyPlainValue)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_MapGetSpreadKeys(benchmark::State& state) {
  static pelkit::hashmap::Map<uint64_t, Value> m;
  if (state.thread_index() == 0) Fill(m, 64);
  uint64_t i = static_cast<uint64_t>(state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(m.Get(++i % 64));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapGetSpreadKeys)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// One write in sixteen operations, on spread keys.
void BM_MapMixedSpreadKeys(benchmark::State& state) {
  static pelkit::hashmap::MapL<uint64_t, Value> m;
  if (state.thread_index() == 0) Fill(m, 1024);
  uint64_t i = static_cast<uint64_t>(state.thread_index()) << 40;
  auto v = std::make_shared<int>(0);
  for (auto _ : state) {
    uint64_t x = Mix(++i);
    if (x % 16 == 0) {
      benchmark::DoNotOptimize(m.Put(x % 1024, v));
    } else {
      benchmark::DoNotOptimize(m.Get(x % 1024));
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapMixedSpreadKeys)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// The baseline: one reader-writer lock over one table.
struct SingleLockMap {
  std::pair<Value, bool> Get(uint64_t k) const {
    std::shared_lock lock(mu);
    auto it = table.find(k);
    if (it == table.end()) return {nullptr, false};
    return {it->second, true};
  }
  void Put(uint64_t k, Value v) {
    std::unique_lock lock(mu);
    table[k] = std::move(v);
  }
  mutable std::shared_mutex mu;
  std::unordered_map<uint64_t, Value> table;
};

void BM_SingleLockMapGetSpreadKeys(benchmark::State& state) {
  static SingleLockMap m;
  if (state.thread_index() == 0) Fill(m, 64);
  uint64_t i = static_cast<uint64_t>(state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(m.Get(++i % 64));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SingleLockMapGetSpreadKeys)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
