// The ResponseWriter of a connection: collects the answer and frames it on the
// wire (Content-Length when the whole body is known, chunked when it is not,
// nothing for HEAD and for statuses without a body).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "ravlo/response.h"

namespace ravlo::detail {

class Hijacked;

// Where the framed bytes go.
class WireSink {
 public:
  virtual ~WireSink() = default;
  // Writes every buffer in order, whole, or fails.
  virtual boost::system::error_code WriteWire(const std::vector<boost::asio::const_buffer>& buffers) = 0;
  // Hands the connection over (see ResponseWriter::Hijack).
  virtual Hijacked* HijackWire() { return nullptr; }
  // The socket under the wire (see ResponseWriter::ClientFd); -1 when none.
  virtual int WireFd() const { return -1; }
};

// The buffers of a connection's answers, kept from one answer to the next so
// that a small answer allocates nothing once they have grown.
struct WriterScratch {
  struct Piece {
    size_t off = 0;  // into copies, when bytes is empty
    size_t len = 0;
    pelkit::util::SharedBytes bytes;
  };
  std::string head;
  std::string copies;
  std::vector<Piece> pieces;
  std::vector<boost::asio::const_buffer> bufs;
  // Gives back what one large answer made grow.
  void Trim();
};

class ConnWriter final : public ResponseWriter {
 public:
  // `head`: the request is HEAD (no body is sent). `http10`: an HTTP/1.0
  // client (no chunked framing). `keep_alive`: the client asked to keep the
  // connection. `scratch` is empty and lives longer than the writer.
  ConnWriter(WireSink& sink, WriterScratch& scratch, bool head, bool http10, bool keep_alive)
      : sink_(sink), scratch_(scratch), head_(head), http10_(http10), keep_alive_(keep_alive) {}

  http::fields& Header() override { return header_; }
  void WriteHeader(int status) override;
  thrift::Result<size_t> Write(std::string_view bytes) override;
  thrift::Result<size_t> Write(pelkit::util::SharedBytes bytes) override;
  thrift::Error Flush() override;
  bool Written() const override { return status_ != 0; }
  int Status() const override { return status_; }
  Hijacked* Hijack() override { return status_ == 0 && !header_sent_ ? sink_.HijackWire() : nullptr; }
  int ClientFd() const override { return sink_.WireFd(); }

  // The connection will close after this answer: "Connection: close" goes
  // with the header when it has not left yet.
  void MarkClosing() { closing_ = true; }
  bool HeaderSent() const { return header_sent_; }
  // Forgets what a failed handler set, so that an error answer can replace it
  // (only before the header has been sent).
  void Reset();
  // Sends everything still buffered and ends the body. False when the
  // connection cannot carry another request (a write failed, the framing
  // needs the close, or the handler asked for it).
  bool Finish();
  bool Failed() const { return static_cast<bool>(failed_); }

 private:
  using Piece = WriterScratch::Piece;
  bool BodyAllowed() const;
  // Before body bytes are taken: the implied 200, and the failure that refuses them.
  thrift::Error StartBody();
  void SendHeader(bool final);
  thrift::Error SendPieces(bool final);
  std::string_view PieceView(const Piece& p) const;
  void AppendHeaderLines(std::string& out, bool final, std::string_view first_body);

  WireSink& sink_;
  WriterScratch& scratch_;  // the connection's buffers, reused from answer to answer
  const bool head_;
  const bool http10_;
  const bool keep_alive_;
  http::fields header_;
  int status_ = 0;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool closing_ = false;
  int64_t declared_ = -1;  // Content-Length the handler set, once the header left
  int64_t body_sent_ = 0;
  size_t pending_ = 0;
  thrift::Error failed_;
};

// "Sun, 06 Nov 1994 08:49:37 GMT" for now, remade at most once a second per thread.
std::string_view HttpDateNow();
// The media type for bytes a handler sent without one: common image, audio,
// video and archive signatures, UTF-8 text as text/plain, otherwise
// application/octet-stream. Markup is never guessed, so stored content is not
// turned into a page by guessing.
std::string_view SniffContentType(std::string_view head);

}  // namespace ravlo::detail
