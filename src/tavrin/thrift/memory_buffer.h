// TMemoryBuffer: an in-memory transport; writes append, reads consume from the
// front. Records are encoded into one and decoded from one.
#pragma once

#include <string>
#include <string_view>

#include "tavrin/thrift/transport.h"

namespace thrift {

class TMemoryBuffer final : public TRichTransport {
 public:
  TMemoryBuffer() = default;
  // A buffer whose unread bytes are `bytes`.
  explicit TMemoryBuffer(std::string bytes) : buf_(std::move(bytes)) {}

  bool IsOpen() override { return true; }
  Error Open() override { return Error(); }
  Error Flush(const Context&) override { return Error(); }
  // Empties the buffer; it stays usable.
  Error Close() override {
    Reset();
    return Error();
  }
  Error Read(char* buf, size_t len, size_t& n) override;
  uint64_t RemainingBytes() override { return Len(); }
  Error Write(std::string_view bytes) override {
    Append(bytes);
    return Error();
  }
  Error ReadByte(uint8_t& byte) override;
  Error WriteByte(uint8_t byte) override {
    Compact();
    buf_.push_back(static_cast<char>(byte));
    return Error();
  }
  Error WriteString(std::string_view text) override { return Write(text); }

  // Appends without going through the virtual interface; never fails.
  void Append(std::string_view bytes) {
    Compact();
    buf_.append(bytes);
  }
  // The unread bytes, a view valid until the next change of the buffer.
  std::string_view Bytes() const noexcept { return std::string_view(buf_).substr(pos_); }
  // The unread bytes as a text (a copy).
  std::string String() const { return std::string(Bytes()); }
  // Moves the unread bytes out and leaves the buffer empty.
  std::string Release();
  size_t Len() const noexcept { return buf_.size() - pos_; }
  size_t Cap() const noexcept { return buf_.capacity(); }
  void Grow(size_t n) { buf_.reserve(buf_.size() + n); }
  // Consumes and returns the next `n` unread bytes (fewer when fewer are left).
  std::string_view Next(size_t n);
  // Keeps only the first `n` unread bytes.
  void Truncate(size_t n);
  void Reset() noexcept {
    buf_.clear();
    pos_ = 0;
  }

 private:
  // Drops consumed bytes once everything has been read, so the buffer does not
  // grow without bound when it is read and written in turn.
  void Compact() noexcept {
    if (pos_ != 0 && pos_ == buf_.size()) Reset();
  }

  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace thrift
