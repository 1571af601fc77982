// Framing of answers on the wire.
#include "ravlo/writer.h"

#include "pelkit/util/decimal.h"
#include "ravlo/form.h"

#include <ctime>
#include <iterator>

#include <fmt/format.h>

namespace ravlo::detail {
namespace {

// Write(string_view) flushes once the copied bytes reach 64 KiB (65536), and Write(SharedBytes)
// flushes once 48 pieces are buffered, so a long body leaves in parts instead of growing the
// buffers without end.
constexpr size_t kFlushCopiesAt = 64 << 10;  // buffered copies sent early beyond this
constexpr size_t kFlushPiecesAt = 48;        // and buffered pieces beyond this
constexpr size_t kSniffLen = 512;
// Trim gives back head and copies only when their capacity passes 16 KiB; smaller buffers stay for
// the next answer on the connection.
constexpr size_t kKeepScratch = 16 << 10;  // scratch kept between answers

// CR, LF and NUL become spaces, so a header value cannot end its own line and start another header
// or the body.
void AppendSanitized(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
}

// The handler's Content-Length, or -1 when it set none (or an unusable one).
int64_t DeclaredLength(const http::fields& h) {
  // For example "12" gives 12, while "", "+5" and "-1" give -1 because the first byte must be a
  // digit; a value ParseInt64 rejects also gives -1.
  auto it = h.find(http::field::content_length);
  if (it == h.end()) return -1;
  std::string_view v = it->value();
  if (v.empty() || v.front() < '0' || v.front() > '9') return -1;  // digits only, no sign
  return pelkit::util::ParseInt64(v).value_or(-1);
}

// substr clamps at the end of s, so an s shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// clear() keeps capacity, so without the swap one large answer would hold its memory for the rest
// of the connection; bufs may keep four entries more than pieces: head, chunk header, chunk end
// and last chunk.
void WriterScratch::Trim() {
  if (head.capacity() > kKeepScratch) std::string().swap(head);
  if (copies.capacity() > kKeepScratch) std::string().swap(copies);
  if (pieces.capacity() > kFlushPiecesAt) std::vector<Piece>().swap(pieces);
  if (bufs.capacity() > kFlushPiecesAt + 4) std::vector<boost::asio::const_buffer>().swap(bufs);
}

// The first status wins and later calls are ignored; a code outside 100..999 becomes 500.
void ConnWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status < 100 || status > 999 ? 500 : status;
}

bool ConnWriter::BodyAllowed() const {
  return !(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304;
}

thrift::Error ConnWriter::StartBody() {
  if (failed_) return failed_;
  if (status_ == 0) status_ = 200;
  // 1xx, 204 and 304 carry no body, so their bytes are refused here instead of being sent.
  if (!BodyAllowed()) return thrift::Error("http: request method or response status code does not allow body");
  return {};
}

thrift::Result<size_t> ConnWriter::Write(std::string_view bytes) {
  if (auto err = StartBody()) return {0, err};
  if (bytes.empty()) return {0, {}};
  // Copies are addressed by offset, not pointer, because copies may reallocate on append; a copy
  // that follows another copy extends it, so three 10-byte writes make one piece {0, 30}.
  if (!scratch_.pieces.empty() && scratch_.pieces.back().bytes.empty() &&
      scratch_.pieces.back().off + scratch_.pieces.back().len == scratch_.copies.size()) {
    scratch_.pieces.back().len += bytes.size();
  } else {
    scratch_.pieces.push_back(Piece{scratch_.copies.size(), bytes.size(), {}});
  }
  scratch_.copies.append(bytes);
  pending_ += bytes.size();
  if (scratch_.copies.size() >= kFlushCopiesAt) {
    if (auto err = Flush()) return {0, err};
  }
  return {bytes.size(), {}};
}

thrift::Result<size_t> ConnWriter::Write(pelkit::util::SharedBytes bytes) {
  if (auto err = StartBody()) return {0, err};
  size_t n = bytes.size();
  if (n == 0) return {0, {}};
  // The shared bytes are kept by reference and sent from where they are; off is unused for such a
  // piece.
  scratch_.pieces.push_back(Piece{0, n, std::move(bytes)});
  pending_ += n;
  if (scratch_.pieces.size() >= kFlushPiecesAt) {
    if (auto err = Flush()) return {0, err};
  }
  return {n, {}};
}

std::string_view ConnWriter::PieceView(const Piece& p) const {
  if (!p.bytes.empty()) return p.bytes.view();
  return std::string_view(scratch_.copies).substr(p.off, p.len);
}

void ConnWriter::AppendHeaderLines(std::string& out, bool final, std::string_view first_body) {
  out += "HTTP/1.1 ";
  fmt::format_to(std::back_inserter(out), "{} ", status_);
  out += StatusText(status_);
  out += "\r\n";
  bool has_date = false;
  bool has_type = false;
  for (const auto& f : header_) {
    http::field name = f.name();
    // The writer chooses the framing itself, so the handler's Content-Length and Transfer-Encoding
    // are dropped; Connection is taken in, with "close" (any case) marking closing_ and other
    // values dropped.
    if (name == http::field::content_length || name == http::field::transfer_encoding) continue;
    if (name == http::field::connection) {
      if (EqualFold(f.value(), "close")) closing_ = true;
      continue;
    }
    has_date = has_date || name == http::field::date;
    has_type = has_type || name == http::field::content_type;
    out += f.name_string();
    out += ": ";
    AppendSanitized(out, f.value());
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += HttpDateNow();
    out += "\r\n";
  }
  bool body = BodyAllowed();
  // Only the first buffered piece is sniffed, and only its first 512 bytes.
  if (body && !has_type && !first_body.empty()) {
    out += "Content-Type: ";
    out += SniffContentType(first_body.substr(0, kSniffLen));
    out += "\r\n";
  }
  // A declared length wins; otherwise a final call knows the whole body (100 bytes buffered gives
  // Content-Length: 100); HTTP/1.0 has no chunks, so closing the connection ends the body;
  // otherwise chunked.
  if (body) {
    if (declared_ >= 0) {
      fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", declared_);
    } else if (final) {
      fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", pending_);
    } else if (http10_) {
      closing_ = true;
    } else {
      chunked_ = true;
      out += "Transfer-Encoding: chunked\r\n";
    }
  }
  // HTTP/1.1 keeps the connection by default, while HTTP/1.0 needs keep-alive spelled out.
  if (closing_ || !keep_alive_) {
    out += "Connection: close\r\n";
  } else if (http10_) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

void ConnWriter::SendHeader(bool final) {
  declared_ = DeclaredLength(header_);
  // A HEAD answer finished in one go reports the length its body has, though none is sent.
  if (head_ && declared_ < 0 && final) declared_ = static_cast<int64_t>(pending_);
  if (declared_ >= 0 && final && !head_ && static_cast<int64_t>(pending_) != declared_) {
    closing_ = true;  // the body cannot match what was declared
  }
  std::string_view first = scratch_.pieces.empty() ? std::string_view() : PieceView(scratch_.pieces.front());
  scratch_.head.clear();
  AppendHeaderLines(scratch_.head, final, first);
  header_sent_ = true;
}

// Head, chunk header, body views and chunk end go out in one vectored write; chunk_head lives
// until WriteWire has returned.
thrift::Error ConnWriter::SendPieces(bool final) {
  std::vector<boost::asio::const_buffer>& bufs = scratch_.bufs;
  bufs.clear();
  if (!scratch_.head.empty()) bufs.emplace_back(scratch_.head.data(), scratch_.head.size());
  std::string chunk_head;
  bool send_body = !head_ && BodyAllowed() && pending_ > 0;
  if (send_body && chunked_) {
    // The chunk size is hexadecimal, e.g. 300 buffered bytes give "12c\r\n".
    chunk_head = fmt::format("{:x}\r\n", pending_);
    bufs.emplace_back(chunk_head.data(), chunk_head.size());
  }
  if (send_body) {
    // With a declared length, bytes past it are not sent: declared 10 with pieces of 6 and 8 sends
    // 6, then 4, and stops.
    int64_t room = declared_ >= 0 ? declared_ - body_sent_ : INT64_MAX;
    for (const Piece& p : scratch_.pieces) {
      std::string_view v = PieceView(p);
      if (room <= 0) break;
      if (static_cast<int64_t>(v.size()) > room) v = v.substr(0, static_cast<size_t>(room));
      bufs.emplace_back(v.data(), v.size());
      room -= static_cast<int64_t>(v.size());
      body_sent_ += static_cast<int64_t>(v.size());
    }
    if (chunked_) bufs.emplace_back("\r\n", 2);
  }
  if (final && chunked_ && !head_) bufs.emplace_back("0\r\n\r\n", 5);  // a HEAD answer has no body at all
  if (!bufs.empty()) {
    // The first write failure stays in failed_ and is returned by every later Flush, Write and
    // Finish.
    if (auto ec = sink_.WriteWire(bufs)) failed_ = thrift::Error("http: write answer: " + ec.message());
  }
  // The buffers are emptied whether or not the write failed, keeping their capacity.
  bufs.clear();
  scratch_.head.clear();
  scratch_.pieces.clear();
  scratch_.copies.clear();
  pending_ = 0;
  return failed_;
}

thrift::Error ConnWriter::Flush() {
  if (failed_) return failed_;
  if (status_ == 0) status_ = 200;
  // A flush is not final, so without a declared length the header commits to chunked or
  // close-delimited framing.
  if (!header_sent_) SendHeader(false);
  return SendPieces(false);
}

void ConnWriter::Reset() {
  // Once the header has left, the handler's status and header can no longer be replaced.
  if (header_sent_) return;
  header_.clear();
  status_ = 0;
  scratch_.pieces.clear();
  scratch_.copies.clear();
  pending_ = 0;
}

bool ConnWriter::Finish() {
  if (status_ == 0) status_ = 200;
  if (!failed_) {
    if (!header_sent_) SendHeader(true);
    SendPieces(true);
  }
  // A body shorter or longer than declared leaves the framing wrong, so the connection must close.
  if (declared_ >= 0 && !head_ && BodyAllowed() && body_sent_ != declared_) closing_ = true;
  return !failed_ && !closing_ && keep_alive_;
}

std::string_view HttpDateNow() {
  // The text is made again only when the second changes; the view points into this thread's buffer
  // and is overwritten by the next call in a later second.
  thread_local std::time_t cached_sec = 0;
  thread_local char buf[40];
  thread_local size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_sec) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_sec = now;
  }
  return std::string_view(buf, len);
}

std::string_view SniffContentType(std::string_view b) {
  struct Sig {
    std::string_view prefix;
    std::string_view type;
  };
  static constexpr Sig kSigs[] = {
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"BM", "image/bmp"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("II*\x00", 4), "image/tiff"},
      {std::string_view("MM\x00*", 4), "image/tiff"},
      {"%PDF-", "application/pdf"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {std::string_view("OggS\x00", 5), "application/ogg"},
      {"ID3", "audio/mpeg"},
      {"fLaC", "audio/flac"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
  };
  // The fixed prefixes are tried in table order before the container checks that need 12 bytes.
  for (const Sig& s : kSigs) {
    if (StartsWith(b, s.prefix)) return s.type;
  }
  // RIFF files name their kind in bytes 8 to 11.
  if (b.size() >= 12 && StartsWith(b, "RIFF")) {
    if (b.substr(8, 4) == "WEBP") return "image/webp";
    if (b.substr(8, 4) == "WAVE") return "audio/wave";
  }
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") return "video/mp4";
  // Control bytes other than tab, LF, FF, CR and ESC mean binary; bytes of 0x80 and above are not
  // examined.
  for (unsigned char c : b) {
    bool binary = c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
    if (binary) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace ravlo::detail
