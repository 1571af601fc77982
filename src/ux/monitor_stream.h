// The monitor's WebSocket endpoint "/monitorData": a logged-in browser sends an
// interval in seconds and receives one sample of the shared sampler per interval.
#pragma once

#include <cstdint>

#include "ravlo/context.h"

namespace ux {

// Streams running at once; a further one is closed at its first message.
inline constexpr int kMaxMonitorStreams = 16;
// Bounds of the interval between two samples, in seconds.
inline constexpr int64_t kMinMonitorInterval = 1;
inline constexpr int64_t kMaxMonitorInterval = 3600;

// The open check: closes a connection without a session.
void mntConfig(ravlo::HttpContext& ctx);
// For a text message holding a decimal interval, sends a sample at once and then
// one per interval until the connection ends; other messages are ignored. The
// loop holds the connection's receiving task and waits for the interval while
// watching the connection, so a peer that leaves frees its stream at once.
void mntHandler(ravlo::HttpContext& ctx);

}  // namespace ux
