// Write combiner against one mutex-guarded write per line, 100-byte lines,
// from 1 to 16 threads, into a file under /tmp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "pelkit/fastio/fastio.h"

namespace {

const std::string kLine(99, 'x');

std::string TempFile() {
  // Made once per process, so every run and thread writes the same f.log.
  static std::string dir = [] {
    char tmpl[] = "/tmp/bench-fastio-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  return dir + "/f.log";
}

// Globals shared by all threads of a run and set up by thread 0.
std::unique_ptr<pelkit::fastio::File> shared_file;
int shared_fd = -1;
std::mutex shared_mu;

void BM_CombinedWrite(benchmark::State& state) {
  if (state.thread_index() == 0) {
    // O_APPEND makes each write land at the end, and O_TRUNC starts every run with an empty file.
    int fd = ::open(TempFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0644);
    shared_file = std::move(pelkit::fastio::New(fd).value);
  }
  std::string line = kLine + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(shared_file->Write(line));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CombinedWrite)->ThreadRange(1, 16)->UseRealTime();

void BM_LockedWrite(benchmark::State& state) {
  if (state.thread_index() == 0) {
    // Closes the previous run's descriptor before reopening the file.
    if (shared_fd >= 0) ::close(shared_fd);
    shared_fd = ::open(TempFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0644);
  }
  std::string line = kLine + "\n";
  for (auto _ : state) {
    // The mutex allows one write() at a time, which is the baseline the combiner is measured
    // against.
    std::lock_guard<std::mutex> lk(shared_mu);
    benchmark::DoNotOptimize(::write(shared_fd, line.data(), line.size()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockedWrite)->ThreadRange(1, 16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
