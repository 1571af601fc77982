// The defragmentation crash test's child: starts an engine over a data
// directory (finishing any interrupted defragmentation) and, when given a data
// file's name, defragments it; it kills itself with SIGKILL at the n-th step
// of any defragmentation it runs (0: never). Prints "DONE <code>" at the end.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "defrag_crash.h"
#include "stor/defrag.h"

namespace {
std::atomic<long> steps{0};
long killAt = 0;
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  const std::string backend = argv[1], dir = argv[2];
  killAt = std::atol(argv[3]);
  stor::SetDefragHook([](stor::DefragStep) {
    if (++steps == killAt) ::raise(SIGKILL);
    return false;
  });
  auto db = stor::New(stortest::crashStoreConfig(backend, dir));
  if (db.err) return 3;
  stor::fileEg e(db.value, stortest::defragEngineConfig(dir));
  if (e.start()) return 4;
  int code = 0;
  if (argc == 5) {
    sys::ERROR err = e.defragAndCover(argv[4]);
    code = err ? err->code : 0;
  }
  e.close();
  std::printf("DONE %d\n", code);
  return 0;
}
