// TBufferedTransport: a buffered reader and a buffered writer over one
// underlying transport. The RPC service puts one of 8192 bytes over every
// accepted socket. Besides the transport operations it offers those of the
// reader and the writer themselves: peeking, reading up to a delimiter, lines
// and runes, unreading, copying from and to other transports.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tavrin/thrift/configuration.h"
#include "tavrin/thrift/transport.h"

namespace thrift {

class TBufferedTransport final : public TRichTransport, public TConfigurationSetter {
 public:
  // The reader holds `buffer_size` bytes but at least 16; the writer holds
  // `buffer_size` bytes, or 4096 when the size is 0 or less.
  TBufferedTransport(std::shared_ptr<TTransport> trans, int buffer_size);

  // A failed read drops whatever was buffered for reading.
  Error Read(char* buf, size_t len, size_t& n) override;
  Error ReadByte(uint8_t& byte) override;
  // A failed write drops the unsent bytes. A write larger than the free space
  // while nothing is buffered goes straight to the underlying transport.
  Error Write(std::string_view bytes) override;
  Error WriteByte(uint8_t byte) override;
  Error WriteString(std::string_view text) override { return Write(text); }
  // Writes what is buffered, then flushes the underlying transport. A failed
  // write drops the unsent bytes and leaves the writer empty and usable.
  Error Flush(const Context& ctx) override;

  bool IsOpen() override { return trans_->IsOpen(); }
  Error Open() override { return trans_->Open(); }
  Error Close() override { return trans_->Close(); }
  uint64_t RemainingBytes() override { return trans_->RemainingBytes(); }
  void SetTConfiguration(TConfigurationPtr cfg) override { PropagateTConfiguration(trans_.get(), cfg); }

  // ---- the reader's own operations; a failure keeps what is buffered ----

  // The next `n` bytes without consuming them; fewer with the failure that
  // stopped them, or with "buffer full" when `n` exceeds the reader's buffer.
  // The view lasts until the next read.
  Result<std::string_view> Peek(size_t n);
  // Skips `n` bytes; how many were skipped, with the failure when fewer.
  Result<size_t> Discard(size_t n);
  // Up to and including the first `delim`, as a view into the buffer that
  // lasts until the next read; "buffer full" (and the whole buffer) when the
  // buffer fills first; what came before a failure, with it.
  Result<std::string_view> ReadSlice(char delim);
  // Up to and including the first `delim`, however long; what came before a
  // failure, with it.
  Result<std::string> ReadBytes(char delim);
  Result<std::string> ReadString(char delim) { return ReadBytes(delim); }
  // One line without its "\n" or "\r\n". A line longer than the buffer comes
  // in pieces, each but the last with `prefix` set.
  struct Line {
    std::string_view text;  // lasts until the next read
    bool prefix = false;
  };
  Result<Line> ReadLine();
  // One UTF-8 rune and its size; an invalid byte is kRuneError of size 1.
  Error ReadRune(char32_t& rune, size_t& size);
  // Puts back the last byte read, once; fails after anything but a read.
  Error UnreadByte();
  // Puts back the rune of the last ReadRune; fails after anything else.
  Error UnreadRune();
  // Writes what is buffered and then the rest of the stream to `w`, until the
  // end of the stream (which is no failure); the count written.
  Result<int64_t> WriteTo(TTransport& w);

  // ---- the writer's own operations ----

  // Free bytes in the write buffer.
  size_t Available() const noexcept { return wcap_ - wlen_; }
  // The free bytes themselves: fill a prefix and hand it to Write, which then
  // takes it without a copy. Valid until the next write or flush.
  std::span<char> AvailableBuffer() noexcept { return {wbuf_.get() + wlen_, Available()}; }
  // Writes the UTF-8 encoding of `rune` (kRuneError's for an invalid one); its size.
  Result<size_t> WriteRune(char32_t rune);
  // Reads `r` to its end through the write buffer (the end is no failure);
  // the count read.
  Result<int64_t> ReadFrom(TTransport& r);

  // Bytes waiting in the reader, and in the writer.
  size_t Buffered() const noexcept { return rend_ - rpos_; }
  size_t BufferedForWrite() const noexcept { return wlen_; }
  size_t ReadBufferSize() const noexcept { return rbuf_.size(); }
  size_t WriteBufferSize() const noexcept { return wcap_; }
  const std::shared_ptr<TTransport>& Underlying() const noexcept { return trans_; }

 private:
  // One read into the whole buffer, which then holds just what came.
  Error Fill();
  // Moves the unread bytes to the front and reads more behind them.
  Error FillMore();
  // Up to and including `delim`; `full` when the buffer filled first (no error
  // then); what came before a failure, with it.
  Result<std::string_view> slice(char delim, bool& full);
  void ResetReader() noexcept { rpos_ = rend_ = 0; }
  void Append(std::string_view bytes) noexcept;
  // Hands the buffered bytes to the underlying transport; the writer is empty
  // afterwards whether or not that succeeded.
  Error WriteBuffered();
  std::string_view Unread() const noexcept { return std::string_view(rbuf_).substr(rpos_, rend_ - rpos_); }
  // Remembers the last byte handed out (for UnreadByte) and forgets the rune.
  void Consumed(size_t n) noexcept;

  std::shared_ptr<TTransport> trans_;
  std::string rbuf_;
  size_t rpos_ = 0;
  size_t rend_ = 0;
  int lastByte_ = -1;      // the last byte read, -1 after anything else
  int lastRuneSize_ = -1;  // the size of the last rune read, -1 after anything else
  std::unique_ptr<char[]> wbuf_;
  size_t wlen_ = 0;
  size_t wcap_;
};

inline std::shared_ptr<TBufferedTransport> NewTBufferedTransport(std::shared_ptr<TTransport> trans,
                                                                 int buffer_size) {
  return std::make_shared<TBufferedTransport>(std::move(trans), buffer_size);
}

class TBufferedTransportFactory {
 public:
  explicit TBufferedTransportFactory(int buffer_size) : size_(buffer_size) {}
  std::shared_ptr<TBufferedTransport> GetTransport(std::shared_ptr<TTransport> trans) const {
    return NewTBufferedTransport(std::move(trans), size_);
  }

 private:
  int size_;
};

}  // namespace thrift
