// The one shutdown signal handler of the process.
#include "sys/shutdown.h"

#include <csignal>
#include <mutex>

#include "pelkit/gosignal/gosignal.h"
#include "sys/exit.h"
#include "sys/fmtlog.h"
#include "sys/server.h"

namespace sys {

// The once_flag makes repeated calls register the handler only one time, so several start-up paths
// can call this without stacking subscriptions.
void InstallShutdownHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    thrift::Error err = pelkit::gosignal::ListenSignalEvent(
        [](int) {
          FmtLog("services closing down");
          (void)Service->Close();
          FmtLog("services stopped");
          Exit(0);
        },
        {SIGTERM, SIGINT, SIGUSR1});
    // A failed subscription is only logged: the process keeps running without any shutdown
    // handler.
    if (err) FmtLog("signal handler not installed: ", err);
  });
}

}  // namespace sys
