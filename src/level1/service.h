// level1::service: the RPC file service, key 3 of the server registry. It
// listens on sys::Opaddr (TLS when both admin certificate settings are given)
// and hands every accepted connection to the runtime's threaded server: an
// 8192-byte buffered transport, the compact protocol with a message limit that
// fits the largest storable file, and the KivIface dispatcher around the shared
// handler. The connection caps (in all and per client address) and deadlines
// are the "rpc.*" settings.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "sys/server.h"
#include "tavrin/thrift/processor.h"
#include "tavrin/thrift/server.h"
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
  // Connections being served now.
  int Connections();
  // Waits until no connection is being served and their threads are joined.
  void Join();

 private:
  thrift::Error listen(const std::string& addr, bool useTLS, const std::string& certFile,
                       const std::string& keyFile);
  // The threaded server once made; null before.
  std::shared_ptr<thrift::TThreadedServer> currentServer();

  std::atomic<bool> isClose{false};
  std::mutex mu_;  // guards serverTransport and server_
  std::shared_ptr<thrift::detail::ServerSocketBase> serverTransport;
  std::shared_ptr<thrift::TThreadedServer> server_;
};

// The protocol limits of a connection: a message size that takes the largest
// storable file (sys::DataMaxsize) with room for the rest of the message.
thrift::TConfigurationPtr connectionConfiguration();
// The server's caps and deadlines, from the settings (the cap fitted to the
// descriptor limit; the share of one client address half of it unless set).
thrift::TServerOptions serverOptions();

// Descriptors kept beside the connections for the store, data files and logs.
inline constexpr int kReservedDescriptors = 256;
// The connection cap that the process's descriptor limit allows: the soft
// limit is raised (up to the hard one) to hold `cap` connections and the
// reserve; when even the hard limit is lower, the cap is lowered to fit, with a
// WARN. A cap of 0 (none) stays.
int fitConnectionCap(int cap);

// The package's registration: puts the service into the registry under key 3.
void Register();

}  // namespace level1
