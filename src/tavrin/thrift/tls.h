// TLS connection transports and the TLS server socket (OpenSSL 3): TLS
// settings, certificate and key loading from PEM files, TSSLSocket and
// TSSLServerSocket. The handshake happens on the first read or write.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tavrin/thrift/socket.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace thrift {

inline constexpr uint16_t VersionTLS10 = 0x0301;
inline constexpr uint16_t VersionTLS11 = 0x0302;
inline constexpr uint16_t VersionTLS12 = 0x0303;
inline constexpr uint16_t VersionTLS13 = 0x0304;

// A certificate chain (leaf first) and its private key.
struct TLSCertificate {
  std::shared_ptr<const void> impl;  // opaque to users
};

// Loads the chain and key from PEM files. An encrypted key fails with an error
// (nothing prompts for a pass phrase); a key that does not match the leaf fails.
Result<TLSCertificate> LoadX509KeyPair(const std::string& cert_file, const std::string& key_file);

struct TLSSettings {
  std::vector<TLSCertificate> Certificates;  // a server presents the first
  uint16_t MinVersion = 0;                   // 0: unset; never below TLS 1.2
  // Client side.
  std::string ServerName;       // name (or IP) the server's certificate must carry; also SNI
  std::string RootCAFile;       // PEM file of trusted roots; empty: the system's
  bool InsecureSkipVerify = false;
};

class TSSLSocket final : public TTransport, public TConfigurationSetter {
 public:
  // Wraps an accepted connection with the server's context.
  TSSLSocket(std::shared_ptr<socketConn> conn, std::shared_ptr<SSL_CTX> ctx, TConfigurationPtr cfg);
  // Wraps an established connection as the client side: the first read or
  // write performs the handshake with the TLS settings of the configuration
  // (see NewTSSLSocketFromConnConf).
  TSSLSocket(std::shared_ptr<socketConn> conn, TConfigurationPtr cfg);
  // A client socket for host:port; Open dials and the first read or write
  // performs the handshake with the TLS settings of the configuration.
  TSSLSocket(std::string host_port, TCPAddr addr, TConfigurationPtr cfg);
  ~TSSLSocket() override;

  void SetTConfiguration(TConfigurationPtr cfg) override { cfg_ = std::move(cfg); }
  const TConfigurationPtr& Configuration() const noexcept { return cfg_; }
  // Client side: the connect timeout of Open and the socket timeout of every
  // read and write (a configuration is made when there is none).
  void SetConnTimeout(std::chrono::nanoseconds d) { cfg_ = detail::WithConnectTimeout(cfg_, d); }
  void SetSocketTimeout(std::chrono::nanoseconds d) { cfg_ = detail::WithSocketTimeout(cfg_, d); }

  // Dials host:port when the socket was made for one; otherwise the address
  // of the connection it wrapped, which must be a usable address.
  Error Open() override;
  Error Read(char* buf, size_t len, size_t& n) override;
  Error Write(std::string_view bytes) override;
  Error Flush(const Context&) override { return Error(); }
  bool IsOpen() override { return conn_ && conn_->IsOpen(); }
  // Safe from another thread while a read or write waits: that operation ends
  // with the closed-connection error.
  Error Close() override;
  Error Interrupt() { return IsOpen() ? Close() : Error(); }
  uint64_t RemainingBytes() override { return kUnknownRemaining; }

  const std::shared_ptr<socketConn>& Conn() const noexcept { return conn_; }
  const TCPAddr& Addr() const noexcept { return addr_; }

 private:
  void pushDeadline(bool read, bool write);
  Error attach(std::shared_ptr<SSL_CTX> ctx, bool server);
  // Makes the client session over conn_: the settings' context, and the name
  // the server's certificate must carry (also sent as SNI).
  Error startClient();
  friend Result<std::shared_ptr<TSSLSocket>> NewTSSLSocketFromConnConf(std::shared_ptr<socketConn> conn,
                                                                       TConfigurationPtr cfg);
  // Runs one OpenSSL operation until it completes, waiting on the socket with
  // the deadline of the direction.
  template <class Op>
  Error drive(const char* what, Op op, size_t& n);

  std::mutex io_;  // one OpenSSL operation at a time on this connection
  std::shared_ptr<socketConn> conn_;
  std::shared_ptr<SSL_CTX> ctx_;
  SSL* ssl_ = nullptr;
  std::string hostPort_;
  TCPAddr addr_;
  TConfigurationPtr cfg_;
};

// A client TLS socket for "host:port".
Result<std::shared_ptr<TSSLSocket>> NewTSSLSocketConf(std::string_view hostport, TConfigurationPtr cfg);
// The client side of TLS over an established connection, with the TLS settings
// of `cfg`. The server's certificate must carry the settings' ServerName, or,
// when that is empty, the connection's remote address (unless verification is
// switched off). Fails when the settings cannot make a client context.
Result<std::shared_ptr<TSSLSocket>> NewTSSLSocketFromConnConf(std::shared_ptr<socketConn> conn,
                                                              TConfigurationPtr cfg);
// The same with a configuration of the socket timeout, the TLS settings and
// noPropagation.
Result<std::shared_ptr<TSSLSocket>> NewTSSLSocketFromConnTimeout(std::shared_ptr<socketConn> conn,
                                                                 std::shared_ptr<TLSSettings> settings,
                                                                 std::chrono::nanoseconds timeout);

// The connection under a plain or TLS socket; null for any other transport and
// for a socket not yet open.
socketConn* SocketConnOf(TTransport* t);

class TSSLServerSocket final : public detail::ServerSocketBase {
 public:
  TSSLServerSocket(TCPAddr addr, std::shared_ptr<TLSSettings> cfg, std::shared_ptr<SSL_CTX> ctx,
                   std::chrono::nanoseconds client_timeout)
      : ServerSocketBase(std::move(addr), client_timeout), cfg_(std::move(cfg)), ctx_(std::move(ctx)) {}
  // Every later Accept fails with "Transport Interrupted"; the listener stays
  // open (Close ends a waiting Accept).
  Error Interrupt() override;
  const std::shared_ptr<TLSSettings>& Settings() const noexcept { return cfg_; }

 protected:
  std::shared_ptr<TTransport> Wrap(std::shared_ptr<socketConn> conn) override;

 private:
  std::shared_ptr<TLSSettings> cfg_;
  std::shared_ptr<SSL_CTX> ctx_;
};

// Resolves the address and prepares the TLS context from the settings. Unset
// or older minimum versions become TLS 1.2, in the caller's settings record.
Result<std::shared_ptr<TSSLServerSocket>> NewTSSLServerSocketTimeout(std::string_view addr,
                                                                     std::shared_ptr<TLSSettings> cfg,
                                                                     std::chrono::nanoseconds client_timeout);

}  // namespace thrift
