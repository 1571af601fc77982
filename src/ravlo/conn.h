// One accepted connection and its task: TLS handshake, then requests one after
// another (keep-alive), each answered by the server's handler in this task.
// A WebSocket endpoint may take the connection over (Hijack) while it serves a
// request; the connection then serves no more HTTP.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "ravlo/body.h"
#include "ravlo/socket.h"
#include "ravlo/writer.h"

namespace ravlo::detail {

class Server;
using TlsStream = net::ssl::stream<SharedStream<FdStream>>;

// What a WebSocket endpoint takes over: the socket, its TLS session (none on
// plain connections) and the bytes read past the handshake request.
class Hijacked {
 public:
  Hijacked(Server& server, std::shared_ptr<FdStream> sock, std::shared_ptr<TlsStream> tls,
           boost::beast::flat_buffer& leftover)
      : server_(server), sock_(std::move(sock)), tls_(std::move(tls)), leftover_(leftover) {}
  Server& server() { return server_; }
  const std::shared_ptr<FdStream>& socket() { return sock_; }
  const std::shared_ptr<TlsStream>& tls() { return tls_; }
  boost::beast::flat_buffer& leftover() { return leftover_; }

 private:
  Server& server_;
  std::shared_ptr<FdStream> sock_;
  std::shared_ptr<TlsStream> tls_;  // none on a plain connection
  boost::beast::flat_buffer& leftover_;
};

class Conn final : public BodySource, public WireSink {
 public:
  Conn(Server& server, int fd, std::string remote_addr, net::ssl::context* tls);
  ~Conn() override;

  // The connection's task; returns when the connection is over.
  void Run();
  // Ends the connection now from another task (server close).
  void Abort() { sock_->Shutdown(); }

  thrift::Result<size_t> ReadBody(char* buf, size_t n) override;
  boost::system::error_code WriteWire(const std::vector<net::const_buffer>& buffers) override;
  Hijacked* HijackWire() override;

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
  template <class F>
  auto WithStream(F&& f) {
    return tls_ ? f(*tls_) : f(*sock_);
  }
  bool Handshake();
  bool ReadHeader(bool first);
  void AnswerRaw(std::string_view status_line);
  bool ServeOne();
  bool DrainBody(size_t limit);
  void CloseGracefully();

  Server& server_;
  // Shared with a WebSocket stream after an upgrade; the socket closes when
  // the last owner goes.
  std::shared_ptr<FdStream> sock_;
  std::shared_ptr<TlsStream> tls_;
  std::string remote_addr_;
  boost::beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool body_failed_ = false;
  int64_t body_read_ = 0;
  std::optional<Hijacked> hijacked_;
};

}  // namespace ravlo::detail
