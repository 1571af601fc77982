// Per-connection state of the RPC service.
#include "level1/context.h"

#include "pelkit/util/uuid64.h"
#include "tavrin/thrift/tls.h"
#include "util/recover.h"

namespace level1 {

namespace {
// The key of the connection's pcontext in a call context ("CliContext").
constexpr char kCliContext[] = "CliContext";
}  // namespace

namespace {
// The remote address of an accepted plain or TLS socket.
std::string peerOf(const std::shared_ptr<thrift::TTransport>& t) {
  const thrift::socketConn* conn = thrift::SocketConnOf(t.get());
  return conn != nullptr ? conn->RemoteAddr().String() : std::string();
}
}  // namespace

pcontext::pcontext(std::shared_ptr<thrift::TTransport> socket)
    : Id(pelkit::util::UUID64()), tt(std::move(socket)), peer(peerOf(tt)) {}

void pcontext::close() {
  util::Recover([this] {
    std::lock_guard lock(mux);
    if (_isClose) return;
    _isClose = true;
    if (tt) (void)tt->Close();
  });
}

std::shared_ptr<pcontext> newCliContext(std::shared_ptr<thrift::TTransport> socket) {
  return std::make_shared<pcontext>(std::move(socket));
}

void setCliContext(thrift::Context& ctx, pcontext* pc) { ctx.SetValue(kCliContext, pc); }

pcontext* ctx2CliContext(const thrift::Context& ctx) {
  return static_cast<pcontext*>(ctx.Value(kCliContext));
}

bool noAuthAndClose(pcontext& pc) {
  if (pc.isAuth) return true;
  if (pc.tt) (void)pc.tt->Close();
  return false;
}

}  // namespace level1
