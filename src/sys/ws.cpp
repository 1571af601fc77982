// The tool's WebSocket client on Boost.Beast: dialling (TCP, TLS, handshake)
// and whole-message I/O, every stream operation started on the connection's
// own I/O thread.
#include "sys/ws.h"

#include <linux/sockios.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "sys/conf.h"
#include "sys/logsink.h"
#include "util/recover.h"

namespace sys {

std::function<thrift::Result<WSRef>(bool, const std::string&, const std::string&,
                                    const std::string&, const std::string&, const std::string&)>
    AdminWsClient;

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Done = std::function<void(beast::error_code)>;

constexpr size_t kMiB = 1048576;
constexpr auto kConnectTimeout = std::chrono::seconds(30);
// The closing handshake waits this long for the console's answer.
constexpr auto kCloseTimeout = std::chrono::seconds(5);

thrift::Error stepError(std::string_view step, const beast::error_code& ec) {
  return thrift::Error(std::string(step) + ": " + ec.message());
}

// The parts of a ws:// or wss:// URL that dialling needs.
struct Target {
  bool tls = false;
  std::string host;        // name or address, without brackets
  std::string port;        // decimal
  std::string hostHeader;  // host[:port] as written in the URL
  std::string path;        // path and query, at least "/"
};

thrift::Result<Target> parseUrl(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return {{}, thrift::Error("malformed url " + url + ": " + u.error().message())};
  Target t;
  std::string scheme(u->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
  if (scheme != "ws" && scheme != "wss") {
    return {{}, thrift::Error("malformed url " + url + ": scheme must be ws or wss")};
  }
  t.tls = scheme == "wss";
  t.host = u->host_address();  // an IPv6 address without its brackets
  if (t.host.empty()) return {{}, thrift::Error("malformed url " + url + ": no host")};
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.hostHeader = u->encoded_host_and_port();
  t.path = u->encoded_path();
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return {std::move(t), {}};
}

using X509Ref = std::shared_ptr<X509>;

// The first certificate of a PEM file; none when it cannot be read.
X509Ref loadCert(const std::string& file) {
  if (file.empty()) return nullptr;
  BIO* bio = BIO_new_file(file.c_str(), "r");
  if (!bio) return nullptr;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert ? X509Ref(cert, X509_free) : nullptr;
}

}  // namespace

// The connection's state shared by every stream kind: the I/O thread, the
// remembered error and the closed mark.
class WS::Impl {
 public:
  Impl() : work_(net::make_work_guard(ioc_)), runner_([this] { ioc_.run(); }) {}
  virtual ~Impl() = default;

  thrift::Error send(std::string_view bytes);
  thrift::Error receive(const std::function<bool(std::string_view)>& handler);
  thrift::Error close();
  thrift::Error err() const {
    std::lock_guard l(mu_);
    return err_;
  }
  void setIdleDeadline(std::chrono::seconds idle) {
    idle_.store(idle.count());
    onIo([this, idle](Done done) {
      startWatchdog(idle);
      done({});
    });
  }
  uint16_t peerCloseCode() const { return closeCode_.load(); }
  std::string peerCloseReason() const {
    std::lock_guard l(mu_);
    return closeReason_;
  }

  // Dials: connect, TLS, handshake. Run on the caller's thread.
  virtual thrift::Error dial(const Target& t, const std::string& origin, const std::string& user,
                             const std::string& pwd, size_t maxMessage) = 0;

 protected:
  // Starts an operation on the I/O thread and waits for its completion.
  beast::error_code onIo(const std::function<void(Done)>& start) {
    auto p = std::make_shared<std::promise<beast::error_code>>();
    auto f = p->get_future();
    net::post(ioc_, [start, p] { start([p](beast::error_code ec) { p->set_value(ec); }); });
    return f.get();
  }
  // Stops the I/O thread; the stream's owner calls it before the stream goes.
  void stopRunner() {
    net::post(ioc_, [this] {
      watchdog_.cancel();
      abortStream();
    });
    work_.reset();
    if (runner_.joinable()) runner_.join();
  }
  // The console sent a frame (I/O thread).
  void heard() { lastHeard_ = std::chrono::steady_clock::now(); }

  // Stream operations, called on the I/O thread only.
  virtual void asyncWrite(std::string_view bytes, Done done) = 0;
  virtual void asyncRead(beast::flat_buffer& buf, Done done) = 0;
  virtual void asyncClose(Done done) = 0;
  virtual void abortStream() = 0;
  virtual void asyncPing(Done done) = 0;
  // Bytes in the socket's send queue, not yet taken by the console's side.
  virtual int64_t unsent() = 0;

  net::io_context ioc_;
  std::atomic<uint16_t> closeCode_{0};  // set on the I/O thread
  // A close frame the console sent (I/O thread): kept even when the read then
  // fails on the way out, as it does while a send of ours is stuck.
  void closedBy(uint16_t code, std::string_view reason) {
    if (code == 0) return;
    std::lock_guard l(mu_);
    closeReason_.assign(reason);
    closeCode_.store(code);
  }

 private:
  thrift::Error remember(thrift::Error e) {
    std::lock_guard l(mu_);
    if (!err_) err_ = e;
    return e;
  }
  // The error of a failed send or receive: the idle deadline's when it struck.
  thrift::Error failed(std::string_view step, const beast::error_code& ec) {
    const int64_t idle = idle_.load();
    if (idle > 0 && timedOut_.load()) {
      return remember(thrift::Error(std::string(step) + ": no answer from the console for " +
                                    std::to_string(idle) + " s"));  // not even to a ping
    }
    return remember(stepError(step, ec));
  }

  void startWatchdog(std::chrono::seconds idle);
  void watch();

  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread runner_;
  mutable std::mutex mu_;  // err_, closed_, closeReason_
  thrift::Error err_;
  std::string closeReason_;
  bool closed_ = false;
  std::mutex sendMu_;   // one send at a time
  std::mutex recvMu_;   // one receive loop at a time
  bool writing_ = false;  // I/O thread only
  beast::flat_buffer rbuf_;
  std::atomic<int64_t> idle_{0};  // seconds; 0: no idle deadline
  std::atomic<bool> timedOut_{false};  // the idle deadline struck
  // The idle deadline's watchdog; I/O thread only.
  net::steady_timer watchdog_{ioc_};
  std::chrono::seconds idleFor_{0};
  std::chrono::steady_clock::time_point lastHeard_, lastPing_;
  int64_t lastUnsent_ = 0;
  bool pinging_ = false;
};

// Once a second: the console is heard when it sent a frame (a record, a status,
// the answer to a ping) or took bytes off our send queue, which shows that it
// reads what the import sends even while it has nothing to say. After half the
// deadline without a sign it is pinged (once per half); after the whole the
// connection is failed, which ends the operations under way.
void WS::Impl::startWatchdog(std::chrono::seconds idle) {
  watchdog_.cancel();
  idleFor_ = idle;
  if (idle.count() <= 0) return;
  lastHeard_ = lastPing_ = std::chrono::steady_clock::now();
  lastUnsent_ = unsent();
  watchdog_.expires_after(std::chrono::seconds(1));
  watchdog_.async_wait([this](beast::error_code ec) {
    if (!ec) watch();
  });
}

void WS::Impl::watch() {
  // A ping's few bytes may be taken by the console's kernel while the console
  // itself reads nothing: only a larger queue going down counts.
  constexpr int64_t kPingBytes = 256;
  const auto now = std::chrono::steady_clock::now();
  const int64_t queued = unsent();
  if (queued < lastUnsent_ && lastUnsent_ > kPingBytes) heard();
  lastUnsent_ = queued;
  if (now - lastHeard_ >= idleFor_) {
    timedOut_.store(true);  // before the operations under way are answered
    abortStream();
    return;
  }
  if (!pinging_ && now - lastHeard_ >= idleFor_ / 2 && now - lastPing_ >= idleFor_ / 2) {
    // One ping at a time: it may wait behind a write that the console holds up.
    pinging_ = true;
    lastPing_ = now;
    asyncPing([this](beast::error_code) { pinging_ = false; });
  }
  watchdog_.expires_after(std::chrono::seconds(1));
  watchdog_.async_wait([this](beast::error_code ec) {
    if (!ec) watch();
  });
}

thrift::Error WS::Impl::send(std::string_view bytes) {
  std::lock_guard s(sendMu_);
  beast::error_code ec = onIo([&](Done done) {
    writing_ = true;
    asyncWrite(bytes, [this, done](beast::error_code e) {
      writing_ = false;
      done(e);
    });
  });
  if (ec) return failed("send", ec);
  return {};
}

thrift::Error WS::Impl::receive(const std::function<bool(std::string_view)>& handler) {
  std::lock_guard r(recvMu_);
  for (;;) {
    {
      std::lock_guard l(mu_);
      if (err_ || closed_) return {};
    }
    rbuf_.consume(rbuf_.size());
    beast::error_code ec = onIo([&](Done done) { asyncRead(rbuf_, std::move(done)); });
    if (ec) return failed("receive", ec);
    auto data = rbuf_.cdata();
    if (!handler(std::string_view(static_cast<const char*>(data.data()), data.size()))) return {};
  }
}

thrift::Error WS::Impl::close() {
  {
    std::lock_guard l(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  beast::error_code ec = onIo([this](Done done) {
    watchdog_.cancel();
    // A closing handshake is a write: never beside a write under way.
    if (writing_) {
      abortStream();
      done({});
      return;
    }
    asyncClose(std::move(done));
  });
  if (ec) return stepError("close", ec);
  return {};
}

namespace {

template <class NextLayer>
class StreamImpl final : public WS::Impl {
 public:
  static constexpr bool kTls = !std::is_same_v<NextLayer, beast::tcp_stream>;

  explicit StreamImpl(std::shared_ptr<ssl::context> ctx, TlsCheck check)
      : ctx_(std::move(ctx)), check_(std::move(check)), ws_(makeStream()) {}
  ~StreamImpl() override { stopRunner(); }

  thrift::Error dial(const Target& t, const std::string& origin, const std::string& user,
                     const std::string& pwd, size_t maxMessage) override;

 private:
  websocket::stream<NextLayer> makeStream() {
    if constexpr (kTls) {
      return websocket::stream<NextLayer>(ioc_, *ctx_);
    } else {
      return websocket::stream<NextLayer>(ioc_);
    }
  }
  thrift::Error tlsHandshake(const Target& t);

  void asyncWrite(std::string_view bytes, Done done) override {
    ws_.async_write(net::buffer(bytes.data(), bytes.size()),
                    [done = std::move(done)](beast::error_code ec, size_t) { done(ec); });
  }
  void asyncRead(beast::flat_buffer& buf, Done done) override {
    ws_.async_read(buf, [this, done = std::move(done)](beast::error_code ec, size_t) {
      if (!ec) heard();
      if (ec) closedBy(ws_.reason().code, std::string_view(ws_.reason().reason.data(), ws_.reason().reason.size()));
      done(ec);
    });
  }
  void asyncClose(Done done) override {
    ws_.async_close(websocket::close_code::normal, std::move(done));
  }
  void asyncPing(Done done) override { ws_.async_ping({}, std::move(done)); }
  int64_t unsent() override {
    int n = 0;
    if (ioctl(beast::get_lowest_layer(ws_).socket().native_handle(), SIOCOUTQ, &n) != 0) return 0;
    return n;
  }
  void abortStream() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  std::shared_ptr<ssl::context> ctx_;
  TlsCheck check_;
  websocket::stream<NextLayer> ws_;
};

template <class NextLayer>
thrift::Error StreamImpl<NextLayer>::tlsHandshake(const Target& t) {
  if constexpr (kTls) {
    auto& stream = ws_.next_layer();
    beast::error_code ec;
    boost::system::error_code addrEc;
    net::ip::make_address(t.host, addrEc);
    if (addrEc && !SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str())) {
      return thrift::Error("tls " + t.hostHeader + ": server name not accepted");
    }
    if (check_.verify) {
      stream.set_verify_mode(ssl::verify_peer, ec);
      X509Ref pin = loadCert(check_.pinnedCertFile);
      stream.set_verify_callback(
          [byName = ssl::host_name_verification(t.host), pin](bool pre, ssl::verify_context& vc) {
            X509* leaf = X509_STORE_CTX_get0_cert(vc.native_handle());
            if (pin && leaf && X509_cmp(leaf, pin.get()) == 0) return true;
            return byName(pre, vc);
          },
          ec);
    } else {
      stream.set_verify_mode(ssl::verify_none, ec);
    }
    if (ec) return stepError("tls " + t.hostHeader, ec);
    ec = onIo([&](Done done) {
      beast::get_lowest_layer(ws_).expires_after(kConnectTimeout);
      stream.async_handshake(ssl::stream_base::client, std::move(done));
    });
    if (ec) return stepError("tls " + t.hostHeader, ec);
  }
  return {};
}

template <class NextLayer>
thrift::Error StreamImpl<NextLayer>::dial(const Target& t, const std::string& origin,
                                          const std::string& user, const std::string& pwd,
                                          size_t maxMessage) {
  tcp::resolver resolver(ioc_);
  tcp::resolver::results_type endpoints;
  beast::error_code ec = onIo([&](Done done) {
    resolver.async_resolve(t.host, t.port, [&endpoints, done](beast::error_code e, auto r) {
      endpoints = r;
      done(e);
    });
  });
  if (ec) return stepError("dial " + t.hostHeader, ec);
  ec = onIo([&](Done done) {
    beast::get_lowest_layer(ws_).expires_after(kConnectTimeout);
    beast::get_lowest_layer(ws_).async_connect(
        endpoints, [done](beast::error_code e, const tcp::endpoint&) { done(e); });
  });
  if (ec) return stepError("dial " + t.hostHeader, ec);
  if (thrift::Error err = tlsHandshake(t)) return err;

  websocket::response_type res;
  ec = onIo([&](Done done) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout to{kConnectTimeout, websocket::stream_base::none(), false};
    ws_.set_option(to);
    ws_.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      req.set(http::field::origin, origin);
      req.set("username", user);
      req.set("password", pwd);
    }));
    ws_.read_message_max(maxMessage);
    ws_.binary(true);
    ws_.async_handshake(res, t.hostHeader, t.path, std::move(done));
  });
  if (ec == websocket::error::upgrade_declined) {
    return thrift::Error("bad handshake: " + std::to_string(res.result_int()) + " " +
                         std::string(res.reason()));
  }
  if (ec) return stepError("handshake " + t.hostHeader, ec);
  onIo([&](Done done) {
    ws_.set_option(websocket::stream_base::timeout{kCloseTimeout, websocket::stream_base::none(), false});
    // Pings, pongs and the close frame count as hearing from the console.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard(); });
    done({});
  });
  return {};
}

std::shared_ptr<ssl::context> makeTlsContext(const TlsCheck& check) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  if (check.verify) {
    beast::error_code ignored;  // no system store: only a pinned certificate can pass
    ctx->set_default_verify_paths(ignored);
  }
  return ctx;
}

}  // namespace

WS::WS(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WS::~WS() = default;

thrift::Error WS::Send(std::string_view bytes) {
  return util::Recover([&] { return impl_->send(bytes); }, thrift::Error("send: internal failure"));
}

thrift::Error WS::Receive(const std::function<bool(std::string_view)>& handler) {
  return util::Recover([&] { return impl_->receive(handler); },
                       thrift::Error("receive: internal failure"));
}

thrift::Error WS::Close() {
  return util::Recover([&] { return impl_->close(); }, thrift::Error("close: internal failure"));
}

thrift::Error WS::Err() const { return impl_->err(); }

void WS::SetIdleDeadline(std::chrono::seconds idle) {
  util::Recover([&] { impl_->setIdleDeadline(idle); });
}

uint16_t WS::PeerCloseCode() const { return impl_->peerCloseCode(); }
std::string WS::PeerCloseReason() const { return impl_->peerCloseReason(); }

thrift::Result<WSRef> NewKivClient(const std::string& url, const std::string& origin,
                                   const std::string& user, const std::string& pwd,
                                   const TlsCheck& tls) {
  auto target = parseUrl(url);
  if (target.err) return {nullptr, target.err};
  std::unique_ptr<WS::Impl> impl;
  if (target.value.tls) {
    if (!tls.verify) {
      logWarn("the TLS certificate of " + target.value.hostHeader + " is not verified");
    }
    impl = std::make_unique<StreamImpl<beast::ssl_stream<beast::tcp_stream>>>(makeTlsContext(tls), tls);
  } else {
    impl = std::make_unique<StreamImpl<beast::tcp_stream>>(nullptr, tls);
  }
  thrift::Error err = util::Recover(
      [&] { return impl->dial(target.value, origin, user, pwd, MaxWireMessage()); },
      thrift::Error("dial " + target.value.hostHeader + ": internal failure"));
  if (err) return {nullptr, err};
  return {std::make_shared<WS>(std::move(impl)), {}};
}

size_t MaxWireMessage() {
  size_t floor = 32 * kMiB;
  size_t maxsize = DataMaxsize > 0 ? static_cast<size_t>(DataMaxsize) : 0;
  return std::max(floor, maxsize + kMiB);
}

std::string MaskPassword(std::string_view pwd) { return pwd.empty() ? "" : "***"; }

}  // namespace sys
