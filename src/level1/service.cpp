// Start, wiring and stop of the RPC file service.
#include "level1/service.h"

#include <sys/resource.h>

#include <algorithm>
#include <iostream>

#include "level1/context.h"
#include "level1/handler.h"
#include "stub/processor.h"
#include "sys/conf.h"
#include "sys/exit.h"
#include "sys/fmtlog.h"
#include "sys/logsink.h"
#include "tavrin/thrift/buffered_transport.h"
#include "tavrin/thrift/compact_protocol.h"
#include "tavrin/thrift/tls.h"
#include "util/recover.h"

namespace level1 {

namespace {

// Size in bytes of the read and write buffer of each connection's buffered transport.
constexpr int kBufferSize = 8192;
// Room for everything of an Append message but the file's bytes (its path,
// the envelope): a length up to the largest file plus this passes the size
// check, so any storable file can be sent, and one just above the largest
// file is answered 4101 by the handler.
constexpr int64_t kMessageOverhead = 64 * 1024;

// Strips the whitespace set at both ends; text that is empty or all whitespace gives "". For
// example, "  :9090\n" becomes ":9090". Serve and Close both trim the address, so an address of
// blanks counts as no address.
std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Each connection's pcontext, in its call context; closed when it ends.
class connectionEvents final : public thrift::TServerEventHandler {
 public:
  // Makes the connection's pcontext from its client transport and puts a raw pointer to it into
  // the call context. The returned shared pointer is the state the server holds for the
  // connection, which keeps that raw pointer valid until deleteContext.
  std::shared_ptr<void> createContext(thrift::Context& ctx, const std::shared_ptr<thrift::TTransport>& client) override {
    std::shared_ptr<pcontext> pc = newCliContext(client);
    setCliContext(ctx, pc.get());
    return pc;
  }
  // Runs when a connection ends and closes its pcontext; a null state is skipped.
  void deleteContext(std::shared_ptr<void> state) override {
    if (state) static_cast<pcontext*>(state.get())->close();
  }
};

// The dispatcher behind the recovery guard: a failure that escapes it is
// logged and ends the connection.
class guardedProcessor final : public thrift::TProcessor {
 public:
  explicit guardedProcessor(std::shared_ptr<thrift::TProcessor> inner) : inner_(std::move(inner)) {}
  // Forwards to the wrapped dispatcher, so handlers registered through the guard land in the map
  // that Process uses.
  void AddToProcessorMap(std::string name, std::shared_ptr<thrift::TProcessorFunction> fn) override {
    inner_->AddToProcessorMap(std::move(name), std::move(fn));
  }
  // catch (...) takes exceptions of every type, not only std::exception. Results the dispatcher
  // returns without throwing, errors included, pass through unchanged.
  thrift::Result<bool> Process(const thrift::Context& ctx, thrift::TProtocol& in, thrift::TProtocol& out) override {
    try {
      return inner_->Process(ctx, in, out);
    } catch (...) {
      util::LogRecovered();
      return {false, thrift::Error("connection failed")};  // made only when a failure was thrown
    }
  }
  const thrift::TProcessorMap& ProcessorMap() const override { return inner_->ProcessorMap(); }

 private:
  std::shared_ptr<thrift::TProcessor> inner_;
};

}  // namespace

// The limit is the largest storable file plus kMessageOverhead, clamped between the runtime's
// default and INT32_MAX. For example, a DataMaxsize of 10 MiB gives 10485760 + 65536 = 10551296
// bytes. A sum below the default keeps the default.
thrift::TConfigurationPtr connectionConfiguration() {
  auto cfg = std::make_shared<thrift::TConfiguration>();
  cfg->MaxMessageSize = static_cast<int32_t>(
      std::clamp<int64_t>(sys::DataMaxsize + kMessageOverhead, thrift::DEFAULT_MAX_MESSAGE_SIZE, INT32_MAX));
  return cfg;
}

// A cap of 0 or less, or a failed getrlimit, returns the cap untouched. Otherwise the soft limit
// must cover want = cap + 256. It is raised to want, or to the hard limit if that is lower; when
// setrlimit fails, the old limit is kept.
int fitConnectionCap(int cap) {
  rlimit rl{};
  if (cap <= 0 || ::getrlimit(RLIMIT_NOFILE, &rl) != 0) return cap;
  const rlim_t want = static_cast<rlim_t>(cap) + kReservedDescriptors;
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? want : std::min(want, rl.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= want) return cap;
  // Trace for cap 1000 with soft and hard limits of 1024: want is 1256, raising cannot pass 1024,
  // and 1024 > 512 gives 1024 − 256 = 768. A soft limit of 400 takes the halving branch and gives
  // 200.
  const int fitted = rl.rlim_cur > 2 * kReservedDescriptors ? static_cast<int>(rl.rlim_cur) - kReservedDescriptors
                                                           : static_cast<int>(rl.rlim_cur / 2);
  sys::logWarn("rpc.maxconns " + std::to_string(cap) + " does not fit the descriptor limit of " +
               std::to_string(rl.rlim_cur) + ": at most " + std::to_string(fitted) + " connections are served");
  return fitted;
}

// RpcMaxConns is clamped to [0, INT32_MAX] before fitting. Without an explicit per-address cap,
// each address gets half the total, rounded up: 768 gives 384 and 7 gives 4.
thrift::TServerOptions serverOptions() {
  thrift::TServerOptions o;
  o.MaxConnections = fitConnectionCap(static_cast<int>(std::clamp<int64_t>(sys::RpcMaxConns, 0, INT32_MAX)));
  // One application host may hold many connections, but not every one.
  o.MaxConnectionsPerAddress = sys::RpcMaxConnsPerAddr
                                   ? static_cast<int>(std::clamp<int64_t>(*sys::RpcMaxConnsPerAddr, 0, INT32_MAX))
                                   : (o.MaxConnections + 1) / 2;
  o.IdleTimeout = sys::RpcIdleTimeout;
  o.MessageTimeout = sys::RpcMsgTimeout;
  return o;
}

// With no address the service is off: it logs and returns no error. TLS needs both the certificate
// and the key; with only one set, the service listens in plain text. A single processhandle serves
// every connection.
thrift::Error service::Serve() {
  const std::string addr = trim(sys::Opaddr);
  if (addr.empty()) {
    sys::FmtLog("no operating services");
    return thrift::Error();
  }
  const std::string& cert = sys::Conf.Admin_Ssl_crt;
  const std::string& key = sys::Conf.Admin_Ssl_crt_key;
  const bool useTLS = !cert.empty() && !key.empty();
  auto processor = stub::NewKivIfaceProcessor(std::make_shared<processhandle>());
  return _server(addr, processor, useTLS, cert, key);
}

// A failure while loading the key pair or making the socket returns before serverTransport is set.
// The socket is stored under mu_ before Listen, so Close can reach it before any server exists.
// Listen itself runs outside the lock.
thrift::Error service::listen(const std::string& addr, bool useTLS, const std::string& certFile,
                              const std::string& keyFile) {
  std::shared_ptr<thrift::detail::ServerSocketBase> socket;
  if (useTLS) {
    auto pair = thrift::LoadX509KeyPair(certFile, keyFile);
    if (pair.err) return pair.err;
    auto settings = std::make_shared<thrift::TLSSettings>();
    settings->Certificates.push_back(pair.value);
    auto made = thrift::NewTSSLServerSocketTimeout(addr, settings, sys::ClientTimeout);
    if (made.err) return made.err;
    socket = made.value;
  } else {
    auto made = thrift::NewTServerSocketTimeout(addr, sys::ClientTimeout);
    if (made.err) return made.err;
    socket = made.value;
  }
  if (!socket) return thrift::Error("no server socket");
  {
    std::lock_guard lock(mu_);
    serverTransport = socket;
  }
  return socket->Listen();
}

thrift::Error service::_server(const std::string& addr, std::shared_ptr<thrift::TProcessor> processor,
                               bool useTLS, const std::string& certFile, const std::string& keyFile) {
  // When Close has already been called, the listen error is returned quietly; otherwise the
  // process exits with status 1.
  if (thrift::Error err = listen(addr, useTLS, certFile, keyFile)) {
    if (isClose.load()) return err;
    std::cout << "operating services start failed: " << err.Text() << std::endl;
    (void)sys::Service->Close();
    sys::Exit(1);
  }
  std::shared_ptr<thrift::TThreadedServer> server;
  {
    std::lock_guard lock(mu_);
    // Close sets isClose before taking mu_. So either Close finds server_ under the lock and stops
    // it, or this check sees isClose and closes the socket here. No server can start after Close.
    if (isClose.load()) {
      // Closed while the socket was being made: Close found no server to stop.
      return serverTransport->Close();
    }
    // Made once and captured by value, so every connection's protocol shares the same
    // configuration.
    const thrift::TConfigurationPtr cfg = connectionConfiguration();
    server_ = server = std::make_shared<thrift::TThreadedServer>(
        std::make_shared<guardedProcessor>(std::move(processor)), serverTransport,
        [](std::shared_ptr<thrift::TTransport> t) { return thrift::NewTBufferedTransport(std::move(t), kBufferSize); },
        [cfg](std::shared_ptr<thrift::TTransport> t) { return thrift::NewTCompactProtocolConf(std::move(t), cfg); },
        serverOptions());
    // Set before Serve, so each accepted connection gets its pcontext.
    server->setServerEventHandler(std::make_shared<connectionEvents>());
  }
  if (useTLS) {
    sys::FmtLog("operating services start tls[", addr, "]");
  } else {
    sys::FmtLog("operating services start[", addr, "]");
    sys::logWarn("operating services listen without TLS on " + addr +
                 ": passwords of Auth travel in clear text");
  }
  // Blocks in the accept loop until the server is stopped.
  return server->Serve();
}

// Without an address nothing was started, so there is nothing to close. Pointers are copied under
// mu_, and Stop or Close runs outside it. Before a server exists, only the listening socket is
// closed.
thrift::Error service::Close() {
  if (trim(sys::Opaddr).empty()) return thrift::Error();
  isClose.store(true);
  std::shared_ptr<thrift::TThreadedServer> server;
  std::shared_ptr<thrift::detail::ServerSocketBase> socket;
  {
    std::lock_guard lock(mu_);
    server = server_;
    socket = serverTransport;
  }
  if (server) return server->Stop();
  return socket ? socket->Close() : thrift::Error();
}

// Empty until a socket exists and is listening.
std::string service::ListenAddr() {
  std::lock_guard lock(mu_);
  if (!serverTransport || !serverTransport->IsListening()) return "";
  return serverTransport->Addr().String();
}

std::shared_ptr<thrift::TThreadedServer> service::currentServer() {
  std::lock_guard lock(mu_);
  return server_;
}

// 0 before the threaded server is made.
int service::Connections() {
  const std::shared_ptr<thrift::TThreadedServer> s = currentServer();
  return s ? s->Connections() : 0;
}

// A no-op before the threaded server is made.
void service::Join() {
  if (const std::shared_ptr<thrift::TThreadedServer> s = currentServer()) s->Join();
}

void Register() { sys::Servers.Put(3, std::make_shared<service>()); }

}  // namespace level1
