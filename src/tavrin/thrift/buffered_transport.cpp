// TBufferedTransport: buffered reading and writing over one transport.
#include "tavrin/thrift/buffered_transport.h"

#include <algorithm>
#include <cstring>

#include "tavrin/thrift/utf8.h"

namespace thrift {

namespace {

// Peek returns this when asked for more than the reader holds, and ReadSlice when the buffer fills
// before the delimiter.
Error BufferFull() { return Error("buffer full"); }

}  // namespace

// The reader and writer sizes are worked out separately: a size of 4 gives a 16-byte reader and a
// 4-byte writer, and a size of 0 gives 16 and 4096.
TBufferedTransport::TBufferedTransport(std::shared_ptr<TTransport> trans, int buffer_size)
    : trans_(std::move(trans)),
      rbuf_(static_cast<size_t>(std::max(buffer_size, 16)), '\0'),
      wcap_(buffer_size > 0 ? static_cast<size_t>(buffer_size) : 4096) {
  wbuf_ = std::make_unique<char[]>(wcap_);
}

// ---- reading ----

Error TBufferedTransport::Fill() {
  // Read and ReadByte call this only once the buffer is empty, so dropping the old positions loses
  // nothing.
  size_t n = 0;
  Error err = trans_->Read(rbuf_.data(), rbuf_.size(), n);
  rpos_ = 0;
  rend_ = n;
  return err;
}

Error TBufferedTransport::FillMore() {
  if (rpos_ > 0) {
    // Compaction makes room behind the unread bytes: with rpos_ 10 and rend_ 14, the 4 unread
    // bytes move to the front and rend_ becomes 4.
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  // Empty reads are retried up to kMaxEmptyReads times; the first byte or the first failure ends
  // the loop.
  for (int i = 0; i < kMaxEmptyReads; ++i) {
    size_t n = 0;
    Error err = trans_->Read(rbuf_.data() + rend_, rbuf_.size() - rend_, n);
    rend_ += n;
    if (err || n > 0) return err;
  }
  return NoProgressError();
}

void TBufferedTransport::Consumed(size_t n) noexcept {
  rpos_ += n;
  // The byte just before the new position is kept for UnreadByte, and any rune is forgotten.
  lastByte_ = n > 0 ? static_cast<unsigned char>(rbuf_[rpos_ - 1]) : -1;
  lastRuneSize_ = -1;
}

Error TBufferedTransport::Read(char* buf, size_t len, size_t& n) {
  n = 0;
  // A zero-length read returns at once and leaves the unread state as it was.
  if (len == 0) return Error();
  lastRuneSize_ = -1;
  if (Buffered() == 0) {
    if (len >= rbuf_.size()) {
      // Large read with an empty buffer: straight into the caller's memory.
      Error err = trans_->Read(buf, len, n);
      // In a direct read the bytes never pass through rbuf_, so the last byte is taken from the
      // caller's buffer.
      lastByte_ = n > 0 ? static_cast<unsigned char>(buf[n - 1]) : -1;
      // A failed direct read also empties the reader, which UnreadByte later depends on.
      if (err) ResetReader();
      return err;
    }
    Error err = Fill();
    if (Buffered() == 0) {
      lastByte_ = -1;
      return err;
    }
    // Bytes came together with a failure: hand them out now; the failure will
    // come again on the next read.
  }
  // At most what is already buffered is handed out, with no further fill, even when `len` is
  // larger.
  n = std::min(len, Buffered());
  std::memcpy(buf, rbuf_.data() + rpos_, n);
  Consumed(n);
  return Error();
}

Error TBufferedTransport::ReadByte(uint8_t& byte) {
  byte = 0;
  int idle = 0;
  // A failure counts only when no byte came with it; empty, error-free fills give up after
  // kMaxEmptyReads.
  while (Buffered() == 0) {
    Error err = Fill();
    if (Buffered() != 0) break;
    if (err) return err;
    if (++idle == kMaxEmptyReads) return NoProgressError();
  }
  byte = static_cast<uint8_t>(rbuf_[rpos_]);
  Consumed(1);
  return Error();
}

Result<std::string_view> TBufferedTransport::Peek(size_t n) {
  lastByte_ = lastRuneSize_ = -1;
  Error err;
  while (Buffered() < n && Buffered() < rbuf_.size() && !err) err = FillMore();
  if (n > rbuf_.size()) return {Unread(), BufferFull()};
  if (Buffered() < n) return {Unread(), err};
  return {Unread().substr(0, n), Error()};
}

Result<size_t> TBufferedTransport::Discard(size_t n) {
  lastByte_ = lastRuneSize_ = -1;
  size_t left = n;
  for (;;) {
    // Discarding 10 with 4 buffered skips 4, refills, then skips the remaining 6 from the new
    // bytes.
    const size_t skip = std::min(Buffered(), left);
    rpos_ += skip;
    left -= skip;
    if (left == 0) return {n, Error()};
    if (Error err = FillMore()) return {n - left, err};
  }
}

Result<std::string_view> TBufferedTransport::slice(char delim, bool& full) {
  full = false;
  size_t searched = 0;
  for (;;) {
    const size_t at = Unread().find(delim, searched);
    if (at != std::string_view::npos) {
      const std::string_view line = Unread().substr(0, at + 1);
      Consumed(line.size());
      return {line, Error()};
    }
    // The search resumes where it stopped; after FillMore the unread bytes start at the front, so
    // this offset stays valid.
    searched = Buffered();
    full = searched == rbuf_.size();
    // A full buffer without the delimiter is handed out whole, with no error; the caller decides
    // what that means.
    Error err = full ? Error() : FillMore();
    if (full || err) {
      const std::string_view rest = Unread();
      Consumed(rest.size());
      return {rest, err};
    }
  }
}

Result<std::string_view> TBufferedTransport::ReadSlice(char delim) {
  bool full = false;
  Result<std::string_view> got = slice(delim, full);
  // ReadSlice reports a full buffer as "buffer full"; slice itself leaves that as success.
  if (full) got.err = BufferFull();
  return got;
}

Result<std::string> TBufferedTransport::ReadBytes(char delim) {
  std::string out;
  // Starting with `full` true enters the loop; it keeps appending whole buffers until the
  // delimiter, a failure or the end.
  bool full = true;
  Error err;
  while (full && !err) {
    Result<std::string_view> piece = slice(delim, full);
    out.append(piece.value);
    err = piece.err;
  }
  return {std::move(out), err};
}

Result<TBufferedTransport::Line> TBufferedTransport::ReadLine() {
  bool full = false;
  Result<std::string_view> got = slice('\n', full);
  std::string_view line = got.value;
  if (full) {
    // A "\r\n" may straddle the buffer: leave the '\r' for the next call.
    if (!line.empty() && line.back() == '\r') {
      // The '\r' is pushed back so the next call can still see the complete "\r\n".
      --rpos_;
      line.remove_suffix(1);
    }
    return {Line{line, true}, Error()};
  }
  // An empty result means nothing came before the failure, so the failure is reported now.
  if (line.empty()) return {Line{}, got.err};
  if (line.back() == '\n') {
    // "ab\r\n" becomes "ab" and "ab\n" becomes "ab"; a lone '\r' ending the line stays.
    line.remove_suffix(line.size() > 1 && line[line.size() - 2] == '\r' ? 2 : 1);
  }
  return {Line{line, false}, Error()};  // a failure behind the line comes with the next call
}

Error TBufferedTransport::ReadRune(char32_t& rune, size_t& size) {
  rune = 0;
  size = 0;
  Error err;
  // The buffer is filled until it holds a complete rune or kMaxBytes bytes, or until it is full or
  // a read fails.
  while (Buffered() < utf8::kMaxBytes && !utf8::FullRune(Unread()) && Buffered() < rbuf_.size() && !err) {
    err = FillMore();
  }
  lastRuneSize_ = -1;
  if (Buffered() == 0) return err ? err : NoProgressError();
  auto [r, n] = utf8::Decode(Unread());
  rune = r;
  size = n;
  Consumed(n);
  // Set after Consumed, which clears it, so UnreadRune can step back exactly this many bytes.
  lastRuneSize_ = static_cast<int>(n);
  return Error();
}

Error TBufferedTransport::UnreadByte() {
  // A position of 0 with bytes present means a fresh fill happened since the last read, so the
  // remembered byte is no longer just before the position.
  if (lastByte_ < 0 || (rpos_ == 0 && rend_ > 0)) return Error("invalid use of UnreadByte");
  if (rpos_ > 0) {
    --rpos_;
  } else {
    // When both positions are 0, the remembered byte becomes the only buffered byte.
    rend_ = 1;  // the buffer was emptied by a read that failed since
  }
  rbuf_[rpos_] = static_cast<char>(lastByte_);
  lastByte_ = lastRuneSize_ = -1;
  return Error();
}

Error TBufferedTransport::UnreadRune() {
  // The rune's bytes must still lie before the position; any other operation since sets
  // lastRuneSize_ to -1.
  if (lastRuneSize_ < 0 || rpos_ < static_cast<size_t>(lastRuneSize_)) return Error("invalid use of UnreadRune");
  rpos_ -= static_cast<size_t>(lastRuneSize_);
  lastByte_ = lastRuneSize_ = -1;
  return Error();
}

Result<int64_t> TBufferedTransport::WriteTo(TTransport& w) {
  lastByte_ = lastRuneSize_ = -1;
  int64_t n = 0;
  if (Buffered() > 0) {
    if (Error err = w.Write(Unread())) return {n, err};
    // The count includes the buffered bytes only once `w` accepted them.
    n += static_cast<int64_t>(Buffered());
    ResetReader();
  }
  for (int idle = 0; idle < kMaxEmptyReads;) {
    size_t got = 0;
    Error err = trans_->Read(rbuf_.data(), rbuf_.size(), got);
    if (got > 0) {
      if (Error werr = w.Write(std::string_view(rbuf_.data(), got))) return {n, werr};
      n += static_cast<int64_t>(got);
      idle = 0;
    } else {
      ++idle;
    }
    // The end of the stream ends the copy with success; any other failure is returned with the
    // count so far.
    if (err) return {n, IsEndOfStream(err) ? Error() : err};
  }
  return {n, NoProgressError()};
}

// ---- writing ----

void TBufferedTransport::Append(std::string_view bytes) noexcept {
  std::memcpy(wbuf_.get() + wlen_, bytes.data(), bytes.size());
  wlen_ += bytes.size();
}

Error TBufferedTransport::WriteBuffered() {
  if (wlen_ == 0) return Error();
  Error err = trans_->Write(std::string_view(wbuf_.get(), wlen_));
  wlen_ = 0;
  return err;
}

Error TBufferedTransport::Write(std::string_view bytes) {
  // Bytes the caller wrote into AvailableBuffer are already in place, so only the length moves.
  if (bytes.data() == wbuf_.get() + wlen_ && bytes.size() <= Available()) {
    wlen_ += bytes.size();  // written in place through AvailableBuffer
    return Error();
  }
  // With an 8-byte writer holding 5 bytes, a 10-byte write appends 3, sends 8 and then buffers the
  // remaining 7.
  while (bytes.size() > Available()) {
    if (wlen_ == 0) {
      // Large write, empty buffer: no copy.
      return trans_->Write(bytes);
    }
    const size_t room = Available();
    Append(bytes.substr(0, room));
    bytes.remove_prefix(room);
    if (Error err = WriteBuffered()) return err;
  }
  Append(bytes);
  return Error();
}

Error TBufferedTransport::WriteByte(uint8_t byte) {
  if (Available() == 0) {
    if (Error err = WriteBuffered()) return err;
  }
  wbuf_[wlen_++] = static_cast<char>(byte);
  return Error();
}

Result<size_t> TBufferedTransport::WriteRune(char32_t rune) {
  char bytes[utf8::kMaxBytes];
  const size_t n = utf8::Encode(rune, bytes);
  Error err = Write(std::string_view(bytes, n));
  // A failed write reports a size of 0.
  return {err ? 0 : n, err};
}

Result<int64_t> TBufferedTransport::ReadFrom(TTransport& r) {
  int64_t n = 0;
  for (int idle = 0; idle < kMaxEmptyReads;) {
    if (Available() == 0) {
      if (Error err = WriteBuffered()) return {n, err};
    }
    size_t got = 0;
    // The reads land directly in the write buffer's free space, so no other buffer is involved.
    Error err = r.Read(wbuf_.get() + wlen_, Available(), got);
    wlen_ += got;
    n += static_cast<int64_t>(got);
    idle = got > 0 ? 0 : idle + 1;
    if (!err) continue;
    if (!IsEndOfStream(err)) return {n, err};
    // A buffer that became exactly full on the last read is sent at once; otherwise the bytes wait
    // for Flush.
    if (Available() == 0) err = WriteBuffered();  // filled exactly: send it now
    return {n, IsEndOfStream(err) ? Error() : err};
  }
  return {n, NoProgressError()};
}

Error TBufferedTransport::Flush(const Context& ctx) {
  if (Error err = WriteBuffered()) return err;
  return trans_->Flush(ctx);
}

}  // namespace thrift
