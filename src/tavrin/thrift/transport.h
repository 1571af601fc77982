// Byte-stream transports under the protocol codecs: the transport interface, the
// rich interface with byte and text operations, and the adapter that gives a
// plain transport those operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>

#include "tavrin/thrift/context.h"
#include "tavrin/thrift/error.h"

namespace thrift {

class TTransport {
 public:
  virtual ~TTransport() = default;
  virtual Error Close() = 0;
  virtual Error Flush(const Context& ctx) = 0;
  // Safe to call while another thread reads or writes.
  virtual bool IsOpen() = 0;
  virtual Error Open() = 0;
  // Reads up to `len` bytes into `buf`; `n` is how many came (possibly fewer than
  // asked). The end of the stream is an error that stands for kEndOfStream.
  virtual Error Read(char* buf, size_t len, size_t& n) = 0;
  // The number of bytes left to read, or the largest value when not known.
  virtual uint64_t RemainingBytes() = 0;
  // Writes all the bytes or fails. The transport does not keep `bytes`.
  virtual Error Write(std::string_view bytes) = 0;
};

inline constexpr uint64_t kUnknownRemaining = std::numeric_limits<uint64_t>::max();

class TRichTransport : public TTransport {
 public:
  virtual Error ReadByte(uint8_t& byte) = 0;
  virtual Error WriteByte(uint8_t byte) = 0;
  virtual Error WriteString(std::string_view text) = 0;
};

// Gives a plain transport the byte and text operations of TRichTransport.
class RichTransport final : public TRichTransport {
 public:
  explicit RichTransport(std::shared_ptr<TTransport> trans) : trans_(std::move(trans)) {}

  Error Close() override { return trans_->Close(); }
  Error Flush(const Context& ctx) override { return trans_->Flush(ctx); }
  bool IsOpen() override { return trans_->IsOpen(); }
  Error Open() override { return trans_->Open(); }
  Error Read(char* buf, size_t len, size_t& n) override { return trans_->Read(buf, len, n); }
  uint64_t RemainingBytes() override { return trans_->RemainingBytes(); }
  Error Write(std::string_view bytes) override { return trans_->Write(bytes); }
  Error ReadByte(uint8_t& byte) override;
  Error WriteByte(uint8_t byte) override {
    char c = static_cast<char>(byte);
    return trans_->Write(std::string_view(&c, 1));
  }
  Error WriteString(std::string_view text) override { return trans_->Write(text); }

 private:
  std::shared_ptr<TTransport> trans_;
};

inline std::shared_ptr<RichTransport> NewTRichTransport(std::shared_ptr<TTransport> trans) {
  return std::make_shared<RichTransport>(std::move(trans));
}

// How many reads in a row may bring neither bytes nor an error before a reader
// gives up with NoProgressError().
inline constexpr int kMaxEmptyReads = 100;
Error NoProgressError();

// Reads exactly `len` bytes, reading again after short reads; `n` is how many
// came before a failure.
Error readStream(TTransport& reader, char* buf, size_t len, size_t& n);

}  // namespace thrift
