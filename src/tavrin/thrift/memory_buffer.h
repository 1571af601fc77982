// TMemoryBuffer: an in-memory transport; writes append, reads consume from the
// front. Records are encoded into one and decoded from one, and the codecs
// collect each outgoing message in one. It also offers the operations of a
// byte buffer: runes, reading up to a delimiter, unreading, copying from and to
// other transports, and writing in place into its free space.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tavrin/thrift/transport.h"

namespace thrift {

class TMemoryBuffer final : public TRichTransport {
 public:
  TMemoryBuffer() = default;
  // A buffer whose unread bytes are `bytes`.
  explicit TMemoryBuffer(std::string_view bytes) { Append(bytes); }

  bool IsOpen() override { return true; }
  Error Open() override { return Error(); }
  Error Flush(const Context&) override { return Error(); }
  // Empties the buffer; it stays usable.
  Error Close() override {
    Reset();
    return Error();
  }
  // Reading an empty buffer is the end of the stream (an empty request is no failure).
  Error Read(char* buf, size_t len, size_t& n) override;
  uint64_t RemainingBytes() override { return Len(); }
  // Appends; never fails. Bytes written in place into AvailableBuffer are taken without a copy.
  Error Write(std::string_view bytes) override;
  Error ReadByte(uint8_t& byte) override;
  Error WriteByte(uint8_t byte) override {
    const char c = static_cast<char>(byte);
    Append(std::string_view(&c, 1));
    return Error();
  }
  Error WriteString(std::string_view text) override { return Write(text); }

  // Appends without going through the virtual interface; never fails.
  void Append(std::string_view bytes) {
    lastRead_ = kOpInvalid;
    if (bytes.size() > cap_ - len_ || (pos_ != 0 && pos_ == len_)) Grow(bytes.size());
    if (!bytes.empty()) std::memcpy(data_.get() + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
  }
  // The unread bytes, a view valid until the next change of the buffer.
  std::string_view Bytes() const noexcept { return std::string_view(data_.get() + pos_, len_ - pos_); }
  // The unread bytes as a text (a copy).
  std::string String() const { return std::string(Bytes()); }
  // Moves the unread bytes out and leaves the buffer empty.
  std::string Release();
  size_t Len() const noexcept { return len_ - pos_; }
  size_t Cap() const noexcept { return cap_; }
  // Room for `n` more bytes without another allocation.
  void Grow(size_t n);
  // Consumes and returns the next `n` unread bytes (fewer when fewer are left).
  std::string_view Next(size_t n);
  // Keeps only the first `n` unread bytes.
  void Truncate(size_t n);
  void Reset() noexcept;

  // Free bytes behind the unread ones.
  size_t Available() const noexcept { return cap_ - len_; }
  // Those free bytes: fill a prefix and hand it to Write. Valid until the next change.
  std::span<char> AvailableBuffer() noexcept { return {data_.get() + len_, Available()}; }

  // One UTF-8 rune and its size (kRuneError of size 1 for an invalid byte);
  // the end of the stream when empty.
  Error ReadRune(char32_t& rune, size_t& size);
  // Appends the UTF-8 encoding of `rune`; its size.
  size_t WriteRune(char32_t rune);
  // Up to and including the first `delim`; all that is left and the end of the
  // stream when there is none.
  Result<std::string> ReadBytes(char delim);
  Result<std::string> ReadString(char delim) { return ReadBytes(delim); }
  // Puts back the last byte of the last successful read; fails after any other operation.
  Error UnreadByte();
  // Puts back the rune of the last ReadRune; fails after any other operation.
  Error UnreadRune();
  // Appends everything `r` gives until its end (which is no failure); the count.
  Result<int64_t> ReadFrom(TTransport& r);
  // Writes every unread byte to `w` and consumes them; on failure consumes nothing.
  Result<int64_t> WriteTo(TTransport& w);

 private:
  // What the last operation was, for the unread operations: a read, a rune of
  // that many bytes, or something else.
  enum : int { kOpRead = -1, kOpInvalid = 0 };
  // Makes room for `n` more bytes behind the unread ones.
  void reserve(size_t n);

  struct Free {
    void operator()(char* p) const noexcept { std::free(p); }
  };
  // Grown with realloc: a large buffer is remapped rather than copied.
  std::unique_ptr<char[], Free> data_;
  size_t pos_ = 0;  // the first unread byte
  size_t len_ = 0;  // the end of the unread bytes
  size_t cap_ = 0;
  int lastRead_ = kOpInvalid;
};

// A new empty memory buffer.
inline std::shared_ptr<TMemoryBuffer> NewTMemoryBuffer() { return std::make_shared<TMemoryBuffer>(); }

}  // namespace thrift
