// What the compact and binary codecs share: every write collects into a message
// buffer in memory that Flush hands to the transport in one write; reads use
// the transport directly; the configuration is handed down to the transport.
#pragma once

#include <memory>

#include "tavrin/thrift/configuration.h"
#include "tavrin/thrift/memory_buffer.h"
#include "tavrin/thrift/protocol.h"

namespace thrift::detail {

class CodecBase : public TProtocol, public TConfigurationSetter {
 public:
  // Writes the collected message to the transport in one write, then flushes the
  // transport. A failed write is reported (the message is dropped either way).
  Error Flush(const Context& ctx) override;
  Error Skip(const Context& ctx, TType type) override {
    return thrift::Skip(ctx, *this, type, DEFAULT_RECURSION_DEPTH);
  }
  const std::shared_ptr<TTransport>& Transport() const noexcept override { return orig_; }
  // Hands the configuration down to the transport and keeps it.
  void SetTConfiguration(TConfigurationPtr cfg) override;
  const TConfigurationPtr& Configuration() const noexcept { return cfg_; }

  // Bytes written since the last Flush and not yet given to the transport (0
  // over a memory buffer transport, which receives them at once).
  size_t PendingBytes() const noexcept { return own_ ? own_->Len() : 0; }

 protected:
  CodecBase(std::shared_ptr<TTransport> trans, TConfigurationPtr cfg);

  // The write path: into the message buffer, or into the memory buffer that is
  // the transport itself. Neither can fail.
  void _write(const void* bytes, size_t n) {
    sink_->Append(std::string_view(static_cast<const char*>(bytes), n));
  }
  void _writeByte(uint8_t byte) { _write(&byte, 1); }
  void _writeString(std::string_view text) { sink_->Append(text); }

  // A single byte from the transport; the failure as the transport gave it.
  Error readByteDirect(uint8_t& byte) { return trans_->ReadByte(byte); }
  // Exactly `len` bytes; failures converted to protocol exceptions (transport
  // exceptions stay as they are).
  Error readExact(char* buf, size_t len) {
    size_t n = 0;
    return NewTProtocolException(readStream(*trans_, buf, len, n));
  }
  // Exactly `len` bytes; with a deadline on the context a timeout before any
  // byte came is retried while the context lives. Failures are converted to
  // protocol exceptions (transport exceptions stay as they are).
  Error readAll(const Context& ctx, char* buf, size_t len);
  // A string or binary body of `size` bytes already checked against the limit.
  Error readBody(int32_t size, std::string& out);

  TRichTransport* trans_;                     // for reads and the write at flush
  int32_t max_message_size_;                  // of cfg_, kept for the size checks
  std::shared_ptr<TTransport> orig_;          // the transport handed to the codec
  std::shared_ptr<TRichTransport> adapter_;   // when the transport is not rich
  std::unique_ptr<TMemoryBuffer> own_;        // the message buffer, unless orig_ is one
  TMemoryBuffer* sink_;                       // own_ or orig_
  TConfigurationPtr cfg_;
};

}  // namespace thrift::detail
