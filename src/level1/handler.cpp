// The handlers of the RPC file service.
#include "level1/handler.h"

#include <chrono>
#include <memory>
#include <string>
#include <stdexcept>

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

// The answer to an Auth that the login guard refused unchecked: the code of a
// failed verification (peers rely on it), with a text that says it was not
// checked and when to try again.
AckResult NotChecked(std::chrono::seconds wait) {
  KivAck a;
  a.ok = false;
  a.error = sys::ERR_AUTH->KivError();
  a.error->info = "not checked: too many failed logins from this address, try again in " +
                  std::to_string(wait.count()) + " s";
  return {std::move(a), thrift::Error()};
}

// Takes in an account change made since the connection's account was last
// looked up (one atomic load when there was none): a deleted account, or one
// with another password, leaves the connection unauthenticated; a changed
// type changes its rights. Call under pc.mux.
void Recheck(pcontext& pc) {
  if (!pc.isAuth) return;
  const uint64_t version = pelkit::keystore::adminStore.AccountsVersion();
  if (version == pc.accountsVersion) return;
  pc.accountsVersion = version;
  std::optional<pelkit::keystore::UserBean> account = pelkit::keystore::adminStore.GetAdmin(pc.account);
  if (!account || !sameDigest(account->pwd, pc.digest)) {
    pc.isAuth = pc.canWrite = false;
    pc.account.clear();
    pc.digest.clear();
    return;
  }
  pc.canWrite = account->type == pelkit::keystore::kAdministrator;
}

// True when the connection is authenticated as an account that still holds;
// otherwise closes the socket and answers false. Call under pc.mux.
bool Authorised(pcontext& pc) {
  Recheck(pc);
  return noAuthAndClose(pc);
}

// How long a Get waits for room for its reply while its client stays connected.
constexpr auto kReplyRoomWait = std::chrono::seconds(30);

// The stored bytes of `path` for a reply to `peer`, decoded only where the
// reply budgets have room, shared by the client's address. A read that finds
// no room tries again once bytes are given back to a budget, while the client
// stays connected, at most kReplyRoomWait; then it fails with an internal
// error that names the bound that held (a large reply waits for disk).
thrift::Result<sys::Outcome<pelkit::util::SharedBytes>> readForReply(const thrift::Context& ctx,
                                                                      const std::string& path,
                                                                      const std::string& peer) {
  const auto until = std::chrono::steady_clock::now() + kReplyRoomWait;
  for (;;) {
    const uint64_t seen = sys::answersGivenBack();
    sys::DecodeTarget to{peer, &sys::rpcAnswerMemory(), &sys::answerDisk()};
    sys::Outcome<pelkit::util::SharedBytes> read = sys::GetDataTo(path, to);
    if (!to.refused) return {std::move(read), thrift::Error()};
    if (!sys::waitGivenBackWhile(seen, until, [&ctx] { return ctx.Done(); })) {
      return {{}, thrift::Error((to.why.empty() ? "the memory of replies in flight is used up" : to.why) +
                                "; try again later")};
    }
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

std::optional<pelkit::keystore::UserBean> authenticate(const std::string& name, const std::string& pwd) {
  std::optional<pelkit::keystore::UserBean> account = pelkit::keystore::adminStore.GetAdmin(name);
  if (!account) return std::nullopt;
  if (!sameDigest(account->pwd, pelkit::util::Md5Str(pwd))) return std::nullopt;
  return account;
}

bool auth(const std::string& name, const std::string& pwd) { return authenticate(name, pwd).has_value(); }

thrift::Result<int8_t> processhandle::Ping(const thrift::Context& ctx) {
  return Guarded(ctx, [] { return thrift::Result<int8_t>{1, thrift::Error()}; },
                 [](pcontext&) { return thrift::Result<int8_t>{1, thrift::Error()}; });
}

AckResult processhandle::Auth(const thrift::Context& ctx, const stub::KivAuth* wa) {
  return Guarded(ctx, Undefined, [&](pcontext& pc) -> AckResult {
    if (!wa || !wa->IsSetName() || !wa->IsSetPwd()) return {Failed(sys::ERR_AUTH), thrift::Error()};
    // Guessing is bounded per address and slowed per account (a short wait
    // here); a refused attempt is answered at once, unchecked, and says so.
    sys::LoginGuard::Ticket ticket = sys::loginGuard().Admit(wa->GetName(), pc.peer, kVia);
    if (ticket.Wait().count() > 0) return NotChecked(ticket.Wait());
    // The version before the look-up: a change after it is taken in at the next call.
    const uint64_t version = pelkit::keystore::adminStore.AccountsVersion();
    std::optional<pelkit::keystore::UserBean> account = authenticate(wa->GetName(), wa->GetPwd());
    if (!account) {
      ticket.Failed();
      return {Failed(sys::ERR_AUTH), thrift::Error()};
    }
    ticket.Succeeded();
    pc.isAuth = true;
    pc.canWrite = account->type == pelkit::keystore::kAdministrator;
    pc.account = wa->GetName();
    pc.digest = std::move(account->pwd);
    pc.accountsVersion = version;
    return {Ok(), thrift::Error()};
  });
}

AckResult processhandle::Append(const thrift::Context& ctx, const stub::KivFile* file) {
  return Guarded(ctx, Undefined, [&](pcontext& pc) -> AckResult {
    if (!Authorised(pc)) return Refused();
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
    if (!Authorised(pc)) return Refused();
    if (!pc.canWrite) return {Failed(sys::ERR_PERM), thrift::Error()};
    if (path.empty()) return {Ok(), thrift::Error()};
    if (sys::ERROR err = sys::DelData(path)) return {Failed(err), thrift::Error()};
    return {Ok(), thrift::Error()};
  });
}

stub::DataResult processhandle::Get(const thrift::Context& ctx, const std::string& path) {
  return Guarded(ctx, [] { return stub::DataResult{std::nullopt, sys::ERR_UNDEFINED->Error()}; },
                 [&](pcontext& pc) -> stub::DataResult {
                   if (!Authorised(pc)) return {std::nullopt, sys::ERR_PERM->Error()};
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
    if (!Authorised(pc)) return Refused();
    if (!pc.canWrite) return {Failed(sys::ERR_PERM), thrift::Error()};
    if (sys::ERROR err = sys::Modify(path, newpath)) return {Failed(err), thrift::Error()};
    return {Ok(), thrift::Error()};
  });
}

}  // namespace level1
