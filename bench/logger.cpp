// Logger costs: a message below the level, and lines in the server core's
// layout written to a file (console off) from 1 to 16 threads.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "quillo/logger/logger.h"

namespace {

void BM_BelowLevel(benchmark::State& state) {
  logger::Logging l;
  l.SetConsole(false);
  // At WARN, Info is below the level, so only the cost of rejecting the message is timed.
  l.SetLevel(logger::WARN);
  std::string path = "/some/stored/file.png";
  for (auto _ : state) l.Info("append", path, 4096, "bytes");
}
BENCHMARK(BM_BelowLevel);

logger::Logging& FileLogger() {
  // Allocated once and never deleted. It is shared by every thread and by
  // BM_LineWithSourcePosition.
  static logger::Logging* l = [] {
    char tmpl[] = "/tmp/bench-logger-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    auto* log = new logger::Logging();
    log->SetConsole(false);
    // Date and time only, without the source position that FORMAT_DEFAULT adds below.
    log->SetFormat(logger::FORMAT_DATE | logger::FORMAT_TIME);
    (void)log->SetRollingFile(dir, "kiv.log", 100, logger::MB);
    return log;
  }();
  return *l;
}

void BM_LineToFile(benchmark::State& state) {
  logger::Logging& l = FileLogger();
  std::string path = "/some/stored/file.png";
  for (auto _ : state) l.Info("append", path, 4096, "bytes");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LineToFile)->ThreadRange(1, 16)->UseRealTime();

void BM_LineWithSourcePosition(benchmark::State& state) {
  logger::Logging& l = FileLogger();
  // The format change stays on the shared logger after this benchmark ends.
  l.SetFormat(logger::FORMAT_DEFAULT);
  for (auto _ : state) l.Infof("append %s %d bytes", "/some/stored/file.png", 4096);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LineWithSourcePosition);

}  // namespace

BENCHMARK_MAIN();
