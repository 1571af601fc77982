// Appends into one mapped data file from 1, 4 and 16 threads, and reads of
// views, as the storage engine does them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "pelkit/mmap/mmap.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kRecord = 1024;
constexpr int64_t kPerThread = 20000;  // iterations each thread runs
constexpr int64_t kFileSize = kRecord * kPerThread * 16;

std::shared_ptr<pelkit::mmap::Mmap> g_file;
std::string g_dir;

void Setup(const benchmark::State&) {
  std::string pattern = (fs::temp_directory_path() / "kivbench_mmap_XXXXXX").string();
  g_dir = mkdtemp(pattern.data());
  auto [m, err] = pelkit::mmap::CreateMMAP(g_dir + "/data", kFileSize);
  if (err) std::abort();
  g_file = m;
}

// The same file with every page already touched through this mapping: the
// cost of an append without its share of page faults.
void SetupWarm(const benchmark::State& state) {
  Setup(state);
  auto [r, err] = g_file->Reserve(kFileSize);
  if (err) std::abort();
  std::fill(r.bytes.begin(), r.bytes.end(), '\0');
  g_file->Unmap();
  auto reopened = pelkit::mmap::OpenMMAP(g_dir + "/data", 0);
  if (reopened.err) std::abort();
  g_file = reopened.value;
}

void Teardown(const benchmark::State&) {
  g_file.reset();
  fs::remove_all(g_dir);
}

void BM_Append1KiB(benchmark::State& state) {
  const std::string record(kRecord, 'r');
  for (auto _ : state) {
    auto r = g_file->Append(record);
    if (r.err) state.SkipWithError(r.err.Text().c_str());
    benchmark::DoNotOptimize(r.value);
  }
  state.SetBytesProcessed(state.iterations() * kRecord);
}
BENCHMARK(BM_Append1KiB)
    ->Setup(Setup)
    ->Teardown(Teardown)
    ->Iterations(kPerThread)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime();

BENCHMARK(BM_Append1KiB)
    ->Name("BM_Append1KiBWarmPages")
    ->Setup(SetupWarm)
    ->Teardown(Teardown)
    ->Iterations(kPerThread)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime();

void BM_ReadView1KiB(benchmark::State& state) {
  int64_t i = state.thread_index();
  for (auto _ : state) {
    auto v = g_file->Read((i++ % 4096) * kRecord, kRecord);
    benchmark::DoNotOptimize(v.value.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadView1KiB)
    ->Setup(Setup)
    ->Teardown(Teardown)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
