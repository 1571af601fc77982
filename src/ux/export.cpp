// The export endpoints and the open check of the export and import endpoints.
#include "ux/export.h"

#include <chrono>
#include <climits>
#include <map>
#include <mutex>
#include <thread>

#include "pelkit/keystore/beans.h"
#include "pelkit/util/bytes.h"
#include "ravlo/ravlo.h"
#include "stub/records.h"
#include "sys/answer_budget.h"
#include "sys/dump.h"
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

// Exports under way per account: each holds a connection's task and a record
// in memory while its reader takes it.
class ExportSlots {
 public:
  // A slot of the account, released when the returned guard goes; none when
  // the account has kExportsPerAccount under way.
  std::shared_ptr<const std::string> Take(const std::string& account) {
    std::lock_guard lk(mu_);
    int& n = running_[account];
    if (n >= kExportsPerAccount) return nullptr;
    ++n;
    return std::shared_ptr<const std::string>(new std::string(account), [this](const std::string* a) {
      Give(*a);
      delete a;
    });
  }

 private:
  void Give(const std::string& account) {
    std::lock_guard lk(mu_);
    if (--running_[account] <= 0) running_.erase(account);
  }
  std::mutex mu_;
  std::map<std::string, int> running_;
};

ExportSlots exportSlots;

// How long a large record waits for room in the answer budget.
constexpr auto kRoomWait = std::chrono::seconds(30);

// One export's sending: records encoded into `buf` (reused from record to
// record) and sent one message each, within the answer budget and the
// share of the reader's address.
struct Sender {
  Sender(ravlo::Websocket& w, std::string_view peer) : ws(w), address(peer) {}

  // Room for a record's copy and its encoding (`n` bytes), tried again as
  // bytes are given back while the reader stays connected, at most kRoomWait.
  std::optional<sys::AnswerBudget::Grant> room(int64_t n) {
    const auto until = std::chrono::steady_clock::now() + kRoomWait;
    for (;;) {
      const uint64_t seen = sys::answersGivenBack();
      if (auto grant = sys::webAnswerMemory().TryTake(address, n)) return grant;
      if (!sys::waitGivenBackWhile(seen, until, [this] { return ws.Err(); })) return std::nullopt;
    }
  }

  // False when the export should stop.
  template <class R>
  bool operator()(const R& r) {
    if (ws.Err() || overBudget) return false;
    size_t n = r.ByteSizeLong();
    if (n > static_cast<size_t>(INT_MAX)) return false;
    // A large record is counted with its encoding while the reader takes it.
    // One that finds no room in time ends the export.
    const bool large = static_cast<int64_t>(n) >= sys::kCountedAnswer;
    std::optional<sys::AnswerBudget::Grant> grant = large ? room(2 * static_cast<int64_t>(n)) : std::nullopt;
    overBudget = large && !grant;
    if (overBudget) return false;
    buf.resize(n);
    bool sent = r.SerializeToArray(buf.data(), static_cast<int>(n)) && !ws.SendBinary(buf);
    if (grant) std::string().swap(buf);  // no longer counted: given back now
    return sent;
  }

  ravlo::Websocket& ws;
  const std::string address;
  std::string buf;
  bool overBudget = false;  // a record found no room: the export failed
};

// The error that ends an export whose records found no room: in the memory of
// answers in flight, or where a file export says (`why`, a disk bound).
thrift::Error budgetError(const std::string& why = {}) {
  return thrift::Error((why.empty() ? "the memory of answers in flight is used up" : why) + "; try again later");
}

// Answers the end of an export: {0}, or {2} when the engine failed (which it
// logs here): a failed export must not look complete to the tool.
void finishExport(ravlo::Websocket& ws, std::string_view route, const thrift::Error& err) {
  if (err) {
    wireWarn(route, "the export failed: " + err.Text());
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

// A slot for an export of the connection's account; when the account has
// all its exports under way, the export ends at once with {2}.
std::shared_ptr<const std::string> exportSlot(ravlo::HttpContext& ctx, std::string_view route) {
  const std::string account = header(ctx, "username");
  std::shared_ptr<const std::string> slot = exportSlots.Take(account);
  if (!slot) {
    wireWarn(route, "refused: " + account + " has " + std::to_string(kExportsPerAccount) +
                        " exports under way");
    (void)ctx.WS->SendBinary(std::string_view(&kDataError, 1));
  }
  return slot;
}

// One file export's sending: each file is decoded where the web answer
// budgets allow for the reader's address (small ones in memory, large ones in
// the temporary file that readers of the same content share) before a byte of
// it is decoded, waiting for room while the reader stays connected, at most
// kRoomWait a file; then sent as one message from where it lies, its unit's
// encoding framed around it.
struct FileSender {
  FileSender(ravlo::Websocket& w, std::string_view peer)
      : ws(w), place{{std::string(peer), &sys::webAnswerMemory(), &sys::answerDisk()}, [this] { return wait(); }} {}
  FileSender(const FileSender&) = delete;  // the placement's retry points here
  FileSender& operator=(const FileSender&) = delete;

  // True to decode the file again once bytes were given back to a budget;
  // false when the reader left or the file waited its time out (the export
  // failed for want of room).
  bool wait() {
    if (!waitingSince) waitingSince = std::chrono::steady_clock::now();
    if (!sys::waitGivenBackWhile(seen, *waitingSince + kRoomWait, [this] { return ws.Err(); })) {
      overBudget = !ws.Err();
      return false;
    }
    seen = sys::answersGivenBack();
    return true;
  }

  bool operator()(const stub::SnapshotFile& unit, std::string_view data) {
    waitingSince.reset();
    seen = sys::answersGivenBack();
    if (ws.Err()) return false;
    const stub::FileFrame frame = stub::FrameOf(unit, data.size());
    const std::string_view parts[] = {frame.head, data, frame.tail};
    return !ws.SendBinary(parts);
  }

  ravlo::Websocket& ws;
  sys::ExportPlacement place;
  std::optional<std::chrono::steady_clock::time_point> waitingSince;
  uint64_t seen = sys::answersGivenBack();  // give-backs before the next file's try
  bool overBudget = false;
};

// A range export: a 16-byte request that `run` answers with its records and
// the end status. Other messages are ignored.
template <class Run>
void rangeExport(ravlo::HttpContext& ctx, std::string_view route, Run&& run) {
  util::Recover([&] {
    ravlo::Websocket& ws = *ctx.WS;
    int64_t start = 0, limit = 0;
    if (!rangeOf(ws.Read().view(), start, limit)) return;
    std::shared_ptr<const std::string> slot = exportSlot(ctx, route);
    if (!slot) return;
    run(ws, start, limit);
  });
}

}  // namespace

void wireWarn(std::string_view route, std::string_view cause) {
  std::string line(route);
  line.append(": ").append(cause);
  sys::logWarn(line);
}

void wsConfig(ravlo::HttpContext& ctx) {
  util::Recover([&] {
    std::string path(ctx.ReqInfo().Path);
    auto account = guardedCheck(header(ctx, "username"), header(ctx, "password"), true,
                                ctx.Request().RemoteAddr(), "WebSocket " + path)
                       .user;
    const bool observer =
        account && isImportPath(path) && account->type != pelkit::keystore::kAdministrator;
    if (account && !observer) return;
    (void)ctx.WS->SendBinary(std::string_view(&kVerifyFail, 1));
    std::this_thread::sleep_for(kRefusedCloseDelay);
    if (!observer) {
      (void)ctx.WS->Close();
      return;
    }
    // The close frame tells the tool why, so that it does not blame the password.
    (void)ctx.WS->Close(sys::kCloseNeedsAdministrator, sys::kNeedsAdministrator);
  });
}

void exportHandler(ravlo::HttpContext& ctx) {
  util::Recover([&] {
    ravlo::Websocket& ws = *ctx.WS;
    auto msg = ws.Read();
    if (msg.size() != 1 || msg.data()[0] != 1) return;
    std::shared_ptr<const std::string> slot = exportSlot(ctx, "/export");
    if (!slot) return;
    Sender send(ws, ctx.Request().RemoteAddr());
    thrift::Error err = sys::ExportData([&](const stub::SnapshotBean& b) { return send(b); });
    finishExport(ws, "/export", send.overBudget ? budgetError() : err);
  });
}

void exportIncrHandler(ravlo::HttpContext& ctx) {
  const std::string peer(ctx.Request().RemoteAddr());
  rangeExport(ctx, "/exportincr", [&](ravlo::Websocket& ws, int64_t start, int64_t limit) {
    Sender send(ws, peer);
    sys::ERROR err = sys::ExportByIncr(start, limit, [&](const stub::SnapshotBeans& r) { return send(r); });
    finishExport(ws, "/exportincr", send.overBudget ? budgetError() : sys::ToError(err));
  });
}

void exportFileHandler(ravlo::HttpContext& ctx) {
  const std::string peer(ctx.Request().RemoteAddr());
  rangeExport(ctx, "/exportfile", [&](ravlo::Websocket& ws, int64_t start, int64_t limit) {
    FileSender send(ws, peer);
    sys::ERROR err = sys::ExportFile(start, limit, &send.place,
                                     [&](const stub::SnapshotFile& unit, std::string_view data) {
                                       return send(unit, data);
                                     });
    finishExport(ws, "/exportfile", send.overBudget ? budgetError(send.place.to.why) : sys::ToError(err));
  });
}

int64_t wireMessageLimit(std::string_view route) {
  if (route == "/import") return static_cast<int64_t>(sys::dump::kMaxMetaRecord);
  if (route == "/importfile") return static_cast<int64_t>(sys::MaxWireMessage());
  return kRequestMessageLimit;
}

std::shared_ptr<ravlo::MessageMemory> importMemory() {
  static const auto memory = [] {
    // A message is counted in steps of MessageBuffer::kAhead, its copy by its length.
    const size_t one = 2 * (sys::MaxWireMessage() + ravlo::MessageBuffer::kAhead);
    return std::make_shared<ravlo::MessageMemory>(2 * one, one);
  }();
  return memory;
}

// No origin rule: these routes take credentials only from the handshake's
// "username" and "password" headers, which a browser cannot set on a
// WebSocket, so a page of another site has nothing to borrow here.
ravlo::WebsocketConfig wireConfig(std::string_view route) {
  ravlo::WebsocketConfig c;
  c.OnOpen = wsConfig;
  c.OnError = forgetImportState;
  c.MaxPayloadBytes = wireMessageLimit(route);
  if (route == "/importfile") {
    c.Memory = importMemory();
    c.OnRefused = [](std::string_view reason) { wireWarn("/importfile", reason); };
  }
  return c;
}

void registerWireRoutes(ravlo::Ravlo& rv) {
  rv.HandleWebSocketBindConfig("/export", exportHandler, wireConfig("/export"));
  rv.HandleWebSocketBindConfig("/exportincr", exportIncrHandler, wireConfig("/exportincr"));
  rv.HandleWebSocketBindConfig("/exportfile", exportFileHandler, wireConfig("/exportfile"));
  rv.HandleWebSocketBindConfig("/import", importHandler, wireConfig("/import"));
  rv.HandleWebSocketBindConfig("/importfile", importfileHandler, wireConfig("/importfile"));
}

}  // namespace ux
