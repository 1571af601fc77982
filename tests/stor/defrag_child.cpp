// The defragmentation crash test's child: starts an engine over a data
// directory (finishing any interrupted defragmentation) and, when given a data
// file's name, defragments it; it kills itself with SIGKILL at the n-th step of
// the I/O (a file operation or a store write; 0: never) of the defragmentation,
// or, without a name, of the start. Prints "DONE <code>" at the end.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "defrag_crash.h"
#include "fault_env.h"
#include "stor/service.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  const std::string backend = argv[1], dir = argv[2];
  const long killAt = std::atol(argv[3]);
  std::atomic<long> steps{0};
  std::atomic<bool> counting{argc == 4};
  stortest::Steps hook;
  hook.set([&](std::string_view what, std::string_view) {
    if (counting && what != "get" && what != "read" && what != "fileSize" && ++steps == killAt) ::raise(SIGKILL);
    return stor::Status();
  });
  stortest::FaultEnv env(hook);
  auto db = stor::New(stortest::crashStoreConfig(backend, dir));
  if (db.status) return 3;
  stor::EngineConfig cfg = stortest::defragEngineConfig(dir);
  cfg.env = &env;
  stor::fileEg e(std::make_shared<stortest::StepDB>(db.value, hook), cfg);
  if (e.start()) return 4;
  int code = 0;
  if (argc == 5) {
    counting = true;
    sys::ERROR err = stor::BusinessError(e.defragAndCover(argv[4]));
    code = err ? err->code : 0;
  }
  e.close();
  std::printf("DONE %d\n", code);
  return 0;
}
