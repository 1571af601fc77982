// The export endpoints and the open check of the export and import endpoints.
#include "ux/export.h"

#include <chrono>
#include <climits>
#include <thread>

#include "pelkit/keystore/beans.h"
#include "pelkit/util/bytes.h"
#include "ravlo/ravlo.h"
#include "stub/records.h"
#include "sys/hooks.h"
#include "sys/logsink.h"
#include "sys/ws.h"
#include "util/recover.h"
#include "ux/account.h"

namespace ux {

namespace {

constexpr char kDone = 0;
constexpr char kVerifyFail = 1;
constexpr char kDataError = 2;
constexpr auto kRefusedCloseDelay = std::chrono::seconds(2);

std::string header(ravlo::HttpContext& ctx, std::string_view name) {
  const auto& fields = ctx.Request().Header();
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : std::string(it->value());
}

bool isImportPath(std::string_view path) { return path == "/import" || path == "/importfile"; }

// Encodes `r` into `buf` (reused from record to record) and sends it as one
// message; false when the export should stop.
template <class R>
bool sendRecord(ravlo::Websocket& ws, const R& r, std::string& buf) {
  if (ws.Err()) return false;
  size_t n = r.ByteSizeLong();
  if (n > static_cast<size_t>(INT_MAX)) return false;
  buf.resize(n);
  if (!r.SerializeToArray(buf.data(), static_cast<int>(n))) return false;
  return !ws.SendBinary(buf);
}

// Answers the end of an export: {0}, or {2} when the engine failed (which it
// logs here): a failed export must not look complete to the tool.
void finishExport(ravlo::Websocket& ws, const std::string& what, const thrift::Error& err) {
  if (err) {
    sys::logError(what + " failed: " + err.Text());
    (void)ws.SendBinary(std::string_view(&kDataError, 1));
    return;
  }
  (void)ws.SendBinary(std::string_view(&kDone, 1));
}

// The start and limit of a 16-byte range request.
bool rangeOf(std::string_view msg, int64_t& start, int64_t& limit) {
  if (msg.size() != 16) return false;
  start = pelkit::util::BytesToInt64(msg.substr(0, 8));
  limit = pelkit::util::BytesToInt64(msg.substr(8));
  return true;
}

// A range export: a 16-byte request answered with the hook's records, then
// the end status. Other messages are ignored.
template <class Record, class Hook>
void rangeExport(ravlo::HttpContext& ctx, const Hook& hook, const std::string& what) {
  util::Recover([&] {
    ravlo::Websocket& ws = *ctx.WS;
    int64_t start = 0, limit = 0;
    if (!rangeOf(ws.Read().view(), start, limit)) return;
    std::string buf;
    sys::ERROR err = hook(start, limit, [&](const Record& r) { return sendRecord(ws, r, buf); });
    finishExport(ws, what, sys::ToError(err));
  });
}

}  // namespace

void wsConfig(ravlo::HttpContext& ctx) {
  util::Recover([&] {
    std::string path(ctx.ReqInfo().Path);
    auto account = guardedCheck(header(ctx, "username"), header(ctx, "password"), true,
                                ctx.Request().RemoteAddr(), "WebSocket " + path)
                       .user;
    bool allowed = account && (!isImportPath(path) || account->type == pelkit::keystore::kAdministrator);
    if (allowed) return;
    (void)ctx.WS->SendBinary(std::string_view(&kVerifyFail, 1));
    std::this_thread::sleep_for(kRefusedCloseDelay);
    (void)ctx.WS->Close();
  });
}

void exportHandler(ravlo::HttpContext& ctx) {
  util::Recover([&] {
    ravlo::Websocket& ws = *ctx.WS;
    auto msg = ws.Read();
    if (msg.size() != 1 || msg.data()[0] != 1) return;
    std::string buf;
    thrift::Error err =
        sys::ExportData([&](const stub::SnapshotBean& b) { return sendRecord(ws, b, buf); });
    finishExport(ws, "metadata export", err);
  });
}

void exportIncrHandler(ravlo::HttpContext& ctx) {
  rangeExport<stub::SnapshotBeans>(ctx, sys::ExportByIncr, "metadata export by range");
}

void exportFileHandler(ravlo::HttpContext& ctx) {
  rangeExport<stub::SnapshotFile>(ctx, sys::ExportFile, "file data export");
}

ravlo::WebsocketConfig wireConfig(bool fileEndpoint) {
  ravlo::WebsocketConfig c;
  c.OwnOriginOnly = true;
  c.OnOpen = wsConfig;
  c.OnError = forgetImportState;
  if (fileEndpoint) c.MaxPayloadBytes = static_cast<int64_t>(sys::MaxWireMessage());
  return c;
}

void registerWireRoutes(ravlo::Ravlo& rv) {
  rv.HandleWebSocketBindConfig("/export", exportHandler, wireConfig(false));
  rv.HandleWebSocketBindConfig("/exportincr", exportIncrHandler, wireConfig(false));
  rv.HandleWebSocketBindConfig("/exportfile", exportFileHandler, wireConfig(true));
  rv.HandleWebSocketBindConfig("/import", importHandler, wireConfig(false));
  rv.HandleWebSocketBindConfig("/importfile", importfileHandler, wireConfig(true));
}

}  // namespace ux
