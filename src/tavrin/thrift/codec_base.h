// What the compact and binary codecs share: every write collects into a message
// buffer in memory that Flush hands to the transport in one write (a long
// string or binary goes to the transport as it is written, never copied);
// reads use the transport directly; the configuration is handed down to the
// transport.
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

  // A string or binary body this long goes to the transport as it is written,
  // after what was collected before it, so a large value (a stored file in a
  // reply) is sent from where it lies instead of from a copy of it.
  static constexpr size_t kDirectWrite = 256 * 1024;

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
  // A string or binary body: collected, or, from kDirectWrite bytes on, written
  // to the transport now (the failure is the transport's).
  Error _writeString(std::string_view text) {
    if (!own_ || text.size() < kDirectWrite) {
      sink_->Append(text);
      return Error();
    }
    return writeThrough(text);
  }

  // Writes what was collected, then `text`, to the transport; a failure is kept
  // for Flush, which then drops the rest of the message and reports it.
  Error writeThrough(std::string_view text);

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
  Error failed_;                              // of a write through, until Flush
};

}  // namespace thrift::detail
