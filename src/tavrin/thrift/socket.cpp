// TCP connection transports and server sockets.
#include "tavrin/thrift/socket.h"

#include <cstring>
#include <mutex>

namespace thrift {

// Wraps an accepted or established connection and copies its remote address into addr_, so Addr
// reports the peer. A null conn leaves addr_ empty and the socket not open.
TSocket::TSocket(std::shared_ptr<socketConn> conn, TConfigurationPtr cfg)
    : conn_(std::move(conn)), cfg_(std::move(cfg)) {
  if (conn_) addr_ = conn_->RemoteAddr();
}

std::shared_ptr<TSocket> NewTSocketFromConnConf(std::shared_ptr<socketConn> conn, TConfigurationPtr cfg) {
  return std::make_shared<TSocket>(std::move(conn), std::move(cfg));
}

std::shared_ptr<TSocket> NewTSocketFromConnTimeout(std::shared_ptr<socketConn> conn,
                                                   std::chrono::nanoseconds timeout) {
  // The timeout goes through ConnConfiguration, so the new socket's configuration holds only this
  // socket timeout with noPropagation set.
  return NewTSocketFromConnConf(std::move(conn), detail::ConnConfiguration(timeout));
}

Result<std::shared_ptr<TSocket>> NewTSocketConf(std::string_view hostport, TConfigurationPtr cfg) {
  // The host:port is resolved here, so a bad address fails at creation; no connection is made
  // until Open.
  auto addr = ResolveTCPAddr(hostport);
  if (addr.err) return {nullptr, addr.err};
  return {std::make_shared<TSocket>(addr.value, std::move(cfg)), Error()};
}

namespace detail {

TConfigurationPtr ConnConfiguration(std::chrono::nanoseconds timeout, std::shared_ptr<TLSSettings> settings) {
  auto cfg = std::make_shared<TConfiguration>();
  cfg->SocketTimeout = timeout;
  cfg->TLSConfig = std::move(settings);
  cfg->noPropagation = true;
  return cfg;
}

TConfigurationPtr WithConnectTimeout(const TConfigurationPtr& cfg, std::chrono::nanoseconds d) {
  // Works on a copy, so a configuration shared with other transports keeps its old timeouts; an
  // absent cfg starts from the default configuration.
  auto copy = std::make_shared<TConfiguration>(ConfOrDefault(cfg));
  copy->ConnectTimeout = d;
  return copy;
}

TConfigurationPtr WithSocketTimeout(const TConfigurationPtr& cfg, std::chrono::nanoseconds d) {
  auto copy = std::make_shared<TConfiguration>(ConfOrDefault(cfg));
  copy->SocketTimeout = d;
  return copy;
}

Error CheckDialAddress(const TCPAddr& addr) {
  if (addr.empty()) return NewTTransportException(NOT_OPEN, "Cannot open nil address.");
  if (addr.Network().empty()) return NewTTransportException(NOT_OPEN, "Cannot open bad network name.");
  if (addr.String().empty()) return NewTTransportException(NOT_OPEN, "Cannot open bad address.");
  return Error();
}

}  // namespace detail

// cfg_ is pointed at a fresh copy each time; the configuration object it pointed to before is left
// unchanged.
void TSocket::SetConnTimeout(std::chrono::nanoseconds d) { cfg_ = detail::WithConnectTimeout(cfg_, d); }

void TSocket::SetSocketTimeout(std::chrono::nanoseconds d) { cfg_ = detail::WithSocketTimeout(cfg_, d); }

Error TSocket::Open() {
  // Checked before dialling, so an open connection is never replaced by a second Open.
  if (IsOpen()) return NewTTransportException(ALREADY_OPEN, "Socket already connected.");
  if (Error err = detail::CheckDialAddress(addr_)) return err;
  auto fd = detail::ConnectTCP(addr_, ConfOrDefault(cfg_).GetConnectTimeout());
  // The dial failure becomes a NOT_OPEN transport exception that keeps the dial error's text and
  // the error itself as cause.
  if (fd.err) return Error(TExceptionType::kTransport, NOT_OPEN, fd.err.Text(), fd.err);
  // The remote address recorded is addr_ as dialled; the local one is read from the new
  // descriptor.
  conn_ = std::make_shared<socketConn>(fd.value, detail::LocalAddrOf(fd.value), addr_);
  return Error();
}

void TSocket::pushDeadline(bool read, bool write) {
  // The timeout is read from cfg_ on every call, so a SetSocketTimeout or SetTConfiguration
  // between calls takes effect on the next read or write.
  conn_->SetDeadlinesAfter(std::chrono::duration_cast<socketConn::Clock::duration>(ConfOrDefault(cfg_).GetSocketTimeout()),
                           read, write);
}

Error TSocket::Read(char* buf, size_t len, size_t& n) {
  // n is zeroed first so a caller sees 0 bytes on every early failure.
  n = 0;
  if (!IsOpen()) return NewTTransportException(NOT_OPEN, "Connection not open");
  pushDeadline(true, false);
  return NewTTransportExceptionFromError(conn_->Read(buf, len, n));
}

Error TSocket::Write(std::string_view bytes) {
  if (!IsOpen()) return NewTTransportException(NOT_OPEN, "Connection not open");
  pushDeadline(false, true);
  return conn_->Write(bytes);
}

// Without a connection this answers ClosedConnectionError rather than success.
Error TSocket::Close() { return conn_ ? conn_->Close() : ClosedConnectionError(); }

namespace detail {

Error ServerSocketBase::listenLocked() {
  // A second Listen is a no-op; only Open treats an existing listener as ALREADY_OPEN.
  if (listener_) return Error();
  auto fd = ListenTCP(addr_);
  if (fd.err) return fd.err;
  listener_ = std::make_shared<Descriptor>(fd.value);
  return Error();
}

Error ServerSocketBase::Listen() {
  std::unique_lock lock(mu_);
  return listenLocked();
}

Error ServerSocketBase::Open() {
  std::unique_lock lock(mu_);
  if (listener_) return NewTTransportException(ALREADY_OPEN, "Server socket already open");
  return listenLocked();
}

Error ServerSocketBase::Close() {
  std::shared_ptr<Descriptor> l;
  TCPAddr where;
  {
    std::unique_lock lock(mu_);
    // The listener is taken out under the lock but closed after it is released, so Accept,
    // IsListening and Addr are not held up by the close.
    l = std::move(listener_);
    listener_.reset();
    where = addr_;
  }
  int err = 0;
  if (l) l->Close(&err);  // wakes an Accept that waits on it
  if (err != 0) return Error("close tcp " + where.String() + ": " + std::strerror(err));
  return Error();
}

bool ServerSocketBase::IsListening() {
  std::shared_lock lock(mu_);
  return listener_ != nullptr;
}

TCPAddr ServerSocketBase::Addr() {
  std::shared_lock lock(mu_);
  // Falls back to the configured address when not listening or when the listener's own address
  // cannot be read.
  if (!listener_) return addr_;
  TCPAddr a = LocalAddrOf(listener_->fd());
  return a.empty() ? addr_ : a;
}

Result<std::shared_ptr<TTransport>> ServerSocketBase::Accept() {
  {
    std::shared_lock lock(mu_);
    // Checked first, so after Interrupt no accept is attempted and the error is "Transport
    // Interrupted" rather than NOT_OPEN.
    if (interrupted_) return {nullptr, Error("Transport Interrupted")};
  }
  std::shared_ptr<Descriptor> l;
  {
    std::unique_lock lock(mu_);
    // The shared_ptr is copied so the lock is dropped before AcceptTCP waits; the copy keeps the
    // Descriptor alive if Close runs meanwhile.
    l = listener_;
  }
  if (!l) return {nullptr, NewTTransportException(NOT_OPEN, "No underlying server socket")};
  TCPAddr local, remote;
  auto fd = AcceptTCP(*l, addr_, local, remote);
  if (fd.err) return {nullptr, NewTTransportExceptionFromError(fd.err)};
  // Wrap decides the connection transport: a plain TSocket here, a TSSLSocket in the TLS server
  // socket.
  return {Wrap(std::make_shared<socketConn>(fd.value, std::move(local), std::move(remote))), Error()};
}

}  // namespace detail

Error TServerSocket::Interrupt() {
  {
    std::unique_lock lock(mu_);
    // The flag is set before the close, so any Accept begun afterwards fails with "Transport
    // Interrupted".
    interrupted_ = true;
  }
  (void)Close();
  // Close's result is dropped: Interrupt answers success even when closing the listener failed.
  return Error();
}

std::shared_ptr<TTransport> TServerSocket::Wrap(std::shared_ptr<socketConn> conn) {
  // Each accepted connection gets its own configuration carrying clientTimeout_ as its socket
  // timeout.
  return NewTSocketFromConnTimeout(std::move(conn), clientTimeout_);
}

Result<std::shared_ptr<TServerSocket>> NewTServerSocketTimeout(std::string_view addr,
                                                               std::chrono::nanoseconds client_timeout) {
  // Only resolves the address; listening starts with Listen or Open.
  auto resolved = ResolveTCPAddr(addr);
  if (resolved.err) return {nullptr, resolved.err};
  return {std::make_shared<TServerSocket>(resolved.value, client_timeout), Error()};
}

}  // namespace thrift
