// TBufferedTransport: a buffered reader and a buffered writer over one
// underlying transport. The RPC service puts one of 8192 bytes over every
// accepted socket.
#pragma once

#include <memory>
#include <string>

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

  // Bytes waiting in the reader, and in the writer.
  size_t Buffered() const noexcept { return rend_ - rpos_; }
  size_t BufferedForWrite() const noexcept { return wbuf_.size(); }
  size_t ReadBufferSize() const noexcept { return rbuf_.size(); }
  size_t WriteBufferSize() const noexcept { return wcap_; }
  const std::shared_ptr<TTransport>& Underlying() const noexcept { return trans_; }

 private:
  Error Fill();
  void ResetReader() noexcept { rpos_ = rend_ = 0; }
  void ResetWriter() noexcept { wbuf_.clear(); }
  Error WriteBuffered();

  std::shared_ptr<TTransport> trans_;
  std::string rbuf_;
  size_t rpos_ = 0;
  size_t rend_ = 0;
  std::string wbuf_;  // capacity reserved up front; never grows past wcap_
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
