// Start, accept loop, connections and stop of the RPC file service.
#include "level1/service.h"

#include <iostream>
#include <thread>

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

constexpr int kBufferSize = 8192;
// Pauses of the accept loop after failures, doubling from the first to the last.
constexpr std::chrono::milliseconds kFirstPause{5};
constexpr std::chrono::milliseconds kLastPause{1000};

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// True when the loop of a connection must end after this outcome of a call.
bool endsConnection(const thrift::Result<bool>& r) {
  const thrift::Error& err = r.err;
  if (err && (thrift::IsAbandonRequest(err) || err.Kind() == thrift::TExceptionType::kTransport ||
              err.HasException(thrift::TExceptionType::kTransport))) {
    return true;
  }
  return !r.value;
}

}  // namespace

namespace {
std::atomic<int> liveConnections{0};
}  // namespace

int LiveConnections() { return liveConnections.load(std::memory_order_acquire); }

void serveConnection(std::shared_ptr<thrift::TTransport> socket,
                     const std::shared_ptr<thrift::TProcessor>& processor) {
  struct Counted {
    ~Counted() { liveConnections.fetch_sub(1, std::memory_order_acq_rel); }
  } counted;
  util::Recover([&] {
    std::shared_ptr<pcontext> pc = newCliContext(socket);
    struct Closer {
      pcontext& pc;
      ~Closer() { pc.close(); }
    } closer{*pc};
    thrift::Context ctx;
    setCliContext(ctx, pc.get());
    auto buffered = std::make_shared<thrift::TBufferedTransport>(socket, kBufferSize);
    // The all-zero configuration travels down to the socket and replaces its
    // client timeout: an established connection has no deadline.
    auto protocol = thrift::NewTCompactProtocolConf(buffered, std::make_shared<thrift::TConfiguration>());
    while (!endsConnection(processor->Process(ctx, *protocol, *protocol))) {
    }
  });
}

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
  if (thrift::Error err = listen(addr, useTLS, certFile, keyFile)) {
    if (isClose.load()) return err;
    std::cout << "operating services start failed: " << err.Text() << std::endl;
    (void)sys::Service->Close();
    sys::Exit(1);
  }
  if (isClose.load()) {
    // Closed while the socket was being made: Close found nothing to close.
    return closeTransport();
  }
  if (useTLS) {
    sys::FmtLog("operating services start tls[", addr, "]");
  } else {
    sys::FmtLog("operating services start[", addr, "]");
    sys::logWarn("operating services listen without TLS on " + addr +
                 ": passwords of Auth travel in clear text");
  }
  acceptLoop(processor);
  return thrift::Error();
}

void service::acceptLoop(const std::shared_ptr<thrift::TProcessor>& processor) {
  std::shared_ptr<thrift::detail::ServerSocketBase> socket;
  {
    std::lock_guard lock(mu_);
    socket = serverTransport;
  }
  std::chrono::milliseconds pause{0};
  for (;;) {
    auto accepted = socket->Accept();
    if (accepted.err) {
      if (isClose.load()) return;
      // Too many open files and the like: wait for connections to end
      // instead of spinning.
      pause = acceptPause(pause);
      std::this_thread::sleep_for(pause);
      continue;
    }
    pause = std::chrono::milliseconds{0};
    const std::shared_ptr<thrift::TTransport>& conn = accepted.value;
    liveConnections.fetch_add(1, std::memory_order_acq_rel);  // serveConnection counts it down
    try {
      std::thread(serveConnection, conn, processor).detach();
    } catch (const std::system_error&) {
      liveConnections.fetch_sub(1, std::memory_order_acq_rel);
      // No thread to serve it: the connection is dropped, the loop goes on.
      (void)conn->Close();
      std::this_thread::sleep_for(kFirstPause);
    }
  }
}

std::chrono::milliseconds acceptPause(std::chrono::milliseconds previous) {
  if (previous < kFirstPause) return kFirstPause;
  return std::min(previous * 2, kLastPause);
}

thrift::Error service::Close() {
  if (trim(sys::Opaddr).empty()) return thrift::Error();
  isClose.store(true);
  return closeTransport();
}

thrift::Error service::closeTransport() {
  std::shared_ptr<thrift::detail::ServerSocketBase> socket;
  {
    std::lock_guard lock(mu_);
    socket = serverTransport;
  }
  return socket ? socket->Close() : thrift::Error();
}

std::string service::ListenAddr() {
  std::lock_guard lock(mu_);
  if (!serverTransport || !serverTransport->IsListening()) return "";
  return serverTransport->Addr().String();
}

void Register() { sys::Servers.Put(3, std::make_shared<service>()); }

}  // namespace level1
