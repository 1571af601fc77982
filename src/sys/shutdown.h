// The shutdown signal handler: on the first interrupt, terminate or SIGUSR1 it
// closes every registered service and ends the process with code 0.
#pragma once

namespace sys {

// Subscribes to signals 15, 2 and 10; only the first call does anything. The
// first signal logs "services closing down", closes every service
// (sys::Service->Close), logs "services stopped" and ends the process with
// code 0; later signals do nothing.
void InstallShutdownHandler();

}  // namespace sys
