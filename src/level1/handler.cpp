// The handlers of the RPC file service.
#include "level1/handler.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "level1/context.h"
#include "pelkit/keystore/store.h"
#include "pelkit/util/digest.h"
#include "stub/iface_records.h"
#include "sys/answer_budget.h"
#include "sys/conf.h"
#include "sys/errors.h"
#include "sys/hooks.h"
#include "sys/login_guard.h"
#include "util/recover.h"

namespace level1 {

using stub::AckResult;
using stub::KivAck;

namespace {

KivAck Ok() {
  KivAck a;
  a.ok = true;
  return a;
}

KivAck Failed(sys::ERROR err) {
  KivAck a;
  a.ok = false;
  a.error = err->KivError();
  return a;
}

// The login path's name in the log lines of failed logins.
constexpr std::string_view kVia = "RPC Auth";

// What a failed handler answers: never ok.
AckResult Undefined() { return {Failed(sys::ERR_UNDEFINED), thrift::Error()}; }

// Runs `body` under the recovery guard with the connection's pcontext locked.
// The answer to a failure thrown inside is made by `failed`, only then: a call
// allocates nothing for it.
template <class Failed, class F>
auto Guarded(const thrift::Context& ctx, Failed failed, F&& body) -> std::invoke_result_t<Failed&> {
  try {
    pcontext* pc = ctx2CliContext(ctx);
    if (pc == nullptr) throw std::logic_error("call context without CliContext");
    std::lock_guard lock(pc->mux);
    return body(*pc);
  } catch (...) {
    util::LogRecovered();
    return failed();
  }
}

// How long a Get waits for room for its reply while its client stays connected.
constexpr auto kReplyRoomWait = std::chrono::seconds(30);

// The stored bytes of `path` for a reply to `peer`, decoded only where the
// reply budgets have room, shared by the client's address. A read that finds
// no room waits while the client stays connected, at most kReplyRoomWait,
// then fails with an internal error that says so.
thrift::Result<sys::Outcome<pelkit::util::SharedBytes>> readForReply(const thrift::Context& ctx,
                                                                      const std::string& path,
                                                                      const std::string& peer) {
  const auto until = std::chrono::steady_clock::now() + kReplyRoomWait;
  for (;;) {
    sys::DecodeTarget to{peer, &sys::rpcAnswerMemory(), &sys::answerDisk()};
    sys::Outcome<pelkit::util::SharedBytes> read = sys::GetDataTo(path, to);
    if (!to.refused) return {std::move(read), thrift::Error()};
    if (ctx.Done() || std::chrono::steady_clock::now() >= until) {
      return {{}, thrift::Error("the memory of replies in flight is used up; try again later")};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The refusal of a protected call on a connection that has not authenticated;
// its socket is already closed.
AckResult Refused() { return {std::nullopt, sys::ERR_PERM->Error()}; }

}  // namespace

bool sameDigest(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    auto upper = [](unsigned char c) -> unsigned {
      return c - (static_cast<unsigned>(c >= 'a' && c <= 'z') << 5);
    };
    diff |= upper(static_cast<unsigned char>(a[i])) ^ upper(static_cast<unsigned char>(b[i]));
  }
  return diff == 0;
}

std::optional<int8_t> authenticate(const std::string& name, const std::string& pwd) {
  std::optional<pelkit::keystore::UserBean> account = pelkit::keystore::adminStore.GetAdmin(name);
  if (!account) return std::nullopt;
  if (!sameDigest(account->pwd, pelkit::util::Md5Str(pwd))) return std::nullopt;
  return account->type;
}

bool auth(const std::string& name, const std::string& pwd) { return authenticate(name, pwd).has_value(); }

thrift::Result<int8_t> processhandle::Ping(const thrift::Context& ctx) {
  return Guarded(ctx, [] { return thrift::Result<int8_t>{1, thrift::Error()}; },
                 [](pcontext&) { return thrift::Result<int8_t>{1, thrift::Error()}; });
}

AckResult processhandle::Auth(const thrift::Context& ctx, const stub::KivAuth* wa) {
  return Guarded(ctx, Undefined, [&](pcontext& pc) -> AckResult {
    if (!wa || !wa->IsSetName() || !wa->IsSetPwd()) return {Failed(sys::ERR_AUTH), thrift::Error()};
    // Guessing is slowed per account and per address; a refused attempt is
    // answered at once, unchecked.
    sys::LoginGuard::Ticket ticket = sys::loginGuard().Admit(wa->GetName(), pc.peer, kVia);
    if (ticket.Wait().count() > 0) return {Failed(sys::ERR_AUTH), thrift::Error()};
    std::optional<int8_t> type = authenticate(wa->GetName(), wa->GetPwd());
    if (!type) {
      ticket.Failed();
      return {Failed(sys::ERR_AUTH), thrift::Error()};
    }
    ticket.Succeeded();
    pc.isAuth = true;
    pc.canWrite = *type == pelkit::keystore::kAdministrator;
    return {Ok(), thrift::Error()};
  });
}

AckResult processhandle::Append(const thrift::Context& ctx, const stub::KivFile* file) {
  return Guarded(ctx, Undefined, [&](pcontext& pc) -> AckResult {
    if (!noAuthAndClose(pc)) return Refused();
    if (!pc.canWrite) return {Failed(sys::ERR_PERM), thrift::Error()};
    if (!file || file->GetName().empty() || file->GetData().empty()) return {Ok(), thrift::Error()};
    const std::string_view data = file->GetData();
    if (static_cast<int64_t>(data.size()) > sys::DataMaxsize) return {Failed(sys::ERR_OVERSIZE), thrift::Error()};
    const int32_t compress = file->IsSetCompress() ? static_cast<int32_t>(file->GetCompress()) : sys::Compress;
    sys::Outcome<int64_t> stored = sys::AppendData(file->GetName(), data, compress);
    if (stored.err) return {Failed(stored.err), thrift::Error()};
    return {Ok(), thrift::Error()};
  });
}

AckResult processhandle::Delete(const thrift::Context& ctx, const std::string& path) {
  return Guarded(ctx, Undefined, [&](pcontext& pc) -> AckResult {
    if (!noAuthAndClose(pc)) return Refused();
    if (!pc.canWrite) return {Failed(sys::ERR_PERM), thrift::Error()};
    if (path.empty()) return {Ok(), thrift::Error()};
    if (sys::ERROR err = sys::DelData(path)) return {Failed(err), thrift::Error()};
    return {Ok(), thrift::Error()};
  });
}

stub::DataResult processhandle::Get(const thrift::Context& ctx, const std::string& path) {
  return Guarded(ctx, [] { return stub::DataResult{std::nullopt, sys::ERR_UNDEFINED->Error()}; },
                 [&](pcontext& pc) -> stub::DataResult {
                   if (!noAuthAndClose(pc)) return {std::nullopt, sys::ERR_PERM->Error()};
                   stub::KivData out;
                   if (path.empty()) return {std::move(out), thrift::Error()};
                   auto placed = readForReply(ctx, path, pc.peer);
                   if (placed.err) return {std::nullopt, placed.err};
                   sys::Outcome<pelkit::util::SharedBytes>& read = placed.value;
                   // A failed read is an error to the client, never "no data".
                   if (read.err) return {std::nullopt, read.err->Error()};
                   if (!read.value.empty()) {
                     // The reply is written straight from the stored bytes, which
                     // the holder keeps alive until it has been sent.
                     auto holder = std::make_shared<const pelkit::util::SharedBytes>(std::move(read.value));
                     out.data = stub::Binary::Shared(holder, holder->view());
                   }
                   return {std::move(out), thrift::Error()};
                 });
}

AckResult processhandle::Rename(const thrift::Context& ctx, const std::string& path,
                                const std::string& newpath) {
  return Guarded(ctx, Undefined, [&](pcontext& pc) -> AckResult {
    if (!noAuthAndClose(pc)) return Refused();
    if (!pc.canWrite) return {Failed(sys::ERR_PERM), thrift::Error()};
    if (sys::ERROR err = sys::Modify(path, newpath)) return {Failed(err), thrift::Error()};
    return {Ok(), thrift::Error()};
  });
}

}  // namespace level1
