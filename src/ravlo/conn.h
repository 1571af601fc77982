// One accepted connection: requests one after another (keep-alive), each
// answered by the server's handler. A connection is served either by a task of
// its own (Run: TLS connections, and plain ones while the server has few) or by
// an event loop (loop.h: OnReady serves what its socket holds and returns what
// the loop does next). A plain connection's task hands it to a loop between
// requests once the server has many (Server::WantsLoops). A WebSocket endpoint
// may take the connection over (Hijack) while it serves a request; the
// connection then serves no more HTTP.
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
#include "ravlo/loop.h"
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

class Conn final : public BodySource, public WireSink, private BlockHook {
 public:
  // A TLS connection when `tls` is set, else a plain one. `for_loop`: plain,
  // served by an event loop, on a socket already non-blocking; otherwise
  // served by Run on a blocking socket. `sock` owns the connected socket.
  Conn(Server& server, std::shared_ptr<FdStream> sock, std::string remote_addr, net::ssl::context* tls,
       bool for_loop);
  ~Conn() override;

  // The connection's task. Returns false when the connection is over, true
  // when it has moved to an event loop: the loop owns it from then on, and
  // the caller lets go of it without touching it again.
  bool Run();
  // Ends the connection now from another task (server close).
  void Abort() { sock_->Shutdown(); }

  // Event-loop mode. Serves the requests the socket holds, as far as it can
  // without waiting for the peer; `token` names this serving to the loop (see
  // Loop::Release). Also finishes a lingering close.
  Next OnReady(Loop* loop, uint64_t token);
  int fd() const { return sock_->fd(); }
  // The peer, "ip:port".
  const std::string& RemoteAddr() const { return remote_addr_; }
  // The header, idle or closing time is up.
  bool Expired(Clock::time_point now) const { return now >= deadline_; }
  // Starts the lingering close, or ends it once it has had its time.
  Next OnExpired();

  thrift::Result<size_t> ReadBody(char* buf, size_t n) override;
  boost::system::error_code WriteWire(const std::vector<net::const_buffer>& buffers) override;
  Hijacked* HijackWire() override;
  int WireFd() const override { return fd(); }

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
  template <class F>
  auto WithStream(F&& f) {
    return tls_ ? f(*tls_) : f(*sock_);
  }
  friend class Loop;
  enum class Parsed { kHeader, kMore, kFailed };
  enum class Filled { kGot, kEmpty, kEnd };

  bool Handshake();
  // Sets up the socket and deadline for an event loop.
  void PrepareForLoop();
  // Run's move to an event loop between requests, when the server wants it
  // and nothing is buffered; true when moved.
  bool MoveToLoop();
  void NewRequest();
  bool ReadHeader(bool first);
  // Answers a request header that could not be read, when it deserves one.
  void AnswerHeaderError(const boost::system::error_code& ec);
  void AnswerRaw(std::string_view status_line);
  // Event-loop mode: parses the header from the buffered bytes.
  Parsed ParseBuffered();
  // Reads what the socket holds into the buffer without waiting.
  Filled Fill(bool& more);
  Next ServeReady();
  Next StartLinger();
  Next Linger();
  void BeforeBlock() override;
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
  WriterScratch scratch_;
  std::optional<Parser> parser_;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool body_failed_ = false;
  int64_t body_read_ = 0;
  std::optional<Hijacked> hijacked_;

  // Event-loop mode.
  Loop* loop_ = nullptr;          // the loop that owns this connection
  uint64_t serving_token_ = 0;    // while this thread serves it as the loop's driver
  bool busy_ = false;             // the loop's: served by a thread that lost the loop
  // The loop's readiness said the peer may have ended its side: a short read
  // then proves nothing, the socket is read until it is empty or ended (its
  // end came with the data, and an edge-triggered loop is told of it once).
  bool peer_may_have_ended_ = false;
  bool lingering_ = false;
  bool header_started_ = false;   // the header deadline of this request is set
  Clock::time_point deadline_;
};

}  // namespace ravlo::detail
