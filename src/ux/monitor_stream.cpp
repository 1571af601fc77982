// The monitor's WebSocket endpoint.
#include "ux/monitor_stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "pelkit/util/decimal.h"
#include "ravlo/websocket.h"
#include "util/recover.h"
#include "ux/console_auth.h"
#include "ux/monitor.h"

namespace ux {

namespace {
// The number of running streams, shared by every call of mntHandler.
std::atomic<int> streams{0};
}  // namespace

void mntConfig(ravlo::HttpContext& ctx) {
  util::Recover([&] {
    if (!isLogin(ctx)) (void)ctx.WS->Close();
  });
}

void mntHandler(ravlo::HttpContext& ctx) {
  util::Recover([&] {
    ravlo::Websocket& ws = *ctx.WS;
    // Only the first message is read; text that is not a whole integer ends the handler.
    std::optional<int64_t> interval = pelkit::util::ParseInt64(ws.Read().view());
    if (!interval) return;
    // Example: 0 becomes 1 and 99999 becomes 3600.
    const int64_t seconds = std::clamp(*interval, kMinMonitorInterval, kMaxMonitorInterval);
    // fetch_add returns the count before this stream is added, so a seventeenth stream finds 16
    // and undoes its increment.
    if (streams.fetch_add(1) >= kMaxMonitorStreams) {
      streams.fetch_sub(1);
      (void)ws.Close();
      return;
    }
    // Its destructor gives the slot back on every exit from here on, including an exception caught
    // by Recover.
    struct Release {
      ~Release() { streams.fetch_sub(1); }
    } release;
    while (!ws.Err()) {
      thrift::Result<std::string> sample = monitorSampler.Latest();
      // A failed sample is not sent, but the wait below still follows. A true result from SendText
      // ends the loop.
      if (!sample.err && ws.SendText(sample.value)) break;
      if (ws.WaitPeerGone(std::chrono::seconds(seconds))) break;
    }
  });
}

}  // namespace ux
