// Data-path costs: content fingerprints (CRC-64, MD5), the keyed hash, and the
// stored-content codecs, on 1 KiB and 1 MiB inputs.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "pelkit/compress/codec.h"
#include "pelkit/util/crc.h"
#include "pelkit/util/digest.h"
#include "pelkit/util/hash.h"

namespace {

// Text-like input that compresses roughly 3 to 1.
std::string Input(size_t n) {
  static const char* words[] = {"storage ", "small ", "file ", "record ", "path ", "\n", "0123 "};
  // A fixed seed gives identical input on every run, and each step adds one word and one random
  // lowercase letter.
  std::mt19937 rng(11);
  std::string s;
  while (s.size() < n) {
    s += words[rng() % 7];
    s += static_cast<char>('a' + rng() % 26);
  }
  // Trims the last word's overshoot so the input is exactly n bytes.
  s.resize(n);
  return s;
}

// Runs each benchmark at 1 KiB and 1 MiB.
void Sizes(benchmark::internal::Benchmark* b) { b->Arg(1 << 10)->Arg(1 << 20); }

void BM_CRC64(benchmark::State& state) {
  const std::string in = Input(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(pelkit::util::CRC64(in));
  state.SetBytesProcessed(state.iterations() * in.size());
}
BENCHMARK(BM_CRC64)->Apply(Sizes);

void BM_MD5(benchmark::State& state) {
  const std::string in = Input(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(pelkit::util::MD5(in));
  state.SetBytesProcessed(state.iterations() * in.size());
}
BENCHMARK(BM_MD5)->Apply(Sizes);

void BM_Hash64(benchmark::State& state) {
  const std::string in = Input(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(pelkit::util::Hash64(in));
  state.SetBytesProcessed(state.iterations() * in.size());
}
// Adds a 32-byte input, a size like the short keys a hash is given.
BENCHMARK(BM_Hash64)->Arg(32)->Apply(Sizes);

// range(0): input size, range(1): compression type.
void BM_Compress(benchmark::State& state) {
  const std::string in = Input(state.range(0));
  const int32_t type = static_cast<int32_t>(state.range(1));
  size_t stored = 0;
  for (auto _ : state) {
    auto r = pelkit::compress::Compress(type, in);
    // Only the last iteration's output size is kept, for the ratio below.
    stored = r.value.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * in.size());
  // Input size over stored size; for example, 1024 bytes stored as 341 gives about 3.0.
  state.counters["ratio"] = static_cast<double>(in.size()) / static_cast<double>(stored);
}

void BM_Decompress(benchmark::State& state) {
  const std::string in = Input(state.range(0));
  const int32_t type = static_cast<int32_t>(state.range(1));
  // Compressed once, untimed. Decompress is given the original size and uses this stored copy on
  // every iteration.
  const auto stored = pelkit::util::SharedBytes::Own(pelkit::compress::Compress(type, in).value);
  for (auto _ : state) {
    auto r = pelkit::compress::Decompress(type, stored, in.size());
    if (r.err) state.SkipWithError(r.err.Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * in.size());
}

void Codecs(benchmark::internal::Benchmark* b) {
  // Each of the five type codes runs at both sizes, so there are ten runs per benchmark.
  for (int64_t size : {1 << 10, 1 << 20}) {
    for (int64_t type : {1, 2, 3, 8, 11}) b->Args({size, type});
  }
}
BENCHMARK(BM_Compress)->Apply(Codecs);
BENCHMARK(BM_Decompress)->Apply(Codecs);

}  // namespace

BENCHMARK_MAIN();
