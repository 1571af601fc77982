// TLS transports over OpenSSL 3.
#include "tavrin/thrift/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

namespace thrift {

namespace {

// Owns the loaded chain and key and frees every X509 and the key when the last shared pointer to
// it goes, so they live as long as any TLSCertificate copy holding it.
struct CertData {
  std::vector<X509*> chain;  // leaf first
  EVP_PKEY* key = nullptr;
  ~CertData() {
    for (X509* c : chain) X509_free(c);
    EVP_PKEY_free(key);
  }
};

// The queued OpenSSL errors as one text (and the queue emptied).
std::string SslErrors() {
  std::string text;
  // ERR_get_error pops the oldest queued error until none is left, joining the texts with "; "; an
  // empty queue gives "unknown error" so a message never ends in nothing.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown error" : text;
}

// A socket BIO whose sends never raise SIGPIPE (MSG_NOSIGNAL).
int BioWrite(BIO* b, const char* data, int len) {
  // Retry flags are cleared on every call so a stale retry mark from an earlier call cannot turn a
  // real failure into a want-read or want-write.
  BIO_clear_retry_flags(b);
  ssize_t r = ::send(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  // Only these errno values mark a retry, which SSL_get_error then reports as WANT_WRITE and drive
  // answers by polling; any other failure leaves errno for drive's SSL_ERROR_SYSCALL branch.
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(r);
}

int BioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  // recv answers 0 when the peer closes; it is passed on without a retry flag, so OpenSSL sees end
  // of input.
  ssize_t r = ::recv(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<size_t>(len), 0);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(r);
}

int BioPuts(BIO* b, const char* text) { return BioWrite(b, text, static_cast<int>(std::strlen(text))); }

const BIO_METHOD* NoSigpipeSocketMethod() {
  // Built once, in a thread-safe static, and never freed; every TLS socket's BIO uses it.
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "socket without SIGPIPE");
    const BIO_METHOD* base = BIO_s_socket();
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_puts(m, BioPuts);
    // Control, create and destroy are taken from the standard socket BIO, so BIO_set_fd,
    // BIO_get_fd and BIO_NOCLOSE work as for a socket BIO; only the I/O is replaced.
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return m;
  }();
  return method;
}

// Never asks for a pass phrase: an encrypted key fails to load.
int NoPassPhrase(char*, int, int, void*) { return -1; }

std::shared_ptr<SSL_CTX> NewContext(const SSL_METHOD* method, uint16_t min_version) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) return nullptr;
  // TLS 1.2 is the floor: a lower min_version is raised to it, a higher one is kept.
  SSL_CTX_set_min_proto_version(ctx, min_version < VersionTLS12 ? VersionTLS12 : min_version);
  // A peer that closes without close_notify is then treated as if close_notify had come, so drive
  // answers EndOfStream instead of an SSL error.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Lets a write retried after WANT_WRITE pass a different buffer address without OpenSSL
  // rejecting it.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free);
}

Result<std::shared_ptr<SSL_CTX>> ServerContext(const TLSSettings& s) {
  // Only the first certificate is used, and it must have loaded data.
  if (s.Certificates.empty() || !s.Certificates[0].impl) {
    return {nullptr, Error("tls: no certificate configured")};
  }
  auto ctx = NewContext(TLS_server_method(), s.MinVersion);
  if (!ctx) return {nullptr, Error("tls: " + SslErrors())};
  auto cert = std::static_pointer_cast<const CertData>(s.Certificates[0].impl);
  // The leaf becomes the certificate and the rest chain certificates, then the key is set and
  // checked against the leaf; the first failure stops the rest and its queued OpenSSL errors
  // become the message.
  bool ok = SSL_CTX_use_certificate(ctx.get(), cert->chain[0]) == 1;
  for (size_t i = 1; ok && i < cert->chain.size(); ++i) ok = SSL_CTX_add1_chain_cert(ctx.get(), cert->chain[i]) == 1;
  ok = ok && SSL_CTX_use_PrivateKey(ctx.get(), cert->key) == 1 && SSL_CTX_check_private_key(ctx.get()) == 1;
  if (!ok) return {nullptr, Error("tls: " + SslErrors())};
  return {ctx, Error()};
}

Result<std::shared_ptr<SSL_CTX>> ClientContext(const TLSSettings& s) {
  auto ctx = NewContext(TLS_client_method(), s.MinVersion);
  if (!ctx) return {nullptr, Error("tls: " + SslErrors())};
  // With InsecureSkipVerify no peer verification is done and no roots are loaded.
  if (s.InsecureSkipVerify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // An empty RootCAFile uses OpenSSL's default verify paths; otherwise only that file's
    // certificates are trusted.
    int ok = s.RootCAFile.empty() ? SSL_CTX_set_default_verify_paths(ctx.get())
                                  : SSL_CTX_load_verify_locations(ctx.get(), s.RootCAFile.c_str(), nullptr);
    if (ok != 1) return {nullptr, Error("tls: loading trusted roots: " + SslErrors())};
  }
  return {ctx, Error()};
}

}  // namespace

Result<TLSCertificate> LoadX509KeyPair(const std::string& cert_file, const std::string& key_file) {
  // Emptied first so a later SslErrors reports only errors from this load.
  ERR_clear_error();
  auto data = std::make_shared<CertData>();
  BIO* bio = BIO_new_file(cert_file.c_str(), "r");
  if (bio == nullptr) return {{}, Error("open " + cert_file + ": " + std::strerror(errno))};
  while (X509* c = PEM_read_bio_X509(bio, nullptr, NoPassPhrase, nullptr)) data->chain.push_back(c);
  BIO_free(bio);
  ERR_clear_error();  // the end of the file
  if (data->chain.empty()) return {{}, Error("tls: failed to find any PEM data in certificate input")};
  bio = BIO_new_file(key_file.c_str(), "r");
  if (bio == nullptr) return {{}, Error("open " + key_file + ": " + std::strerror(errno))};
  data->key = PEM_read_bio_PrivateKey(bio, nullptr, NoPassPhrase, nullptr);
  BIO_free(bio);
  if (data->key == nullptr) {
    return {{}, Error("tls: failed to parse private key (an encrypted key is not supported): " + SslErrors())};
  }
  // The leaf and key must match; the mismatch error is cleared so it does not show up in a later
  // SslErrors.
  if (X509_check_private_key(data->chain[0], data->key) != 1) {
    ERR_clear_error();
    return {{}, Error("tls: private key does not match public key")};
  }
  return {TLSCertificate{std::move(data)}, Error()};
}

// ---- TSSLSocket ----

TSSLSocket::TSSLSocket(std::shared_ptr<socketConn> conn, std::shared_ptr<SSL_CTX> ctx, TConfigurationPtr cfg)
    : conn_(std::move(conn)), cfg_(std::move(cfg)) {
  // The server side: attach puts the session in accept state; if it fails, ssl_ stays null and
  // every read or write answers "tls: no session".
  if (conn_) addr_ = conn_->RemoteAddr();
  (void)attach(std::move(ctx), true);
}

// A client socket with no connection or session until Open.
TSSLSocket::TSSLSocket(std::string host_port, TCPAddr addr, TConfigurationPtr cfg)
    : hostPort_(std::move(host_port)), addr_(std::move(addr)), cfg_(std::move(cfg)) {}

TSSLSocket::~TSSLSocket() {
  // SSL_free also frees the BIO handed over by SSL_set_bio; the descriptor stays open because of
  // BIO_NOCLOSE.
  if (ssl_ != nullptr) SSL_free(ssl_);
}

Error TSSLSocket::attach(std::shared_ptr<SSL_CTX> ctx, bool server) {
  // ctx_ is kept so the SSL_CTX outlives the session made from it.
  ctx_ = std::move(ctx);
  if (!ctx_ || !conn_) return Error("tls: no context");
  ssl_ = SSL_new(ctx_.get());
  if (ssl_ == nullptr) return Error("tls: " + SslErrors());
  const int fd = conn_->descriptor().fd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);  // deadlines are kept by poll
  // The BIO is non-blocking through the descriptor, so SSL calls return WANT_READ or WANT_WRITE
  // and drive waits in poll against the deadline.
  BIO* bio = BIO_new(NoSigpipeSocketMethod());
  if (bio == nullptr) return Error("tls: " + SslErrors());
  BIO_set_fd(bio, fd, BIO_NOCLOSE);  // the descriptor belongs to conn_
  // One BIO serves both directions; the session takes ownership of it.
  SSL_set_bio(ssl_, bio, bio);
  // No handshake runs here; it happens inside the first SSL_read_ex or SSL_write_ex that drive
  // makes.
  if (server) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
  }
  return Error();
}

Result<std::shared_ptr<TSSLSocket>> NewTSSLSocketConf(std::string_view hostport, TConfigurationPtr cfg) {
  auto addr = ResolveTCPAddr(hostport);
  if (addr.err) return {nullptr, addr.err};
  // The host:port text is kept so startClient can take the name to verify from it.
  return {std::make_shared<TSSLSocket>(std::string(hostport), addr.value, std::move(cfg)), Error()};
}

// Makes no session; NewTSSLSocketFromConnConf runs startClient on it.
TSSLSocket::TSSLSocket(std::shared_ptr<socketConn> conn, TConfigurationPtr cfg)
    : conn_(std::move(conn)), cfg_(std::move(cfg)) {
  if (conn_) addr_ = conn_->RemoteAddr();
}

Result<std::shared_ptr<TSSLSocket>> NewTSSLSocketFromConnConf(std::shared_ptr<socketConn> conn,
                                                              TConfigurationPtr cfg) {
  auto socket = std::make_shared<TSSLSocket>(std::move(conn), std::move(cfg));
  if (Error err = socket->startClient()) return {nullptr, err};
  return {socket, Error()};
}

Result<std::shared_ptr<TSSLSocket>> NewTSSLSocketFromConnTimeout(std::shared_ptr<socketConn> conn,
                                                                 std::shared_ptr<TLSSettings> settings,
                                                                 std::chrono::nanoseconds timeout) {
  return NewTSSLSocketFromConnConf(std::move(conn), detail::ConnConfiguration(timeout, std::move(settings)));
}

// Answers the raw, non-owning socketConn of a plain or TLS socket, and null for any other
// transport.
socketConn* SocketConnOf(TTransport* t) {
  if (auto* s = dynamic_cast<TSocket*>(t)) return s->Conn().get();
  if (auto* s = dynamic_cast<TSSLSocket*>(t)) return s->Conn().get();
  return nullptr;
}

Error TSSLSocket::startClient() {
  const TConfiguration& cfg = ConfOrDefault(cfg_);
  TLSSettings defaults;
  // Without TLS settings in the configuration, default-constructed settings are used.
  const TLSSettings& s = cfg.GetTLSConfig() ? *cfg.GetTLSConfig() : defaults;
  auto ctx = ClientContext(s);
  if (ctx.err) return ctx.err;
  if (Error err = attach(ctx.value, false)) return err;
  // The name to verify: the one asked for, else the host dialled, else the
  // address of the peer; never no check at all unless switched off.
  std::string name = s.ServerName;
  if (name.empty() && !hostPort_.empty()) name = HostOf(hostPort_);
  if (name.empty()) name = HostOf(addr_.String());
  // A name asked for as "[v6]" is the address inside the brackets.
  if (name.size() >= 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
  if (!s.InsecureSkipVerify && !name.empty()) {
    unsigned char ip[16];
    // An IP literal is checked against the certificate's IP addresses, any other name as a host
    // name; the 16-byte buffer fits either family.
    const bool is_ip = inet_pton(AF_INET, name.c_str(), ip) == 1 || inet_pton(AF_INET6, name.c_str(), ip) == 1;
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str());
    } else {
      SSL_set1_host(ssl_, name.c_str());
    }
  }
  // The SNI name is sent even when verification is off.
  if (!name.empty()) SSL_set_tlsext_host_name(ssl_, name.c_str());
  return Error();
}

Error TSSLSocket::Open() {
  if (IsOpen()) return NewTTransportException(ALREADY_OPEN, "Socket already connected.");
  // A socket made from host:port had its address resolved at creation, so only the other kind is
  // checked here.
  if (hostPort_.empty()) {
    if (Error err = detail::CheckDialAddress(addr_)) return err;
  }
  auto fd = detail::ConnectTCP(addr_, ConfOrDefault(cfg_).GetConnectTimeout());
  if (fd.err) return Error(TExceptionType::kTransport, NOT_OPEN, fd.err.Text(), fd.err);
  // The earlier session is freed so a reopened socket starts a new handshake on the new
  // connection.
  if (ssl_ != nullptr) {
    SSL_free(ssl_);  // the session of an earlier connection
    ssl_ = nullptr;
  }
  conn_ = std::make_shared<socketConn>(fd.value, detail::LocalAddrOf(fd.value), addr_);
  // A failure to set up the session is reported as NOT_OPEN with its text and cause.
  if (Error err = startClient()) return Error(TExceptionType::kTransport, NOT_OPEN, err.Text(), err);
  return Error();
}

void TSSLSocket::pushDeadline(bool read, bool write) {
  conn_->SetDeadlinesAfter(std::chrono::duration_cast<socketConn::Clock::duration>(ConfOrDefault(cfg_).GetSocketTimeout()),
                           read, write);
}

// Runs op and, on WANT_READ or WANT_WRITE, polls the descriptor until ready or the deadline, then
// retries. Acquire fails on a closed descriptor; the Release guard undoes it on every return.
template <class Op>
Error TSSLSocket::drive(const char* what, Op op, size_t& n) {
  n = 0;
  if (ssl_ == nullptr) return Error("tls: no session");
  Descriptor& d = conn_->descriptor();
  if (!d.Acquire()) return ClosedConnectionError();
  struct Release {
    Descriptor& d;
    ~Release() { d.Release(); }
  } release{d};
  const bool reading = std::strcmp(what, "read") == 0;
  // The deadline is taken once before the loop, so all retries share it: with a 5 s timeout, three
  // waits together get at most 5 s.
  const auto deadline = reading ? conn_->ReadDeadline() : conn_->WriteDeadline();
  for (;;) {
    // The error queue and errno are cleared per attempt so SSL_get_error and the SYSCALL check see
    // only this one.
    ERR_clear_error();
    errno = 0;
    size_t done = 0;
    int r = op(&done);
    if (r == 1) {
      n = done;
      return Error();
    }
    const int e = SSL_get_error(ssl_, r);
    short events = 0;
    if (e == SSL_ERROR_WANT_READ) events = POLLIN;
    if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events != 0 && conn_->IsOpen()) {
      if (Error err = socketConn::Wait(d.fd(), events, deadline, what, *conn_)) return err;
      continue;
    }
    // A connection closed during the call answers ClosedConnectionError whatever SSL reported.
    if (!conn_->IsOpen()) return ClosedConnectionError();
    if (e == SSL_ERROR_ZERO_RETURN) return EndOfStream();
    // SYSCALL with an empty queue: errno 0 means the TCP stream ended, answered as EndOfStream;
    // otherwise the OS error is reported.
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return errno == 0 ? EndOfStream() : conn_->OpError(what, errno);
    }
    return Error(std::string(what) + " tls " + conn_->LocalAddr().String() + "->" + conn_->RemoteAddr().String() +
                 ": " + SslErrors());
  }
}

Error TSSLSocket::Read(char* buf, size_t len, size_t& n) {
  n = 0;
  if (!IsOpen()) return NewTTransportException(NOT_OPEN, "Connection not open");
  // A zero-length read returns at once without touching the session.
  if (len == 0) return Error();
  pushDeadline(true, false);
  // io_ keeps reads and writes on this session from running at the same time.
  std::lock_guard lock(io_);
  return NewTTransportExceptionFromError(
      drive("read", [&](size_t* done) { return SSL_read_ex(ssl_, buf, len, done); }, n));
}

Error TSSLSocket::Write(std::string_view bytes) {
  if (!IsOpen()) return NewTTransportException(NOT_OPEN, "Connection not open");
  pushDeadline(false, true);
  std::lock_guard lock(io_);
  // Loops until every byte is written, dropping the count written by each drive.
  while (!bytes.empty()) {
    size_t n = 0;
    Error err = drive("write", [&](size_t* done) { return SSL_write_ex(ssl_, bytes.data(), bytes.size(), done); }, n);
    if (err) return err;
    bytes.remove_prefix(n);
  }
  return Error();
}

Error TSSLSocket::Close() {
  if (!conn_) return ClosedConnectionError();
  if (conn_->IsOpen() && ssl_ != nullptr) {
    // try_to_lock: Close never waits behind a read or write in progress; then no close_notify is
    // sent.
    std::unique_lock lock(io_, std::try_to_lock);
    // close_notify is sent only after a finished handshake.
    if (lock.owns_lock() && SSL_is_init_finished(ssl_)) {
      SSL_shutdown(ssl_);  // close_notify, without waiting for the peer's
      ERR_clear_error();
    }
  }
  return conn_->Close();
}

// ---- TSSLServerSocket ----

Error TSSLServerSocket::Interrupt() {
  // Only the flag is set, so Accepts begun afterwards fail with "Transport Interrupted"; the
  // listener stays open.
  std::unique_lock lock(mu_);
  interrupted_ = true;
  return Error();
}

std::shared_ptr<TTransport> TSSLServerSocket::Wrap(std::shared_ptr<socketConn> conn) {
  // Every accepted connection shares ctx_ and gets a configuration with clientTimeout_ and these
  // TLS settings.
  return std::make_shared<TSSLSocket>(std::move(conn), ctx_, detail::ConnConfiguration(clientTimeout_, cfg_));
}

Result<std::shared_ptr<TSSLServerSocket>> NewTSSLServerSocketTimeout(std::string_view addr,
                                                                     std::shared_ptr<TLSSettings> cfg,
                                                                     std::chrono::nanoseconds client_timeout) {
  if (!cfg) cfg = std::make_shared<TLSSettings>();
  // The settings object is changed in place, so a caller holding the same settings sees the raised
  // MinVersion.
  if (cfg->MinVersion < VersionTLS12) cfg->MinVersion = VersionTLS12;
  auto resolved = ResolveTCPAddr(addr);
  if (resolved.err) return {nullptr, resolved.err};
  // The context is built once here, so a bad certificate or key fails at creation rather than at
  // the first accept.
  auto ctx = ServerContext(*cfg);
  if (ctx.err) return {nullptr, ctx.err};
  return {std::make_shared<TSSLServerSocket>(resolved.value, std::move(cfg), ctx.value, client_timeout), Error()};
}

}  // namespace thrift
