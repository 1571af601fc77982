// level1::service: the RPC file service, key 3 of the server registry. It
// listens on sys::Opaddr (TLS when both admin certificate settings are given)
// and serves every accepted connection in a thread of its own: an 8192-byte
// buffered transport, the compact protocol, and the KivIface dispatcher around
// the shared handler, one call after another until the connection ends.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "sys/server.h"
#include "tavrin/thrift/processor.h"
#include "tavrin/thrift/socket.h"

namespace level1 {

class service final : public sys::Server {
 public:
  // Starts the service; returns only once it is closed (or when there is no
  // operating address). A start failure while open prints "operating services
  // start failed: <error>", closes every service and ends the process with 1.
  thrift::Error Serve() override;
  // Stops accepting; established connections end by themselves.
  thrift::Error Close() override;

  // Opens the listening socket on `addr` and runs the accept loop.
  thrift::Error _server(const std::string& addr, std::shared_ptr<thrift::TProcessor> processor, bool useTLS,
                        const std::string& certFile, const std::string& keyFile);

  // The listening address once listening (the real port after port 0); empty before.
  std::string ListenAddr();

 private:
  thrift::Error listen(const std::string& addr, bool useTLS, const std::string& certFile,
                       const std::string& keyFile);
  void acceptLoop(const std::shared_ptr<thrift::TProcessor>& processor);
  thrift::Error closeTransport();

  std::atomic<bool> isClose{false};
  std::mutex mu_;  // guards serverTransport
  std::shared_ptr<thrift::detail::ServerSocketBase> serverTransport;
};

// The accept loop's pause after a failed accept that followed a pause of
// `previous` (0 after a success): 5 ms, doubling up to one second.
std::chrono::milliseconds acceptPause(std::chrono::milliseconds previous);

// The number of accepted connections whose threads have not ended yet.
int LiveConnections();

// Serves one accepted connection until it ends, then closes it. The accept loop
// counts the connection in LiveConnections before it starts the thread.
void serveConnection(std::shared_ptr<thrift::TTransport> socket, const std::shared_ptr<thrift::TProcessor>& processor);

// The package's registration: puts the service into the registry under key 3.
void Register();

}  // namespace level1
