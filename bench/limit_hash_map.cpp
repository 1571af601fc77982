// Bounded map: gets and puts of integer keys from 1 to 16 threads on a map
// sized like the route cache (262144 entries in 64 segments).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "pelkit/hashmap/limit_hash_map.h"

namespace {

auto& Map() {
  static auto m = pelkit::hashmap::NewLimitHashMap<uint64_t, uint64_t>(262144);
  return *m;
}

void BM_Get(benchmark::State& state) {
  if (state.thread_index() == 0) {
    for (uint64_t k = 0; k < 100000; ++k) Map().Put(k, k);
  }
  uint64_t k = static_cast<uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Map().Get(k % 100000));
    k += 104729;
  }
}
BENCHMARK(BM_Get)->ThreadRange(1, 16)->UseRealTime();

void BM_Put(benchmark::State& state) {
  uint64_t k = static_cast<uint64_t>(state.thread_index()) << 40;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Map().Put(k, k));
    ++k;
  }
}
BENCHMARK(BM_Put)->ThreadRange(1, 16)->UseRealTime();

void BM_TextKeyGet(benchmark::State& state) {
  static auto m = pelkit::hashmap::NewLimitHashMap<std::string, int>(8192);
  std::string key = "/some/route/path/of/usual/length";
  m->Put(key, 1);
  for (auto _ : state) benchmark::DoNotOptimize(m->Get(key));
}
BENCHMARK(BM_TextKeyGet);

}  // namespace

BENCHMARK_MAIN();
