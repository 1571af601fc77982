// WebSocket endpoints: origin check, handshake, and the connection's receive
// loop with blocking calls over asynchronous operations on the socket's strand.
#include "ravlo/websocket.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <future>
#include <span>
#include <utility>

#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "pelkit/util/uuid64.h"
#include "ravlo/conn.h"
#include "ravlo/log.h"
#include "ravlo/origin.h"
#include "ravlo/recover.h"
#include "ravlo/server.h"
#include "tavrin/thrift/net.h"

namespace ravlo {
namespace detail {

namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

// The library connection as blocking calls; see websocket.h for the threads.
class WsTransport {
 public:
  virtual ~WsTransport() = default;
  // The handshake on the still blocking socket; a refusal is answered by the library.
  virtual error_code Accept(const http::request<http::empty_body>& req, int64_t max_payload) = 0;
  // Where each message is read into.
  using BufferFactory = std::function<std::shared_ptr<MessageBuffer>()>;
  virtual void SetBuffers(BufferFactory make) = 0;
  // The next whole message into `buf`, a new buffer (a message read ahead
  // comes first).
  virtual error_code Read(std::shared_ptr<MessageBuffer>& buf, bool& binary) = 0;
  // Waits up to `limit` with a read ahead in flight: the connection's end
  // (its error) when the read failed or, once a message was read ahead, when
  // the peer shut the socket; none while the connection lasts.
  virtual std::optional<error_code> WaitPeerGone(std::chrono::milliseconds limit) = 0;
  // One whole message of the buffers in order, sent from where they are;
  // callers serialise their writes.
  virtual error_code Write(bool binary, std::span<const net::const_buffer> data) = 0;
  // The closing handshake with `code` and `reason` (bounded in time; a peer
  // told to try again later is not waited for long), then the socket is shut.
  virtual error_code Close(uint16_t code, std::string_view reason) = 0;
};

// Over SharedStream<FdStream> (plain) or SharedStream<TlsStream>.
template <class Stream>
class WsConn final : public WsTransport {
 public:
  WsConn(Stream next, std::shared_ptr<FdStream> sock, std::chrono::milliseconds stall)
      : ws_(std::move(next)),
        sock_(std::move(sock)),
        stall_(stall.count() > 0 ? stall : std::chrono::milliseconds(120s)) {}

  error_code Accept(const http::request<http::empty_body>& req, int64_t max_payload) override {
    ws_.read_message_max(static_cast<uint64_t>(max_payload));
    ws_.auto_fragment(false);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "ravlo"); }));
    sock_->SetWriteDeadline(Clock::now() + 30s);
    error_code ec;
    ws_.accept(req, ec);
    sock_->SetWriteDeadline(std::nullopt);
    if (ec) return ec;
    ws_.set_option(websocket::stream_base::timeout::suggested(boost::beast::role_type::server));
    return sock_->SwitchToAsync();
  }

  ~WsConn() override {
    // A read ahead still in flight must not outlive the connection.
    if (ahead_) {
      sock_->Shutdown();
      ahead_->result.wait();
    }
  }

  void SetBuffers(BufferFactory make) override { make_ = std::move(make); }

  error_code Read(std::shared_ptr<MessageBuffer>& buf, bool& binary) override {
    std::optional<ReadAhead> ahead = std::exchange(ahead_, std::nullopt);
    if (!ahead) ahead = StartRead(make_());
    buf = ahead->buf;
    auto [ec, bin] = ahead->result.get();
    binary = bin;
    return ec;
  }

  std::optional<error_code> WaitPeerGone(std::chrono::milliseconds limit) override {
    const auto deadline = Clock::now() + limit;
    if (!ahead_) ahead_ = StartRead(make_());
    if (ahead_->result.wait_until(deadline) != std::future_status::ready) return std::nullopt;
    if (error_code ec = ahead_->result.get().first) return ec;
    // A message waits for the handler; a peer that leaves now shuts its side.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{sock_->fd(), POLLRDHUP, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) > 0) return net::error::eof;
    return std::nullopt;
  }

  error_code Write(bool binary, std::span<const net::const_buffer> data) override {
    auto done = std::make_shared<std::promise<error_code>>();
    auto result = done->get_future();
    net::post(sock_->get_executor(), [this, binary, data, done] {
      ws_.binary(binary);
      ws_.async_write(data, [done](error_code ec, size_t) { done->set_value(ec); });
    });
    // A peer that stops reading leaves the write pending: give up when the
    // kernel's send queue has not moved for the stall timeout.
    int64_t last_unsent = -1;
    auto last_progress = Clock::now();
    while (result.wait_for(1s) != std::future_status::ready) {
      int64_t unsent = sock_->Unsent();
      if (unsent != last_unsent) {
        last_unsent = unsent;
        last_progress = Clock::now();
      } else if (Clock::now() - last_progress > stall_) {
        sock_->Shutdown();
      }
    }
    return result.get();
  }

  error_code Close(uint16_t code, std::string_view reason) override {
    if (code == kCloseTryAgainLater) return CloseNow(code, reason);
    auto done = std::make_shared<std::promise<error_code>>();
    auto result = done->get_future();
    // The close frame has room for 123 bytes of reason.
    websocket::close_reason why(static_cast<websocket::close_code>(code), reason.substr(0, 123));
    net::post(sock_->get_executor(), [this, done, why] {
      if (why.code == kCloseTryAgainLater) {
        websocket::stream_base::timeout brief;
        ws_.get_option(brief);
        brief.handshake_timeout = 2s;
        ws_.set_option(brief);
      }
      ws_.async_close(why, [done](error_code ec) { done->set_value(ec); });
    });
    if (result.wait_for(35s) != std::future_status::ready) sock_->Shutdown();
    error_code ec = result.get();
    sock_->Shutdown();
    return ec;
  }

 private:
  // One read of a whole message, in flight or done.
  struct ReadAhead {
    std::shared_ptr<MessageBuffer> buf;
    std::shared_future<std::pair<error_code, bool>> result;
  };

  ReadAhead StartRead(std::shared_ptr<MessageBuffer> buf) {
    auto done = std::make_shared<std::promise<std::pair<error_code, bool>>>();
    ReadAhead r{std::move(buf), done->get_future().share()};
    net::post(sock_->get_executor(), [this, b = r.buf, done] {
      ws_.async_read(*b, [this, b, done](error_code ec, size_t) { done->set_value({ec, ws_.got_binary()}); });
    });
    return r;
  }

  // A read that failed on its buffer leaves the library's stream failed: the
  // close frame is written beneath it, and the peer is not waited for.
  error_code CloseNow(uint16_t code, std::string_view reason) {
    reason = reason.substr(0, 123);
    auto frame = std::make_shared<std::string>();
    frame->push_back(static_cast<char>(0x88));
    frame->push_back(static_cast<char>(2 + reason.size()));
    frame->push_back(static_cast<char>(code >> 8));
    frame->push_back(static_cast<char>(code & 0xFF));
    frame->append(reason);
    auto done = std::make_shared<std::promise<error_code>>();
    auto result = done->get_future();
    net::post(sock_->get_executor(), [this, frame, done] {
      net::async_write(ws_.next_layer(), net::buffer(*frame), [frame, done](error_code ec, size_t) { done->set_value(ec); });
    });
    if (result.wait_for(2s) != std::future_status::ready) sock_->Shutdown();
    error_code ec = result.get();
    if (!ec) DrainBeforeClose();
    sock_->Shutdown();
    return ec;
  }

  // Ends our side after the close frame, then reads and drops what the peer
  // still sends until it closes too, for at most kDrainBeforeClose: closing with
  // its input unread would reset the connection, and a peer busy sending would
  // then fail on its write before it has read why it was closed.
  void DrainBeforeClose() {
    const int fd = sock_->fd();
    ::shutdown(fd, SHUT_WR);
    const auto until = Clock::now() + kDrainBeforeClose;
    char scratch[16384];
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    }
  }

  static constexpr auto kDrainBeforeClose = 10s;

  websocket::stream<Stream> ws_;
  std::shared_ptr<FdStream> sock_;
  std::chrono::milliseconds stall_;
  std::optional<ReadAhead> ahead_;  // used by the receiving task only
  BufferFactory make_ = [] { return std::make_shared<MessageBuffer>(kDefaultMaxPayloadBytes); };
};

}  // namespace detail

Websocket::Websocket(detail::WsTransport* conn, std::function<void(Websocket&)> on_error)
    : Id(pelkit::util::UUID64()), conn_(conn), onError_(std::move(on_error)) {}

thrift::Error Websocket::Send(bool binary, std::span<const std::string_view> parts) {
  thrift::Error failure;
  ravloRecover(
      [&] {
        if (parts.size() > kMaxSendParts) {
          failure = thrift::Error("websocket: a message of too many parts");
          return;
        }
        std::array<detail::net::const_buffer, kMaxSendParts> bufs;
        for (size_t i = 0; i < parts.size(); ++i) bufs[i] = detail::net::const_buffer(parts[i].data(), parts[i].size());
        std::lock_guard wl(write_mu_);
        if (Err()) return;
        if (auto ec = conn_->Write(binary, std::span(bufs.data(), parts.size()))) {
          Fail(thrift::Error("websocket: " + ec.message()));
        }
      },
      &failure);
  if (failure) Fail(failure);
  _onErrorChan();
  return Err();
}

thrift::Error Websocket::SendText(std::string_view text) { return Send(false, {&text, 1}); }
thrift::Error Websocket::SendBinary(std::string_view bytes) { return Send(true, {&bytes, 1}); }
thrift::Error Websocket::SendBinary(pelkit::util::SharedBytes bytes) { return SendBinary(bytes.view()); }
thrift::Error Websocket::SendBinary(std::span<const std::string_view> parts) { return Send(true, parts); }

pelkit::util::SharedBytes Websocket::Read() const {
  std::lock_guard lk(mu_);
  if (!rbody_) return {};
  return pelkit::util::SharedBytes(rbody_, rbody_->view());
}

bool Websocket::Hold(size_t n) {
  std::lock_guard lk(mu_);
  return !rbody_ || rbody_->Hold(n);
}

bool Websocket::WaitPeerGone(std::chrono::milliseconds limit) {
  if (Err()) return true;
  if (std::optional<detail::error_code> ended = conn_->WaitPeerGone(limit)) {
    Fail(thrift::Error("websocket: " + (*ended ? ended->message() : std::string("closed"))));
  }
  return static_cast<bool>(Err());
}

bool Websocket::ReadBinary() const {
  std::lock_guard lk(mu_);
  return rbinary_;
}

thrift::Error Websocket::Close() { return Close(boost::beast::websocket::close_code::normal, {}); }

thrift::Error Websocket::Close(uint16_t code, std::string_view reason) {
  if (closed_.exchange(true)) return {};
  if (auto ec = conn_->Close(code, reason); ec && ec != boost::beast::websocket::error::closed) {
    return thrift::Error("websocket: close: " + ec.message());
  }
  return {};
}

thrift::Error Websocket::Err() const {
  std::lock_guard lk(mu_);
  return error_;
}

void Websocket::Received(std::shared_ptr<MessageBuffer> message, bool binary) {
  std::lock_guard lk(mu_);
  rbody_ = std::move(message);
  rbinary_ = binary;
}

void Websocket::Fail(thrift::Error err) {
  std::lock_guard lk(mu_);
  if (!error_) error_ = std::move(err);
}

void Websocket::_onErrorChan() {
  if (!onError_ || !Err()) return;
  std::lock_guard lk(callback_mu_);
  if (doErrorFunc_) return;
  doErrorFunc_ = true;
  onError_(*this);
}

wsHandler::wsHandler(ContextHandler handler, WebsocketConfig config)
    : httpContextFunc_(std::move(handler)), config_(std::move(config)) {
  if (config_.MaxPayloadBytes <= 0) config_.MaxPayloadBytes = kDefaultMaxPayloadBytes;
}

thrift::Error wsHandler::checkOrigin(Request& r) const {
  auto it = r.Header().find(http::field::origin);
  if (it == r.Header().end()) return thrift::Error("null origin");
  auto parsed = boost::urls::parse_uri_reference(it->value());
  if (!parsed) return thrift::Error("parse origin: " + parsed.error().message());
  bool absolute_path = !parsed->has_authority() && parsed->encoded_path().starts_with("/");
  if (!parsed->has_scheme() && !absolute_path) return thrift::Error("parse origin: invalid URI for request");
  boost::urls::url origin(*parsed);
  origin.normalize_scheme();
  if (!config_.Origin.empty() && config_.Origin != origin.buffer()) return thrift::Error("error origin");
  if (config_.OriginFunc && !config_.OriginFunc(origin)) return thrift::Error("error origin");
  if (config_.OwnOriginOnly && !IsOwnOrigin(it->value(), r)) return thrift::Error("error origin");
  return {};
}

void wsHandler::ServeHTTP(ResponseWriter& w, Request& r) {
  if (boost::beast::websocket::is_upgrade(r.Beast()) && checkOrigin(r)) {
    w.WriteHeader(403);
    return;
  }
  detail::Hijacked* hj = w.Hijack();
  if (hj == nullptr) {
    Error(w, "websocket: the connection cannot be taken over", 500);
    return;
  }
  auto stall = hj->server().settings().stall_timeout;
  std::unique_ptr<detail::WsTransport> conn;
  if (hj->tls() != nullptr) {
    using Tls = detail::SharedStream<detail::TlsStream>;
    conn = std::make_unique<detail::WsConn<Tls>>(Tls(hj->tls()), hj->socket(), stall);
  } else {
    using Plain = detail::SharedStream<detail::FdStream>;
    conn = std::make_unique<detail::WsConn<Plain>>(Plain(hj->socket()), hj->socket(), stall);
  }
  http::request<http::empty_body> req(r.Beast());
  if (conn->Accept(req, config_.MaxPayloadBytes)) return;  // refused by the library
  handle(*conn, r);
}

void wsHandler::handle(detail::WsTransport& conn, Request& r) {
  Websocket ws(&conn, config_.OnError);
  HttpContext ctx(nullptr, &r, &ws);
  if (config_.OnOpen) {
    // The check decides before anything is read from the peer.
    try {
      config_.OnOpen(ctx);
    } catch (...) {  // a failing open check refuses the connection
      LogRecoveredFailure();
      ws.Fail(thrift::Error("websocket: open check failed: " + CurrentFailureText()));
    }
    if (ws.Closed() || ws.Err()) ws.Fail(thrift::Error("websocket: refused by the open check"));
  }
  const size_t limit = static_cast<size_t>(config_.MaxPayloadBytes);
  conn.SetBuffers([limit, memory = config_.Memory, addr = std::string(thrift::HostOf(r.RemoteAddr()))] {
    return std::make_shared<MessageBuffer>(limit, memory, addr);
  });
  ravloRecover([&] {
    while (!ws.Err()) {
      ws.Received(nullptr, false);  // the handler is done with the last message
      std::shared_ptr<MessageBuffer> buf;
      bool binary = false;
      if (auto ec = conn.Read(buf, binary)) {
        ws.Fail(thrift::Error("websocket: " + ec.message()));
        if (buf && buf->Refused()) refuse(ws);
        break;
      }
      ws.Received(std::move(buf), binary);
      if (httpContextFunc_) httpContextFunc_(ctx);
    }
  });
  ws._onErrorChan();
  ws.Close();
}

void wsHandler::refuse(Websocket& ws) {
  if (config_.OnRefused) {
    try {
      config_.OnRefused(kNoRoomForMessages);
    } catch (...) {
      LogRecoveredFailure();
    }
  }
  (void)ws.Close(kCloseTryAgainLater, kNoRoomForMessages);
}

}  // namespace ravlo
