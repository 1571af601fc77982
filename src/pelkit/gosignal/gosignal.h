// One-shot signal listener: runs a callback once, in a thread of its own, for
// the first of a set of process signals that arrives.
#pragma once

#include <functional>
#include <vector>

#include "tavrin/thrift/error.h"

namespace pelkit::gosignal {

// Subscribes to `signals` (every catchable asynchronous signal when the list is
// empty) and returns at once. From then on those signals no longer have their
// default effect (an interrupt no longer ends the process): the first one that
// arrives runs callback(signal number) in the listener's own thread, and every
// later one is dropped, so the callback runs at most once per call. Ending the
// process, when wanted, is the callback's job. The subscription is never
// withdrawn.
//
// Each call has its own listener: two calls for the same signal both run their
// callback. The callback runs concurrently with the rest of the process and
// does its own synchronisation. A listener that never gets a signal waits for
// the life of the process.
//
// The empty list leaves out SIGKILL and SIGSTOP, which cannot be caught, and
// the signals that report a fault of the running code (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, SIGABRT, SIGSYS).
//
// Fails, subscribing nothing, for a signal number that cannot be caught or when
// the listener cannot be set up.
thrift::Error ListenSignalEvent(std::function<void(int)> callback, std::vector<int> signals = {});

}  // namespace pelkit::gosignal
