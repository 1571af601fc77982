// TThreadedServer: accepts connections and serves each in a thread of its own,
// which the server owns and joins. Calls of one connection run one after
// another through the processor. The server bounds what connections can hold:
// a cap on connections served at once, and on those from one client address
// (past either a new connection is answered with an application exception and
// closed at once, while the others go on),
// how long a connection may wait before its next message, and how long one
// message may take to arrive, or one reply to be written. A failed accept (no
// descriptor left, say) pauses the loop instead of spinning.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <memory>
#include <mutex>
#include <thread>

#include "tavrin/thrift/processor.h"
#include "tavrin/thrift/socket.h"

namespace thrift {

struct TServerOptions {
  // Connections served at once; 0 means no cap.
  int MaxConnections = 0;
  // Connections from one client address (IP, whatever the port) served at
  // once; 0 means no cap of its own.
  int MaxConnectionsPerAddress = 0;
  // How long a connection may stay without beginning a message; 0: no limit.
  std::chrono::nanoseconds IdleTimeout{0};
  // How long a message may take from its first byte to its last, and how long
  // writing one reply may take; 0: no limit.
  std::chrono::nanoseconds MessageTimeout{0};
};

// Hooks around each served connection.
class TServerEventHandler {
 public:
  virtual ~TServerEventHandler() = default;
  // A connection begins; `ctx` is the call context of all its calls and
  // `client` the accepted transport. What this answers is kept for the
  // connection and handed to deleteContext when it ends.
  virtual std::shared_ptr<void> createContext(Context& ctx, const std::shared_ptr<TTransport>& client) = 0;
  // The connection has ended, however it ended (a throw included).
  virtual void deleteContext(std::shared_ptr<void> state) = 0;
};

// Wraps a connection's transport (a buffered transport, say).
using TTransportFactoryFn = std::function<std::shared_ptr<TTransport>(std::shared_ptr<TTransport>)>;
// Makes a connection's protocol over the wrapped transport.
using TProtocolFactoryFn = std::function<std::unique_ptr<TProtocol>(std::shared_ptr<TTransport>)>;

class TThreadedServer {
 public:
  TThreadedServer(std::shared_ptr<TProcessor> processor, std::shared_ptr<TServerTransport> serverTransport,
                  TTransportFactoryFn transports, TProtocolFactoryFn protocols, TServerOptions options = {});
  // Stops, closes every connection and joins every thread. Serve must have
  // returned (or never run).
  ~TThreadedServer();
  TThreadedServer(const TThreadedServer&) = delete;
  TThreadedServer& operator=(const TThreadedServer&) = delete;

  // Set before Serve.
  void setServerEventHandler(std::shared_ptr<TServerEventHandler> handler) { events_ = std::move(handler); }

  // Listens (unless already listening) and accepts until Stop. Answers the
  // listen failure, or no error once stopped. Connections outlive it.
  Error Serve();
  // Ends the accept loop by closing the listener (its close result is the
  // answer); accepted connections go on until they end by themselves. Safe
  // from any thread, also before Serve.
  Error Stop();
  // Closes every connection being served; their threads end at once.
  void InterruptConnections();
  // Waits until no connection is being served, and joins every thread.
  void Join();

  // Connections being served now.
  int Connections();
  const TServerOptions& Options() const noexcept { return options_; }

 private:
  struct Connection {
    std::thread thread;
    std::shared_ptr<TTransport> client;
    std::string peer;  // the client's address without the port
  };
  using Slot = std::list<Connection>::iterator;

  bool start(const std::shared_ptr<TTransport>& client);
  // The refusal's reason when a new connection from `peer` would pass a cap
  // (under mu_); empty when it may be served.
  std::string overCap(const std::string& peer);
  void run(Slot slot);
  void serve(const std::shared_ptr<TTransport>& client);
  void refuse(const std::shared_ptr<TTransport>& client, const std::string& why);
  // Sleeps for the pause unless Stop comes first.
  void pause(std::chrono::milliseconds d);

  const std::shared_ptr<TProcessor> processor_;
  const std::shared_ptr<TServerTransport> transport_;
  const TTransportFactoryFn transports_;
  const TProtocolFactoryFn protocols_;
  const TServerOptions options_;
  std::shared_ptr<TServerEventHandler> events_;

  std::mutex mu_;  // guards what follows
  std::condition_variable changed_;  // a connection ended, or Stop
  bool stopped_ = false;
  std::list<Connection> live_;  // connections being served
  std::list<Connection> done_;  // ended connections whose threads are not joined yet
  std::map<std::string, int, std::less<>> per_peer_;  // live connections by client address
};

// The pause of the accept loop after a failed accept that followed a pause of
// `previous` (0 after a success): 5 ms, doubling up to one second.
std::chrono::milliseconds acceptPause(std::chrono::milliseconds previous);

}  // namespace thrift
