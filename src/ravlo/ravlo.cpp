// Route registration, mounting, the per-route handling, and start and stop.
#include "ravlo/ravlo.h"

#include <openssl/ssl.h>

#include <set>


#include "ravlo/form.h"
#include "ravlo/log.h"
#include "ravlo/server.h"
#include "ravlo/static.h"

namespace ravlo {
namespace {

using namespace std::chrono_literals;
namespace ssl = boost::asio::ssl;

// An empty ContextHandler gives an empty HandlerFunc, so httpHandler skips calling it. Otherwise
// each request gets a fresh HttpContext on the stack.
HandlerFunc Wrap(ContextHandler h) {
  if (!h) return {};
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    HttpContext ctx(&w, &r);
    h(ctx);
  };
}

thrift::Error EmptyPattern() { return thrift::Error("pattern must not be empty"); }

// The pattern without blanks, refused when empty, not rooted, or seen before.
thrift::Result<std::string> checkpattern(std::set<std::string>& seen, std::string_view pattern) {
  // Only ' ' characters are dropped; tabs and other blanks stay. For example, " /a b" becomes
  // "/ab". `seen` is shared by every route kind in one mount pass, so the same pattern used for a
  // handler and a static route is refused.
  std::string p;
  for (char c : pattern) {
    if (c != ' ') p.push_back(c);
  }
  if (p.empty()) return {{}, EmptyPattern()};
  if (p.front() != '/') {
    return {{}, thrift::Error("pattern is in an incorrect format and must start with a `/` : " + p)};
  }
  if (!seen.insert(p).second) return {{}, thrift::Error("pattern cannot be defined repeatedly : " + p)};
  return {std::move(p), {}};
}

// The ALPN callback offers only http/1.1. kHttp11 is a length-prefixed protocol list, and `sizeof
// - 1` drops the string's terminating NUL. When the client's list lacks http/1.1, NOACK lets the
// handshake go on without ALPN.
int SelectHttp11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  static const unsigned char kHttp11[] = "\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kHttp11, sizeof kHttp11 - 1, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

std::shared_ptr<ssl::context> NewTlsContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  // SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are switched off, and a fresh DH key is used per handshake.
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  SSL_CTX_set_alpn_select_cb(ctx->native_handle(), SelectHttp11, nullptr);
  return ctx;
}

thrift::Error TlsError(std::string_view what, const boost::system::error_code& ec) {
  return thrift::Error("tls: " + std::string(what) + ": " + ec.message());
}

}  // namespace

void httpHandler::ServeHTTP(ResponseWriter& w, Request& r) {
  // The limit applies only when positive. A declared Content-Length above it gets 413 at once;
  // otherwise reading is capped at the limit.
  if (stub_.maxBytes > 0) {
    if (r.ContentLength() > stub_.maxBytes) {  // nothing of it is read
      w.WriteHeader(413);
      return;
    }
    r.LimitBody(stub_.maxBytes);
  }
  // An empty httpMethod accepts any method. Otherwise the method is compared ignoring case, and a
  // mismatch gets 405.
  if (!stub_.httpMethod.empty() && !EqualFold(stub_.httpMethod, r.Method())) {
    w.WriteHeader(405);
    return;
  }
  const Filter* f = stub_.filter.get();
  if (f != nullptr) {
    // Intercepts run in this order: not-found (only on static routes, and only when the path is
    // missing under dir), then suffix, then match. The first that returns true ends the request.
    const std::string path = r.Path();  // as it was before any intercept ran
    if (staticHandler_ && f->HasNotFound() && !ExistsUnder(stub_.dir, path) && f->RunNotFound(w, r)) return;
    if (f->HasSuffixes() && f->RunSuffix(w, r, path)) return;
    if (f->HasMatches() && f->processGlobal(w, r, path)) return;
  }
  // Processor routes answer on their own and never reach the handler or the file server.
  if (stub_.tftype != 0) {
    processorHandler(w, r, stub_.jsonProcessor, stub_.tProcessor, stub_.tftype);
    return;
  }
  // On a static route both run in turn: the handler first, then the file server on the same
  // request and writer.
  if (stub_.handler) stub_.handler(w, r);
  if (staticHandler_) staticHandler_->ServeHTTP(w, r);
}

// These defaults apply until a setter changes them. The constructor picks the trie multiplexer
// with the default route cache.
Ravlo::Ravlo() : server_(std::make_unique<detail::Server>()) {
  settings_.read_header_timeout = 30s;
  settings_.idle_timeout = 120s;
  settings_.stall_timeout = 120s;
  settings_.max_header_bytes = 1 << 20;
  settings_.max_conns = 10000;
  settings_.max_conns_per_peer = 256;
  settings_.drain_limit = 256 << 10;
  UseRavloMux();
}

// The server is released first, since serve hands it the mux as a raw pointer.
Ravlo::~Ravlo() { server_.reset(); }

Ravlo& Ravlo::UseRavloMux() { return UseRavloMuxWithLimit(kDefaultRouteCache); }

Ravlo& Ravlo::UseRavloMuxWithLimit(int64_t limit) {
  std::lock_guard lk(mu_);
  // Once routes are mounted the multiplexer can no longer be swapped. mod_ records which kind is
  // in use: 1 for the trie, 2 for the prefix.
  if (!mounted_) {
    handlemux_ = NewRavloMuxWithLimit(limit);
    mod_ = 1;
  }
  return *this;
}

Ravlo& Ravlo::UseServeMux() {
  std::lock_guard lk(mu_);
  if (!mounted_) {
    handlemux_ = NewServeMux();
    mod_ = 2;
  }
  return *this;
}

void Ravlo::SetTLSConfig(std::shared_ptr<ssl::context> tls) { tls_config_ = std::move(tls); }
void Ravlo::SetReadTimeout(std::chrono::milliseconds d) { settings_.read_timeout = d; }
void Ravlo::SetReadHeaderTimeout(std::chrono::milliseconds d) { settings_.read_header_timeout = d; }
void Ravlo::SetWriteTimeout(std::chrono::milliseconds d) { settings_.write_timeout = d; }
void Ravlo::SetIdleTimeout(std::chrono::milliseconds d) { settings_.idle_timeout = d; }
// A non-positive value restores the default.
void Ravlo::SetMaxHeaderBytes(int64_t n) { settings_.max_header_bytes = n > 0 ? n : 1 << 20; }
void Ravlo::SetMaxConns(int64_t n) { settings_.max_conns = n > 0 ? n : 10000; }
void Ravlo::SetNoSniff(bool on) { settings_.nosniff = on; }
// A negative value becomes 0.
void Ravlo::SetMaxConnsPerAddr(int64_t n) { settings_.max_conns_per_peer = std::max<int64_t>(n, 0); }
// record copies maxBytes_ into each stub when it is registered, so a new limit affects only routes
// registered after this call.
void Ravlo::SetMaxBytesReader(int64_t n) {
  std::lock_guard lk(mu_);
  maxBytes_ = n;
}

thrift::Error Ravlo::record(std::string_view op, stub s, std::vector<stub>& list) {
  // Only emptiness is checked at registration. Blanks, the leading '/' and repeats are checked
  // when routes are mounted.
  if (s.pattern.empty()) return EmptyPattern();
  frameworkLog().Debug(op, s.pattern);
  std::lock_guard lk(mu_);
  s.maxBytes = maxBytes_;
  list.push_back(std::move(s));
  return {};
}

thrift::Error Ravlo::addhandlerFunc(std::string_view op, stub s) { return record(op, std::move(s), handlers_); }
thrift::Error Ravlo::addStatic(std::string_view op, stub s) { return record(op, std::move(s), staticHandlers_); }

thrift::Error Ravlo::addProcessor(std::string_view op, std::string_view pattern,
                                  std::shared_ptr<apache::thrift::TProcessor> json,
                                  std::shared_ptr<thrift::TProcessor> runtime, int8_t type) {
  stub s;
  s.pattern = pattern;
  s.jsonProcessor = std::move(json);
  s.tProcessor = std::move(runtime);
  s.tftype = type;
  return record(op, std::move(s), processors_);
}

// The method name doubles as the log label; Handle passes "", which accepts every method.
thrift::Error Ravlo::method(std::string_view pattern, std::string_view name, ContextHandler handler) {
  stub s;
  s.pattern = pattern;
  s.handler = Wrap(std::move(handler));
  s.httpMethod = name;
  return addhandlerFunc(name, std::move(s));
}

thrift::Error Ravlo::Handle(std::string_view p, ContextHandler h) { return method(p, "", std::move(h)); }
thrift::Error Ravlo::POST(std::string_view p, ContextHandler h) { return method(p, "POST", std::move(h)); }
thrift::Error Ravlo::PATCH(std::string_view p, ContextHandler h) { return method(p, "PATCH", std::move(h)); }
thrift::Error Ravlo::PUT(std::string_view p, ContextHandler h) { return method(p, "PUT", std::move(h)); }
thrift::Error Ravlo::DELETE(std::string_view p, ContextHandler h) { return method(p, "DELETE", std::move(h)); }
thrift::Error Ravlo::GET(std::string_view p, ContextHandler h) { return method(p, "GET", std::move(h)); }
thrift::Error Ravlo::OPTIONS(std::string_view p, ContextHandler h) { return method(p, "OPTIONS", std::move(h)); }
thrift::Error Ravlo::HEAD(std::string_view p, ContextHandler h) { return method(p, "HEAD", std::move(h)); }
thrift::Error Ravlo::TRACE(std::string_view p, ContextHandler h) { return method(p, "TRACE", std::move(h)); }
thrift::Error Ravlo::CONNECT(std::string_view p, ContextHandler h) { return method(p, "CONNECT", std::move(h)); }

thrift::Error Ravlo::HandleWithFilter(std::string_view pattern, std::shared_ptr<Filter> filter,
                                      ContextHandler handler) {
  return HandleFunc(pattern, std::move(filter), Wrap(std::move(handler)));
}

thrift::Error Ravlo::HandleFunc(std::string_view pattern, std::shared_ptr<Filter> filter, HandlerFunc handler) {
  stub s;
  s.pattern = pattern;
  s.filter = std::move(filter);
  s.handler = std::move(handler);
  return addhandlerFunc("HandleFunc", std::move(s));
}

thrift::Error Ravlo::HandleStatic(std::string_view pattern, std::string_view dir, ContextHandler handler) {
  return HandleStaticFunc(pattern, dir, nullptr, Wrap(std::move(handler)));
}

thrift::Error Ravlo::HandleStaticWithFilter(std::string_view pattern, std::string_view dir,
                                            std::shared_ptr<Filter> filter, ContextHandler handler) {
  return HandleStaticFunc(pattern, dir, std::move(filter), Wrap(std::move(handler)));
}

thrift::Error Ravlo::HandleStaticFunc(std::string_view pattern, std::string_view dir,
                                      std::shared_ptr<Filter> filter, HandlerFunc handler) {
  stub s;
  s.pattern = pattern;
  s.dir = dir;
  s.filter = std::move(filter);
  s.handler = std::move(handler);
  return addStatic("HandleStatic", std::move(s));
}

thrift::Error Ravlo::HandleJsonProcessor(std::string_view pattern, std::shared_ptr<apache::thrift::TProcessor> p) {
  return addProcessor("HandleJsonProcessor", pattern, std::move(p), nullptr, kThriftJson);
}
thrift::Error Ravlo::HandleBinaryProcessor(std::string_view pattern, std::shared_ptr<thrift::TProcessor> p) {
  return addProcessor("HandleBinaryProcessor", pattern, nullptr, std::move(p), kThriftBinary);
}
thrift::Error Ravlo::HandleCompactProcessor(std::string_view pattern, std::shared_ptr<thrift::TProcessor> p) {
  return addProcessor("HandleCompactProcessor", pattern, nullptr, std::move(p), kThriftCompact);
}

// WebSocket patterns are not checked here. They are checked, like the others, when routes are
// mounted.
void Ravlo::addWebSocket(std::string_view op, std::string_view pattern, ContextHandler handler,
                         WebsocketConfig config) {
  frameworkLog().Debug(op, pattern);
  std::lock_guard lk(mu_);
  wss_.push_back(wsStub{std::string(pattern), std::make_shared<wsHandler>(std::move(handler), std::move(config))});
}

void Ravlo::HandleWebSocket(std::string_view pattern, ContextHandler handler) {
  addWebSocket("HandleWebSocket", pattern, std::move(handler), {});
}

void Ravlo::HandleWebSocketBindOrigin(std::string_view pattern, std::string_view origin, ContextHandler handler) {
  WebsocketConfig c;
  c.Origin = origin;
  addWebSocket("HandleWebSocketBindOrigin", pattern, std::move(handler), std::move(c));
}

void Ravlo::HandleWebSocketBindOriginFunc(std::string_view pattern, OriginFunc origin, ContextHandler handler) {
  WebsocketConfig c;
  c.OriginFunc = std::move(origin);
  addWebSocket("HandleWebSocketBindOriginFunc", pattern, std::move(handler), std::move(c));
}

void Ravlo::HandleWebSocketBindConfig(std::string_view pattern, ContextHandler handler, WebsocketConfig config) {
  addWebSocket("HandleWebSocketBindConfig", pattern, std::move(handler), std::move(config));
}

// Mounting happens once; later calls return the first result. The order is processors, handlers,
// static routes, then WebSockets. After the first error, no further routes are mounted, but those
// already mounted stay in the mux.
thrift::Error Ravlo::handle() {
  std::lock_guard lk(mu_);
  if (mounted_) return mount_err_;
  mounted_ = true;
  std::set<std::string> seen;
  auto mount = [&](const stub& s, bool is_static) -> thrift::Error {
    auto [p, err] = checkpattern(seen, s.pattern);
    if (err) return err;
    if (!is_static) return handlemux_->Handle(p, std::make_shared<httpHandler>(s, nullptr));
    auto h = std::make_shared<httpHandler>(s, FileServer(s.dir));
    // StripPrefix takes the pattern off the path before the handler, filters and file server see
    // it.
    return handlemux_->Handle(p, StripPrefix(p, std::move(h)));
  };
  for (const stub& s : processors_) {
    if (!mount_err_) mount_err_ = mount(s, false);
  }
  for (const stub& s : handlers_) {
    if (!mount_err_) mount_err_ = mount(s, false);
  }
  for (const stub& s : staticHandlers_) {
    if (!mount_err_) mount_err_ = mount(s, true);
  }
  for (const wsStub& ws : wss_) {
    // A WebSocket entry with a null handler is skipped, and its pattern is not recorded.
    if (mount_err_ || !ws._handler) continue;
    auto [p, err] = checkpattern(seen, ws._pattern);
    mount_err_ = err ? err : handlemux_->Handle(p, ws._handler);
  }
  return mount_err_;
}

// A mount error skips configuring and listening. Either failure is logged under fail_text and
// returned.
thrift::Error Ravlo::serve(std::string_view address, ssl::context* tls, std::string_view fail_text) {
  thrift::Error err = handle();
  if (!err) {
    server_->Configure(settings_, handlemux_.get());
    err = server_->ListenAndServe(address, tls);
  }
  if (err) frameworkLog().Error(fail_text, err.Text());
  return err;
}

thrift::Error Ravlo::HttpStart(std::string_view address) { return serve(address, nullptr, "[Ravlo start failed]"); }

thrift::Error Ravlo::HttpsStart(std::string_view address, const std::string& cert_file, const std::string& key_file) {
  // A context set through SetTLSConfig is reused, with the certificate loaded into it. Without
  // one, a fresh context with the defaults above is used.
  std::shared_ptr<ssl::context> ctx = tls_config_ ? tls_config_ : NewTlsContext();
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(cert_file, ec);
  // The key is loaded only when the chain loaded. A failure of either is logged and returned
  // before any route is mounted.
  if (!ec) ctx->use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) {
    thrift::Error err = TlsError("load certificate", ec);
    frameworkLog().Error("[Ravlo start TLS failed]", err.Text());
    return err;
  }
  return serve(address, ctx.get(), "[Ravlo start TLS failed]");
}

thrift::Error Ravlo::HttpsStartWithBytes(std::string_view address, std::string_view cert_pem,
                                         std::string_view key_pem) {
  // tls_config_ is not consulted here. A fresh context is always built and then stored as
  // tls_config_ once the key pair loads.
  std::shared_ptr<ssl::context> ctx = NewTlsContext();
  boost::system::error_code ec;
  ctx->use_certificate_chain(boost::asio::buffer(cert_pem.data(), cert_pem.size()), ec);
  if (!ec) ctx->use_private_key(boost::asio::buffer(key_pem.data(), key_pem.size()), ssl::context::pem, ec);
  if (ec) {
    thrift::Error err = TlsError("load certificate", ec);
    frameworkLog().Error("[Ravlo start TLS by Bytes failed]", err.Text());
    return err;
  }
  tls_config_ = ctx;
  return serve(address, ctx.get(), "[Ravlo start TLS by Bytes failed]");
}

thrift::Error Ravlo::Close() { return server_->Close(); }

int Ravlo::ListenPort() const { return server_->ListenPort(); }

std::unique_ptr<Ravlo> NewRavlo() { return std::make_unique<Ravlo>(); }

}  // namespace ravlo
