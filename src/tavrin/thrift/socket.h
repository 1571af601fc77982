// TCP connection transports and server sockets: TSocket over an established or
// dialled connection, and TServerSocket, which accepts connections for the RPC
// service. Every read and write first sets its deadline from the socket timeout
// of the transport's configuration.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "tavrin/thrift/configuration.h"
#include "tavrin/thrift/net.h"
#include "tavrin/thrift/transport.h"

namespace thrift {

class TSocket final : public TTransport, public TConfigurationSetter {
 public:
  // Wraps an established connection.
  TSocket(std::shared_ptr<socketConn> conn, TConfigurationPtr cfg);
  // A client socket for the address; Open dials it.
  TSocket(TCPAddr addr, TConfigurationPtr cfg) : addr_(std::move(addr)), cfg_(std::move(cfg)) {}

  // Replaces the configuration (an absent one too): the socket timeout in force
  // is the new configuration's.
  void SetTConfiguration(TConfigurationPtr cfg) override { cfg_ = std::move(cfg); }
  const TConfigurationPtr& Configuration() const noexcept { return cfg_; }
  void SetConnTimeout(std::chrono::nanoseconds d);
  void SetSocketTimeout(std::chrono::nanoseconds d);

  Error Open() override;
  Error Read(char* buf, size_t len, size_t& n) override;
  Error Write(std::string_view bytes) override;
  Error Flush(const Context&) override { return Error(); }
  bool IsOpen() override { return conn_ && conn_->IsOpen(); }
  Error Close() override;
  Error Interrupt() { return IsOpen() ? conn_->Close() : Error(); }
  uint64_t RemainingBytes() override { return kUnknownRemaining; }

  const std::shared_ptr<socketConn>& Conn() const noexcept { return conn_; }
  const TCPAddr& Addr() const noexcept { return addr_; }

 private:
  void pushDeadline(bool read, bool write);

  std::shared_ptr<socketConn> conn_;
  TCPAddr addr_;
  TConfigurationPtr cfg_;
};

namespace detail {
// The configuration of a socket over an accepted or established connection:
// the socket timeout and, for TLS, the settings; kept from propagation.
TConfigurationPtr ConnConfiguration(std::chrono::nanoseconds timeout, std::shared_ptr<TLSSettings> settings = nullptr);
// A copy of the configuration (the default when absent) with one timeout set.
TConfigurationPtr WithConnectTimeout(const TConfigurationPtr& cfg, std::chrono::nanoseconds d);
TConfigurationPtr WithSocketTimeout(const TConfigurationPtr& cfg, std::chrono::nanoseconds d);
// Why a client socket cannot dial `addr` (type id NOT_OPEN): no address, one
// without a network name, or one without a text form; success when it can.
Error CheckDialAddress(const TCPAddr& addr);
}  // namespace detail

std::shared_ptr<TSocket> NewTSocketFromConnConf(std::shared_ptr<socketConn> conn, TConfigurationPtr cfg);
// A configuration holding only the timeout and noPropagation.
std::shared_ptr<TSocket> NewTSocketFromConnTimeout(std::shared_ptr<socketConn> conn,
                                                   std::chrono::nanoseconds timeout);
// A client socket for "host:port" (resolved now, dialled by Open).
Result<std::shared_ptr<TSocket>> NewTSocketConf(std::string_view hostport, TConfigurationPtr cfg);

class TServerTransport {
 public:
  virtual ~TServerTransport() = default;
  virtual Error Listen() = 0;
  virtual Result<std::shared_ptr<TTransport>> Accept() = 0;
  virtual Error Close() = 0;
  virtual Error Interrupt() = 0;
};

namespace detail {
// The listening socket shared by the TCP and TLS server sockets. Its lock
// guards the listener and the interrupted flag; Accept never holds it while
// waiting, so Close from another thread ends a waiting Accept.
class ServerSocketBase : public TServerTransport {
 public:
  Error Listen() override;
  // Fails with ALREADY_OPEN "Server socket already open" when listening.
  Error Open();
  Result<std::shared_ptr<TTransport>> Accept() override;
  Error Close() override;
  bool IsListening();
  // The listener's own address when listening (the real port after port 0).
  TCPAddr Addr();

 protected:
  ServerSocketBase(TCPAddr addr, std::chrono::nanoseconds client_timeout)
      : addr_(std::move(addr)), clientTimeout_(client_timeout) {}
  // Makes the connection transport for an accepted descriptor.
  virtual std::shared_ptr<TTransport> Wrap(std::shared_ptr<socketConn> conn) = 0;
  Error listenLocked();

  std::shared_mutex mu_;
  std::shared_ptr<Descriptor> listener_;
  TCPAddr addr_;
  std::chrono::nanoseconds clientTimeout_;
  bool interrupted_ = false;
};
}  // namespace detail

class TServerSocket final : public detail::ServerSocketBase {
 public:
  TServerSocket(TCPAddr addr, std::chrono::nanoseconds client_timeout)
      : ServerSocketBase(std::move(addr), client_timeout) {}
  // Every later Accept fails with "Transport Interrupted"; closes the listener,
  // which ends a waiting Accept.
  Error Interrupt() override;

 protected:
  std::shared_ptr<TTransport> Wrap(std::shared_ptr<socketConn> conn) override;
};

// Resolves the address (host:port or :port); does not listen yet.
Result<std::shared_ptr<TServerSocket>> NewTServerSocketTimeout(std::string_view addr,
                                                               std::chrono::nanoseconds client_timeout);

}  // namespace thrift
